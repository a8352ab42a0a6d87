#include "TypeLibrary.h"

#include "Module.h"
#include "VantrelInterface.h"

namespace {
ITypeInfo* volatile sharedTypeInfo = nullptr;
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
    ITypeInfo* loaded = sharedTypeInfo;
    if (!loaded) {
        const std::wstring path = ModulePath();
        ITypeLib* library = nullptr;
        HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library);
        if (FAILED(hr)) return hr;
        hr = library->GetTypeInfoOfGuid(IID__Vantrel, &loaded);
        library->Release();
        if (FAILED(hr)) return hr;
        // Another thread may have loaded it meanwhile: keep the first, drop ours.
        ITypeInfo* first = static_cast<ITypeInfo*>(InterlockedCompareExchangePointer(
            reinterpret_cast<PVOID volatile*>(&sharedTypeInfo), loaded, nullptr));
        if (first) {
            loaded->Release();
            loaded = first;
        }
    }
    *typeInfo = loaded;
    return S_OK;
}

void Release() {
    ITypeInfo* held = static_cast<ITypeInfo*>(
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&sharedTypeInfo), nullptr));
    if (held) held->Release();
}

}  // namespace typelibrary
