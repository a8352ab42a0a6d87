#include "ProgressEvents.h"

#include "VantrelDeviceInterface.h"

#include <new>

namespace devicekit {

namespace {

// A snapshot enumerator of T elements (connections or points), each held with a reference.
template <class Interface, class Element, const IID& InterfaceId>
class Enumerator final : public Interface {
public:
    // The vector arrives by value and each element gains a reference here, so callers pass
    // elements without adding one. Clone passes a position to continue from the same place.
    explicit Enumerator(std::vector<Element> elements, size_t position = 0)
        : elements_(std::move(elements)), position_(position) {
        for (Element& element : elements_) AddElement(element);
    }
    ~Enumerator() {
        for (Element& element : elements_) ReleaseElement(element);
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, InterfaceId)) {
            *object = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because the member is gone after the delete.
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0) delete this;
        return left;
    }

    HRESULT STDMETHODCALLTYPE Next(ULONG wanted, Element* out, ULONG* fetched) override {
        // By the COM enumerator contract, fetched may be null only when a single element is asked
        // for.
        if (!out || (wanted != 1 && !fetched)) return E_POINTER;
        ULONG given = 0;
        while (given < wanted && position_ < elements_.size()) {
            out[given] = elements_[position_++];
            // The reference belongs to the caller; the enumerator keeps its own.
            AddElement(out[given]);
            ++given;
        }
        if (fetched) *fetched = given;
        // With two elements, position 1 and wanted 3, one element is given, fetched is 1 and the
        // answer is S_FALSE.
        return given == wanted ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        // position_ stays at or below the size, so this cannot go below zero, and comparing with
        // it avoids an overflow in position_ + count.
        const size_t left = elements_.size() - position_;
        if (count > left) {
            position_ = elements_.size();
            return S_FALSE;
        }
        position_ += count;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(Interface** copy) override {
        if (!copy) return E_POINTER;
        *copy = new (std::nothrow) Enumerator(elements_, position_);
        return *copy ? S_OK : E_OUTOFMEMORY;
    }

private:
    // These overloads let one template serve both element kinds; elements must not hold null
    // pointers.
    static void AddElement(CONNECTDATA& data) { data.pUnk->AddRef(); }
    static void ReleaseElement(CONNECTDATA& data) { data.pUnk->Release(); }
    static void AddElement(IConnectionPoint*& point) { point->AddRef(); }
    static void ReleaseElement(IConnectionPoint*& point) { point->Release(); }

    std::vector<Element> elements_;
    size_t position_;
    // Starts at 1 for the creator, so a new enumerator is handed out without another AddRef.
    volatile LONG references_ = 1;
};

using ConnectionsEnumerator = Enumerator<IEnumConnections, CONNECTDATA, IID_IEnumConnections>;
using PointsEnumerator = Enumerator<IEnumConnectionPoints, IConnectionPoint*, IID_IEnumConnectionPoints>;

}  // namespace

// The enumerator's reference to the point passes to the container, which therefore stays alive as
// long as the enumerator does.
HRESULT EnumerateOnePoint(IConnectionPoint* point, IEnumConnectionPoints** points) {
    if (!points) return E_POINTER;
    *points = nullptr;
    try {
        *points = new PointsEnumerator(std::vector<IConnectionPoint*>{point});
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

namespace {

struct SinksHold {
    explicit SinksHold(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
    ~SinksHold() { LeaveCriticalSection(&section_); }
    SinksHold(const SinksHold&) = delete;
    SinksHold& operator=(const SinksHold&) = delete;
    CRITICAL_SECTION& section_;
};

}  // namespace

ProgressEvents::~ProgressEvents() {
    for (auto& sink : sinks_) sink.second->Release();
    DeleteCriticalSection(&sinksLock_);
}

bool ProgressEvents::HasSinks() {
    SinksHold hold(sinksLock_);
    return !sinks_.empty();
}

HRESULT ProgressEvents::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IConnectionPoint)) {
        *object = static_cast<IConnectionPoint*>(this);
        // Counts on the container, although the interface handed out is this object's.
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

HRESULT ProgressEvents::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = DIID_DVantrelDeviceEvents;
    return S_OK;
}

HRESULT ProgressEvents::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (!container) return E_POINTER;
    *container = container_;
    container_->AddRef();
    return S_OK;
}

