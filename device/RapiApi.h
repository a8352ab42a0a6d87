// Declarations of the device Remote API functions and records this component uses.
// The product import-links them from rapi.dll; the device stand-in exports them.
// Calling convention, record layouts and argument values are those of the genuine
// library, so the same binary works against either.
#pragma once

#include <windows.h>

#ifdef VANTREL_RAPI_EXPORTS
#define VANTREL_RAPI_API extern "C" __declspec(dllexport)
#else
#define VANTREL_RAPI_API extern "C" __declspec(dllimport)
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

// --- Functions of the second class, resolved at their first use -------------------------
// Older device libraries may lack them, and Vantrel must still load and work there: the
// product does not import them, it finds each in the loaded rapi.dll when first called
// (DeviceFunctions.cpp). A missing one answers its failure value with the device error
// ERROR_PROC_NOT_FOUND; DeviceFunctionAvailable tells beforehand.
#ifdef VANTREL_RAPI_EXPORTS
#define VANTREL_RAPI_OPTIONAL extern "C" __declspec(dllexport)
#else
#define VANTREL_RAPI_OPTIONAL extern "C"
#endif

VANTREL_RAPI_OPTIONAL BOOL WINAPI CeFindNextFile(HANDLE findHandle, CE_FIND_DATA* findData);
VANTREL_RAPI_OPTIONAL BOOL WINAPI CeCreateDirectory(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes);
VANTREL_RAPI_OPTIONAL BOOL WINAPI CeRemoveDirectory(LPCWSTR pathName);
VANTREL_RAPI_OPTIONAL BOOL WINAPI CeMoveFile(LPCWSTR existingFileName, LPCWSTR newFileName);
VANTREL_RAPI_OPTIONAL DWORD WINAPI CeGetFileAttributes(LPCWSTR fileName);  // 0xFFFFFFFF: failed

// Whether the loaded device library has the named function (one of those above).
bool DeviceFunctionAvailable(const char* name);
