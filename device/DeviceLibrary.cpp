// The product's side of the device Remote API: rapi.dll is loaded when a device call first
// needs it, by its full path, from two trusted folders only: the folder of the module that
// holds this code (where the package's optional stand-in goes), then the system folder of
// the process's bitness. Never the current directory, PATH or the host program's folder,
// where anyone may have put a file of that name.
//
// The eleven functions every device method uses are taken together when the library loads;
// a library without one of them is not used. The optional functions are looked up one by
// one at their first use. Each function below keeps the name and signature of the library's
// own, so that callers use it as if it were linked, and writes a trace line when tracing is on.
//
// No lock: the loaded library and its functions are one record, published with a
// compare-exchange; a thread that loses the race gives back its own load. A failed load is
// not remembered, so the next device call tries again (the device software may have been
// installed meanwhile).
#include "RapiApi.h"
#include "Trace.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

constexpr DWORD kFolderCapacity = 1024;

// Loader flags of Windows 7 and later (and Vista/2008 with the search-path update): the
// library's own imports are looked for in its folder and the system folder, not in the
// current directory. The headers for Windows XP do not define them.
constexpr DWORD kSearchDllLoadDir = 0x00000100;  // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
constexpr DWORD kSearchSystem32 = 0x00000800;    // LOAD_LIBRARY_SEARCH_SYSTEM32

using RapiInitExFn = HRESULT(WINAPI*)(RAPIINIT*);
using NoArgumentHresultFn = HRESULT(WINAPI*)();
using GetLastErrorFn = DWORD(WINAPI*)();
using FindFirstFileFn = HANDLE(WINAPI*)(LPCWSTR, CE_FIND_DATA*);
using CloseFn = BOOL(WINAPI*)(HANDLE);
using CreateFileFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
using ReadFileFn = BOOL(WINAPI*)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
using PathFn = BOOL(WINAPI*)(LPCWSTR);
using FindNextFileFn = BOOL(WINAPI*)(HANDLE, CE_FIND_DATA*);
using CreateDirectoryFn = BOOL(WINAPI*)(LPCWSTR, LPSECURITY_ATTRIBUTES);
using MoveFileFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR);
using GetFileAttributesFn = DWORD(WINAPI*)(LPCWSTR);
using SetFilePointerFn = DWORD(WINAPI*)(HANDLE, LONG, PLONG, DWORD);
using GetVersionExFn = BOOL(WINAPI*)(CEOSVERSIONINFO*);
using GetDiskFreeSpaceExFn = BOOL(WINAPI*)(LPCWSTR, PULARGE_INTEGER, PULARGE_INTEGER, PULARGE_INTEGER);
using GetSpecialFolderPathFn = DWORD(WINAPI*)(int, DWORD, LPWSTR);
using RegOpenKeyExFn = LONG(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
using RegQueryValueExFn = LONG(WINAPI*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
using RegCloseKeyFn = LONG(WINAPI*)(HKEY);
using CreateProcessFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD,
                                      LPVOID, LPWSTR, LPSTARTUPINFOW, CE_PROCESS_INFORMATION*);
using FindAllFilesFn = BOOL(WINAPI*)(LPCWSTR, DWORD, LPDWORD, CE_FIND_DATA**);
using FreeBufferFn = HRESULT(WINAPI*)(LPVOID);
using GetFileTimeFn = BOOL(WINAPI*)(HANDLE, LPFILETIME, LPFILETIME, LPFILETIME);
using SetFileTimeFn = BOOL(WINAPI*)(HANDLE, const FILETIME*, const FILETIME*, const FILETIME*);

// The names asked of the library at its load, in this order; nothing else is asked then.
constexpr const char* kCoreNames[] = {"CeRapiInitEx",   "CeRapiUninit", "CeRapiGetError", "CeGetLastError",
                                      "CeFindFirstFile", "CeFindClose",  "CeCreateFile",   "CeReadFile",
                                      "CeWriteFile",    "CeCloseHandle", "CeDeleteFile"};
constexpr int kCoreCount = sizeof(kCoreNames) / sizeof(kCoreNames[0]);

// The optional functions, each asked for at its own first use.
enum class Optional {
    FindNextFile,
    CreateDirectory,
    RemoveDirectory,
    MoveFile,
    GetFileAttributes,
    SetFilePointer,
    // The device's own facts and programs.
    GetVersionEx,
    GetDiskFreeSpaceEx,
    GetSpecialFolderPath,
    RegOpenKeyEx,
    RegQueryValueEx,
    RegCloseKey,
    CreateProcess,
    // Listings with details, and file times.
    FindAllFiles,
    RapiFreeBuffer,
    GetFileTime,
    SetFileTime,
};
constexpr const char* kOptionalNames[] = {"CeFindNextFile",    "CeCreateDirectory",    "CeRemoveDirectory",
                                          "CeMoveFile",        "CeGetFileAttributes",  "CeSetFilePointer",
                                          "CeGetVersionEx",    "CeGetDiskFreeSpaceEx", "CeGetSpecialFolderPath",
                                          "CeRegOpenKeyEx",    "CeRegQueryValueEx",    "CeRegCloseKey",
                                          "CeCreateProcess",   "CeFindAllFiles",       "CeRapiFreeBuffer",
                                          "CeGetFileTime",     "CeSetFileTime"};
constexpr int kOptionalCount = sizeof(kOptionalNames) / sizeof(kOptionalNames[0]);

// An optional function looked up and not there.
const FARPROC kMissing = reinterpret_cast<FARPROC>(static_cast<INT_PTR>(1));

struct LoadedLibrary {
    HMODULE module = nullptr;
    FARPROC core[kCoreCount] = {};
    std::atomic<FARPROC> optional[kOptionalCount] = {};
};

std::atomic<LoadedLibrary*> loaded{nullptr};
std::atomic<DWORD> lastLoadError{ERROR_SUCCESS};

template <class Function>
Function Core(const LoadedLibrary& library, int index) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(library.core[index]));
}