HRESULT ProgressEvents::Advise(IUnknown* sink, DWORD* cookie) {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    // The events' own interface first; script hosts' sinks may answer only IDispatch.
    IDispatch* dispatch = nullptr;
    if (FAILED(sink->QueryInterface(DIID_DVantrelDeviceEvents, reinterpret_cast<void**>(&dispatch))) &&
        FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch))))
        return CONNECT_E_CANNOTCONNECT;
    SinksHold hold(sinksLock_);
    try {
        sinks_.emplace_back(nextCookie_, dispatch);
    } catch (const std::bad_alloc&) {
        dispatch->Release();
        return E_OUTOFMEMORY;
    }
    *cookie = nextCookie_++;
    return S_OK;
}

HRESULT ProgressEvents::Unadvise(DWORD cookie) {
    IDispatch* sink = nullptr;
    {
        SinksHold hold(sinksLock_);
        for (auto at = sinks_.begin(); at != sinks_.end(); ++at) {
            if (at->first != cookie) continue;
            sink = at->second;
            sinks_.erase(at);
            break;
        }
    }
    if (!sink) return CONNECT_E_NOCONNECTION;
    sink->Release();  // outside the lock: the sink's release may call in
    return S_OK;
}

HRESULT ProgressEvents::EnumConnections(IEnumConnections** connections) {
    if (!connections) return E_POINTER;
    *connections = nullptr;
    try {
        std::vector<CONNECTDATA> data;
        SinksHold hold(sinksLock_);
        for (auto& sink : sinks_) data.push_back(CONNECTDATA{sink.second, sink.first});
        *connections = new ConnectionsEnumerator(std::move(data));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

bool ProgressEvents::Raise(double bytesDone, double bytesTotal) {
    // A sink may unadvise (or advise) while it is called: call a held copy of the list.
    std::vector<IDispatch*> called;
    {
        SinksHold hold(sinksLock_);
        if (sinks_.empty()) return false;
        called.reserve(sinks_.size());
        for (auto& sink : sinks_) {
            sink.second->AddRef();
            called.push_back(sink.second);
        }
    }
    bool cancel = false;
    for (IDispatch* sink : called) {
        VARIANT_BOOL cancelHere = VARIANT_FALSE;
        VARIANTARG arguments[3];
        V_VT(&arguments[0]) = VT_BYREF | VT_BOOL;
        V_BOOLREF(&arguments[0]) = &cancelHere;
        V_VT(&arguments[1]) = VT_R8;
        V_R8(&arguments[1]) = bytesTotal;
        V_VT(&arguments[2]) = VT_R8;
        V_R8(&arguments[2]) = bytesDone;
        DISPPARAMS params{arguments, nullptr, 3, 0};
        sink->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        if (cancelHere != VARIANT_FALSE) cancel = true;
    }
    for (IDispatch* sink : called) sink->Release();
    return cancel;
}

void ProgressEvents::RaiseFileDone(const std::wstring& source, const std::wstring& target, bool copied,
                                   HRESULT code) {
    std::vector<IDispatch*> called;
    {
        SinksHold hold(sinksLock_);
        if (sinks_.empty()) return;
        called.reserve(sinks_.size());
        for (auto& sink : sinks_) {
            sink.second->AddRef();
            called.push_back(sink.second);
        }
    }
    BSTR sourceText = SysAllocStringLen(source.data(), static_cast<UINT>(source.size()));
    BSTR targetText = SysAllocStringLen(target.data(), static_cast<UINT>(target.size()));
    if (sourceText && targetText) {
        for (IDispatch* sink : called) {
            VARIANTARG arguments[4];
            V_VT(&arguments[0]) = VT_I4;
            V_I4(&arguments[0]) = static_cast<LONG>(code);
            V_VT(&arguments[1]) = VT_BOOL;
            V_BOOL(&arguments[1]) = copied ? VARIANT_TRUE : VARIANT_FALSE;
            V_VT(&arguments[2]) = VT_BSTR;
            V_BSTR(&arguments[2]) = targetText;
            V_VT(&arguments[3]) = VT_BSTR;
            V_BSTR(&arguments[3]) = sourceText;
            DISPPARAMS params{arguments, nullptr, 4, 0};
            sink->Invoke(2, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr);
        }
    }
    SysFreeString(sourceText);
    SysFreeString(targetText);
    for (IDispatch* sink : called) sink->Release();
}

}  // namespace devicekit
