// The type libraries embedded in this module: the one description of each interface,
// which also drives late-bound dispatch.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "VantrelDeviceInterface.h"
#include "VantrelInterface.h"

#include <initializer_list>
#include <string>

namespace typelibrary {

// Full path of the module, for registration and for loading the embedded libraries.
std::wstring ModulePath();

// One type library of this module (its TYPELIB resource number), loaded at its first use
// by one thread at a time under its own lock, with the type information of the
// interfaces it is made for, and shared by every thread until Release().
//
// Only the loading and the letting go touch the library's references, both under the
// lock: a caller in between merely counts itself as a user, so no thread loads the
// library while another one is letting the last reference to it go (the system's loader
// breaks then), and nothing is let go while a user is inside.
class EmbeddedLibrary {
public:
    static constexpr int kMaxInterfaces = 8;

    EmbeddedLibrary(UINT resource, std::initializer_list<const IID*> interfaces);
    ~EmbeddedLibrary();
    EmbeddedLibrary(const EmbeddedLibrary&) = delete;
    EmbeddedLibrary& operator=(const EmbeddedLibrary&) = delete;

    // Counts the caller as a user and gives it the shared type information of `iid` (one
    // of the interfaces named at construction), valid until its EndUse(). The caller
    // calls EndUse() once whatever the answer (SharedTypeInfo does).
    HRESULT BeginUse(REFIID iid, ITypeInfo** typeInfo);
    void EndUse();

    // A reference of the caller's own, to keep as long as it likes (IDispatch::GetTypeInfo).
    HRESULT NewReference(REFIID iid, ITypeInfo** typeInfo);

    // Lets go of the library and its type information unless a user is inside (then they
    // stay until the next call). The next use loads it again.
    void Release();

private:
    int IndexOf(REFIID iid) const;
    HRESULT LoadLocked();
    void LetGoLocked();

    CRITICAL_SECTION lock_;
    const UINT resource_;
    const IID* interfaces_[kMaxInterfaces] = {};
    int interfaceCount_ = 0;
    // Written under the lock only, while loaded_ is 0; read by users once loaded_ is 1.
    ITypeLib* library_ = nullptr;
    ITypeInfo* typeInfos_[kMaxInterfaces] = {};
    volatile LONG loaded_ = 0;
    volatile LONG users_ = 0;
};

// The library of _Vantrel (resource 1).
EmbeddedLibrary& VantrelLibrary();

// The library of the device class (resource 2): IVantrelDevice, the class itself, and the
// interfaces of the objects its members answer (entries, sync results).
EmbeddedLibrary& DeviceLibrary();

// The type information of _Vantrel, a reference of the caller's own.
HRESULT VantrelTypeInfo(ITypeInfo** typeInfo);

// Lets go of every library (when the module may unload).
void Release();

}  // namespace typelibrary

// The shared type information of one interface, for the length of one call.
class SharedTypeInfo {
public:
    SharedTypeInfo() : SharedTypeInfo(typelibrary::VantrelLibrary(), IID__Vantrel) {}
    SharedTypeInfo(typelibrary::EmbeddedLibrary& library, REFIID iid)
        : library_(library), result_(library.BeginUse(iid, &typeInfo_)) {}
    ~SharedTypeInfo() { library_.EndUse(); }
    SharedTypeInfo(const SharedTypeInfo&) = delete;
    SharedTypeInfo& operator=(const SharedTypeInfo&) = delete;

    HRESULT Result() const { return result_; }
    ITypeInfo* operator->() const { return typeInfo_; }
    ITypeInfo* Get() const { return typeInfo_; }

private:
    typelibrary::EmbeddedLibrary& library_;
    ITypeInfo* typeInfo_ = nullptr;
    HRESULT result_;
};