// The folder of the module holding this code (no trailing separator); empty if unknown.
void OwnFolder(wchar_t* folder, DWORD capacity) {
    folder[0] = L'\0';
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&OwnFolder), &self))
        return;
    const DWORD length = GetModuleFileNameW(self, folder, capacity);
    if (length == 0 || length >= capacity) {
        folder[0] = L'\0';
        return;
    }
    wchar_t* separator = std::wcsrchr(folder, L'\\');
    if (separator) *separator = L'\0';
    else folder[0] = L'\0';
}

// The system folder of the process's bitness. A 32-bit process on 64-bit Windows is told
// System32 by GetSystemDirectory (and the loader would redirect it); its libraries are in
// SysWOW64, which is named here so that the message points at the folder that counts.
void SystemFolder(wchar_t* folder, DWORD capacity) {
    BOOL wow64 = FALSE;
    UINT length = 0;
    if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) length = GetSystemWow64DirectoryW(folder, capacity);
    if (length == 0 || length >= capacity) length = GetSystemDirectoryW(folder, capacity);
    if (length == 0 || length >= capacity) folder[0] = L'\0';
    else if (folder[length - 1] == L'\\') folder[length - 1] = L'\0';
}

bool SearchFlagsSupported() {
    // Documented test: AddDllDirectory exists where the LOAD_LIBRARY_SEARCH flags work.
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel && GetProcAddress(kernel, "AddDllDirectory") != nullptr;
}

