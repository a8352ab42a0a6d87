// The type library embedded in this module: the one description of _Vantrel, which also
// drives late-bound dispatch.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>

namespace typelibrary {

// Full path of the module, for registration and for loading the embedded library.
std::wstring ModulePath();

// The type information of _Vantrel, loaded once and shared; the caller does not release it.
HRESULT VantrelTypeInfo(ITypeInfo** typeInfo);

// Lets go of the shared type information (when the module may unload).
void Release();

}  // namespace typelibrary
