#include "Registration.h"

#include "TypeLibrary.h"
#include "VantrelInterface.h"

#include <oleauto.h>
#include <olectl.h>

#include <cwchar>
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

#ifdef _WIN64
constexpr REGSAM OtherView = KEY_WOW64_32KEY;
#else
constexpr REGSAM OtherView = KEY_WOW64_64KEY;
#endif

std::wstring ClassServerKey() { return L"CLSID\\" + GuidText(CLSID_Vantrel) + L"\\InprocServer32"; }

// The type library's path for one system kind: TypeLib\{libid}\2d.0\0\win32 (or win64).
std::wstring LibraryPathKey(const wchar_t* systemKind) {
    wchar_t version[16] = {};
    swprintf(version, 16, L"%x.%x", LibraryMajor, LibraryMinor);
    return L"TypeLib\\" + GuidText(LIBID_Pelbrook_Vantrel) + L"\\" + version + L"\\0\\" + systemKind;
}

#ifdef _WIN64
const wchar_t* const OwnSystemKind = L"win64";
const wchar_t* const OtherSystemKind = L"win32";
#else
const wchar_t* const OwnSystemKind = L"win32";
const wchar_t* const OtherSystemKind = L"win64";
#endif

bool KeyExists(const std::wstring& keyPath, REGSAM view = 0) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The default value of a key in our own view, environment variables expanded; empty when
// there is none.
std::wstring DefaultText(const std::wstring& keyPath) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return std::wstring();
    std::wstring text;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(wchar_t)) {
        std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
        if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(&buffer[0]), &size) ==
            ERROR_SUCCESS) {
            buffer.resize(size / sizeof(wchar_t));
            text = buffer.c_str();
        }
    }
    RegCloseKey(key);
    if (type == REG_EXPAND_SZ && !text.empty()) {
        const DWORD length = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        std::wstring expanded(length, L'\0');
        if (length && ExpandEnvironmentStringsW(text.c_str(), &expanded[0], length) == length) {
            expanded.resize(length - 1);
            text = expanded;
        }
    }
    return text;
}

// A registered path in a form fit for comparing: without quotes or the \\?\ prefix (Wine
// writes type library paths with it), in its long form, upper case.
std::wstring ComparablePath(std::wstring path) {
    if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0)
        path = L"\\\\" + path.substr(8);
    else if (path.compare(0, 4, L"\\\\?\\") == 0)
        path = path.substr(4);
    const DWORD length = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (length) {
        std::wstring longPath(length, L'\0');
        const DWORD written = GetLongPathNameW(path.c_str(), &longPath[0], length);
        if (written && written < length) {
            longPath.resize(written);
            path = longPath;
        }
    }
    std::wstring upper(path.size(), L'\0');
    if (!path.empty() &&
        LCMapStringW(LOCALE_INVARIANT, LCMAP_UPPERCASE, path.c_str(), static_cast<int>(path.size()), &upper[0],
                     static_cast<int>(upper.size())) != static_cast<int>(path.size()))
        return path;
    return upper;
}

bool NamesThisFile(const std::wstring& registered, const std::wstring& comparableOwnPath) {
    return !registered.empty() && ComparablePath(registered) == comparableOwnPath;
}

// Whether the class is registered for programs of the other bitness (on 64-bit Windows
// each bitness has its own view of CLSID; on 32-bit Windows the flag is ignored and this
// sees our own view).
bool ClassRegisteredInOtherView() { return KeyExists(ClassServerKey(), OtherView); }

// Removes the class where it names this file. Another copy's class stays.
HRESULT UnregisterClass(const std::wstring& ownPath) {
    if (!NamesThisFile(DefaultText(ClassServerKey()), ownPath)) return S_OK;
    return DeleteTree(L"CLSID\\" + GuidText(CLSID_Vantrel)) == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

// Removes the type library's registration for our system kind where it names this file.
// The interface is marshalled through whichever copy's library is registered, so its entry
// goes only with the last registration of the library.
HRESULT UnregisterLibrary(const std::wstring& ownPath) {
    const std::wstring ownKey = LibraryPathKey(OwnSystemKind);
    if (NamesThisFile(DefaultText(ownKey), ownPath)) {
        if (KeyExists(LibraryPathKey(OtherSystemKind))) {
            if (RegDeleteKeyW(HKEY_CLASSES_ROOT, ownKey.c_str()) != ERROR_SUCCESS) return SELFREG_E_TYPELIB;
        } else {
            // The last registration: the system removes the library's keys and the
            // interface's (Wine's in both registry views).
            const HRESULT hr = UnRegisterTypeLib(LIBID_Pelbrook_Vantrel, LibraryMajor, LibraryMinor, 0, LibrarySystem);
            if (FAILED(hr) && hr != TYPE_E_REGISTRYACCESS && hr != TYPE_E_LIBNOTREGISTERED &&
                hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
                return SELFREG_E_TYPELIB;
        }
    }
    // The interface entry too, when no copy's library is registered any more (also when
    // the library's registration was already gone).
    if (!KeyExists(ownKey) && !KeyExists(LibraryPathKey(OtherSystemKind)) &&
        DeleteTree(L"Interface\\" + GuidText(IID__Vantrel)) != ERROR_SUCCESS)
        return SELFREG_E_CLASS;
    return S_OK;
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
        // Only what names this file goes: another copy of the DLL, registered after this
        // one, keeps working. A copy that is not the registered one changes nothing.
        const std::wstring path = typelibrary::ModulePath();
        if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
        const std::wstring ownPath = ComparablePath(path);
        HRESULT result = UnregisterLibrary(ownPath);
        const HRESULT classResult = UnregisterClass(ownPath);
        if (FAILED(classResult)) result = classResult;
        // The programmatic identifier names the class, not a file, and is one key for
        // 32-bit and 64-bit programs alike: it goes when no view has the class any more.
        if (!KeyExists(ClassServerKey()) && !ClassRegisteredInOtherView() && DeleteTree(ProgId) != ERROR_SUCCESS)
            result = SELFREG_E_CLASS;
        return result;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace registration