// Loads <folder>\rapi.dll and takes its eleven functions; nullptr and the error otherwise.
LoadedLibrary* LoadFrom(const wchar_t* folder, DWORD& error) {
    wchar_t path[kFolderCapacity + 16];
    const size_t length = std::wcslen(folder);
    if (length == 0 || length + 10 >= sizeof(path) / sizeof(path[0])) {
        error = ERROR_PATH_NOT_FOUND;
        return nullptr;
    }
    std::wmemcpy(path, folder, length);
    std::wmemcpy(path + length, L"\\rapi.dll", 10);
    // A full path, and the library's own imports looked for beside it first (where the
    // search flags exist: only there and in the system folder).
    const DWORD flags = SearchFlagsSupported() ? (kSearchDllLoadDir | kSearchSystem32) : LOAD_WITH_ALTERED_SEARCH_PATH;
    const HMODULE module = LoadLibraryExW(path, nullptr, flags);
    if (!module) {
        error = GetLastError();
        trace::Event("rapi.dll not loaded", path, error);
        return nullptr;
    }
    void* memory = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(LoadedLibrary));
    if (!memory) {
        FreeLibrary(module);
        error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    auto* library = new (memory) LoadedLibrary();
    library->module = module;
    for (int i = 0; i < kCoreCount; ++i) {
        library->core[i] = GetProcAddress(module, kCoreNames[i]);
        if (!library->core[i]) {
            error = ERROR_PROC_NOT_FOUND;
            trace::Event("rapi.dll lacks a device function, not used", path, error);
            library->~LoadedLibrary();
            HeapFree(GetProcessHeap(), 0, memory);
            FreeLibrary(module);
            return nullptr;
        }
    }
    trace::Event("rapi.dll loaded", path, ERROR_SUCCESS);
    return library;
}

void Discard(LoadedLibrary* library) {
    FreeLibrary(library->module);
    library->~LoadedLibrary();
    HeapFree(GetProcessHeap(), 0, library);
}

// The first error that says more than "not there" wins: a library that is there but
// cannot be used explains more than a folder without one.
DWORD MoreTelling(DWORD first, DWORD second) {
    if (first == ERROR_SUCCESS || first == ERROR_MOD_NOT_FOUND || first == ERROR_FILE_NOT_FOUND ||
        first == ERROR_PATH_NOT_FOUND)
        return second == ERROR_SUCCESS ? first : second;
    return first;
}

LoadedLibrary* Load() {
    const DWORD keptError = GetLastError();
    wchar_t ownFolder[kFolderCapacity];
    wchar_t systemFolder[kFolderCapacity];
    OwnFolder(ownFolder, kFolderCapacity);
    SystemFolder(systemFolder, kFolderCapacity);
    DWORD error = ERROR_SUCCESS;
    DWORD ownError = ERROR_PATH_NOT_FOUND;
    LoadedLibrary* library = LoadFrom(ownFolder, ownError);
    if (!library && (ownFolder[0] == L'\0' || lstrcmpiW(ownFolder, systemFolder) != 0)) {
        DWORD systemError = ERROR_PATH_NOT_FOUND;
        library = LoadFrom(systemFolder, systemError);
        error = MoreTelling(ownError, systemError);
    } else {
        error = ownError;
    }
    if (!library) {
        lastLoadError.store(error == ERROR_SUCCESS ? ERROR_MOD_NOT_FOUND : error);
        SetLastError(keptError);
        return nullptr;
    }
    LoadedLibrary* expected = nullptr;
    if (!loaded.compare_exchange_strong(expected, library)) {
        Discard(library);  // another thread was first: its load stands, this one is given back
        library = expected;
    }
    SetLastError(keptError);
    return library;
}

LoadedLibrary* Library() {
    LoadedLibrary* library = loaded.load(std::memory_order_acquire);
    return library ? library : Load();
}

FARPROC OptionalFunction(Optional which) {
    LoadedLibrary* library = Library();
    if (!library) return nullptr;
    const int index = static_cast<int>(which);
    FARPROC function = library->optional[index].load(std::memory_order_acquire);
    if (!function) {
        // Two threads may both ask; they find the same answer.
        function = GetProcAddress(library->module, kOptionalNames[index]);
        if (!function) function = kMissing;
        library->optional[index].store(function, std::memory_order_release);
    }
    return function == kMissing ? nullptr : function;
}

