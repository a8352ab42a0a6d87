// A program that uses Pelbrook_Vantrel without registration: its application manifest
// (regfree_client.exe.manifest, embedded) depends on the side-by-side assembly
// Pelbrook_Vantrel, whose manifest lies beside the DLL in this program's folder. It creates
// the object by ProgID and calls it late-bound, early-bound, and from another apartment
// (through the automation marshaller, which finds the type library from the manifest);
// then the same for the second class, Pelbrook_Vantrel.Device, whose type library is the
// DLL's second one.
//
//   regfree_client.exe DEVICE_FILE
//
// DEVICE_FILE is a device path that exists on the stand-in's device. Prints a line per
// check and "PASS" last when all held; the exit code is the number of failed checks.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

#include "VantrelDeviceInterface.h"
#include "VantrelInterface.h"

namespace {

int failures = 0;

void Check(bool held, const wchar_t* what, const std::wstring& detail = L"") {
    std::wprintf(L"%ls: %ls%ls%ls\n", held ? L"ok" : L"FAIL", what, detail.empty() ? L"" : L": ",
                 detail.c_str());
    if (!held) ++failures;
}

std::wstring Hex(HRESULT result) {
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(result));
    return text;
}

struct Apartment {
    HRESULT result;
    explicit Apartment(DWORD model) : result(CoInitializeEx(nullptr, model)) {}
    ~Apartment() {
        if (SUCCEEDED(result)) CoUninitialize();
    }
};

template <typename T>
struct Ref {
    T* p = nullptr;
    ~Ref() {
        if (p) p->Release();
    }
    T** put() { return &p; }
};

struct Text {
    BSTR b = nullptr;
    Text() = default;
    explicit Text(const wchar_t* text) : b(SysAllocString(text)) {}
    ~Text() { SysFreeString(b); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    std::wstring str() const { return b ? std::wstring(b, SysStringLen(b)) : L"(null)"; }
};

struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    ~Variant() { VariantClear(&v); }
};

bool ClassInRegistry(const CLSID& classId) {
    wchar_t clsid[40] = {};
    StringFromGUID2(classId, clsid, 40);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (std::wstring(L"CLSID\\") + clsid).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// GetDLLVersion through IDispatch, as a late-bound client calls it.
std::wstring VersionLateBound(IDispatch* object) {
    OLECHAR name[] = L"GetDLLVersion";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return L"GetIDsOfNames " + Hex(hr);
    DISPPARAMS none = {};
    Variant answer;
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &answer.v, nullptr, nullptr);
    if (FAILED(hr)) return L"Invoke " + Hex(hr);
    if (answer.v.vt != VT_BSTR) return L"answer of type " + std::to_wstring(answer.v.vt);
    return answer.v.bstrVal ? answer.v.bstrVal : L"";
}

struct CrossApartment {
    IStream* stream = nullptr;
    std::wstring version;
    bool proxy = false;
};

// In a multithreaded apartment: the object stays in the main thread's apartment, so this
// thread calls it through a proxy made from the type library.
DWORD WINAPI CallFromOtherApartment(void* parameter) {
    auto* call = static_cast<CrossApartment*>(parameter);
    Apartment apartment(COINIT_MULTITHREADED);
    Ref<_Vantrel> object;
    const HRESULT hr = CoGetInterfaceAndReleaseStream(call->stream, IID__Vantrel, reinterpret_cast<void**>(object.put()));
    call->stream = nullptr;
    if (FAILED(hr)) {
        call->version = L"CoGetInterfaceAndReleaseStream " + Hex(hr);
        return 0;
    }
    Ref<IUnknown> proxyManager;
    call->proxy = SUCCEEDED(object.p->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(proxyManager.put())));
    Text version;
    const HRESULT called = object.p->GetDLLVersion(&version.b);
    call->version = SUCCEEDED(called) ? version.str() : L"GetDLLVersion " + Hex(called);
    return 0;
}

