// The four exports of the in-process server.
#include "ClassFactory.h"
#include "Module.h"
#include "Registration.h"
#include "TypeLibrary.h"
#include "Vantrel.h"

namespace {
ClassFactory<Vantrel, IID__Vantrel> vantrelFactory;
}

STDAPI DllCanUnloadNow() {
    if (module::LockCount() != 0) return S_FALSE;
    typelibrary::Release();
    return S_OK;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualCLSID(rclsid, CLSID_Vantrel)) return CLASS_E_CLASSNOTAVAILABLE;
    return vantrelFactory.QueryInterface(riid, object);
}

STDAPI DllRegisterServer() { return registration::Register(); }

STDAPI DllUnregisterServer() { return registration::Unregister(); }
