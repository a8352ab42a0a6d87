#pragma once

#include <windows.h>

namespace registration {

// The class under its identifier (this DLL's full path, apartment threading), its
// programmatic identifier, the type library and, through it, the interface.
HRESULT Register() noexcept;
// Removes all of it; what is already gone is no failure.
HRESULT Unregister() noexcept;

}  // namespace registration
