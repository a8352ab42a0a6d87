// What the built DLL asks of rapi.dll, seen from outside: its import table entries for
// GetProcAddress and the LoadLibrary functions are redirected to recorders here before
// its first device call, then every method runs on every way out it has (found, missing,
// a failed start, a failed read). The DLL must ask for the eleven device functions, each
// once, and nothing else, and load rapi.dll only by full path from its own folder or the
// system folder.
#include "StandInControl.h"
#include "VantrelInterface.h"

#include <gtest/gtest.h>
#include <oleauto.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// The test patches the import table of the loaded DLL, so that the DLL's own loader calls pass
// through recorders, which note the request in a file-level vector and forward it to the original
// function. RedirectImport hands back those originals, and they must be stored before the DLL next
// calls through a patched slot, because the recorders use them unchecked. The test then drives one
// COM object through its methods, unloads the DLL, and only then compares the vectors with the
// expected names and paths. The vectors are not cleared, so the counts hold for a single run per
// process.
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef FARPROC(WINAPI* GetProcAddressFn)(HMODULE, LPCSTR);
typedef HMODULE(WINAPI* LoadLibraryExWFn)(LPCWSTR, HANDLE, DWORD);
typedef HMODULE(WINAPI* LoadLibraryWFn)(LPCWSTR);
typedef HMODULE(WINAPI* LoadLibraryAFn)(LPCSTR);

// Kept in call order with duplicates, so that a second request for the same name stays visible.
std::vector<std::string> askedOfRapi;
std::vector<std::wstring> rapiLoads;  // every load request naming rapi.dll, as given
GetProcAddressFn realGetProcAddress = nullptr;
LoadLibraryExWFn realLoadLibraryExW = nullptr;
// This one and the next may stay null: when the DLL does not import the function, no slot is
// patched and the recorder is not reached.
LoadLibraryWFn realLoadLibraryW = nullptr;
LoadLibraryAFn realLoadLibraryA = nullptr;

bool IsRapi(HMODULE module) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut off; its end, the file name compared below,
    // would be missing.
    if (length == 0 || length >= MAX_PATH) return false;
    const wchar_t* name = wcsrchr(path, L'\\');
    return lstrcmpiW(name ? name + 1 : path, L"rapi.dll") == 0;
}

// Matches "rapi" anywhere and in any case, wider than IsRapi: a bare "RAPI" or a path in an
// unexpected folder must be recorded too, so that the check at the end of the test can reject it.
bool NamesRapi(const std::wstring& path) {
    std::wstring lower;
    for (wchar_t c : path) lower += static_cast<wchar_t>(towlower(c));
    return lower.find(L"rapi") != std::wstring::npos;
}

FARPROC WINAPI RecordingGetProcAddress(HMODULE module, LPCSTR name) {
    if (IsRapi(module)) {
        // GetProcAddress also takes an ordinal in place of the pointer, a value below 0x10000;
        // reading it as a string would crash. Ordinal 7 is recorded as "#7", which matches no
        // expected name. The entry is made before the lookup, so a failed one counts as well.
        askedOfRapi.push_back(reinterpret_cast<ULONG_PTR>(name) < 0x10000
                                  ? "#" + std::to_string(reinterpret_cast<ULONG_PTR>(name))
                                  : std::string(name));
    }
    return realGetProcAddress(module, name);
}

// Must keep the exact signature and calling convention of the real function, since the DLL calls
// it through the patched slot. The path is noted before the load, so attempts that find no file
// are judged too.
HMODULE WINAPI RecordingLoadLibraryExW(LPCWSTR path, HANDLE file, DWORD flags) {
    if (path && NamesRapi(path)) rapiLoads.push_back(path);
    return realLoadLibraryExW(path, file, flags);
}

HMODULE WINAPI RecordingLoadLibraryW(LPCWSTR path) {
    if (path && NamesRapi(path)) rapiLoads.push_back(path);
    return realLoadLibraryW(path);
}

HMODULE WINAPI RecordingLoadLibraryA(LPCSTR path) {
    if (path) {
        const std::string narrow(path);
        // Widened character by character, which is exact for ASCII text only.
        const std::wstring wide(narrow.begin(), narrow.end());
        if (NamesRapi(wide)) rapiLoads.push_back(wide);
    }
    return realLoadLibraryA(path);
}

