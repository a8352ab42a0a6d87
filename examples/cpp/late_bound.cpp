// A late-bound C++ client of Pelbrook_Vantrel.Vantrel: no generated header, only
// IDispatch, the way script languages call it. Members are found by name
// (GetIDsOfNames) and called with VARIANT arguments (Invoke).
//
//   late_bound.exe [desktop-folder]
//
// It sends a small desktop file to the handheld's root folder, finds it there, moves it
// back, and deletes the desktop copies. The desktop folder is the argument, else the
// environment variable VANTREL_DESKTOP, else the current folder.
// Exit code: the number of steps that did not answer as expected; 1 when the object
// cannot be created, after a few lines that say why (not registered, registered for the
// other bitness only, a DLL that cannot be loaded).
//
// Build it so that it runs as built, with no MinGW runtime DLL beside it
// (examples/README.md gives the whole command line): -static -static-libgcc -static-libstdc++.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

struct Apartment {
    HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ~Apartment() {
        if (SUCCEEDED(result)) CoUninitialize();
    }
};

// A VARIANT that clears itself.
struct Variant {
    VARIANT value;
    Variant() { VariantInit(&value); }
    ~Variant() { VariantClear(&value); }
    Variant(const Variant&) = delete;
    Variant& operator=(const Variant&) = delete;
};

// Calls a member by name with string arguments (written in their usual order) and
// answers its result code; the answer arrives in result.
HRESULT Call(IDispatch* object, const wchar_t* name, WORD kind, std::initializer_list<std::wstring> arguments,
             Variant& result) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;

    // Invoke takes its arguments last first. A string by value (VT_BSTR) is accepted for
    // every path parameter, the [in, out] ones included.
    std::vector<Variant> values(arguments.size());
    size_t slot = arguments.size();
    for (const std::wstring& argument : arguments) {
        VARIANT& value = values[--slot].value;
        V_VT(&value) = VT_BSTR;
        V_BSTR(&value) = SysAllocStringLen(argument.data(), static_cast<UINT>(argument.size()));
    }
    std::vector<VARIANTARG> raw;
    for (Variant& value : values) raw.push_back(value.value);
    DISPPARAMS params{raw.data(), nullptr, static_cast<UINT>(raw.size()), 0};

    EXCEPINFO exception{};
    UINT badArgument = 0;
    VariantClear(&result.value);
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, kind, &params, &result.value, &exception, &badArgument);
    if (hr == DISP_E_EXCEPTION) {
        // A failed call inside the member (out of memory, say): the texts say what.
        std::wprintf(L"%ls failed: 0x%08lX %ls\n", name, static_cast<unsigned long>(exception.scode),
                     exception.bstrDescription ? exception.bstrDescription : L"");
        hr = exception.scode ? exception.scode : E_FAIL;
    }
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    return hr;
}

std::wstring Property(IDispatch* object, const wchar_t* name) {
    Variant value;
    if (FAILED(Call(object, name, DISPATCH_PROPERTYGET, {}, value)) || V_VT(&value.value) != VT_BSTR) return L"";
    return V_BSTR(&value.value) ? V_BSTR(&value.value) : L"";
}

// The registered DLL of this program's bitness (InprocServer32 of the class), or of the
// other bitness (otherView): "" when that registry view has none.
std::wstring RegisteredDll(bool otherView) {
    const REGSAM view = !otherView ? 0 : sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{0DBFE013-63CF-4A02-84EC-856EFF6D950D}\\InprocServer32", 0,
                      KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
        return L"";
    wchar_t path[MAX_PATH + 1] = {};
    DWORD size = sizeof(path) - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(path), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) ? path : L"";
}