template <class Function>
Function OptionalAs(Optional which) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(OptionalFunction(which)));
}

// The failure a forwarder answers without a library (or without an optional function):
// the thread's error code says why, as the failure of any system call would.
void NoFunction() {
    const LoadedLibrary* library = loaded.load(std::memory_order_acquire);
    SetLastError(library ? ERROR_PROC_NOT_FOUND : lastLoadError.load());
}

// Indexes into LoadedLibrary::core, in the order of kCoreNames.
enum CoreFunction {
    kRapiInitEx,
    kRapiUninit,
    kRapiGetError,
    kGetLastError,
    kFindFirstFile,
    kFindClose,
    kCreateFile,
    kReadFile,
    kWriteFile,
    kCloseHandle,
    kDeleteFile
};
static_assert(kDeleteFile + 1 == kCoreCount, "one index for each core name");

}  // namespace

bool DeviceLibraryReady() { return Library() != nullptr; }

std::wstring DeviceLibraryMessage() {
    wchar_t ownFolder[kFolderCapacity];
    wchar_t systemFolder[kFolderCapacity];
    OwnFolder(ownFolder, kFolderCapacity);
    SystemFolder(systemFolder, kFolderCapacity);
    return std::wstring(L"The device library rapi.dll could not be loaded from ") + ownFolder + L" or " +
           systemFolder + L" (error " + std::to_wstring(lastLoadError.load()) + L").";
}

bool DeviceFunctionAvailable(const char* name) {
    if (!name || !Library()) return false;
    for (const char* core : kCoreNames)
        if (std::strcmp(core, name) == 0) return true;
    for (int i = 0; i < kOptionalCount; ++i)
        if (std::strcmp(kOptionalNames[i], name) == 0) return OptionalFunction(static_cast<Optional>(i)) != nullptr;
    return false;
}

std::wstring DeviceFunctionMissingMessage(const char* name) {
    std::wstring text = L"The device library rapi.dll has no function ";
    for (const char* c = name ? name : ""; *c; ++c) text += static_cast<wchar_t>(static_cast<unsigned char>(*c));
    return text + L".";
}

void SetDeviceFunctionMissing(const char* name, bool missing) {
    LoadedLibrary* library = Library();
    if (!name || !library) return;
    for (int i = 0; i < kOptionalCount; ++i)
        if (std::strcmp(kOptionalNames[i], name) == 0)
            library->optional[i].store(missing ? kMissing : nullptr, std::memory_order_release);
}

void ReleaseDeviceLibrary() {
    LoadedLibrary* library = loaded.exchange(nullptr);
    if (library) Discard(library);
}

// --- The forwarders, in the order of RapiApi.h -----------------------------------------

extern "C" HRESULT WINAPI CeRapiInitEx(RAPIINIT* init) {
    const LoadedLibrary* library = Library();
    trace::DeviceCall call("CeRapiInitEx");
    if (!library) return call.Hresult(HRESULT_FROM_WIN32(lastLoadError.load()));
    return call.Hresult(Core<RapiInitExFn>(*library, kRapiInitEx)(init));
}

extern "C" HRESULT WINAPI CeRapiUninit() {
    const LoadedLibrary* library = Library();
    trace::DeviceCall call("CeRapiUninit");
    if (!library) return call.Hresult(HRESULT_FROM_WIN32(lastLoadError.load()));
    return call.Hresult(Core<NoArgumentHresultFn>(*library, kRapiUninit)());
}

extern "C" HRESULT WINAPI CeRapiGetError() {
    const LoadedLibrary* library = Library();
    trace::DeviceCall call("CeRapiGetError");
    if (!library) return call.Hresult(HRESULT_FROM_WIN32(lastLoadError.load()));
    return call.Hresult(Core<NoArgumentHresultFn>(*library, kRapiGetError)());
}

