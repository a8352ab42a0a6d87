// An early-bound C++ client of Pelbrook_Vantrel.Vantrel: it calls the _Vantrel
// interface directly, through the header that widl generates from the type library
// (VantrelInterface.h, with the identifiers in VantrelInterface_i.c).
//
//   early_bound.exe [desktop-folder]
//
// It sends a small desktop file to the handheld's root folder, finds it there, copies
// it back, compares the two, and deletes both copies. The desktop folder is the
// argument, else the environment variable VANTREL_DESKTOP, else the current folder.
// Exit code: the number of steps that did not answer as expected; 1 when the object
// cannot be created, after a few lines that say why (not registered, registered for the
// other bitness only, a DLL that cannot be loaded).
//
// Build it so that it runs as built, with no MinGW runtime DLL beside it
// (examples/README.md gives the whole command line): -static -static-libgcc -static-libstdc++.
#include <windows.h>
#include <oleauto.h>

#include <cstdio>
#include <string>

#include "VantrelInterface.h"

namespace {

// A BSTR owned by this program: the component reads our strings and never frees them.
class Text {
public:
    explicit Text(const std::wstring& text) : bstr_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    Text() = default;
    ~Text() { SysFreeString(bstr_); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    BSTR* operator&() { return &bstr_; }  // for [in, out] BSTR* and [out] BSTR* parameters
    BSTR get() const { return bstr_; }
    const wchar_t* c_str() const { return bstr_ ? bstr_ : L""; }

private:
    BSTR bstr_ = nullptr;
};

// COM on this thread for the lifetime of the program. The component lives in a
// single-threaded apartment, like every Visual Basic client.
struct Apartment {
    HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ~Apartment() {
        if (SUCCEEDED(result)) CoUninitialize();
    }
};

std::wstring FileText(const std::wstring& path) {
    std::wstring text;
    if (FILE* file = _wfopen(path.c_str(), L"rb")) {
        for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<wchar_t>(c);
        std::fclose(file);
    }
    return text;
}

// A failed call (not a False answer): the component describes it in the error information.
void ReportFailedCall(const wchar_t* what, HRESULT result) {
    std::wstring description;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK) {
        BSTR text = nullptr;
        if (SUCCEEDED(info->GetDescription(&text)) && text) description = text;
        SysFreeString(text);
        info->Release();
    }
    std::wprintf(L"%ls: failed call 0x%08lX %ls\n", what, static_cast<unsigned long>(result), description.c_str());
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

    // Create the object by its class identifier, asking for its default interface.
    _Vantrel* vantrel = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_Vantrel, nullptr, CLSCTX_INPROC_SERVER, IID__Vantrel,
                                  reinterpret_cast<void**>(&vantrel));
    if (FAILED(hr)) {
        ExplainCreationFailure(hr);
        return 1;
    }

    Text version;
    if (SUCCEEDED(vantrel->GetDLLVersion(&version))) std::wprintf(L"Component version: %ls\n", version.c_str());

    int unexpected = 0;
    // Every method answers VARIANT_TRUE or VARIANT_FALSE; after False, LastError says why.
    auto step = [&](const wchar_t* what, HRESULT result, VARIANT_BOOL answer, bool expected) {
        if (FAILED(result)) {
            ReportFailedCall(what, result);
            ++unexpected;
            return;
        }
        const bool said = answer != VARIANT_FALSE;
        std::wprintf(L"%ls: %ls\n", what, said ? L"True" : L"False");
        if (!said) {
            Text lastError;
            vantrel->get_LastError(&lastError);
            std::wprintf(L"    LastError: %ls\n", lastError.c_str());
        }
        if (said != expected) ++unexpected;
    };

    const std::wstring content = L"Sent by early_bound.exe\r\n";
    Text localFile(desktop + L"\\early-bound.txt");
    Text backFile(desktop + L"\\early-bound-back.txt");
    Text deviceFile(L"\\vantrel-early-bound.txt");  // device paths start at the handheld's root
    if (FILE* file = _wfopen(localFile.c_str(), L"wb")) {
        for (wchar_t c : content) std::fputc(static_cast<int>(c), file);
        std::fclose(file);
    }

    VARIANT_BOOL answer = VARIANT_FALSE;
    // Desktop to handheld: the desktop path comes first.
    hr = vantrel->CopyFileToPocketPC(&localFile, &deviceFile, &answer);
    step(L"CopyFileToPocketPC", hr, answer, true);

    hr = vantrel->SearchForPocketPCFile(&deviceFile, &answer);
    step(L"SearchForPocketPCFile", hr, answer, true);

    // Handheld to desktop: the device path comes first.
    hr = vantrel->CopyFileFromPocketPC(&deviceFile, &backFile, &answer);
    step(L"CopyFileFromPocketPC", hr, answer, true);
    if (FileText(backFile.c_str()) != content) {
        std::wprintf(L"The copy that came back differs from the file sent.\n");
        ++unexpected;
    }

    // DestroyPocketPCFile takes its path by value: a plain BSTR.
    hr = vantrel->DestroyPocketPCFile(deviceFile.get(), &answer);
    step(L"DestroyPocketPCFile", hr, answer, true);

    // Gone now: False, and LastError names the path.
    hr = vantrel->SearchForPocketPCFile(&deviceFile, &answer);
    step(L"SearchForPocketPCFile again", hr, answer, false);

    DeleteFileW(localFile.c_str());
    DeleteFileW(backFile.c_str());
    vantrel->Release();

    std::wprintf(unexpected == 0 ? L"Every step answered as expected.\n" : L"%d step(s) did not answer as expected.\n",
                 unexpected);
    return unexpected;
}
