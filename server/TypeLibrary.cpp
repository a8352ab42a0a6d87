#include "TypeLibrary.h"

#include "Module.h"
#include "VantrelInterface.h"

namespace {
ITypeInfo* volatile sharedTypeInfo = nullptr;
// Callers between reading the shared pointer and taking their own reference. Release()
// takes the pointer away first and then waits for these few instructions to end, so no
// caller can take a reference to what it has just released; callers never wait.
volatile LONG takingReference = 0;

ITypeInfo* ReadShared() {
    return static_cast<ITypeInfo*>(
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&sharedTypeInfo), nullptr, nullptr));
}
}

namespace typelibrary {

std::wstring ModulePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(module::Handle(), &path[0], static_cast<DWORD>(path.size()));
        if (length == 0) return std::wstring();
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

HRESULT VantrelTypeInfo(ITypeInfo** typeInfo) {
    *typeInfo = nullptr;
    InterlockedIncrement(&takingReference);
    ITypeInfo* shared = ReadShared();
    if (shared) shared->AddRef();
    InterlockedDecrement(&takingReference);
    if (shared) {
        *typeInfo = shared;
        return S_OK;
    }
    const std::wstring path = ModulePath();
    ITypeLib* library = nullptr;
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
    if (FAILED(hr)) return hr;
    ITypeInfo* loaded = nullptr;
    hr = library->GetTypeInfoOfGuid(IID__Vantrel, &loaded);
    library->Release();
    if (FAILED(hr)) return hr;
    // One reference for the caller, one for sharing; when another thread has shared one
    // meanwhile, the caller keeps this one to itself.
    loaded->AddRef();
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&sharedTypeInfo), loaded, nullptr))
        loaded->Release();
    *typeInfo = loaded;
    return S_OK;
}

void Release() {
    ITypeInfo* held = static_cast<ITypeInfo*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&sharedTypeInfo), nullptr));
    // Sleep(1), not Sleep(0): Sleep(0) yields only to threads of the same priority, so on
    // one processor a caller of lower priority caught inside its few instructions would
    // wait for the system's starvation boost (seconds; never, under a real-time thread).
    while (InterlockedCompareExchange(&takingReference, 0, 0) != 0) Sleep(1);
    if (held) held->Release();
}

}  // namespace typelibrary