extern "C" DWORD WINAPI CeGetLastError() {
    const LoadedLibrary* library = Library();
    trace::DeviceCall call("CeGetLastError");
    if (!library) return call.Number(lastLoadError.load());
    return call.Number(Core<GetLastErrorFn>(*library, kGetLastError)());
}

extern "C" HANDLE WINAPI CeFindFirstFile(LPCWSTR fileName, CE_FIND_DATA* findData) {
    const LoadedLibrary* library = Library();
    trace::DeviceCall call("CeFindFirstFile", fileName);
    if (!library) {
        NoFunction();
        return call.Handle(INVALID_HANDLE_VALUE);
    }
    return call.Handle(Core<FindFirstFileFn>(*library, kFindFirstFile)(fileName, findData));
}

extern "C" BOOL WINAPI CeFindClose(HANDLE findHandle) {
    const LoadedLibrary* library = Library();
    trace::DeviceCall call("CeFindClose", findHandle);
    if (!library) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    return call.Boolean(Core<CloseFn>(*library, kFindClose)(findHandle));
}

extern "C" HANDLE WINAPI CeCreateFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                      LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                                      DWORD flagsAndAttributes, HANDLE templateFile) {
    const LoadedLibrary* library = Library();
    trace::DeviceCall call("CeCreateFile", fileName);
    call.Argument(desiredAccess);
    call.Argument(creationDisposition);
    if (!library) {
        NoFunction();
        return call.Handle(INVALID_HANDLE_VALUE);
    }
    return call.Handle(Core<CreateFileFn>(*library, kCreateFile)(fileName, desiredAccess, shareMode, securityAttributes,
                                                            creationDisposition, flagsAndAttributes, templateFile));
}

extern "C" BOOL WINAPI CeReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                                  LPOVERLAPPED overlapped) {
    const LoadedLibrary* library = Library();
    trace::DeviceCall call("CeReadFile", file);
    call.Argument(bytesToRead);
    if (!library) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    const BOOL ok = Core<ReadFileFn>(*library, kReadFile)(file, buffer, bytesToRead, bytesRead, overlapped);
    call.Boolean(ok);
    if (bytesRead) call.Count(*bytesRead);
    return ok;
}

extern "C" BOOL WINAPI CeWriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                                   LPOVERLAPPED overlapped) {
    const LoadedLibrary* library = Library();
    trace::DeviceCall call("CeWriteFile", file);
    call.Argument(bytesToWrite);
    if (!library) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    const BOOL ok = Core<WriteFileFn>(*library, kWriteFile)(file, buffer, bytesToWrite, bytesWritten, overlapped);
    call.Boolean(ok);
    if (bytesWritten) call.Count(*bytesWritten);
    return ok;
}

extern "C" BOOL WINAPI CeCloseHandle(HANDLE object) {
    const LoadedLibrary* library = Library();
    trace::DeviceCall call("CeCloseHandle", object);
    if (!library) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    return call.Boolean(Core<CloseFn>(*library, kCloseHandle)(object));
}

extern "C" BOOL WINAPI CeDeleteFile(LPCWSTR fileName) {
    const LoadedLibrary* library = Library();
    trace::DeviceCall call("CeDeleteFile", fileName);
    if (!library) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    return call.Boolean(Core<PathFn>(*library, kDeleteFile)(fileName));
}

// The optional functions: a library without one answers the failure value with
// ERROR_PROC_NOT_FOUND as the thread's error code.

extern "C" BOOL WINAPI CeFindNextFile(HANDLE findHandle, CE_FIND_DATA* findData) {
    const auto function = OptionalAs<FindNextFileFn>(Optional::FindNextFile);
    trace::DeviceCall call("CeFindNextFile", findHandle);
    if (!function) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    return call.Boolean(function(findHandle, findData));
}