// IsFolder(path) through IDispatch, as a late-bound client calls it: "True", "False" or
// what failed.
std::wstring IsFolderLateBound(IDispatch* object, const wchar_t* path) {
    OLECHAR name[] = L"IsFolder";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return L"GetIDsOfNames " + Hex(hr);
    Variant argument;
    V_VT(&argument.v) = VT_BSTR;
    V_BSTR(&argument.v) = SysAllocString(path);
    DISPPARAMS parameters = {&argument.v, nullptr, 1, 0};
    Variant answer;
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &parameters, &answer.v, nullptr, nullptr);
    if (FAILED(hr)) return L"Invoke " + Hex(hr);
    if (answer.v.vt != VT_BOOL) return L"answer of type " + std::to_wstring(answer.v.vt);
    return answer.v.boolVal ? L"True" : L"False";
}

struct DeviceCrossApartment {
    IStream* stream = nullptr;
    std::wstring answer;
    bool proxy = false;
};

// The device class's dual interface from a multithreaded apartment: its proxy is made
// from the second type library, which the manifest names.
DWORD WINAPI CallDeviceFromOtherApartment(void* parameter) {
    auto* call = static_cast<DeviceCrossApartment*>(parameter);
    Apartment apartment(COINIT_MULTITHREADED);
    Ref<IVantrelDevice> device;
    const HRESULT hr =
        CoGetInterfaceAndReleaseStream(call->stream, IID_IVantrelDevice, reinterpret_cast<void**>(device.put()));
    call->stream = nullptr;
    if (FAILED(hr)) {
        call->answer = L"CoGetInterfaceAndReleaseStream " + Hex(hr);
        return 0;
    }
    Ref<IUnknown> proxyManager;
    call->proxy = SUCCEEDED(device.p->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(proxyManager.put())));
    Text path(L"\\My Documents");
    VARIANT_BOOL folder = VARIANT_FALSE;
    const HRESULT called = device.p->IsFolder(path.b, &folder);
    call->answer = FAILED(called) ? L"IsFolder " + Hex(called) : folder ? L"True" : L"False";
    return 0;
}

