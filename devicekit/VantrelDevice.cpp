// VantrelDevice: identity, dispatch through the second type library, error reporting,
// LastError and LastErrorCode.
#include "VantrelDevice.h"

#include "DeviceLateBound.h"
#include "DeviceTypeLibrary.h"
#include "LateBoundArguments.h"
#include "SharedLink.h"

using devicekit::DeviceTypeInfoRef;

VantrelDevice::VantrelDevice() : events_(this) {
    InitializeCriticalSection(&lastLock_);
    devicekit::ObjectCreated();
}

VantrelDevice::~VantrelDevice() {
    devicekit::ObjectReleased();
    DeleteCriticalSection(&lastLock_);
}

namespace {

struct LastHold {
    explicit LastHold(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
    ~LastHold() { LeaveCriticalSection(&section_); }
    LastHold(const LastHold&) = delete;
    LastHold& operator=(const LastHold&) = delete;
    CRITICAL_SECTION& section_;
};

}  // namespace

bool VantrelDevice::RaiseProgress(double bytesDone, double bytesTotal) {
    bool cancel = false;
    auto raise = [&] { cancel = events_.Raise(bytesDone, bytesTotal); };
    owned::CallBackWith(raise);
    return cancel;
}

// --- Failures ---------------------------------------------------------------------------

HRESULT VantrelDevice::Fail(HRESULT code, const std::wstring& text) noexcept {
    {
        LastHold hold(lastLock_);
        lastCode_ = code;
        try {
            lastError_ = text;
        } catch (...) {
            lastError_.clear();
        }
    }
    ICreateErrorInfo* created = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&created))) {
        created->SetGUID(IID_IVantrelDevice);
        created->SetSource(const_cast<LPOLESTR>(L"Pelbrook_Vantrel.Device"));
        created->SetDescription(const_cast<LPOLESTR>(text.c_str()));
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(created->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
            SetErrorInfo(0, info);
            info->Release();
        }
        created->Release();
    }
    return code;
}

void VantrelDevice::Succeed() noexcept {
    LastHold hold(lastLock_);
    lastCode_ = S_OK;
    lastError_.clear();
}

void VantrelDevice::Note(HRESULT code, const std::wstring& text) noexcept {
    LastHold hold(lastLock_);
    lastCode_ = code;
    try {
        lastError_ = text;
    } catch (...) {
        lastError_.clear();
    }
}

// --- IUnknown -----------------------------------------------------------------------------

HRESULT VantrelDevice::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID_IVantrelDevice)) {
        *object = static_cast<IVantrelDevice*>(this);
    } else if (IsEqualIID(riid, IID_ISupportErrorInfo)) {
        *object = static_cast<ISupportErrorInfo*>(this);
    } else if (IsEqualIID(riid, IID_IProvideClassInfo) || IsEqualIID(riid, IID_IProvideClassInfo2)) {
        *object = static_cast<IProvideClassInfo2*>(this);
    } else if (IsEqualIID(riid, IID_IConnectionPointContainer)) {
        *object = static_cast<IConnectionPointContainer*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG VantrelDevice::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&references_)); }

ULONG VantrelDevice::Release() {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

// --- IDispatch: a pass-through to the type information of IVantrelDevice --------------------

HRESULT VantrelDevice::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT VantrelDevice::GetTypeInfo(UINT index, LCID, ITypeInfo** typeInfo) {
    if (!typeInfo) return E_POINTER;
    *typeInfo = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return devicekit::DeviceTypeInfo(IID_IVantrelDevice, typeInfo);
}

HRESULT VantrelDevice::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (!ids) return E_POINTER;
    if (count == 0 || !names) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i) {
        if (!names[i]) return E_INVALIDARG;
    }
    DeviceTypeInfoRef typeInfo(IID_IVantrelDevice);
    if (FAILED(typeInfo.Result())) return typeInfo.Result();
    return typeInfo->GetIDsOfNames(names, count, ids);
}

// As for Vantrel, nothing the caller passes reaches the standard dispatch unchecked.
HRESULT VantrelDevice::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                              EXCEPINFO* exception, UINT* argumentError) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    const HRESULT frame = CheckFrame(params);
    if (FAILED(frame)) return frame;
    try {
        DeviceTypeInfoRef typeInfo(IID_IVantrelDevice);
        if (FAILED(typeInfo.Result())) return typeInfo.Result();
        devicekit::DeviceLateBound arguments;
        UINT refused = 0;
        const HRESULT prepared = arguments.Prepare(typeInfo.Get(), id, flags, *params, refused);
        if (FAILED(prepared)) {
            if (argumentError && prepared != DISP_E_MEMBERNOTFOUND && prepared != DISP_E_BADPARAMCOUNT)
                *argumentError = refused;
            return prepared;
        }
        return typeInfo->Invoke(static_cast<IVantrelDevice*>(this), id, flags, arguments.Params(), result,
                                exception, argumentError);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_UNEXPECTED;
    }
}

// --- ISupportErrorInfo, IProvideClassInfo2, IConnectionPointContainer -----------------------

HRESULT VantrelDevice::InterfaceSupportsErrorInfo(REFIID riid) {
    return IsEqualIID(riid, IID_IVantrelDevice) ? S_OK : S_FALSE;
}

HRESULT VantrelDevice::GetClassInfo(ITypeInfo** typeInfo) {
    if (!typeInfo) return E_POINTER;
    return devicekit::DeviceTypeInfo(CLSID_VantrelDevice, typeInfo);
}

HRESULT VantrelDevice::GetGUID(DWORD kind, GUID* guid) {
    if (!guid) return E_POINTER;
    if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
        *guid = GUID_NULL;
        return E_INVALIDARG;
    }
    *guid = DIID_DVantrelDeviceEvents;
    return S_OK;
}

HRESULT VantrelDevice::EnumConnectionPoints(IEnumConnectionPoints** points) {
    return devicekit::EnumerateOnePoint(&events_, points);
}

HRESULT VantrelDevice::FindConnectionPoint(REFIID riid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    if (!IsEqualIID(riid, DIID_DVantrelDeviceEvents)) {
        *point = nullptr;
        return CONNECT_E_NOCONNECTION;
    }
    *point = &events_;
    events_.AddRef();
    return S_OK;
}

// --- LastError, LastErrorCode -------------------------------------------------------------

HRESULT VantrelDevice::get_LastError(BSTR* text) {
    if (!text) return E_POINTER;
    LastHold hold(lastLock_);
    *text = SysAllocStringLen(lastError_.data(), static_cast<UINT>(lastError_.size()));
    return *text ? S_OK : E_OUTOFMEMORY;
}

HRESULT VantrelDevice::get_LastErrorCode(LONG* code) {
    if (!code) return E_POINTER;
    LastHold hold(lastLock_);
    *code = static_cast<LONG>(lastCode_);
    return S_OK;
}
