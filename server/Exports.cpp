// The four exports of the in-process server.
#include "ClassFactory.h"
#include "Module.h"
#include "Registration.h"
#include "TypeLibrary.h"
#include "Vantrel.h"
#include "VantrelDevice.h"

namespace {
// Static objects whose AddRef and Release count nothing, so a class object a client still holds
// does not by itself keep the DLL loaded.
ClassFactory<Vantrel, IID__Vantrel> vantrelFactory;
ClassFactory<VantrelDevice, IID_IVantrelDevice> deviceFactory;
}

STDAPI DllCanUnloadNow() {
    // Live objects and LockServer locks both count here; the type libraries are released only when
    // none is left.
    if (module::LockCount() != 0) return S_FALSE;
    typelibrary::Release();  // every embedded library
    return S_OK;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The factory's QueryInterface fills *object, and refuses interfaces other than IUnknown and
    // IClassFactory.
    if (IsEqualCLSID(rclsid, CLSID_Vantrel)) return vantrelFactory.QueryInterface(riid, object);
    if (IsEqualCLSID(rclsid, CLSID_VantrelDevice)) return deviceFactory.QueryInterface(riid, object);
    return CLASS_E_CLASSNOTAVAILABLE;
}

STDAPI DllRegisterServer() { return registration::Register(); }

STDAPI DllUnregisterServer() { return registration::Unregister(); }
