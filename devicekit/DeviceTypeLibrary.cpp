/*
 * Hands the caller a type information reference of its own from the device library.
 */
#include "DeviceTypeLibrary.h"

namespace devicekit {

HRESULT DeviceTypeInfo(REFGUID guid, ITypeInfo** typeInfo) {
    return typelibrary::DeviceLibrary().NewReference(guid, typeInfo);
}

}  // namespace devicekit
