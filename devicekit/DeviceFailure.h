// How VantrelDevice reports a failure: one HRESULT that says which side failed, and a text.
//
//   desktop    HRESULT_FROM_WIN32(<desktop Win32 error>)          0x8007xxxx
//   device     MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, <code>)  0x8004xxxx, where <code> is
//              the device's own Win32 error (CeGetLastError). FACILITY_ITF codes are defined
//              by the interface that returns them, and IVantrelDevice defines them so: in a
//              script, Err.Number - vbObjectError is the device's code (2: not found).
//   link       what CeRapiGetError answers when it reports a failure (the device library's
//              own HRESULT, usually 0x8007xxxx: the link's Win32 error), or the start's code
//   cancel     E_ABORT, after a Progress handler set cancel
//   our own    E_INVALIDARG (a wildcard where one path is wanted), HRESULT_FROM_WIN32 of
//              ERROR_FILE_TOO_LARGE (a source of 4 GiB or more for the device),
//              HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND) (a device function the library lacks),
//              HRESULT_FROM_WIN32 of the loader's error (rapi.dll cannot be loaded)
// A device code that is itself an HRESULT (high bit set) is passed on as it is.
// The codes stay what the failing party answered, so a link code is often 0x8007xxxx too:
// each failure also names its side (LastErrorSource), which scripts sort by instead.
#pragma once

#include "PathText.h"

#include <windows.h>

#include <string>

namespace devicekit {

// The side a failure is laid to: "desktop", "device", "link", "argument" (the caller's
// own mistake) or "cancelled" (SourceName).
enum class FailureSource { None, Desktop, Device, Link, Argument, Cancelled };
const wchar_t* SourceName(FailureSource source);  // "" for None
// The side of a code made here, by its form: FACILITY_ITF the device, E_ABORT a cancel,
// the caller's own codes an argument, anything else the desktop. Link codes never pass
// through this: they are named where the link is seen to fail.
FailureSource SourceOfCode(HRESULT code);

struct DeviceFailure {
    HRESULT code;
    std::wstring text;
    FailureSource source = SourceOfCode(code);
};

HRESULT DeviceCode(DWORD deviceError);
std::wstring HexCode(HRESULT code);  // 0x80070002

// Throws the failure of a device call that has just failed: a link failure when
// CeRapiGetError reports one (and the shared link is marked broken), else the device's
// last error. `what` names the work, for example L"Reading the size of \x.txt".
[[noreturn]] void ThrowDeviceCallFailure(const std::wstring& what);
// The same with the device's last error read already (before a later call could reset it).
[[noreturn]] void ThrowDeviceCallFailure(const std::wstring& what, DWORD deviceError);
// Whether the link failed: CeRapiGetError reports a failure and one cheap call confirms
// it (the shared link is then marked broken). Resets the device's last error: read that
// first when it is wanted.
bool LinkFailed();
// The same with a device code chosen here (a folder where a file is wanted, say).
[[noreturn]] void ThrowDeviceError(const std::wstring& what, DWORD deviceError);
[[noreturn]] void ThrowDesktopError(const std::wstring& what, DWORD desktopError);
[[noreturn]] void ThrowFailure(HRESULT code, const std::wstring& text);
[[noreturn]] void ThrowFailure(HRESULT code, const std::wstring& text, FailureSource source);

// A start that failed (timedOut: none answered within timeoutMs): a link failure, its text
// saying what to check.
DeviceFailure StartFailure(HRESULT code, bool timedOut, DWORD timeoutMs);

// rapi.dll that cannot be loaded: refused with the device library's message, the code
// the HRESULT of the loader's error. Every member that works on the device asks first.
void RequireDeviceLibrary();
// The device functions that older libraries lack: refused with the fixed message.
void RequireDeviceFunction(const char* name);

// A device path for one file or folder: no wildcard, no embedded NUL (named nothing).
void CheckSingleDevicePath(const PathText& path, const std::wstring& what);

}  // namespace devicekit
