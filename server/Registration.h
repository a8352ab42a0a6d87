#pragma once

#include <windows.h>

namespace registration {

// Each class (Vantrel, and VantrelDevice) under its identifier (this DLL's full path,
// apartment threading), its programmatic identifiers, its type library (the DLL's TYPELIB
// resource 1 and 2) and, through the library, its interfaces.
HRESULT Register() noexcept;
// Removes what of it names this file, so that another copy registered later stays
// registered; what is already gone, or names another copy, is no failure.
HRESULT Unregister() noexcept;

}  // namespace registration
