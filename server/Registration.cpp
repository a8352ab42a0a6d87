#include "Registration.h"

#include "ProgIds.h"
#include "TypeLibrary.h"
#include "VantrelDeviceInterface.h"
#include "VantrelInterface.h"

#include <oleauto.h>
#include <olectl.h>

#include <cwchar>
#include <string>
#include <vector>

namespace {

#ifdef _WIN64
constexpr SYSKIND LibrarySystem = SYS_WIN64;
const wchar_t* const OwnSystemKind = L"win64";
const wchar_t* const OtherSystemKind = L"win32";
constexpr REGSAM OtherView = KEY_WOW64_32KEY;
#else
constexpr SYSKIND LibrarySystem = SYS_WIN32;
const wchar_t* const OwnSystemKind = L"win32";
const wchar_t* const OtherSystemKind = L"win64";
constexpr REGSAM OtherView = KEY_WOW64_64KEY;
#endif

// One creatable class and the type library that describes it.
struct ClassDescription {
    const CLSID& classId;
    const wchar_t* progId;           // version-independent
    const wchar_t* versionedProgId;  // nullptr: the class has only the one
    const GUID& libraryId;
    WORD libraryMajor;
    WORD libraryMinor;
    int libraryResource;             // the TYPELIB resource of the DLL that holds it
    const IID* interfaces[7];        // those the library registers (nullptr: none further)
    // Vantrel keeps its apartment; VantrelDevice's objects take calls of several threads
    // at once, so multithreaded clients call it on their own threads without a proxy.
    const wchar_t* threadingModel;
};

const ClassDescription Classes[] = {
    {CLSID_Vantrel, kVantrelProgId, nullptr, LIBID_Pelbrook_Vantrel, 45, 0, 1, {&IID__Vantrel, nullptr}, L"Apartment"},
    {CLSID_VantrelDevice, kVantrelDeviceProgId, L"Pelbrook_Vantrel.Device.1", LIBID_Pelbrook_VantrelDevice, 1, 0,
     2, {&IID_IVantrelDevice, &DIID_DVantrelDeviceEvents, &IID_IVantrelEntry, &IID_IVantrelEntries,
         &IID_IVantrelSyncFailure, &IID_IVantrelSyncFailures, &IID_IVantrelSyncResult}, L"Both"},
};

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

std::wstring ClassKey(const ClassDescription& c) { return L"CLSID\\" + GuidText(c.classId); }
std::wstring ClassServerKey(const ClassDescription& c) { return ClassKey(c) + L"\\InprocServer32"; }

// The type library's path for one system kind: TypeLib\{libid}\2d.0\0\win32 (or win64).
std::wstring LibraryPathKey(const ClassDescription& c, const wchar_t* systemKind) {
    wchar_t version[16] = {};
    swprintf(version, 16, L"%x.%x", c.libraryMajor, c.libraryMinor);
    return L"TypeLib\\" + GuidText(c.libraryId) + L"\\" + version + L"\\0\\" + systemKind;
}

// The library as LoadTypeLibEx and the registry name it: the DLL itself for the first
// TYPELIB resource, "<dll>\<n>" for another.
std::wstring LibraryPath(const ClassDescription& c, const std::wstring& dllPath) {
    return c.libraryResource == 1 ? dllPath : dllPath + L"\\" + std::to_wstring(c.libraryResource);
}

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

// Whether a registered library path names this file: the file in any of its forms, with
// or without a resource number ("\2" names the second TYPELIB resource).
bool NamesThisLibrary(std::wstring registered, const std::wstring& comparableOwnPath) {
    const size_t separator = registered.find_last_of(L'\\');
    if (separator != std::wstring::npos && separator + 1 < registered.size() &&
        registered.find_first_not_of(L"0123456789", separator + 1) == std::wstring::npos)
        registered.resize(separator);
    return NamesThisFile(registered, comparableOwnPath);
}

// Whether the class is registered for programs of the other bitness (on 64-bit Windows
// each bitness has its own view of CLSID; on 32-bit Windows the flag is ignored and this
// sees our own view).
bool ClassRegisteredInOtherView(const ClassDescription& c) { return KeyExists(ClassServerKey(c), OtherView); }

// Removes the class where it names this file. Another copy's class stays.
HRESULT UnregisterClass(const ClassDescription& c, const std::wstring& ownPath) {
    if (!NamesThisFile(DefaultText(ClassServerKey(c)), ownPath)) return S_OK;
    return DeleteTree(ClassKey(c)) == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

// Removes the type library's registration for our system kind where it names this file.
// The interfaces are marshalled through whichever copy's library is registered, so their
// entries go only with the last registration of the library.
HRESULT UnregisterLibrary(const ClassDescription& c, const std::wstring& ownPath) {
    const std::wstring ownKey = LibraryPathKey(c, OwnSystemKind);
    const std::wstring otherKey = LibraryPathKey(c, OtherSystemKind);
    if (NamesThisLibrary(DefaultText(ownKey), ownPath)) {
        if (KeyExists(otherKey)) {
            if (RegDeleteKeyW(HKEY_CLASSES_ROOT, ownKey.c_str()) != ERROR_SUCCESS) return SELFREG_E_TYPELIB;
        } else {
            // The last registration: the system removes the library's keys and the
            // interfaces' (Wine's in both registry views).
            const HRESULT hr = UnRegisterTypeLib(c.libraryId, c.libraryMajor, c.libraryMinor, 0, LibrarySystem);
            if (FAILED(hr) && hr != TYPE_E_REGISTRYACCESS && hr != TYPE_E_LIBNOTREGISTERED &&
                hr != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
                return SELFREG_E_TYPELIB;
        }
    }
    // The interface entries too, when no copy's library is registered any more (also when
    // the library's registration was already gone).
    if (!KeyExists(ownKey) && !KeyExists(otherKey)) {
        for (const IID* iid : c.interfaces) {
            if (iid && DeleteTree(L"Interface\\" + GuidText(*iid)) != ERROR_SUCCESS) return SELFREG_E_CLASS;
        }
    }
    return S_OK;
}

HRESULT RegisterClassEntries(const ClassDescription& c, const std::wstring& path) {
    const std::wstring classKey = ClassKey(c);
    const std::wstring classId = GuidText(c.classId);
    const std::wstring progId = c.progId;
    const std::wstring libraryVersion = std::to_wstring(c.libraryMajor) + L"." + std::to_wstring(c.libraryMinor);
    struct Entry {
        std::wstring key;
        const wchar_t* name;
        std::wstring value;
    };
    std::vector<Entry> entries = {
        {classKey, nullptr, progId},
        {classKey + L"\\InprocServer32", nullptr, path},
        {classKey + L"\\InprocServer32", L"ThreadingModel", c.threadingModel},
        {classKey + L"\\ProgID", nullptr, c.versionedProgId ? c.versionedProgId : progId},
        {classKey + L"\\VERSION", nullptr, libraryVersion},
        {classKey + L"\\TypeLib", nullptr, GuidText(c.libraryId)},
        {classKey + L"\\Programmable", nullptr, L""},
        {progId, nullptr, progId},
        {progId + L"\\CLSID", nullptr, classId},
    };
    if (c.versionedProgId) {
        const std::wstring versioned = c.versionedProgId;
        entries.push_back({classKey + L"\\VersionIndependentProgID", nullptr, progId});
        entries.push_back({progId + L"\\CurVer", nullptr, versioned});
        entries.push_back({versioned, nullptr, progId});
        entries.push_back({versioned + L"\\CLSID", nullptr, classId});
    }
    for (const auto& entry : entries) {
        const LONG status = SetText(entry.key, entry.name, entry.value);
        if (status != ERROR_SUCCESS) return SELFREG_E_CLASS;
    }
    return S_OK;
}

HRESULT RegisterClassAndLibrary(const ClassDescription& c, const std::wstring& path) {
    HRESULT hr = RegisterClassEntries(c, path);
    if (FAILED(hr)) return hr;
    // Registers the library and marshals its interfaces through it, as every
    // oleautomation interface is.
    ITypeLib* library = nullptr;
    if (c.libraryResource == 1) {
        hr = LoadTypeLibEx(path.c_str(), REGKIND_REGISTER, &library);
        if (FAILED(hr)) return SELFREG_E_TYPELIB;
    } else {
        // Registered by hand with its resource number: LoadTypeLibEx(REGKIND_REGISTER)
        // under Wine registers the file alone, which names the first library, and a
        // client marshalling the interface would load that one. No help folder: the system
        // takes the DLL's, as LoadTypeLibEx does for the first library.
        std::wstring libraryPath = LibraryPath(c, path);
        hr = LoadTypeLibEx(libraryPath.c_str(), REGKIND_NONE, &library);
        if (FAILED(hr)) return SELFREG_E_TYPELIB;
        hr = RegisterTypeLib(library, &libraryPath[0], nullptr);
        if (FAILED(hr)) {
            library->Release();
            return SELFREG_E_TYPELIB;
        }
    }
    library->Release();
    return S_OK;
}

HRESULT UnregisterClassAndLibrary(const ClassDescription& c, const std::wstring& ownPath) {
    HRESULT result = UnregisterLibrary(c, ownPath);
    const HRESULT classResult = UnregisterClass(c, ownPath);
    if (FAILED(classResult)) result = classResult;
    // The programmatic identifiers name the class, not a file, and are one key for
    // 32-bit and 64-bit programs alike: they go when no view has the class any more.
    if (!KeyExists(ClassServerKey(c)) && !ClassRegisteredInOtherView(c)) {
        if (DeleteTree(c.progId) != ERROR_SUCCESS) result = SELFREG_E_CLASS;
        if (c.versionedProgId && DeleteTree(c.versionedProgId) != ERROR_SUCCESS) result = SELFREG_E_CLASS;
    }
    return result;
}

}  // namespace

namespace registration {

HRESULT Register() noexcept {
    try {
        const std::wstring path = typelibrary::ModulePath();
        if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
        for (const auto& c : Classes) {
            const HRESULT hr = RegisterClassAndLibrary(c, path);
            if (FAILED(hr)) return hr;
        }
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
        HRESULT result = S_OK;
        for (const auto& c : Classes) {
            const HRESULT hr = UnregisterClassAndLibrary(c, ownPath);
            if (FAILED(hr)) result = hr;
        }
        return result;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace registration
