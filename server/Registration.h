#pragma once

#include <windows.h>

namespace registration {

// The class under its identifier (this DLL's full path, apartment threading), its
// programmatic identifier, the type library and, through it, the interface.
HRESULT Register() noexcept;
// Removes what of it names this file, so that another copy registered later stays
// registered; what is already gone, or names another copy, is no failure.
HRESULT Unregister() noexcept;

}  // namespace registration