extern "C" BOOL WINAPI CeCreateDirectory(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
    const auto function = OptionalAs<CreateDirectoryFn>(Optional::CreateDirectory);
    trace::DeviceCall call("CeCreateDirectory", pathName);
    if (!function) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    return call.Boolean(function(pathName, securityAttributes));
}

extern "C" BOOL WINAPI CeRemoveDirectory(LPCWSTR pathName) {
    const auto function = OptionalAs<PathFn>(Optional::RemoveDirectory);
    trace::DeviceCall call("CeRemoveDirectory", pathName);
    if (!function) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    return call.Boolean(function(pathName));
}

extern "C" BOOL WINAPI CeMoveFile(LPCWSTR existingFileName, LPCWSTR newFileName) {
    const auto function = OptionalAs<MoveFileFn>(Optional::MoveFile);
    trace::DeviceCall call("CeMoveFile", existingFileName);
    call.Argument(newFileName);
    if (!function) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    return call.Boolean(function(existingFileName, newFileName));
}

extern "C" DWORD WINAPI CeGetFileAttributes(LPCWSTR fileName) {
    const auto function = OptionalAs<GetFileAttributesFn>(Optional::GetFileAttributes);
    trace::DeviceCall call("CeGetFileAttributes", fileName);
    if (!function) {
        NoFunction();
        return call.Number(INVALID_FILE_ATTRIBUTES);
    }
    return call.Number(function(fileName));
}

extern "C" DWORD WINAPI CeSetFilePointer(HANDLE file, LONG distanceToMove, PLONG distanceToMoveHigh,
                                         DWORD moveMethod) {
    const auto function = OptionalAs<SetFilePointerFn>(Optional::SetFilePointer);
    trace::DeviceCall call("CeSetFilePointer", file);
    call.Argument(static_cast<DWORD>(distanceToMove));
    call.Argument(moveMethod);
    if (!function) {
        NoFunction();
        return call.Number(INVALID_SET_FILE_POINTER);
    }
    return call.Number(function(file, distanceToMove, distanceToMoveHigh, moveMethod));
}

// The device's own facts and programs. The registry functions answer their error code
// themselves: a library without one answers ERROR_PROC_NOT_FOUND.

extern "C" BOOL WINAPI CeGetVersionEx(CEOSVERSIONINFO* versionInformation) {
    const auto function = OptionalAs<GetVersionExFn>(Optional::GetVersionEx);
    trace::DeviceCall call("CeGetVersionEx");
    if (versionInformation) call.Argument(versionInformation->dwOSVersionInfoSize);
    if (!function) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    return call.Boolean(function(versionInformation));
}

extern "C" BOOL WINAPI CeGetDiskFreeSpaceEx(LPCWSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                                            PULARGE_INTEGER totalNumberOfBytes,
                                            PULARGE_INTEGER totalNumberOfFreeBytes) {
    const auto function = OptionalAs<GetDiskFreeSpaceExFn>(Optional::GetDiskFreeSpaceEx);
    trace::DeviceCall call("CeGetDiskFreeSpaceEx", directoryName);
    if (!function) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    return call.Boolean(
        function(directoryName, freeBytesAvailableToCaller, totalNumberOfBytes, totalNumberOfFreeBytes));
}

extern "C" DWORD WINAPI CeGetSpecialFolderPath(int folder, DWORD bufferLength, LPWSTR buffer) {
    const auto function = OptionalAs<GetSpecialFolderPathFn>(Optional::GetSpecialFolderPath);
    trace::DeviceCall call("CeGetSpecialFolderPath");
    call.Argument(static_cast<DWORD>(folder));
    call.Argument(bufferLength);
    if (!function) {
        NoFunction();
        return call.Number(0);
    }
    return call.Number(function(folder, bufferLength, buffer));
}

extern "C" LONG WINAPI CeRegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM samDesired, PHKEY result) {
    const auto function = OptionalAs<RegOpenKeyExFn>(Optional::RegOpenKeyEx);
    trace::DeviceCall call("CeRegOpenKeyEx", reinterpret_cast<HANDLE>(key));
    call.Argument(subKey);
    if (!function) return static_cast<LONG>(call.Number(ERROR_PROC_NOT_FOUND));
    return static_cast<LONG>(call.Number(static_cast<DWORD>(function(key, subKey, options, samDesired, result))));
}

