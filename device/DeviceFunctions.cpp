// The optional device functions (RapiApi.h): each is looked up in the rapi.dll that the
// product has loaded, once, at its first use. The library is the one that holds
// CeRapiInitEx, so a program with another rapi.dll elsewhere is not confused.
#include "RapiApi.h"

#include <cstring>

namespace {

HMODULE DeviceLibrary() {
    HMODULE library = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&CeRapiInitEx)), &library);
    return library;
}

// One slot per function: resolved at the first call, then read without a lock (a pointer
// written twice holds the same value).
struct Resolved {
    const char* name;
    void* volatile address;
    volatile LONG looked;
};

Resolved slots[] = {{"CeFindNextFile", nullptr, 0},
                    {"CeCreateDirectory", nullptr, 0},
                    {"CeRemoveDirectory", nullptr, 0},
                    {"CeMoveFile", nullptr, 0},
                    {"CeGetFileAttributes", nullptr, 0}};

void* Address(Resolved& slot) {
    if (!InterlockedCompareExchange(&slot.looked, 0, 0)) {
        HMODULE library = DeviceLibrary();
        void* found = library ? reinterpret_cast<void*>(GetProcAddress(library, slot.name)) : nullptr;
        InterlockedExchangePointer(const_cast<PVOID volatile*>(&slot.address), found);
        InterlockedExchange(&slot.looked, 1);
    }
    return slot.address;
}

template <class Function>
Function Lookup(int index) {
    return reinterpret_cast<Function>(Address(slots[index]));
}

}  // namespace

bool DeviceFunctionAvailable(const char* name) {
    for (Resolved& slot : slots)
        if (std::strcmp(slot.name, name) == 0) return Address(slot) != nullptr;
    return false;
}

BOOL WINAPI CeFindNextFile(HANDLE findHandle, CE_FIND_DATA* findData) {
    const auto function = Lookup<BOOL(WINAPI*)(HANDLE, CE_FIND_DATA*)>(0);
    return function ? function(findHandle, findData) : FALSE;
}

BOOL WINAPI CeCreateDirectory(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
    const auto function = Lookup<BOOL(WINAPI*)(LPCWSTR, LPSECURITY_ATTRIBUTES)>(1);
    return function ? function(pathName, securityAttributes) : FALSE;
}

BOOL WINAPI CeRemoveDirectory(LPCWSTR pathName) {
    const auto function = Lookup<BOOL(WINAPI*)(LPCWSTR)>(2);
    return function ? function(pathName) : FALSE;
}

BOOL WINAPI CeMoveFile(LPCWSTR existingFileName, LPCWSTR newFileName) {
    const auto function = Lookup<BOOL(WINAPI*)(LPCWSTR, LPCWSTR)>(3);
    return function ? function(existingFileName, newFileName) : FALSE;
}

DWORD WINAPI CeGetFileAttributes(LPCWSTR fileName) {
    const auto function = Lookup<DWORD(WINAPI*)(LPCWSTR)>(4);
    return function ? function(fileName) : INVALID_FILE_ATTRIBUTES;
}
