// Where the DLL finds rapi.dll: only in its own folder, then in the system folder. This
// program is the host: it runs from a folder of its own that holds a planted rapi.dll (a
// marker DLL that leaves <its path>.loaded when loaded), puts more copies in the current
// directory and in a folder on PATH, and loads a copy of the built DLL from a folder of
// its own by full path, as COM would. No planted copy may ever be loaded.
#include "VantrelDeviceInterface.h"
#include "VantrelInterface.h"

#include <gtest/gtest.h>
#include <oleauto.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// GetProcAddress returns an untyped pointer, so this signature has to match DllGetClassObject
// exactly. The calling convention counts too: in a 32-bit build a wrong one would unbalance the
// stack on return.
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);

// For failure messages only; comparisons stay on the wide strings. Each UTF-16 unit from 0x80 up
// becomes one '?', so a character outside the basic plane prints as two.
std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

// Cuts before the last backslash, so the result has none at its end and callers add their own.
// Applied to a folder it gives the parent: "C:\t\host\a.exe" gives "C:\t\host", and that gives
// "C:\t". Text without a backslash comes back whole, since substr accepts npos as a length.
std::wstring FolderOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L'\\')); }

// A null module means the running program. The returned length leaves out the terminator, and a
// failure returns 0, which gives an empty string.
std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    return std::wstring(path, length);
}

// Works on the text alone: the path need not exist. It brings the paths built here into the form
// the loader reports, so that the two can be compared.
std::wstring FullPath(const std::wstring& path) {
    wchar_t full[MAX_PATH];
    const DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    return std::wstring(full, length);
}

// True for folders as well as files. Any failure to read the attributes counts as absent.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring SystemFolder() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    return std::wstring(folder, length);
}

// Owns one BSTR for the length of a call. Copying is deleted because two owners would free the
// same string. The explicit length keeps embedded nulls, which a copy up to the first terminator
// would drop.
class Text {
public:
    explicit Text(const std::wstring& text) : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    Text() = default;
    ~Text() { SysFreeString(text_); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    // Lends the address of the string for by-reference arguments; ownership stays here. If the
    // callee replaces the string in the usual COM way, the destructor frees the replacement.
    BSTR* Ref() { return &text_; }
    // For out parameters, which a callee overwrites without freeing what was there. The old string
    // is therefore freed first, and the pointer cleared so that a callee that writes nothing
    // doesn't leave a freed string for the destructor to free again.
    BSTR* Out() {
        SysFreeString(text_);
        text_ = nullptr;
        return &text_;
    }
    // A null BSTR means the same as an empty string in COM, so both read as "".
    std::wstring Str() const { return text_ ? std::wstring(text_, SysStringLen(text_)) : std::wstring(); }

private:
    BSTR text_ = nullptr;
};

// The DLL loaded by full path, one object created through its class object.
class Server {
public:
    // Failures are not thrown: module_ or object_ just stays null, and each test asserts on the
    // one it needs.
    explicit Server(const std::wstring& path) : module_(LoadLibraryW(path.c_str())) {
        if (!module_) return;
        // The step through void* keeps GCC from warning about a cast between unlike function
        // types.
        const auto getClassObject = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
        IClassFactory* factory = nullptr;
        if (getClassObject && SUCCEEDED(getClassObject(CLSID_Vantrel, IID_IClassFactory,
                                                        reinterpret_cast<void**>(&factory)))) {
            // The result is not checked because object_ starts null and the tests check that. The
            // object holds its own reference, so the factory can go right after.
            factory->CreateInstance(nullptr, IID__Vantrel, reinterpret_cast<void**>(&object_));
            factory->Release();
        }
    }
    // The order matters: Release runs code inside the DLL, so the object must go before
    // FreeLibrary unmaps that code.
    ~Server() {
        if (object_) object_->Release();
        if (module_) FreeLibrary(module_);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Borrowed, with no AddRef: the pointer is good only while this Server lives.
    _Vantrel* object() const { return object_; }
    HMODULE module() const { return module_; }

    // Another object, for another thread; the caller releases it.
    _Vantrel* NewObject() const {
        // Returns null on failure, as object() does. The new object must be released before the
        // Server is destroyed, because its code goes with the DLL.
        const auto getClassObject = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
        IClassFactory* factory = nullptr;
        _Vantrel* object = nullptr;
        if (getClassObject && SUCCEEDED(getClassObject(CLSID_Vantrel, IID_IClassFactory,
                                                        reinterpret_cast<void**>(&factory)))) {
            factory->CreateInstance(nullptr, IID__Vantrel, reinterpret_cast<void**>(&object));
            factory->Release();
        }
        return object;
    }

private:
    HMODULE module_;
    _Vantrel* object_ = nullptr;
};

// The folders are worked out from where the program runs. With the program in C:\b\t\host, root is
// C:\b\t, which also holds product, current, on-path and desktop, while the built DLLs come from
// C:\b\bin. The current directory and PATH are changed for the whole process and stay so for each
// test here.
class DeviceFoldersTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        host = FolderOf(ModulePath(nullptr));
        const std::wstring root = FolderOf(host);
        bin = FolderOf(root) + L"\\bin";
        product = root + L"\\product";
        currentFolder = root + L"\\current";
        pathFolder = root + L"\\on-path";
        desktop = root + L"\\desktop";
        // A folder left by an earlier run makes CreateDirectoryW fail, which is fine and goes
        // unchecked. SetUp asserts on the files that matter.
        for (const std::wstring& folder : {product, currentFolder, pathFolder, desktop})
            CreateDirectoryW(folder.c_str(), nullptr);
        // FALSE lets the copy overwrite, so a DLL left by an earlier run is replaced by the
        // current build.
        CopyFileW((bin + L"\\Pelbrook_Vantrel.dll").c_str(), (product + L"\\Pelbrook_Vantrel.dll").c_str(), FALSE);
        // A library left behind by a run that was cut short would let the tests that need it
        // missing find one.
        DeleteFileW((product + L"\\rapi.dll").c_str());
        for (const std::wstring& folder : {currentFolder, pathFolder})
            CopyFileW((host + L"\\rapi.dll").c_str(), (folder + L"\\rapi.dll").c_str(), FALSE);
        SetCurrentDirectoryW(currentFolder.c_str());
        wchar_t path[8192];
        const DWORD length = GetEnvironmentVariableW(L"PATH", path, 8192);
        // The planted folder goes first, ahead of whatever else PATH holds. When the buffer is too
        // small the call returns the size needed, not a length: 300 keeps 300 characters, while
        // 9000 keeps none and PATH is then just the planted folder.
        SetEnvironmentVariableW(L"PATH", (pathFolder + L";" + std::wstring(path, length < 8192 ? length : 0)).c_str());
    }