extern "C" LONG WINAPI CeRegQueryValueEx(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                                         LPDWORD dataBytes) {
    const auto function = OptionalAs<RegQueryValueExFn>(Optional::RegQueryValueEx);
    trace::DeviceCall call("CeRegQueryValueEx", reinterpret_cast<HANDLE>(key));
    call.Argument(valueName);
    if (dataBytes) call.Argument(*dataBytes);
    if (!function) return static_cast<LONG>(call.Number(ERROR_PROC_NOT_FOUND));
    const LONG answer = function(key, valueName, reserved, type, data, dataBytes);
    call.Number(static_cast<DWORD>(answer));
    if (dataBytes) call.Count(*dataBytes);
    return answer;
}

extern "C" LONG WINAPI CeRegCloseKey(HKEY key) {
    const auto function = OptionalAs<RegCloseKeyFn>(Optional::RegCloseKey);
    trace::DeviceCall call("CeRegCloseKey", reinterpret_cast<HANDLE>(key));
    if (!function) return static_cast<LONG>(call.Number(ERROR_PROC_NOT_FOUND));
    return static_cast<LONG>(call.Number(static_cast<DWORD>(function(key))));
}

extern "C" BOOL WINAPI CeCreateProcess(LPCWSTR applicationName, LPCWSTR commandLine,
                                       LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                                       BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                                       LPWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                                       CE_PROCESS_INFORMATION* processInformation) {
    const auto function = OptionalAs<CreateProcessFn>(Optional::CreateProcess);
    trace::DeviceCall call("CeCreateProcess", applicationName);
    call.Argument(commandLine);
    if (!function) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    const BOOL ok = function(applicationName, commandLine, processAttributes, threadAttributes, inheritHandles,
                             creationFlags, environment, currentDirectory, startupInfo, processInformation);
    call.Boolean(ok);
    if (ok && processInformation) call.Detail("pid", processInformation->dwProcessId);
    return ok;
}

extern "C" BOOL WINAPI CeFindAllFiles(LPCWSTR path, DWORD flags, LPDWORD foundCount, CE_FIND_DATA** findDataArray) {
    const auto function = OptionalAs<FindAllFilesFn>(Optional::FindAllFiles);
    trace::DeviceCall call("CeFindAllFiles", path);
    call.Argument(flags);
    if (!function) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    const BOOL ok = function(path, flags, foundCount, findDataArray);
    call.Boolean(ok);
    if (ok && foundCount) call.Count(*foundCount);
    return ok;
}

extern "C" HRESULT WINAPI CeRapiFreeBuffer(LPVOID buffer) {
    const auto function = OptionalAs<FreeBufferFn>(Optional::RapiFreeBuffer);
    trace::DeviceCall call("CeRapiFreeBuffer");
    if (!function) return call.Hresult(HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
    return call.Hresult(function(buffer));
}

extern "C" BOOL WINAPI CeGetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime,
                                     LPFILETIME lastWriteTime) {
    const auto function = OptionalAs<GetFileTimeFn>(Optional::GetFileTime);
    trace::DeviceCall call("CeGetFileTime", file);
    if (!function) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    return call.Boolean(function(file, creationTime, lastAccessTime, lastWriteTime));
}

extern "C" BOOL WINAPI CeSetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                                     const FILETIME* lastWriteTime) {
    const auto function = OptionalAs<SetFileTimeFn>(Optional::SetFileTime);
    trace::DeviceCall call("CeSetFileTime", file);
    if (!function) {
        NoFunction();
        return call.Boolean(FALSE);
    }
    return call.Boolean(function(file, creationTime, lastAccessTime, lastWriteTime));
}
