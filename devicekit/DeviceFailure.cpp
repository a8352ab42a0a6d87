#include "DeviceFailure.h"

#include "RapiApi.h"
#include "RuntimeFailure.h"
#include "OwnedSession.h"
#include "SharedLink.h"

#include <cwchar>

namespace devicekit {

HRESULT DeviceCode(DWORD deviceError) {
    if (deviceError & 0x80000000u) return static_cast<HRESULT>(deviceError);
    // Zero names no error and a larger value does not fit the 16-bit code field, so both become
    // E_FAIL. An ordinary code such as 2 gives 0x80040002.
    if (deviceError == 0 || deviceError > 0xFFFF) return E_FAIL;
    return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, deviceError);
}

std::wstring HexCode(HRESULT code) {
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(code));
    return text;
}

const wchar_t* SourceName(FailureSource source) {
    switch (source) {
        case FailureSource::Desktop: return L"desktop";
        case FailureSource::Device: return L"device";
        case FailureSource::Link: return L"link";
        case FailureSource::Argument: return L"argument";
        case FailureSource::Cancelled: return L"cancelled";
        case FailureSource::None: break;
    }
    return L"";
}

FailureSource SourceOfCode(HRESULT code) {
    if (SUCCEEDED(code)) return FailureSource::None;
    if (HRESULT_FACILITY(code) == FACILITY_ITF) return FailureSource::Device;
    if (code == E_ABORT) return FailureSource::Cancelled;
    if (code == E_INVALIDARG || code == E_POINTER || code == HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE) ||
        code == HRESULT_FROM_WIN32(ERROR_BUSY))
        return FailureSource::Argument;
    return FailureSource::Desktop;
}

void ThrowFailure(HRESULT code, const std::wstring& text) { throw DeviceFailure{code, text}; }

void ThrowFailure(HRESULT code, const std::wstring& text, FailureSource source) {
    throw DeviceFailure{code, text, source};
}

DeviceFailure StartFailure(HRESULT code, bool timedOut, DWORD timeoutMs) {
    const std::wstring check = L" Check that the device is docked and switched on and that the desktop's device "
                               L"connection software shows it connected; Connected() tells whether one answers.";
    if (timedOut)
        return {code, L"No device answered within " + std::to_wstring(timeoutMs) + L" ms (" + HexCode(code) + L")." +
                          check,
                FailureSource::Link};
    return {code,
            L"The connection to the device could not be started: no device answered (" + HexCode(code) + L")." + check,
            FailureSource::Link};
}

void ThrowDeviceError(const std::wstring& what, DWORD deviceError) {
    ThrowFailure(DeviceCode(deviceError),
                 what + L" failed on the device: " + DescribeError(deviceError) + L" (device error " +
                     std::to_wstring(deviceError) + L").",
                 FailureSource::Device);
}

void ThrowDeviceCallFailure(const std::wstring& what) {
    const HRESULT link = CeRapiGetError();
    const DWORD device = CeGetLastError();
    (void)link;
    ThrowDeviceCallFailure(what, device);
}

void ThrowDeviceCallFailure(const std::wstring& what, DWORD device) {
    // The link first: once it is gone, the device's last error is stale. A library may
    // keep an older code in CeRapiGetError, so a failure it reports counts only once one
    // cheap call confirms the link down.
    const HRESULT link = CeRapiGetError();
    if (FAILED(link) && LinkConfirmedDown()) {
        const HRESULT now = CeRapiGetError();
        const HRESULT code = FAILED(now) ? now : link;
        NoteLinkFailed();
        ThrowFailure(code, what + L" failed: the link to the device failed (" + HexCode(code) + L").",
                     FailureSource::Link);
    }
    ThrowDeviceError(what, device);
}

bool LinkFailed() {
    if (SUCCEEDED(CeRapiGetError())) return false;
    if (!LinkConfirmedDown()) return false;
    NoteLinkFailed();
    return true;
}

void ThrowDesktopError(const std::wstring& what, DWORD desktopError) {
    ThrowFailure(HRESULT_FROM_WIN32(desktopError),
                 what + L" failed on the desktop: " + DescribeError(desktopError) + L" (error " +
                     std::to_wstring(desktopError) + L").",
                 FailureSource::Desktop);
}

void RequireDeviceLibrary() {
    if (DeviceLibraryReady()) return;
    // The message ends with the loader's error number: the code is its HRESULT.
    const std::wstring text = DeviceLibraryMessage();
    // The last match counts, as the text before it may hold the same words. The 7 skips "(error "
    // and wcstoul stops at the first non-digit: "(error 126)" gives 126, hence 0x8007007E.
    const size_t at = text.rfind(L"(error ");
    const DWORD error = at == std::wstring::npos ? 0 : wcstoul(text.c_str() + at + 7, nullptr, 10);
    // HRESULT_FROM_WIN32(0) is S_OK, a success code, so a text without a number falls back to
    // ERROR_MOD_NOT_FOUND.
    ThrowFailure(HRESULT_FROM_WIN32(error ? error : ERROR_MOD_NOT_FOUND), text);
}

void RequireDeviceFunction(const char* name) {
    RequireDeviceLibrary();
    if (DeviceFunctionAvailable(name)) return;
    ThrowFailure(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), DeviceFunctionMissingMessage(name));
}

void CheckSingleDevicePath(const PathText& path, const std::wstring& what) {
    if (path.ToString().find_first_of(L"*?") != std::wstring::npos)
        ThrowFailure(E_INVALIDARG, what + L" failed: a wildcard names no single file or folder.");
    // Answered without asking the device, with the code it would use for a missing file:
    // 0x80040002.
    if (path.HasEmbeddedNul() || path.Length() == 0) ThrowDeviceError(what, ERROR_FILE_NOT_FOUND);
}

}  // namespace devicekit