// Why the object could not be created, in words. (A missing rapi.dll does not show here:
// the object is created without it, and the first device method answers False with a
// LastError that names it.)
void ExplainCreationFailure(HRESULT hr) {
    const int bits = sizeof(void*) == 8 ? 64 : 32;
    const int otherBits = bits == 64 ? 32 : 64;
    std::wprintf(L"Cannot create Pelbrook_Vantrel.Vantrel: 0x%08lX\n", static_cast<unsigned long>(hr));
    if (hr == CO_E_CLASSSTRING) {
        std::wprintf(L"  The ProgID Pelbrook_Vantrel.Vantrel is not registered: register the component "
                     L"(the MSI, install.cmd, or regsvr32 as administrator).\n");
    } else if (hr == REGDB_E_CLASSNOTREG) {
        const std::wstring other = RegisteredDll(true);
        std::wprintf(L"  The class is not registered for %d-bit programs, and this program is %d-bit.\n", bits, bits);
        if (!other.empty())
            std::wprintf(L"  It is registered for %d-bit programs only (%ls): register the %d-bit DLL too, "
                         L"or build this program for %d-bit.\n", otherBits, other.c_str(), bits, otherBits);
        else
            std::wprintf(L"  Register the %d-bit DLL (the MSI, install.cmd, or regsvr32 as administrator).\n", bits);
    } else if (hr == HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND) || hr == E_ACCESSDENIED) {
        // Wine answers E_ACCESSDENIED where Windows answers "module not found".
        std::wprintf(L"  The class is registered, but its DLL could not be loaded: %ls\n"
                     L"  Was the file moved or deleted? Register it again where it is now. (An older "
                     L"build of the DLL also fails so when rapi.dll of its bitness is missing.)\n",
                     RegisteredDll(false).c_str());
    } else if (hr == HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)) {
        std::wprintf(L"  A DLL of the other bitness was loaded: the registered DLL, or a rapi.dll beside it, "
                     L"is not %d-bit.\n", bits);
    } else {
        wchar_t* text = nullptr;
        if (FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr) && text) {
            std::wprintf(L"  %ls", text);
            LocalFree(text);
        }
    }
    std::wprintf(L"  docs\\troubleshooting.md tells more; examples\\selftest\\selftest.vbs checks this desktop.\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring desktop = argc > 1 ? argv[1] : L"";
    if (desktop.empty()) {
        wchar_t buffer[MAX_PATH];
        const DWORD length = GetEnvironmentVariableW(L"VANTREL_DESKTOP", buffer, MAX_PATH);
        if (length > 0 && length < MAX_PATH) desktop = buffer;
        else if (GetCurrentDirectoryW(MAX_PATH, buffer)) desktop = buffer;
    }

    Apartment apartment;
    if (FAILED(apartment.result)) return 1;

    // The class identifier from the ProgID, as CreateObject does it.
    CLSID clsid;
    IDispatch* vantrel = nullptr;
    HRESULT hr = CLSIDFromProgID(L"Pelbrook_Vantrel.Vantrel", &clsid);
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&vantrel));
    if (FAILED(hr)) {
        ExplainCreationFailure(hr);
        return 1;
    }

    Variant version;
    if (SUCCEEDED(Call(vantrel, L"GetDLLVersion", DISPATCH_METHOD, {}, version)) && V_VT(&version.value) == VT_BSTR)
        std::wprintf(L"Component version: %ls\n", V_BSTR(&version.value));

    int unexpected = 0;
    // Each method answers a VT_BOOL: VARIANT_TRUE or VARIANT_FALSE.
    auto step = [&](const wchar_t* name, std::initializer_list<std::wstring> arguments, bool expected) {
        Variant answer;
        const HRESULT result = Call(vantrel, name, DISPATCH_METHOD, arguments, answer);
        if (FAILED(result) || V_VT(&answer.value) != VT_BOOL) {
            std::wprintf(L"%ls: no answer, 0x%08lX\n", name, static_cast<unsigned long>(result));
            ++unexpected;
            return;
        }
        const bool said = V_BOOL(&answer.value) != VARIANT_FALSE;
        std::wprintf(L"%ls: %ls\n", name, said ? L"True" : L"False");
        if (!said) std::wprintf(L"    LastError: %ls\n", Property(vantrel, L"LastError").c_str());
        if (said != expected) ++unexpected;
    };

    const std::wstring localFile = desktop + L"\\late-bound.txt";
    const std::wstring backFile = desktop + L"\\late-bound-back.txt";
    const std::wstring deviceFile = L"\\vantrel-late-bound.txt";
    if (FILE* file = _wfopen(localFile.c_str(), L"wb")) {
        std::fputs("Sent by late_bound.exe\r\n", file);
        std::fclose(file);
    }

    step(L"CopyFileToPocketPC", {localFile, deviceFile}, true);  // desktop path first
    step(L"SearchForPocketPCFile", {deviceFile}, true);
    step(L"MoveFromPPC", {backFile, deviceFile}, true);  // desktop path first: the file leaves the handheld
    step(L"SearchForPocketPCFile", {deviceFile}, false);  // gone: LastError names it
    // A member that is not there: GetIDsOfNames answers DISP_E_UNKNOWNNAME.
    Variant none;
    if (Call(vantrel, L"NoSuchMember", DISPATCH_METHOD, {}, none) != DISP_E_UNKNOWNNAME) ++unexpected;

    if (GetFileAttributesW(backFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::wprintf(L"The moved file did not arrive on the desktop.\n");
        ++unexpected;
    }
    DeleteFileW(localFile.c_str());
    DeleteFileW(backFile.c_str());
    vantrel->Release();

    std::wprintf(unexpected == 0 ? L"Every step answered as expected.\n" : L"%d step(s) did not answer as expected.\n",
                 unexpected);
    return unexpected;
}