    void SetUp() override {
        ASSERT_TRUE(Exists(host + L"\\rapi.dll")) << "the marker rapi.dll is not beside the program";
        ASSERT_TRUE(Exists(product + L"\\Pelbrook_Vantrel.dll"));
        // Markers outlive the process, and one test below leaves them on purpose. Clearing them
        // here means that a marker seen later was written during the current test.
        for (const std::wstring& folder : Planted()) DeleteFileW((folder + L"\\rapi.dll.loaded").c_str());
        DeleteFileW((product + L"\\rapi.dll.loaded").c_str());
        // Must hold before each test: a rapi.dll still mapped from an earlier one could satisfy a
        // load by name and hide which folder was searched.
        ASSERT_EQ(GetModuleHandleW(L"rapi.dll"), nullptr);
    }

    // Runs after the test body's Server is gone, so a module still present means a reference was
    // not given back. Deleting the copy returns the product folder to having no library, which the
    // next test may rely on; a DLL that is still mapped cannot be deleted.
    void TearDown() override {
        EXPECT_EQ(GetModuleHandleW(L"rapi.dll"), nullptr) << "a rapi.dll stayed loaded after the DLL was unloaded";
        DeleteFileW((product + L"\\rapi.dll").c_str());
    }

    // The product folder is left out because it is the one place here from which the DLL may load
    // a rapi.dll.
    static std::vector<std::wstring> Planted() { return {host, currentFolder, pathFolder}; }

    // Looks at the marker files rather than at loaded modules, so a planted copy that was loaded
    // and then freed is caught too. EXPECT lets every folder be reported.
    static void ExpectNoPlantedCopyLoaded() {
        for (const std::wstring& folder : Planted())
            EXPECT_FALSE(Exists(folder + L"\\rapi.dll.loaded")) << "the rapi.dll in " << Narrow(folder) << " was loaded";
    }

