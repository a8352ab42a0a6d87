#include "TypeLibrary.h"

#include "Module.h"

namespace {

LONG Read(volatile LONG& value) { return InterlockedCompareExchange(&value, 0, 0); }

}  // namespace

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

EmbeddedLibrary::EmbeddedLibrary(UINT resource, std::initializer_list<const IID*> interfaces) : resource_(resource) {
    InitializeCriticalSection(&lock_);
    for (const IID* iid : interfaces) {
        if (interfaceCount_ < kMaxInterfaces) interfaces_[interfaceCount_++] = iid;
    }
}

// Whatever is still loaded stays: at an unload without DllCanUnloadNow, and at process
// exit, the system libraries that would release it may be gone.
EmbeddedLibrary::~EmbeddedLibrary() { DeleteCriticalSection(&lock_); }

int EmbeddedLibrary::IndexOf(REFIID iid) const {
    for (int i = 0; i < interfaceCount_; ++i) {
        if (IsEqualIID(iid, *interfaces_[i])) return i;
    }
    return -1;
}

HRESULT EmbeddedLibrary::BeginUse(REFIID iid, ITypeInfo** typeInfo) {
    *typeInfo = nullptr;
    const int index = IndexOf(iid);
    // Counted before the flag is read: Release() clears the flag before it reads the count.
    InterlockedIncrement(&users_);
    if (index < 0) return TYPE_E_ELEMENTNOTFOUND;
    if (!Read(loaded_)) {
        EnterCriticalSection(&lock_);
        const HRESULT hr = Read(loaded_) ? S_OK : LoadLocked();
        LeaveCriticalSection(&lock_);
        if (FAILED(hr)) return hr;
    }
    *typeInfo = typeInfos_[index];
    return S_OK;
}

void EmbeddedLibrary::EndUse() { InterlockedDecrement(&users_); }

HRESULT EmbeddedLibrary::NewReference(REFIID iid, ITypeInfo** typeInfo) {
    const HRESULT hr = BeginUse(iid, typeInfo);
    if (SUCCEEDED(hr)) (*typeInfo)->AddRef();
    EndUse();
    return hr;
}

HRESULT EmbeddedLibrary::LoadLocked() {
    std::wstring path = ModulePath();
    if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
    if (resource_ != 1) path += L"\\" + std::to_wstring(resource_);
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library_);
    if (FAILED(hr)) {
        library_ = nullptr;
        return hr;
    }
    for (int i = 0; i < interfaceCount_ && SUCCEEDED(hr); ++i) hr = library_->GetTypeInfoOfGuid(*interfaces_[i], &typeInfos_[i]);
    if (FAILED(hr)) {
        LetGoLocked();
        return hr;
    }
    InterlockedExchange(&loaded_, 1);
    return S_OK;
}

void EmbeddedLibrary::LetGoLocked() {
    for (int i = 0; i < interfaceCount_; ++i) {
        if (typeInfos_[i]) typeInfos_[i]->Release();
        typeInfos_[i] = nullptr;
    }
    if (library_) library_->Release();
    library_ = nullptr;
}

void EmbeddedLibrary::Release() {
    EnterCriticalSection(&lock_);
    // A user who counted itself before this reads the count as nonzero, and the library
    // stays; one who counts itself after finds the flag clear and waits for the lock.
    if (InterlockedExchange(&loaded_, 0)) {
        if (Read(users_) != 0)
            InterlockedExchange(&loaded_, 1);
        else
            LetGoLocked();
    }
    LeaveCriticalSection(&lock_);
}

namespace {
// Another library of the module is one more object here (its resource number and the
// interfaces whose type information it shares), listed in allLibraries.
EmbeddedLibrary vantrelLibrary(1, {&IID__Vantrel});
EmbeddedLibrary deviceLibrary(2, {&IID_IVantrelDevice, &CLSID_VantrelDevice, &IID_IVantrelEntry, &IID_IVantrelEntries,
                                  &IID_IVantrelSyncFailure, &IID_IVantrelSyncFailures, &IID_IVantrelSyncResult});
EmbeddedLibrary* const allLibraries[] = {&vantrelLibrary, &deviceLibrary};
}  // namespace

EmbeddedLibrary& VantrelLibrary() { return vantrelLibrary; }
EmbeddedLibrary& DeviceLibrary() { return deviceLibrary; }

HRESULT VantrelTypeInfo(ITypeInfo** typeInfo) { return vantrelLibrary.NewReference(IID__Vantrel, typeInfo); }

void Release() {
    for (EmbeddedLibrary* library : allLibraries) library->Release();
}

}  // namespace typelibrary
