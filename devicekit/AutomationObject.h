// The small automation objects that VantrelDevice's members answer (entries, sync results
// and their collections): a dual interface described by the second type library, dispatch
// through its type information, error information, and the module lock for as long as one
// lives. None of them has a CLSID: only the class's members make them.
#pragma once

#include "DeviceTypeLibrary.h"
#include "LateBoundArguments.h"
#include "Module.h"
#include "VantrelDeviceInterface.h"

#include <windows.h>
#include <oaidl.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace devicekit {

// Sets the error information a client reads for a failure of one of these objects.
HRESULT ObjectFailure(REFIID iid, HRESULT code, const wchar_t* text) noexcept;

// A BSTR copy of a text for an [out] parameter.
HRESULT TextOut(const std::wstring& text, BSTR* out) noexcept;

template <class Interface, const IID& InterfaceId>
class AutomationObject : public Interface, public ISupportErrorInfo {
public:
    AutomationObject() = default;
    AutomationObject(const AutomationObject&) = delete;
    AutomationObject& operator=(const AutomationObject&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, InterfaceId)) {
            *object = static_cast<Interface*>(this);
        } else if (IsEqualIID(riid, IID_ISupportErrorInfo)) {
            *object = static_cast<ISupportErrorInfo*>(this);
        } else {
            *object = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** typeInfo) override {
        if (!typeInfo) return E_POINTER;
        *typeInfo = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return DeviceTypeInfo(InterfaceId, typeInfo);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        if (!ids) return E_POINTER;
        if (count == 0 || !names) return E_INVALIDARG;
        for (UINT i = 0; i < count; ++i)
            if (!names[i]) return E_INVALIDARG;
        DeviceTypeInfoRef typeInfo(InterfaceId);
        if (FAILED(typeInfo.Result())) return typeInfo.Result();
        return typeInfo->GetIDsOfNames(names, count, ids);
    }
    // Every member is a property without arguments but Item, whose one number the
    // standard dispatch converts; the frame is checked first, as for the class.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* argumentError) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        const HRESULT frame = CheckFrame(params);
        if (FAILED(frame)) return frame;
        if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
        for (UINT i = 0; i < params->cArgs; ++i) {
            if (ResolveArgument(params->rgvarg[i])) continue;
            if (argumentError) *argumentError = i;
            return DISP_E_TYPEMISMATCH;
        }
        // _NewEnum is a property; some script engines ask for it as a method.
        if (id == DISPID_NEWENUM && (flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) flags = DISPATCH_PROPERTYGET;
        DeviceTypeInfoRef typeInfo(InterfaceId);
        if (FAILED(typeInfo.Result())) return typeInfo.Result();
        return typeInfo->Invoke(static_cast<Interface*>(this), id, flags, params, result, exception, argumentError);
    }

    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, InterfaceId) ? S_OK : S_FALSE;
    }

protected:
    virtual ~AutomationObject() = default;

private:
    ModuleReference moduleReference_;
    volatile LONG references_ = 1;
};

// A snapshot enumerator of dispatch items, for _NewEnum (For Each, Enumerator).
class ItemEnumerator final : public IEnumVARIANT {
public:
    ItemEnumerator(std::vector<IDispatch*> items, size_t position);  // takes a reference to each
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Next(ULONG wanted, VARIANT* out, ULONG* fetched) override;
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
    HRESULT STDMETHODCALLTYPE Reset() override;
    HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** copy) override;

private:
    ~ItemEnumerator();
    ModuleReference moduleReference_;
    std::vector<IDispatch*> items_;
    size_t position_;
    volatile LONG references_ = 1;
};

// A read-only collection: _NewEnum, Count, Item(1 .. Count). Owns one reference to each item.
template <class CollectionInterface, const IID& CollectionId, class ItemInterface>
class ItemCollection final : public AutomationObject<CollectionInterface, CollectionId> {
public:
    // Takes over the caller's reference to each item.
    explicit ItemCollection(std::vector<ItemInterface*> items) : items_(std::move(items)) {}

    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** enumerator) override {
        if (!enumerator) return E_POINTER;
        *enumerator = nullptr;
        try {
            std::vector<IDispatch*> items(items_.begin(), items_.end());
            *enumerator = new ItemEnumerator(std::move(items), 0);
            return S_OK;
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(items_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Item(LONG index, ItemInterface** item) override {
        if (!item) return E_POINTER;
        *item = nullptr;
        if (index < 1 || static_cast<size_t>(index) > items_.size())
            return ObjectFailure(CollectionId, DISP_E_BADINDEX,
                                 (L"There is no item " + std::to_wstring(index) + L": the items are 1 to " +
                                  std::to_wstring(items_.size()) + L".").c_str());
        *item = items_[static_cast<size_t>(index) - 1];
        (*item)->AddRef();
        return S_OK;
    }

private:
    ~ItemCollection() override {
        for (ItemInterface* item : items_) item->Release();
    }
    std::vector<ItemInterface*> items_;
};

// Owns a list of new items until a collection takes them over.
template <class ItemInterface>
struct NewItems {
    NewItems() = default;
    NewItems(const NewItems&) = delete;
    NewItems& operator=(const NewItems&) = delete;
    ~NewItems() {
        for (ItemInterface* item : items) item->Release();
    }
    std::vector<ItemInterface*> Take() {
        std::vector<ItemInterface*> taken;
        taken.swap(items);
        return taken;
    }
    std::vector<ItemInterface*> items;
};

}  // namespace devicekit
