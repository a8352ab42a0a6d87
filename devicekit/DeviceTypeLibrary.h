// The second type library of this module (TYPELIB resource 2): the one description of
// IVantrelDevice, its events and the class. Loaded once and shared, as the first.
#pragma once

#include <windows.h>
#include <oaidl.h>

namespace devicekit {

// A reference of the caller's own to the type information of `guid` in the library.
HRESULT DeviceTypeInfo(REFGUID guid, ITypeInfo** typeInfo);

// Lets go of the shared library (when the module may unload).
void ReleaseDeviceTypeLibrary();

// A reference of one's own for the length of one call.
class DeviceTypeInfoRef {
public:
    explicit DeviceTypeInfoRef(REFGUID guid) : result_(DeviceTypeInfo(guid, &info_)) {}
    ~DeviceTypeInfoRef() {
        if (info_) info_->Release();
    }
    DeviceTypeInfoRef(const DeviceTypeInfoRef&) = delete;
    DeviceTypeInfoRef& operator=(const DeviceTypeInfoRef&) = delete;
    HRESULT Result() const { return result_; }
    ITypeInfo* Get() const { return info_; }
    ITypeInfo* operator->() const { return info_; }

private:
    ITypeInfo* info_ = nullptr;
    HRESULT result_;
};

}  // namespace devicekit