// Points the module's import of <dll>!<function> at a replacement; answers the original,
// or nullptr when the module does not import it.
void* RedirectImport(HMODULE module, const char* dll, const char* function, void* replacement) {
    // A module handle is the address where the image is mapped, and the offsets in its headers
    // count from there.
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const auto& directory = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); entry->Name;
         ++entry) {
        // A module can hold several descriptors for one DLL, so the search goes on after one
        // without the function.
        if (lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
        // The two arrays run in parallel: the first still holds the names, while the loader has
        // overwritten the second with the addresses that calls go through. Both pointers must
        // advance together.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal has no name record; its value must not be followed as an
            // offset.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) != 0) continue;
            DWORD protection = 0;
            // The loader usually leaves this table read-only, so a plain write would fault. The
            // old protection is put back afterwards.
            VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &protection);
            void* original = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), protection, &protection);
            return original;
        }
    }
    return nullptr;
}

// Owns one BSTR for the length of a scope. Copying is deleted because two owners would free the
// same string.
class Text {
public:
    explicit Text(const std::wstring& text) : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Text() { SysFreeString(text_); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    BSTR* Ref() { return &text_; }

private:
    BSTR text_;
};

// The result has no trailing backslash: "C:\bin\t.exe" gives "C:\bin". A path without a backslash
// comes back whole.
std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

TEST(DeviceNames, TheDllAsksRapiDllForTheElevenFunctionsOnlyAndLoadsItByFullPathFromTrustedFolders) {
    wchar_t own[MAX_PATH];
    const std::wstring bin = FolderOf(std::wstring(own, GetModuleFileNameW(nullptr, own, MAX_PATH)));
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring root = std::wstring(temp) + L"vantrel-names-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(root.c_str(), nullptr);
    const std::wstring desktop = root + L"\\desktop.txt";
    SetEnvironmentVariableW(L"VANTREL_DEVICE_ROOT", root.c_str());

    HMODULE dll = LoadLibraryW((bin + L"\\Pelbrook_Vantrel.dll").c_str());
    ASSERT_NE(dll, nullptr);
    // If rapi.dll were already loaded here, lookups in it could have happened before the recorders
    // were in place.
    ASSERT_EQ(GetModuleHandleW(L"rapi.dll"), nullptr) << "rapi.dll came with the DLL";
    realGetProcAddress = reinterpret_cast<GetProcAddressFn>(
        RedirectImport(dll, "kernel32.dll", "GetProcAddress", reinterpret_cast<void*>(&RecordingGetProcAddress)));
    ASSERT_NE(realGetProcAddress, nullptr) << "the DLL does not import GetProcAddress";
    realLoadLibraryExW = reinterpret_cast<LoadLibraryExWFn>(
        RedirectImport(dll, "kernel32.dll", "LoadLibraryExW", reinterpret_cast<void*>(&RecordingLoadLibraryExW)));
    ASSERT_NE(realLoadLibraryExW, nullptr) << "the DLL does not import LoadLibraryExW";
    realLoadLibraryW = reinterpret_cast<LoadLibraryWFn>(
        RedirectImport(dll, "kernel32.dll", "LoadLibraryW", reinterpret_cast<void*>(&RecordingLoadLibraryW)));
    realLoadLibraryA = reinterpret_cast<LoadLibraryAFn>(
        RedirectImport(dll, "kernel32.dll", "LoadLibraryA", reinterpret_cast<void*>(&RecordingLoadLibraryA)));

    {
        // This lookup goes through the test program's own import table, which is not patched, so
        // it is not recorded.
        const auto getClassObject = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
        IClassFactory* factory = nullptr;
        ASSERT_EQ(getClassObject(CLSID_Vantrel, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        _Vantrel* object = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, IID__Vantrel, reinterpret_cast<void**>(&object)), S_OK);
        factory->Release();

        HANDLE file = CreateFileW(desktop.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        WriteFile(file, "data", 4, &written, nullptr);
        // The file was opened without sharing, so it must be closed before the DLL can read it.
        CloseHandle(file);

        VARIANT_BOOL answer = VARIANT_FALSE;
        // Resets the answer first, so a True left by the previous call cannot pass for this one. A
        // device failure still returns S_OK and shows only in the answer.
        auto run = [&](auto&& call) {
            answer = VARIANT_FALSE;
            EXPECT_EQ(call(), S_OK);
            return answer == VARIANT_TRUE;
        };
        Text desktopPath(desktop), device(L"\\a.txt"), missing(L"\\missing.txt"), back(root + L"\\back.txt");
        EXPECT_TRUE(run([&] { return object->CopyFileToPocketPC(desktopPath.Ref(), device.Ref(), &answer); }));
        // The same copy again: \a.txt is on the device by now, and the answer turns False.
        EXPECT_FALSE(run([&] { return object->CopyFileToPocketPC(desktopPath.Ref(), device.Ref(), &answer); }));
        EXPECT_TRUE(run([&] { return object->SearchForPocketPCFile(device.Ref(), &answer); }));
        EXPECT_FALSE(run([&] { return object->SearchForPocketPCFile(missing.Ref(), &answer); }));
        EXPECT_TRUE(run([&] { return object->CopyFileFromPocketPC(device.Ref(), back.Ref(), &answer); }));
        EXPECT_FALSE(run([&] { return object->CopyFileFromPocketPC(missing.Ref(), back.Ref(), &answer); }));
        StandIn standIn;  // rapi.dll is loaded by now: this binds to the DLL's copy
        ASSERT_TRUE(standIn.Bind());
        standIn.SetFault(L"read", 0, 1, ERROR_ACCESS_DENIED, 0);  // a failed read asks CeGetLastError
        EXPECT_FALSE(run([&] { return object->CopyFileFromPocketPC(device.Ref(), back.Ref(), &answer); }));
        standIn.SetFault(L"init", 0, 1, 0x80004005, 0);  // a failed start asks CeRapiGetError
        EXPECT_FALSE(run([&] { return object->SearchForPocketPCFile(device.Ref(), &answer); }));
        standIn.Clear();
        // The moves take the desktop path first in both directions, unlike CopyFileFromPocketPC.
        // This one takes \a.txt off the device, and MoveToPPC below brings it back for
        // DestroyPocketPCFile to find.
        EXPECT_TRUE(run([&] { return object->MoveFromPPC(back.Ref(), device.Ref(), &answer); }));
        EXPECT_FALSE(run([&] { return object->MoveFromPPC(back.Ref(), missing.Ref(), &answer); }));
        EXPECT_TRUE(run([&] { return object->MoveToPPC(back.Ref(), device.Ref(), &answer); }));
        EXPECT_TRUE(run([&] { return object->DestroyPocketPCFile(*device.Ref(), &answer); }));
        EXPECT_FALSE(run([&] { return object->DestroyPocketPCFile(*missing.Ref(), &answer); }));
        object->Release();
    }
    FreeLibrary(dll);
    EXPECT_EQ(GetModuleHandleW(L"rapi.dll"), nullptr);
    SetEnvironmentVariableW(L"VANTREL_DEVICE_ROOT", nullptr);
    DeleteFileW(desktop.c_str());
    DeleteFileW((root + L"\\back.txt").c_str());
    RemoveDirectoryW(root.c_str());

    // A multiset ignores the order of the requests but counts them: a name asked for twice gives
    // twelve entries and fails, which a set would hide.
    const std::multiset<std::string> asked(askedOfRapi.begin(), askedOfRapi.end());
    const std::multiset<std::string> eleven = {"CeRapiInitEx",  "CeRapiUninit", "CeRapiGetError", "CeGetLastError",
                                               "CeFindFirstFile", "CeFindClose", "CeCreateFile",   "CeReadFile",
                                               "CeWriteFile",   "CeCloseHandle", "CeDeleteFile"};
    std::string seen;
    for (const std::string& name : askedOfRapi) seen += name + " ";
    EXPECT_EQ(asked, eleven) << "asked of rapi.dll: " << seen;

    wchar_t system[MAX_PATH];
    const std::wstring systemFolder(system, GetSystemDirectoryW(system, MAX_PATH));
    // With an empty list the loop below would pass without checking a path.
    ASSERT_FALSE(rapiLoads.empty()) << "the DLL never loaded rapi.dll through its imports";
    for (const std::wstring& path : rapiLoads) {
        // Compares the whole path, ignoring case, so a bare "rapi.dll", which leaves the folder to
        // the loader's search order, fails.
        const bool trusted = lstrcmpiW(path.c_str(), (bin + L"\\rapi.dll").c_str()) == 0 ||
                             lstrcmpiW(path.c_str(), (systemFolder + L"\\rapi.dll").c_str()) == 0;
        EXPECT_TRUE(trusted) << std::string(path.begin(), path.end());
    }
}

}  // namespace
