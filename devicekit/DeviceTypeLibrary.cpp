#include "DeviceTypeLibrary.h"

#include "TypeLibrary.h"

namespace {

ITypeLib* volatile sharedLibrary = nullptr;
// As in TypeLibrary.cpp: callers between reading the pointer and taking their reference,
// which Release waits for after taking the pointer away.
volatile LONG takingReference = 0;

ITypeLib* ReadShared() {
    return static_cast<ITypeLib*>(
        InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&sharedLibrary), nullptr, nullptr));
}

HRESULT Library(ITypeLib** library) {
    *library = nullptr;
    InterlockedIncrement(&takingReference);
    ITypeLib* shared = ReadShared();
    if (shared) shared->AddRef();
    InterlockedDecrement(&takingReference);
    if (shared) {
        *library = shared;
        return S_OK;
    }
    // Resource 2 of this module: the path with "\2" after it.
    const std::wstring path = typelibrary::ModulePath() + L"\\2";
    ITypeLib* loaded = nullptr;
    const HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &loaded);
    if (FAILED(hr)) return hr;
    loaded->AddRef();
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&sharedLibrary), loaded, nullptr))
        loaded->Release();
    *library = loaded;
    return S_OK;
}

}  // namespace

namespace devicekit {

HRESULT DeviceTypeInfo(REFGUID guid, ITypeInfo** typeInfo) {
    *typeInfo = nullptr;
    ITypeLib* library = nullptr;
    HRESULT hr = Library(&library);
    if (FAILED(hr)) return hr;
    hr = library->GetTypeInfoOfGuid(guid, typeInfo);
    library->Release();
    return hr;
}

void ReleaseDeviceTypeLibrary() {
    ITypeLib* held = static_cast<ITypeLib*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&sharedLibrary), nullptr));
    while (InterlockedCompareExchange(&takingReference, 0, 0) != 0) Sleep(1);
    if (held) held->Release();
}

}  // namespace devicekit