    static std::wstring host, bin, product, currentFolder, pathFolder, desktop;
};

std::wstring DeviceFoldersTest::host, DeviceFoldersTest::bin, DeviceFoldersTest::product,
    DeviceFoldersTest::currentFolder, DeviceFoldersTest::pathFolder, DeviceFoldersTest::desktop;

// Hides the differing signatures behind one call, so a test can loop over the methods; the name is
// only for failure messages.
struct DeviceMethod {
    const char* name;
    std::function<HRESULT(_Vantrel*, VARIANT_BOOL*)> call;
};

// Each device method once, on a desktop file that exists (a move must leave it) and a
// device path.
std::vector<DeviceMethod> DeviceMethods(const std::wstring& desktopFile) {
    // Each call builds fresh strings, so a method that changes a by-reference argument cannot
    // affect the next call. The lambdas capture the paths by value and so still work after this
    // function has returned.
    auto byRef = [](const std::wstring& text) { return std::make_shared<Text>(text); };
    const std::wstring device = L"\\My Documents\\a.txt";
    return {
        {"CopyFileFromPocketPC", [=](_Vantrel* o, VARIANT_BOOL* a) {
             auto d = byRef(device), p = byRef(desktopFile);
             return o->CopyFileFromPocketPC(d->Ref(), p->Ref(), a);
         }},
        {"CopyFileToPocketPC", [=](_Vantrel* o, VARIANT_BOOL* a) {
             auto p = byRef(desktopFile), d = byRef(device);
             return o->CopyFileToPocketPC(p->Ref(), d->Ref(), a);
         }},
        {"DestroyPocketPCFile", [=](_Vantrel* o, VARIANT_BOOL* a) {
             auto d = byRef(device);
             return o->DestroyPocketPCFile(*d->Ref(), a);
         }},
        {"MoveFromPPC", [=](_Vantrel* o, VARIANT_BOOL* a) {
             // The two moves take the desktop path first in both directions, while
             // CopyFileFromPocketPC takes the device path first.
             auto p = byRef(desktopFile), d = byRef(device);
             return o->MoveFromPPC(p->Ref(), d->Ref(), a);
         }},
        {"MoveToPPC", [=](_Vantrel* o, VARIANT_BOOL* a) {
             auto p = byRef(desktopFile), d = byRef(device);
             return o->MoveToPPC(p->Ref(), d->Ref(), a);
         }},
        {"SearchForPocketPCFile", [=](_Vantrel* o, VARIANT_BOOL* a) {
             auto d = byRef(device);
             return o->SearchForPocketPCFile(d->Ref(), a);
         }},
    };
}

// Turns a failed read into a visible text, so the caller's comparison fails with the reason
// instead of an empty string.
std::wstring LastError(_Vantrel* object) {
    Text text;
    return object->Get_LastError(text.Out()) == S_OK ? text.Str() : L"(Get_LastError failed)";
}

