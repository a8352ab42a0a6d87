#include "Registration.h"

#include "TypeLibrary.h"
#include "VantrelInterface.h"

#include <oleauto.h>
#include <olectl.h>

#include <string>

namespace {

constexpr const wchar_t* ProgId = L"Pelbrook_Vantrel.Vantrel";
constexpr WORD LibraryMajor = 45;
constexpr WORD LibraryMinor = 0;

#ifdef _WIN64
constexpr SYSKIND LibrarySystem = SYS_WIN64;
#else
constexpr SYSKIND LibrarySystem = SYS_WIN32;
#endif

std::wstring GuidText(const GUID& guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

LONG SetText(const std::wstring& keyPath, const wchar_t* valueName, const std::wstring& value) {
    HKEY key = nullptr;
    LONG status = RegCreateKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                  nullptr);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status;
}

// Deletes a key with everything under it (RegDeleteTreeW is not on Windows XP).
LONG DeleteKeyAndSubkeys(HKEY parent, const wchar_t* name) {
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(parent, name, 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | DELETE, &key);
    if (status != ERROR_SUCCESS) return status;
    wchar_t subkey[256];  // the longest key name the registry allows, and its terminator
    for (;;) {
        DWORD length = sizeof(subkey) / sizeof(subkey[0]);
        // Always the first: each one found is deleted before the next look.
        status = RegEnumKeyExW(key, 0, subkey, &length, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) break;
        status = DeleteKeyAndSubkeys(key, subkey);
        if (status != ERROR_SUCCESS) break;
    }
    RegCloseKey(key);
    if (status != ERROR_NO_MORE_ITEMS) return status;
    return RegDeleteKeyW(parent, name);
}

LONG DeleteTree(const std::wstring& keyPath) {
    const LONG status = DeleteKeyAndSubkeys(HKEY_CLASSES_ROOT, keyPath.c_str());
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// Whether the class is registered for programs of the other bitness (on 64-bit Windows
// each bitness has its own view of CLSID; on 32-bit Windows the flag is ignored and this
// sees our own view, from which the class has been removed by then).
bool ClassRegisteredInOtherView() {
#ifdef _WIN64
    constexpr REGSAM otherView = KEY_WOW64_32KEY;
#else
    constexpr REGSAM otherView = KEY_WOW64_64KEY;
#endif
    const std::wstring serverKey = L"CLSID\\" + GuidText(CLSID_Vantrel) + L"\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, serverKey.c_str(), 0, KEY_QUERY_VALUE | otherView, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

HRESULT RegisterClassEntries(const std::wstring& path) {
    const std::wstring classKey = L"CLSID\\" + GuidText(CLSID_Vantrel);
    const std::wstring libraryVersion = std::to_wstring(LibraryMajor) + L"." + std::to_wstring(LibraryMinor);
    const struct {
        std::wstring key;
        const wchar_t* name;
        std::wstring value;
    } entries[] = {
        {classKey, nullptr, ProgId},
        {classKey + L"\\InprocServer32", nullptr, path},
        {classKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment"},
        {classKey + L"\\ProgID", nullptr, ProgId},
        {classKey + L"\\VERSION", nullptr, libraryVersion},
        {classKey + L"\\TypeLib", nullptr, GuidText(LIBID_Pelbrook_Vantrel)},
        {classKey + L"\\Programmable", nullptr, L""},
        {ProgId, nullptr, ProgId},
        {std::wstring(ProgId) + L"\\CLSID", nullptr, GuidText(CLSID_Vantrel)},
    };
    for (const auto& entry : entries) {
        const LONG status = SetText(entry.key, entry.name, entry.value);
        if (status != ERROR_SUCCESS) return SELFREG_E_CLASS;
    }
    return S_OK;
}

}  // namespace

namespace registration {

HRESULT Register() noexcept {
    try {
        const std::wstring path = typelibrary::ModulePath();
        if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
        HRESULT hr = RegisterClassEntries(path);
        if (FAILED(hr)) return hr;
        // Registers the library and marshals _Vantrel through it, as every oleautomation
        // interface is.
        ITypeLib* library = nullptr;
        hr = LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, &library);
        if (FAILED(hr)) return SELFREG_E_TYPELIB;
        library->Release();
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

HRESULT Unregister() noexcept {
    try {
        HRESULT result = S_OK;
        // Wine's UnRegisterTypeLib answers E_INVALIDARG for a library that is not
        // registered, so only a registered one is handed to it.
        BSTR registeredPath = nullptr;
        const bool registered =
            SUCCEEDED(QueryPathOfRegTypeLib(LIBID_Pelbrook_Vantrel, LibraryMajor, LibraryMinor, 0, &registeredPath));
        SysFreeString(registeredPath);
        const HRESULT hr =
            registered ? UnRegisterTypeLib(LIBID_Pelbrook_Vantrel, LibraryMajor, LibraryMinor, 0, LibrarySystem) : S_OK;
        if (FAILED(hr) && hr != TYPE_E_REGISTRYACCESS && hr != TYPE_E_LIBNOTREGISTERED &&
            hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
            result = SELFREG_E_TYPELIB;
        // The interface entry too, in case the library's registration was already gone.
        const std::wstring keys[] = {L"Interface\\" + GuidText(IID__Vantrel), L"CLSID\\" + GuidText(CLSID_Vantrel)};
        for (const auto& key : keys) {
            if (DeleteTree(key) != ERROR_SUCCESS) result = SELFREG_E_CLASS;
        }
        // The programmatic identifier is one key for 32-bit and 64-bit programs alike: it
        // stays while the DLL of the other bitness is still registered.
        if (!ClassRegisteredInOtherView() && DeleteTree(ProgId) != ERROR_SUCCESS) result = SELFREG_E_CLASS;
        return result;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace registration
