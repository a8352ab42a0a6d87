// VantrelDevice: identity, error reporting, LastError, LastErrorCode and LastErrorSource.
#include "VantrelDevice.h"

#include "DeviceTypeLibrary.h"
#include "SharedLink.h"

#include <cwchar>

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
    if (run_.active) {
        bytesDone += run_.done;
        bytesTotal = run_.total;
    }
    bool cancel = false;
    if (!events_.HasSinks()) return cancel;
    auto raise = [&] { cancel = events_.Raise(bytesDone, bytesTotal); };
    owned::CallBackWith(raise);
    return cancel;
}

void VantrelDevice::RaiseFileDone(const std::wstring& source, const std::wstring& target, bool copied, HRESULT code) {
    // A sync raises it for every file: with no sink the hop to the caller's thread is all cost.
    if (!events_.HasSinks()) return;
    auto raise = [&] { events_.RaiseFileDone(source, target, copied, code); };
    owned::CallBackWith(raise);
}

// --- Failures ---------------------------------------------------------------------------

HRESULT VantrelDevice::Fail(HRESULT code, const std::wstring& text, devicekit::FailureSource source) noexcept {
    {
        LastHold hold(lastLock_);
        lastCode_ = code;
        lastSource_ = source;
        try {
            lastError_ = text;
        } catch (...) {
            lastError_.clear();
        }
    }
    return ReportFailure(code, text.c_str());
}

void VantrelDevice::Succeed() noexcept {
    LastHold hold(lastLock_);
    lastCode_ = S_OK;
    lastSource_ = devicekit::FailureSource::None;
    lastError_.clear();
}

void VantrelDevice::Note(HRESULT code, const std::wstring& text, devicekit::FailureSource source) noexcept {
    LastHold hold(lastLock_);
    lastCode_ = code;
    lastSource_ = source;
    try {
        lastError_ = text;
    } catch (...) {
        lastError_.clear();
    }
}

// --- Identity and trace -------------------------------------------------------------------

void* VantrelDevice::OtherInterface(REFIID riid) {
    if (IsEqualIID(riid, IID_IProvideClassInfo) || IsEqualIID(riid, IID_IProvideClassInfo2))
        return static_cast<IProvideClassInfo2*>(this);
    if (IsEqualIID(riid, IID_IConnectionPointContainer)) return static_cast<IConnectionPointContainer*>(this);
    return nullptr;
}

void VantrelDevice::TraceLastError(trace::Call& call) const noexcept {
    LastHold hold(lastLock_);
    call.Detail("LastError", lastError_.c_str(), static_cast<UINT>(lastError_.size()));
    if (lastCode_ != S_OK) call.Detail("LastErrorCode", static_cast<DWORD>(lastCode_));
    if (lastSource_ != devicekit::FailureSource::None) {
        const wchar_t* side = devicekit::SourceName(lastSource_);
        call.Detail("LastErrorSource", side, static_cast<UINT>(wcslen(side)));
    }
}

// --- IProvideClassInfo2, IConnectionPointContainer --------------------------------------------

HRESULT VantrelDevice::GetClassInfo(ITypeInfo** typeInfo) {
    if (!typeInfo) return E_POINTER;
    // This describes the class, whereas GetTypeInfo describes its interface.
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
    // The point is a member of this object, and the caller must release the reference added here.
    events_.AddRef();
    return S_OK;
}

// --- LastError, LastErrorCode, LastErrorSource ---------------------------------------------

HRESULT VantrelDevice::get_LastError(BSTR* text) {
    trace::Call call("VantrelDevice.LastError.get");
    if (!text) return TracedText(call, E_POINTER, text);
    LastHold hold(lastLock_);
    *text = SysAllocStringLen(lastError_.data(), static_cast<UINT>(lastError_.size()));
    return TracedText(call, *text ? S_OK : E_OUTOFMEMORY, text);
}

HRESULT VantrelDevice::get_LastErrorCode(LONG* code) {
    trace::Call call("VantrelDevice.LastErrorCode.get");
    if (!code) return Traced(call, E_POINTER);
    LastHold hold(lastLock_);
    *code = static_cast<LONG>(lastCode_);
    return Traced(call, S_OK);
}

HRESULT VantrelDevice::get_LastErrorSource(BSTR* side) {
    trace::Call call("VantrelDevice.LastErrorSource.get");
    if (!side) return TracedText(call, E_POINTER, side);
    LastHold hold(lastLock_);
    const wchar_t* name = devicekit::SourceName(lastSource_);
    *side = SysAllocStringLen(name, static_cast<UINT>(wcslen(name)));
    return TracedText(call, *side ? S_OK : E_OUTOFMEMORY, side);
}