TEST_F(DeviceFoldersTest, WithoutADeviceLibraryTheObjectWorksAndEachDeviceMethodSaysWhatIsMissing) {
    const std::wstring desktopFile = desktop + L"\\keep.txt";
    // Closed at once: the handle shares nothing, and while open it would itself keep a move from
    // deleting the file, so the check at the end would prove nothing.
    HANDLE file = CreateFileW(desktopFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    {
        Server server(product + L"\\Pelbrook_Vantrel.dll");
        ASSERT_NE(server.module(), nullptr) << "the DLL does not load without rapi.dll: error " << GetLastError();
        ASSERT_NE(server.object(), nullptr) << "no object without rapi.dll";
        _Vantrel* object = server.object();
        Text version;
        ASSERT_EQ(object->GetDLLVersion(version.Out()), S_OK);
        EXPECT_EQ(version.Str(), L"1.0.40");
        // A round trip through the property shows that members that need no device work without
        // the library.
        Text given(L"set by the caller");
        EXPECT_EQ(object->put_LastError(*given.Ref()), S_OK);
        EXPECT_EQ(LastError(object), L"set by the caller");

        // The folders as the DLL names them: its own (as the loader has it) and the system's.
        const std::wstring expected = L"The device library rapi.dll could not be loaded from " +
                                      FolderOf(ModulePath(server.module())) + L" or " + SystemFolder() +
                                      L" (error 126).";
        // File names compare without regard to case, and the loader's spelling may differ from the
        // one built here. This ties the folder named in the expected message to the product
        // folder.
        EXPECT_EQ(lstrcmpiW(FolderOf(ModulePath(server.module())).c_str(), FullPath(product).c_str()), 0);
        for (int round = 0; round < 2; ++round) {  // a failed load is tried again, and fails alike
            for (const DeviceMethod& method : DeviceMethods(desktopFile)) {
                // Starts as True so that a method that fails without writing its answer is
                // noticed.
                VARIANT_BOOL answer = VARIANT_TRUE;
                EXPECT_EQ(method.call(object, &answer), S_OK) << method.name;
                EXPECT_EQ(answer, VARIANT_FALSE) << method.name;
                EXPECT_EQ(LastError(object), expected) << method.name;
            }
        }
        // Checked while the DLL is still loaded, so it is the failed attempts themselves that must
        // leave nothing mapped, not the unload.
        EXPECT_EQ(GetModuleHandleW(L"rapi.dll"), nullptr);
    }
    EXPECT_TRUE(Exists(desktopFile)) << "MoveToPPC without a device library removed the desktop file";
    DeleteFileW(desktopFile.c_str());
    ExpectNoPlantedCopyLoaded();
}

TEST_F(DeviceFoldersTest, TheLibraryInTheDllsOwnFolderIsTheOneUsedAndGoesWithTheDll) {
    ASSERT_TRUE(CopyFileW((bin + L"\\rapi.dll").c_str(), (product + L"\\rapi.dll").c_str(), FALSE));
    const std::wstring deviceRoot = desktop + L"\\device";
    CreateDirectoryW(deviceRoot.c_str(), nullptr);
    const std::wstring present = deviceRoot + L"\\present.txt";
    CloseHandle(CreateFileW(present.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    // Set before the library is loaded, so the device path \present.txt can be found as the file
    // of that name in deviceRoot.
    SetEnvironmentVariableW(L"VANTREL_DEVICE_ROOT", deviceRoot.c_str());
    {
        Server server(product + L"\\Pelbrook_Vantrel.dll");
        ASSERT_NE(server.object(), nullptr);
        EXPECT_EQ(GetModuleHandleW(L"rapi.dll"), nullptr) << "rapi.dll was loaded before the first device call";
        Text path(L"\\present.txt");
        VARIANT_BOOL answer = VARIANT_FALSE;
        ASSERT_EQ(server.object()->SearchForPocketPCFile(path.Ref(), &answer), S_OK);
        EXPECT_EQ(answer, VARIANT_TRUE) << Narrow(LastError(server.object()));
        const HMODULE rapi = GetModuleHandleW(L"rapi.dll");
        ASSERT_NE(rapi, nullptr);
        // Several folders hold a rapi.dll, so the module's name alone doesn't tell which was
        // taken; its full path does.
        EXPECT_EQ(lstrcmpiW(ModulePath(rapi).c_str(), FullPath(product + L"\\rapi.dll").c_str()), 0)
            << Narrow(ModulePath(rapi));
    }
    SetEnvironmentVariableW(L"VANTREL_DEVICE_ROOT", nullptr);
    DeleteFileW(present.c_str());
    RemoveDirectoryW(deviceRoot.c_str());
    ExpectNoPlantedCopyLoaded();
}

// One per thread. The object and event are borrowed from the test. found needs no lock: its thread
// writes it, and the test reads it only after waiting for that thread to end.
struct FirstCall {
    _Vantrel* object;
    HANDLE start;
    bool found = false;
};

DWORD WINAPI SearchWhenStarted(void* parameter) {
    auto* call = static_cast<FirstCall*>(parameter);
    WaitForSingleObject(call->start, INFINITE);
    Text path(L"\\present.txt");
    VARIANT_BOOL answer = VARIANT_FALSE;
    call->found = call->object->SearchForPocketPCFile(path.Ref(), &answer) == S_OK && answer == VARIANT_TRUE;
    return 0;
}

// The first device calls of several threads at once, each loading the library: one load
// stands and every other is given back, so the library still goes with the DLL.
TEST_F(DeviceFoldersTest, ThreadsLoadingTheLibraryAtOnceLeaveNoReferenceBehind) {
    ASSERT_TRUE(CopyFileW((bin + L"\\rapi.dll").c_str(), (product + L"\\rapi.dll").c_str(), FALSE));
    const std::wstring deviceRoot = desktop + L"\\device";
    CreateDirectoryW(deviceRoot.c_str(), nullptr);
    const std::wstring present = deviceRoot + L"\\present.txt";
    CloseHandle(CreateFileW(present.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    SetEnvironmentVariableW(L"VANTREL_DEVICE_ROOT", deviceRoot.c_str());
    // A race may not show in a single try. Each round loads the DLL anew, so its eight calls are
    // first calls again: 160 in all.
    constexpr int kRounds = 20;
    constexpr int kThreads = 8;
    for (int round = 0; round < kRounds; ++round) {
        {
            Server server(product + L"\\Pelbrook_Vantrel.dll");
            ASSERT_NE(server.object(), nullptr);
            // Manual reset, not signalled: one SetEvent lets all the waiting threads go together,
            // where an auto-reset event would release just one.
            HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            // Sized before any thread starts and never grown, because each thread keeps a pointer
            // to its element.
            std::vector<FirstCall> calls(kThreads);
            std::vector<HANDLE> threads;
            for (FirstCall& call : calls) {
                call.object = server.NewObject();
                call.start = start;
                ASSERT_NE(call.object, nullptr);
                threads.push_back(CreateThread(nullptr, 0, SearchWhenStarted, &call, 0, nullptr));
            }
            SetEvent(start);
            // Waits for every thread, since the results are read and the objects released next.
            // One such wait takes at most 64 handles, which limits kThreads.
            WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE);
            for (HANDLE thread : threads) CloseHandle(thread);
            CloseHandle(start);
            for (FirstCall& call : calls) {
                EXPECT_TRUE(call.found) << "round " << round;
                call.object->Release();
            }
        }
        // Outside the block, so the Server has already unloaded the DLL. It stops the test at
        // once, because a library left mapped would spoil the first load of later rounds.
        ASSERT_EQ(GetModuleHandleW(L"rapi.dll"), nullptr) << "round " << round << ": rapi.dll outlived the DLL";
    }
    SetEnvironmentVariableW(L"VANTREL_DEVICE_ROOT", nullptr);
    DeleteFileW(present.c_str());
    RemoveDirectoryW(deviceRoot.c_str());
    ExpectNoPlantedCopyLoaded();
}

// A rapi.dll without the device functions (the marker DLL) in the DLL's folder: tried
// first, given back at once, and named by its error.
TEST_F(DeviceFoldersTest, ALibraryWithoutTheDeviceFunctionsIsGivenBack) {
    ASSERT_TRUE(CopyFileW((host + L"\\rapi.dll").c_str(), (product + L"\\rapi.dll").c_str(), FALSE));
    {
        Server server(product + L"\\Pelbrook_Vantrel.dll");
        ASSERT_NE(server.object(), nullptr);
        Text path(L"\\a.txt");
        VARIANT_BOOL answer = VARIANT_TRUE;
        ASSERT_EQ(server.object()->SearchForPocketPCFile(path.Ref(), &answer), S_OK);
        EXPECT_EQ(answer, VARIANT_FALSE);
        const std::wstring message = LastError(server.object());
        // The ending is exactly 12 characters, so the folders named earlier in the message are not
        // compared. 127 is ERROR_PROC_NOT_FOUND: the file loaded but lacked a function.
        EXPECT_EQ(message.substr(message.size() - 12), L"(error 127).") << Narrow(message);
        EXPECT_TRUE(Exists(product + L"\\rapi.dll.loaded")) << "the DLL's own folder was not tried";
        EXPECT_EQ(GetModuleHandleW(L"rapi.dll"), nullptr) << "the unusable library was kept";
    }
    ExpectNoPlantedCopyLoaded();
}

// A rapi.dll in the DLL's own folder whose own import (vtplant.dll) is planted only in the
// current folder and in a folder on PATH: where the loader has the newer search flags, the
// library's imports are looked for beside it and in the system folder only, so the plant is
// never loaded and the library fails to load (126) instead.
TEST_F(DeviceFoldersTest, ALibrarysOwnImportsAreNeverTakenFromTheCurrentFolderOrPath) {
    const std::wstring root = FolderOf(host);
    const std::wstring plant = root + L"\\plant\\vtplant.dll";
    ASSERT_TRUE(Exists(plant)) << "the planted dependency was not built";
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    // AddDllDirectory is exported only where the loader knows the search flags, so its presence is
    // the usual test for them. Skipping comes before anything is copied.
    if (!GetProcAddress(kernel, "AddDllDirectory")) GTEST_SKIP() << "no search flags on this system";
    ASSERT_TRUE(CopyFileW((root + L"\\dependent\\rapi.dll").c_str(), (product + L"\\rapi.dll").c_str(), FALSE));
    for (const std::wstring& folder : {currentFolder, pathFolder}) {
        ASSERT_TRUE(CopyFileW(plant.c_str(), (folder + L"\\vtplant.dll").c_str(), FALSE));
        DeleteFileW((folder + L"\\vtplant.dll.loaded").c_str());
    }
    {
        Server server(product + L"\\Pelbrook_Vantrel.dll");
        ASSERT_NE(server.object(), nullptr);
        Text path(L"\\a.txt");
        VARIANT_BOOL answer = VARIANT_TRUE;
        ASSERT_EQ(server.object()->SearchForPocketPCFile(path.Ref(), &answer), S_OK);
        EXPECT_EQ(answer, VARIANT_FALSE);
        const std::wstring message = LastError(server.object());
        // 126 is also the loader's answer when a library is there but one of its imports is not
        // found. The plain load at the end shows that the import was the cause.
        EXPECT_EQ(message.substr(message.size() - 12), L"(error 126).") << Narrow(message);
        EXPECT_EQ(GetModuleHandleW(L"vtplant.dll"), nullptr);
    }
    for (const std::wstring& folder : {currentFolder, pathFolder}) {
        EXPECT_FALSE(Exists(folder + L"\\vtplant.dll.loaded")) << "the vtplant.dll in " << Narrow(folder) << " was loaded";
        // Both copies and markers go, so the check below starts clean and only the PATH folder,
        // filled again, can supply the import.
        DeleteFileW((folder + L"\\vtplant.dll").c_str());
        DeleteFileW((folder + L"\\vtplant.dll.loaded").c_str());
    }
    ExpectNoPlantedCopyLoaded();

    // The plant is real: the library loads with the default search, taking it from PATH.
    for (const std::wstring& folder : {pathFolder}) {
        ASSERT_TRUE(CopyFileW(plant.c_str(), (folder + L"\\vtplant.dll").c_str(), FALSE));
    }
    // The full path fixes which rapi.dll is loaded, but its imports still follow the default
    // search, which reaches PATH.
    HMODULE plain = LoadLibraryW((product + L"\\rapi.dll").c_str());
    EXPECT_NE(plain, nullptr) << "error " << GetLastError();
    if (plain) FreeLibrary(plain);
    EXPECT_TRUE(Exists(pathFolder + L"\\vtplant.dll.loaded"));
    DeleteFileW((pathFolder + L"\\vtplant.dll").c_str());
    DeleteFileW((pathFolder + L"\\vtplant.dll.loaded").c_str());
}

// The planted copies are real: a plain load by name takes the one beside the program, and
// each copy leaves its marker. (So the tests above would see a load of any of them.)
TEST_F(DeviceFoldersTest, EveryPlantedCopyLeavesItsMarkerWhenLoaded) {
    // The default search looks in the program's own folder first, ahead of the current folder and
    // PATH.
    HMODULE byName = LoadLibraryW(L"rapi.dll");
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(lstrcmpiW(ModulePath(byName).c_str(), (host + L"\\rapi.dll").c_str()), 0) << Narrow(ModulePath(byName));
    FreeLibrary(byName);
    for (const std::wstring& folder : {currentFolder, pathFolder}) {
        HMODULE copy = LoadLibraryW((folder + L"\\rapi.dll").c_str());
        ASSERT_NE(copy, nullptr) << Narrow(folder);
        FreeLibrary(copy);
    }
    for (const std::wstring& folder : Planted())
        EXPECT_TRUE(Exists(folder + L"\\rapi.dll.loaded")) << Narrow(folder);
}

}  // namespace

// The device class without a device library: created all the same, and every member that
// works on the device raises the library's message with the loader's code; Connected
// answers False (no failure) with them in LastError and LastErrorCode.
namespace {

// Handed as they stand to DllGetClassObject and CreateInstance; if the DLL did not know either
// one, the S_OK assertions would stop the test.
const CLSID kDeviceClass = {0x65ED24BC, 0xF4A9, 0x4F64, {0x91, 0xC2, 0x8B, 0x14, 0x81, 0x10, 0x49, 0x6F}};
const IID kDeviceInterface = {0x07CE60E8, 0x0A72, 0x4418, {0x8A, 0x56, 0xF4, 0x7F, 0xA4, 0x0E, 0xCD, 0x3E}};

TEST_F(DeviceFoldersTest, WithoutADeviceLibraryTheDeviceClassRaisesTheLibrarysMessage) {
    Server server(product + L"\\Pelbrook_Vantrel.dll");
    ASSERT_NE(server.module(), nullptr);
    const auto getClassObject = reinterpret_cast<GetClassObjectFn>(
        reinterpret_cast<void*>(GetProcAddress(server.module(), "DllGetClassObject")));
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(kDeviceClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    IVantrelDevice* device = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, kDeviceInterface, reinterpret_cast<void**>(&device)), S_OK);
    factory->Release();
    const std::wstring expected = L"The device library rapi.dll could not be loaded from " +
                                  FolderOf(ModulePath(server.module())) + L" or " + SystemFolder() + L" (error 126).";
    // Wraps the loader's 126 as 0x8007007E, which each member must return and also leave in
    // LastErrorCode.
    const HRESULT code = HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
    // none.txt is not created here, yet the copy and move to the device must still report the
    // missing library rather than a missing file.
    Text path(L"\\a.txt"), folder(L"\\f"), local(desktop + L"\\none.txt");
    double number = 0;
    DATE date = 0;
    VARIANT_BOOL flag = VARIANT_FALSE;
    VARIANT names;
    VariantInit(&names);
    // The lambdas capture by reference and share these locals, so they may run only while this
    // test body does.
    const std::vector<std::pair<const char*, std::function<HRESULT()>>> members = {
        {"Files", [&] { return device->Files(*path.Ref(), &names); }},
        {"FileSize", [&] { return device->FileSize(*path.Ref(), &number); }},
        {"FileModified", [&] { return device->FileModified(*path.Ref(), &date); }},
        {"IsFolder", [&] { return device->IsFolder(*path.Ref(), &flag); }},
        {"CreateFolder", [&] { return device->CreateFolder(*folder.Ref()); }},
        {"RemoveFolder", [&] { return device->RemoveFolder(*folder.Ref()); }},
        {"DeleteFile", [&] { return device->DeleteFile(*path.Ref()); }},
        {"CopyToDevice", [&] { return device->CopyToDevice(*local.Ref(), *path.Ref(), VARIANT_FALSE); }},
        {"CopyFromDevice", [&] { return device->CopyFromDevice(*path.Ref(), *local.Ref(), VARIANT_TRUE); }},
        {"MoveToDevice", [&] { return device->MoveToDevice(*local.Ref(), *path.Ref(), VARIANT_FALSE); }},
        {"MoveFromDevice", [&] { return device->MoveFromDevice(*path.Ref(), *local.Ref(), VARIANT_TRUE); }},
    };
    for (const auto& member : members) {
        EXPECT_EQ(member.second(), code) << member.first;
        Text text;
        EXPECT_EQ(device->get_LastError(text.Out()), S_OK);
        EXPECT_EQ(text.Str(), expected) << member.first;
        LONG last = 0;
        device->get_LastErrorCode(&last);
        EXPECT_EQ(last, static_cast<LONG>(code)) << member.first;
    }
    // Set to True first, so the False must come from Connected itself.
    flag = VARIANT_TRUE;
    EXPECT_EQ(device->Connected(-1, &flag), S_OK);
    EXPECT_EQ(flag, VARIANT_FALSE);
    Text text;
    device->get_LastError(text.Out());
    EXPECT_EQ(text.Str(), expected);
    EXPECT_EQ(device->Disconnect(), S_OK);
    // Released before the Server goes out of scope, because the device object's code is in the DLL
    // that it unloads.
    device->Release();
    EXPECT_EQ(GetModuleHandleW(L"rapi.dll"), nullptr);
}

}  // namespace
