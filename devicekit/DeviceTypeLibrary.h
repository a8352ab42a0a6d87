// The second type library of this module (TYPELIB resource 2): the one description of
// IVantrelDevice, its events and the class. Loaded once, under the lock of the module's
// embedded libraries, and shared as the first (server/TypeLibrary.h).
#pragma once

#include "TypeLibrary.h"

#include <windows.h>
#include <oaidl.h>

namespace devicekit {

// A reference of the caller's own to the type information of `guid` (IVantrelDevice or
// the class), to keep as long as it likes.
HRESULT DeviceTypeInfo(REFGUID guid, ITypeInfo** typeInfo);

}  // namespace devicekit
