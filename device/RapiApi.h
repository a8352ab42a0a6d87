// Declarations of the device Remote API functions and records this component uses.
// The device stand-in exports them (VANTREL_RAPI_EXPORTS). The product does not link
// rapi.dll: it defines each function as a forwarder through a pointer taken from the
// rapi.dll it loads at the first device call (DeviceLibrary.cpp), so that its callers use
// the functions by their names. Calling convention, record layouts and argument values
// are those of the genuine library, so the same binary works against either.
#pragma once

#include <windows.h>

#include <string>

#ifdef VANTREL_RAPI_EXPORTS
#define VANTREL_RAPI_API extern "C" __declspec(dllexport)
#else
#define VANTREL_RAPI_API extern "C"
#endif

// One entry of a device directory search.
struct CE_FIND_DATA {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwOID;
    WCHAR cFileName[MAX_PATH];
};
static_assert(sizeof(CE_FIND_DATA) == 560, "CE_FIND_DATA must be 560 bytes");

// Argument of CeRapiInitEx: size of the record, an event the library may signal,
// and the outcome it may store. The component reads neither of the last two.
struct RAPIINIT {
    DWORD cbSize;
    HANDLE heRapiInit;
    HRESULT hrRapiInit;
};
#ifdef _WIN64
static_assert(sizeof(RAPIINIT) == 24, "RAPIINIT must be 24 bytes on 64-bit Windows");
#else
static_assert(sizeof(RAPIINIT) == 12, "RAPIINIT must be 12 bytes on 32-bit Windows");
#endif

// An initialisation asked for while a session of this thread is already active.
constexpr HRESULT CERAPI_E_ALREADYINITIALIZED = static_cast<HRESULT>(0x80041001);

VANTREL_RAPI_API HRESULT WINAPI CeRapiInitEx(RAPIINIT* init);
VANTREL_RAPI_API HRESULT WINAPI CeRapiUninit();
VANTREL_RAPI_API HRESULT WINAPI CeRapiGetError();
VANTREL_RAPI_API DWORD WINAPI CeGetLastError();
VANTREL_RAPI_API HANDLE WINAPI CeFindFirstFile(LPCWSTR fileName, CE_FIND_DATA* findData);
VANTREL_RAPI_API BOOL WINAPI CeFindClose(HANDLE findHandle);
VANTREL_RAPI_API HANDLE WINAPI CeCreateFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                            LPSECURITY_ATTRIBUTES securityAttributes,
                                            DWORD creationDisposition, DWORD flagsAndAttributes,
                                            HANDLE templateFile);
VANTREL_RAPI_API BOOL WINAPI CeReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead,
                                        LPDWORD bytesRead, LPOVERLAPPED overlapped);
VANTREL_RAPI_API BOOL WINAPI CeWriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                                         LPDWORD bytesWritten, LPOVERLAPPED overlapped);
VANTREL_RAPI_API BOOL WINAPI CeCloseHandle(HANDLE object);
VANTREL_RAPI_API BOOL WINAPI CeDeleteFile(LPCWSTR fileName);

// Optional functions: not every caller needs them, and the product looks each one up on
// its own at its first use (DeviceFunctionAvailable). Parameters as the platform documents
// them; each answers as its desktop namesake does.
VANTREL_RAPI_API BOOL WINAPI CeFindNextFile(HANDLE findHandle, CE_FIND_DATA* findData);
VANTREL_RAPI_API BOOL WINAPI CeCreateDirectory(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
VANTREL_RAPI_API BOOL WINAPI CeRemoveDirectory(LPCWSTR pathName);
VANTREL_RAPI_API BOOL WINAPI CeMoveFile(LPCWSTR existingFileName, LPCWSTR newFileName);
VANTREL_RAPI_API DWORD WINAPI CeGetFileAttributes(LPCWSTR fileName);
VANTREL_RAPI_API DWORD WINAPI CeSetFilePointer(HANDLE file, LONG distanceToMove, PLONG distanceToMoveHigh,
                                               DWORD moveMethod);

// A whole folder in one call: the records of what matches `path` (a pattern, as for
// CeFindFirstFile), with the fields named in `flags` filled in, in an array the library
// allocates and CeRapiFreeBuffer gives back. TRUE with *foundCount 0 when nothing matches.
constexpr DWORD FAF_ATTRIBUTES = 0x00000001;
constexpr DWORD FAF_CREATION_TIME = 0x00000002;
constexpr DWORD FAF_LASTACCESS_TIME = 0x00000004;
constexpr DWORD FAF_LASTWRITE_TIME = 0x00000008;
constexpr DWORD FAF_SIZE_HIGH = 0x00000010;
constexpr DWORD FAF_SIZE_LOW = 0x00000020;
constexpr DWORD FAF_OID = 0x00000040;
constexpr DWORD FAF_NAME = 0x00000080;
VANTREL_RAPI_API BOOL WINAPI CeFindAllFiles(LPCWSTR path, DWORD flags, LPDWORD foundCount,
                                            CE_FIND_DATA** findDataArray);
// Gives back a buffer that the library allocated for the caller (CeFindAllFiles' array).
VANTREL_RAPI_API HRESULT WINAPI CeRapiFreeBuffer(LPVOID buffer);
// The times of an open device file. The object store keeps one time per file, in UTC:
// the three read the same, and setting any of them sets it.
VANTREL_RAPI_API BOOL WINAPI CeGetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime,
                                           LPFILETIME lastWriteTime);