// Runs a thread that calls into this apartment: the calls come back here as window
// messages, pumped until the thread ends.
void RunAndPump(LPTHREAD_START_ROUTINE routine, void* parameter) {
    HANDLE thread = CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
    while (thread && MsgWaitForMultipleObjects(1, &thread, FALSE, 30000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
    }
    if (thread) CloseHandle(thread);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fwprintf(stderr, L"usage: regfree_client.exe DEVICE_FILE\n");
        return 2;
    }
    Apartment apartment(COINIT_APARTMENTTHREADED);
    Check(SUCCEEDED(apartment.result), L"CoInitializeEx", Hex(apartment.result));
    Check(!ClassInRegistry(CLSID_Vantrel), L"the class is not in the registry");
    Check(!ClassInRegistry(CLSID_VantrelDevice), L"the device class is not in the registry");

    // Wine answers an alias of the class identifier that the activation context maps to
    // the class, not the identifier itself: what counts is that the object comes from it.
    CLSID clsid = {};
    HRESULT hr = CLSIDFromProgID(L"Pelbrook_Vantrel.Vantrel", &clsid);
    Check(SUCCEEDED(hr), L"CLSIDFromProgID(Pelbrook_Vantrel.Vantrel)", Hex(hr));

    Ref<IDispatch> object;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(object.put()));
    Check(SUCCEEDED(hr), L"CoCreateInstance(the ProgID's class)", Hex(hr));
    if (FAILED(hr)) {
        std::wprintf(L"FAILED (%d)\n", failures);
        return failures;
    }
    // An early-bound client names the class by its identifier.
    {
        Ref<IUnknown> byClassId;
        const HRESULT created = CoCreateInstance(CLSID_Vantrel, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                                 reinterpret_cast<void**>(byClassId.put()));
        Check(SUCCEEDED(created), L"CoCreateInstance(CLSID_Vantrel)", Hex(created));
    }

    const std::wstring lateBound = VersionLateBound(object.p);
    Check(lateBound == L"1.0.40", L"GetDLLVersion late-bound", lateBound);

    Ref<_Vantrel> vantrel;
    hr = object.p->QueryInterface(IID__Vantrel, reinterpret_cast<void**>(vantrel.put()));
    Check(SUCCEEDED(hr), L"QueryInterface(_Vantrel)", Hex(hr));
    if (SUCCEEDED(hr)) {
        Text path(argv[1]);
        VARIANT_BOOL found = VARIANT_FALSE;
        hr = vantrel.p->SearchForPocketPCFile(&path.b, &found);
        Text lastError;
        vantrel.p->get_LastError(&lastError.b);
        Check(SUCCEEDED(hr) && found == VARIANT_TRUE, L"SearchForPocketPCFile early-bound",
              Hex(hr) + L" " + std::to_wstring(found) + L" " + lastError.str());

        CrossApartment call;
        hr = CoMarshalInterThreadInterfaceInStream(IID__Vantrel, vantrel.p, &call.stream);
        Check(SUCCEEDED(hr), L"CoMarshalInterThreadInterfaceInStream(_Vantrel)", Hex(hr));
        if (SUCCEEDED(hr)) {
            RunAndPump(CallFromOtherApartment, &call);
            if (call.stream) call.stream->Release();
            Check(call.proxy && call.version == L"1.0.40", L"GetDLLVersion from another apartment, through a proxy",
                  call.version);
        }
    }

    // The second class, by each of its ProgIDs.
    for (const wchar_t* progId : {L"Pelbrook_Vantrel.Device", L"Pelbrook_Vantrel.Device.1"}) {
        CLSID deviceClassId = {};
        hr = CLSIDFromProgID(progId, &deviceClassId);
        Check(SUCCEEDED(hr), (std::wstring(L"CLSIDFromProgID(") + progId + L")").c_str(), Hex(hr));
        Ref<IDispatch> device;
        hr = CoCreateInstance(deviceClassId, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                              reinterpret_cast<void**>(device.put()));
        Check(SUCCEEDED(hr), (std::wstring(L"CoCreateInstance(") + progId + L")").c_str(), Hex(hr));
        if (FAILED(hr)) continue;
        const std::wstring folder = IsFolderLateBound(device.p, L"\\My Documents");
        Check(folder == L"True", L"IsFolder(\\My Documents) late-bound", folder);
    }
    {
        Ref<IVantrelDevice> device;
        hr = CoCreateInstance(CLSID_VantrelDevice, nullptr, CLSCTX_INPROC_SERVER, IID_IVantrelDevice,
                              reinterpret_cast<void**>(device.put()));
        Check(SUCCEEDED(hr), L"CoCreateInstance(CLSID_VantrelDevice)", Hex(hr));
        if (SUCCEEDED(hr)) {
            Text path(argv[1]);
            double size = -1;
            hr = device.p->FileSize(path.b, &size);
            Check(SUCCEEDED(hr) && size > 0, L"FileSize early-bound", Hex(hr) + L" " + std::to_wstring(size));
            DeviceCrossApartment call;
            hr = CoMarshalInterThreadInterfaceInStream(IID_IVantrelDevice, device.p, &call.stream);
            Check(SUCCEEDED(hr), L"CoMarshalInterThreadInterfaceInStream(IVantrelDevice)", Hex(hr));
            if (SUCCEEDED(hr)) {
                RunAndPump(CallDeviceFromOtherApartment, &call);
                if (call.stream) call.stream->Release();
                Check(call.proxy && call.answer == L"True", L"IsFolder from another apartment, through a proxy",
                      call.answer);
            }
        }
    }
    std::wprintf(failures == 0 ? L"PASS\n" : L"FAILED (%d)\n", failures);
    return failures;
}
