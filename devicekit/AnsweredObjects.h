// The small automation objects that VantrelDevice's members answer (entries, sync results
// and their collections), on the module's automation base: a dual interface of the second
// type library, screened dispatch, error information, and the module lock for as long as
// one lives. None of them has a CLSID: only the class's members make them, and none
// writes a trace line of its own (reading them makes no device call).
#pragma once

#include "AutomationObject.h"
#include "ProgIds.h"
#include "TypeLibrary.h"
#include "VantrelDeviceInterface.h"

#include <windows.h>
#include <oaidl.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

namespace devicekit {

// A BSTR copy of a text for an [out] parameter.
HRESULT TextOut(const std::wstring& text, BSTR* out) noexcept;

template <class Interface, const IID& InterfaceId>
class AnsweredObject
    : public automation::Object<Interface, InterfaceId, typelibrary::DeviceLibrary, kVantrelDeviceProgId> {
protected:
    void TraceLastError(trace::Call&) const noexcept override {}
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
class ItemCollection final : public AnsweredObject<CollectionInterface, CollectionId> {
    using Base = AnsweredObject<CollectionInterface, CollectionId>;

public:
    // Takes over the caller's reference to each item.
    explicit ItemCollection(std::vector<ItemInterface*> items) : items_(std::move(items)) {}
    ~ItemCollection() override {
        for (ItemInterface* item : items_) item->Release();
    }

    // _NewEnum is restricted, so the late-bound member table leaves it out; script engines
    // ask for it as a property or as a method, with no arguments.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override {
        if (id != DISPID_NEWENUM) return Base::Invoke(id, riid, locale, flags, params, result, exception, argumentError);
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        const HRESULT frame = automation::CheckFrame(params);
        if (FAILED(frame)) return frame;
        if (!(flags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET))) return DISP_E_MEMBERNOTFOUND;
        if (params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
        if (!result) return E_POINTER;
        IUnknown* enumerator = nullptr;
        const HRESULT hr = get__NewEnum(&enumerator);
        if (FAILED(hr)) return hr;
        VariantInit(result);
        V_VT(result) = VT_UNKNOWN;
        V_UNKNOWN(result) = enumerator;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE get__NewEnum(IUnknown** enumerator) override {
        if (!enumerator) return Base::NullPointer();
        *enumerator = nullptr;
        return Base::GuardBoundary([&] {
            std::vector<IDispatch*> items(items_.begin(), items_.end());
            *enumerator = new ItemEnumerator(std::move(items), 0);
        });
    }
    HRESULT STDMETHODCALLTYPE get_Count(LONG* count) override {
        if (!count) return Base::NullPointer();
        *count = static_cast<LONG>(items_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Item(LONG index, ItemInterface** item) override {
        if (!item) return Base::NullPointer();
        *item = nullptr;
        if (index < 1 || static_cast<size_t>(index) > items_.size()) {
            return Base::GuardResult([&] {
                return Base::ReportFailure(DISP_E_BADINDEX, (L"There is no item " + std::to_wstring(index) +
                                                             L": the items are 1 to " +
                                                             std::to_wstring(items_.size()) + L".")
                                                                .c_str());
            });
        }
        *item = items_[static_cast<size_t>(index) - 1];
        (*item)->AddRef();
        return S_OK;
    }

private:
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