VANTREL_RAPI_API BOOL WINAPI CeSetFileTime(HANDLE file, const FILETIME* creationTime,
                                           const FILETIME* lastAccessTime, const FILETIME* lastWriteTime);

// The device's own facts and its programs: version, stores, special folders, registry,
// processes. Optional as the functions above, each resolved at its first use.

// The device's operating system version (CeGetVersionEx). The call fails unless
// dwOSVersionInfoSize holds the size of the record.
struct CEOSVERSIONINFO {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
static_assert(sizeof(CEOSVERSIONINFO) == 276, "CEOSVERSIONINFO must be 276 bytes");

// What CeCreateProcess answers: the desktop's record of a process, with the handles the
// caller closes (CeCloseHandle) and the device's identifiers of the process and its thread.
struct CE_PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};
#ifdef _WIN64
static_assert(sizeof(CE_PROCESS_INFORMATION) == 24, "CE_PROCESS_INFORMATION must be 24 bytes on 64-bit Windows");
#else
static_assert(sizeof(CE_PROCESS_INFORMATION) == 16, "CE_PROCESS_INFORMATION must be 16 bytes on 32-bit Windows");
#endif

// The documents folder's id for CeGetSpecialFolderPath (the shell's CSIDL_PERSONAL).
constexpr int kDeviceFolderDocuments = 5;

VANTREL_RAPI_API BOOL WINAPI CeGetVersionEx(CEOSVERSIONINFO* versionInformation);
VANTREL_RAPI_API BOOL WINAPI CeGetDiskFreeSpaceEx(LPCWSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                                                  PULARGE_INTEGER totalNumberOfBytes,
                                                  PULARGE_INTEGER totalNumberOfFreeBytes);
// The length of the path copied (0: failure); bufferLength counts characters.
VANTREL_RAPI_API DWORD WINAPI CeGetSpecialFolderPath(int folder, DWORD bufferLength, LPWSTR buffer);
// The registry functions answer a Win32 error code themselves (ERROR_SUCCESS: done).
// samDesired is not supported by the device: 0. Reserved arguments: 0 or NULL.
VANTREL_RAPI_API LONG WINAPI CeRegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM samDesired,
                                            PHKEY result);
VANTREL_RAPI_API LONG WINAPI CeRegQueryValueEx(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type,
                                               LPBYTE data, LPDWORD dataBytes);
VANTREL_RAPI_API LONG WINAPI CeRegCloseKey(HKEY key);
// The device supports no security attributes, inheritance, environment, current folder or
// start-up record: NULL, FALSE and 0. applicationName must be given; commandLine holds
// the arguments only (NULL: none).
VANTREL_RAPI_API BOOL WINAPI CeCreateProcess(LPCWSTR applicationName, LPCWSTR commandLine,
                                             LPSECURITY_ATTRIBUTES processAttributes,
                                             LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                             DWORD creationFlags, LPVOID environment, LPWSTR currentDirectory,
                                             LPSTARTUPINFOW startupInfo, CE_PROCESS_INFORMATION* processInformation);

#ifndef VANTREL_RAPI_EXPORTS
// The product's side (DeviceLibrary.cpp): rapi.dll is loaded at the first device call,
// from the folder of the module that holds this code, else from the system folder, and
// never from anywhere else.

// Whether rapi.dll is loaded, loading it if need be, with the eleven functions above.
// False: the library could not be loaded; DeviceLibraryMessage() says why.
bool DeviceLibraryReady();

// "The device library rapi.dll could not be loaded from <folder 1> or <folder 2> (error N)."
// for the last failed load; empty while none failed.
std::wstring DeviceLibraryMessage();

// Whether the loaded rapi.dll has the named device function (loading it first if need be).
// The optional functions are looked up one by one, each at its first use.
bool DeviceFunctionAvailable(const char* name);

// "The device library rapi.dll has no function <name>."
std::wstring DeviceFunctionMissingMessage(const char* name);

// For tests: makes the loaded library's named optional function count as missing (true) or
// looks it up again at its next use (false), as with a library that lacks it.
void SetDeviceFunctionMissing(const char* name, bool missing);

// The names asked of rapi.dll with GetProcAddress so far, in the order first asked, joined
// by '\n' (for tests and the trace).
std::wstring DeviceFunctionsAskedFor();

// At the unload of the module (DllMain, process detach by FreeLibrary): gives back the
// library and what was kept of it. No device call may run then or after.
void ReleaseDeviceLibrary();
#endif
