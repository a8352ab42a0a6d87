// Test control of the device stand-in (rapi.dll in this folder). Besides the device
// Remote API functions, the stand-in exports the functions below. Tests and tools reach
// them through the rapi.dll that the process has already loaded, so they talk to the
// very instance that the product uses.
#pragma once

#include <windows.h>

// Operations that can be told to fail (the `operation` argument of StandInSetFault):
//   L"init"        CeRapiInitEx answers a failure; CeRapiGetError then answers errorCode
//   L"find"        CeFindFirstFile answers INVALID_HANDLE_VALUE
//   L"open_read"   CeCreateFile with OPEN_EXISTING answers INVALID_HANDLE_VALUE
//   L"open_write"  CeCreateFile creating a file answers INVALID_HANDLE_VALUE
//   L"read"        CeReadFile answers FALSE
//   L"write"       CeWriteFile answers FALSE
//   L"short_write" CeWriteFile answers TRUE but writes and reports only `value` bytes
//   L"short_read"  CeReadFile answers TRUE but delivers at most `value` bytes (0: none)
//   L"delete"      CeDeleteFile answers FALSE
//   L"over_read"   CeReadFile answers TRUE but reports `value` bytes more than it was asked for
//   L"close"       CeCloseHandle of a file that was written answers FALSE and keeps only
//                  its first `value` bytes (the handle is closed all the same)
//   L"version", L"space", L"special_folder", L"create_process"
//                  CeGetVersionEx, CeGetDiskFreeSpaceEx, CeGetSpecialFolderPath,
//                  CeCreateProcess answer their failure value
//   L"reg_open", L"reg_query"  CeRegOpenKeyEx, CeRegQueryValueEx answer errorCode
//   L"lossy_close" CeCloseHandle of a file that was written answers TRUE (as did every
//                  write) and keeps only its first `value` bytes
// A fault lets `skip` calls of its operation pass, then fails the next `times` calls
// (0 = every call from then on). A failing call sets the device last error to errorCode
// (for "init": the code CeRapiGetError answers).
extern "C" {
typedef void(WINAPI* StandInSetFaultFn)(LPCWSTR operation, DWORD skip, DWORD times,
                                        DWORD errorCode, DWORD value);
typedef void(WINAPI* StandInClearFn)();                 // faults, mode and journal back to new
typedef void(WINAPI* StandInSetModeFn)(LPCWSTR mode);   // L"counted" (default) or L"genuine"
typedef void(WINAPI* StandInSetRootFn)(LPCWSTR hostFolder);  // NULL: no device connected
typedef LONG(WINAPI* StandInCountFn)();
// Journal: one line per device call, "<Function> <args>", oldest first, lines joined by L"\n".
// Answers the number of characters (without the terminator) it needs; copies at most capacity-1.
typedef DWORD(WINAPI* StandInJournalFn)(LPWSTR buffer, DWORD capacity);
// Applies one line of the control-file language (standin/README.md), for instance
// L"start delay=300", L"session process", L"linkdrop bytes=4096", L"profile genuine".
typedef void(WINAPI* StandInConfigureFn)(LPCWSTR line);
// The device's facts: the name its registry holds (NULL: none), and its store's figures in
// bytes (both 0: the host folder's own). StandInClear goes back to the environment's.
typedef void(WINAPI* StandInSetDeviceNameFn)(LPCWSTR name);
typedef void(WINAPI* StandInSetStoreFn)(ULONGLONG freeBytes, ULONGLONG totalBytes);
}

// Binds the control exports of the rapi.dll already loaded in this process
// (or loads it from the search path).
struct StandIn {
    StandInSetFaultFn SetFault = nullptr;
    StandInClearFn Clear = nullptr;
    StandInSetModeFn SetMode = nullptr;
    StandInSetRootFn SetRoot = nullptr;
    StandInCountFn OpenHandles = nullptr;   // device file and search handles open now
    StandInCountFn OpenBrackets = nullptr;  // connection brackets open now, all threads
    StandInCountFn BracketDepth = nullptr;  // brackets open now on the calling thread (the process session counts)
    StandInCountFn MaxBracketDepth = nullptr;  // deepest nesting seen on the calling thread since Clear
    StandInJournalFn Journal = nullptr;
    StandInConfigureFn Configure = nullptr;
    StandInSetDeviceNameFn SetDeviceName = nullptr;
    StandInSetStoreFn SetStore = nullptr;

    // GetProcAddress answers one function type for all; the export has the given one.
    template <class Function>
    static Function Export(HMODULE module, const char* name) {
        return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    }

    bool Bind() {
        HMODULE rapi = GetModuleHandleW(L"rapi.dll");
        if (!rapi) rapi = LoadLibraryW(L"rapi.dll");
        if (!rapi) return false;
        SetFault = Export<StandInSetFaultFn>(rapi, "StandInSetFault");
        Clear = Export<StandInClearFn>(rapi, "StandInClear");
        SetMode = Export<StandInSetModeFn>(rapi, "StandInSetMode");
        SetRoot = Export<StandInSetRootFn>(rapi, "StandInSetRoot");
        OpenHandles = Export<StandInCountFn>(rapi, "StandInOpenHandles");
        OpenBrackets = Export<StandInCountFn>(rapi, "StandInOpenBrackets");
        BracketDepth = Export<StandInCountFn>(rapi, "StandInBracketDepth");
        MaxBracketDepth = Export<StandInCountFn>(rapi, "StandInMaxBracketDepth");
        Journal = Export<StandInJournalFn>(rapi, "StandInJournal");
        Configure = Export<StandInConfigureFn>(rapi, "StandInConfigure");
        SetDeviceName = Export<StandInSetDeviceNameFn>(rapi, "StandInSetDeviceName");
        SetStore = Export<StandInSetStoreFn>(rapi, "StandInSetStore");
        return SetFault && Clear && SetMode && SetRoot && OpenHandles && OpenBrackets &&
               BracketDepth && MaxBracketDepth && Journal && Configure && SetDeviceName && SetStore;
    }
};
