// The type library embedded in this module: the one description of _Vantrel, which also
// drives late-bound dispatch.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>

namespace typelibrary {

// Full path of the module, for registration and for loading the embedded library.
std::wstring ModulePath();

// The type information of _Vantrel, loaded once and shared. The caller gets a reference
// of its own and releases it (SharedTypeInfo does), so that Release() may drop the
// shared one while another apartment is still using it.
HRESULT VantrelTypeInfo(ITypeInfo** typeInfo);

// Lets go of the shared type information (when the module may unload).
void Release();

}  // namespace typelibrary

// A reference of one's own to the shared type information, for the length of one call.
class SharedTypeInfo {
public:
    SharedTypeInfo() : result_(typelibrary::VantrelTypeInfo(&typeInfo_)) {}
    ~SharedTypeInfo() {
        if (typeInfo_) typeInfo_->Release();
    }
    SharedTypeInfo(const SharedTypeInfo&) = delete;
    SharedTypeInfo& operator=(const SharedTypeInfo&) = delete;

    HRESULT Result() const { return result_; }
    ITypeInfo* operator->() const { return typeInfo_; }
    ITypeInfo* Get() const { return typeInfo_; }

private:
    ITypeInfo* typeInfo_ = nullptr;
    HRESULT result_;
};
