// The number of handles the process has open, for tests that must leave none behind.
#pragma once

#include <windows.h>

namespace vt {

// GetProcessHandleCount (Windows XP SP1 and later) where it answers; Wine 8 answers 0
// for it, so there the handle values are tried one by one, up to 1,024 free values in a
// row: a new handle takes the lowest free value, so open handles lie close together.
inline DWORD OpenHandleCount() {
    typedef BOOL(WINAPI * CountFn)(HANDLE, PDWORD);
    const auto count = reinterpret_cast<CountFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetProcessHandleCount")));
    DWORD answer = 0;
    if (count && count(GetCurrentProcess(), &answer) && answer != 0) return answer;
    const DWORD lastError = GetLastError();
    DWORD open = 0;
    for (ULONG_PTR value = 4, freeInARow = 0; freeInARow < 1024; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++open;
            freeInARow = 0;
        } else {
            ++freeInARow;
        }
    }
    SetLastError(lastError);
    return open;
}

}  // namespace vt
