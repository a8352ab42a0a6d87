// A host that has GCC's shared runtime (libgcc_s) in the process before it creates the
// object, as every MinGW program or plug-in built with -shared-libgcc has. The DLL links
// its own runtime and unwinds C++ exceptions inside itself with it (on the failing paths
// of every member); the shared one in the host must change nothing. Built twice: a host
// that loads the runtime itself first, and a host linked with -shared-libgcc
// (VANTREL_HOST_IMPORTS_SHARED_RUNTIME). Neither links the product's code: the built DLL
// and the stand-in rapi.dll it imports are loaded as a host would.
#include "ProcessHandles.h"
#include "StandInControl.h"
#include "VantrelInterface.h"

#include <gtest/gtest.h>
#include <oleauto.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
const wchar_t kSharedRuntime[] = L"libgcc_s_seh-1.dll";
#else
const wchar_t kSharedRuntime[] = L"libgcc_s_dw2-1.dll";
#endif

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFn)();

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::wstring FolderOfProgram() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

class Bstr {
public:
    explicit Bstr(const std::wstring& text = std::wstring())
        : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Bstr() { SysFreeString(text_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR Get() const { return text_; }
    BSTR* Ref() { return &text_; }
    BSTR* Out() {
        SysFreeString(text_);
        text_ = nullptr;
        return &text_;
    }
    std::wstring Str() const { return text_ ? std::wstring(text_, SysStringLen(text_)) : std::wstring(); }

private:
    BSTR text_;
};

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

// The names in a folder, "." and ".." left out.
std::vector<std::wstring> Names(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

std::wstring ScratchFolder(const wchar_t* tag) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + tag + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    for (const std::wstring& name : Names(folder)) DeleteFileW((folder + L"\\" + name).c_str());
    return folder;
}

void RemoveFolder(const std::wstring& folder) {
    for (const std::wstring& name : Names(folder)) DeleteFileW((folder + L"\\" + name).c_str());
    RemoveDirectoryW(folder.c_str());
}

// The product DLL loaded by its full path, with an object of its class.
class LoadedObject {
public:
    explicit LoadedObject(const std::wstring& path) : module_(LoadLibraryW(path.c_str())) {
        if (!module_) return;
        const auto getClassObject = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(module_, "DllGetClassObject")));
        canUnloadNow_ =
            reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void (*)()>(GetProcAddress(module_, "DllCanUnloadNow")));
        IClassFactory* factory = nullptr;
        if (!getClassObject || !canUnloadNow_ ||
            FAILED(getClassObject(CLSID_Vantrel, IID_IClassFactory, reinterpret_cast<void**>(&factory))))
            return;
        factory->CreateInstance(nullptr, IID__Vantrel, reinterpret_cast<void**>(&object_));
        factory->Release();
    }
    ~LoadedObject() { Unload(); }
    LoadedObject(const LoadedObject&) = delete;
    LoadedObject& operator=(const LoadedObject&) = delete;

    _Vantrel* operator->() const { return object_; }
    _Vantrel* get() const { return object_; }

    // Releases the object, asks DllCanUnloadNow, frees the DLL; answers DllCanUnloadNow.
    HRESULT Unload() {
        if (!module_) return S_OK;
        if (object_) object_->Release();
        object_ = nullptr;
        const HRESULT canUnload = canUnloadNow_ ? canUnloadNow_() : E_FAIL;
        FreeLibrary(module_);
        module_ = nullptr;
        return canUnload;
    }

private:
    HMODULE module_;
    CanUnloadNowFn canUnloadNow_ = nullptr;
    _Vantrel* object_ = nullptr;
};

class SharedRuntimeHost : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#ifdef VANTREL_HOST_IMPORTS_SHARED_RUNTIME
        // This program imports it: it was there before main.
        ASSERT_NE(GetModuleHandleW(kSharedRuntime), nullptr) << "the program was not linked with -shared-libgcc";
#endif
        // Loaded for the life of the process, before the DLL, from the program's folder
        // (the build copies the toolchain's beside it).
        ASSERT_NE(LoadLibraryW((FolderOfProgram() + L"\\" + kSharedRuntime).c_str()), nullptr)
            << Narrow(kSharedRuntime) << " error " << GetLastError();
    }

    void SetUp() override {
        dllPath = FolderOfProgram() + L"\\Pelbrook_Vantrel.dll";
        ASSERT_EQ(GetModuleHandleW(L"Pelbrook_Vantrel.dll"), nullptr);
        deviceRoot = ScratchFolder(L"vantrel-host-device-");
        desktop = ScratchFolder(L"vantrel-host-desktop-");
    }
    void TearDown() override {
        RemoveFolder(deviceRoot);
        RemoveFolder(desktop);
    }

    // Binds the stand-in that came with the DLL and points it at the test's device folder.
    bool BindStandIn() {
        if (!standIn.Bind()) return false;
        standIn.Clear();
        standIn.SetRoot(deviceRoot.c_str());
        return true;
    }

    std::wstring dllPath, deviceRoot, desktop;
    StandIn standIn;
};

std::wstring LastErrorOf(_Vantrel* object) {
    Bstr text;
    object->Get_LastError(text.Out());
    return text.Str();
}

// Each member on the failing paths that throw inside the DLL (a desktop file that is not
// there, a device that fails a read, a write or an open) and on the plain ones: each
// answers False with a message, the stand-in has nothing left open, and no file is left
// on either side that was not there before.
TEST_F(SharedRuntimeHost, EveryMemberAnswersOnItsFailingPathsAndLeavesNoFileBehind) {
    LoadedObject object(dllPath);
    ASSERT_NE(object.get(), nullptr);
    ASSERT_TRUE(BindStandIn());
    ASSERT_TRUE(WriteWholeFile(desktop + L"\\present.bin", std::string(3000, 'p')));
    ASSERT_TRUE(WriteWholeFile(deviceRoot + L"\\present.bin", std::string(3000, 'd')));
    const std::wstring missingDesktop = desktop + L"\\missing.bin";

    struct Case {
        const char* what;
        const wchar_t* fault;  // a stand-in operation made to fail, or null
        std::function<HRESULT(_Vantrel*, VARIANT_BOOL*)> call;
        std::wstring lastErrorStart;
    };
    auto bothPaths = [](std::wstring first, std::wstring second,
                        HRESULT (STDMETHODCALLTYPE _Vantrel::*member)(BSTR*, BSTR*, VARIANT_BOOL*)) {
        return [=](_Vantrel* o, VARIANT_BOOL* answer) {
            Bstr a(first), b(second);
            return (o->*member)(a.Ref(), b.Ref(), answer);
        };
    };
    const std::vector<Case> cases = {
        {"copy a missing desktop file to the device", nullptr,
         bothPaths(missingDesktop, L"\\copied.bin", &_Vantrel::CopyFileToPocketPC),
         L"Error cccurred while reading " + missingDesktop + L"\r\n"},
        {"copy to the device, the device write fails", L"write",
         bothPaths(desktop + L"\\present.bin", L"\\written.bin", &_Vantrel::CopyFileToPocketPC), L""},
        {"copy to the device, the device file cannot be made", L"open_write",
         bothPaths(desktop + L"\\present.bin", L"\\opened.bin", &_Vantrel::CopyFileToPocketPC), L""},
        {"copy a missing device file to the desktop", nullptr,
         bothPaths(L"\\missing.bin", desktop + L"\\from.bin", &_Vantrel::CopyFileFromPocketPC), L""},
        {"copy from the device, the device read fails", L"read",
         bothPaths(L"\\present.bin", desktop + L"\\read.bin", &_Vantrel::CopyFileFromPocketPC), L""},
        {"move a missing desktop file to the device", nullptr,
         bothPaths(missingDesktop, L"\\moved.bin", &_Vantrel::MoveToPPC), L"Error in Copying \\moved.bin."},
        {"move a missing device file to the desktop", nullptr,
         bothPaths(desktop + L"\\moved.bin", L"\\missing.bin", &_Vantrel::MoveFromPPC), L""},
        {"move from the device, the device read fails", L"read",
         bothPaths(desktop + L"\\moved.bin", L"\\present.bin", &_Vantrel::MoveFromPPC), L""},
        {"destroy a missing device file", nullptr,
         [](_Vantrel* o, VARIANT_BOOL* answer) {
             Bstr name(L"\\missing.bin");
             return o->DestroyPocketPCFile(name.Get(), answer);
         },
         L""},
        {"search for a missing device file", nullptr,
         [](_Vantrel* o, VARIANT_BOOL* answer) {
             Bstr name(L"\\missing.bin");
             return o->SearchForPocketPCFile(name.Ref(), answer);
         },
         L"\\missing.bin Not Found."},
        {"copy to the device, the device does not start", L"init",
         bothPaths(desktop + L"\\present.bin", L"\\started.bin", &_Vantrel::CopyFileToPocketPC),
         L"\\started.bin was not created; CopyFileToPocketPC aborted."},
    };
    for (int round = 0; round < 2; ++round) {  // the second time the unwinder has seen all
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            standIn.Clear();
            standIn.SetRoot(deviceRoot.c_str());
            if (c.fault) standIn.SetFault(c.fault, 0, 0, ERROR_ACCESS_DENIED, 0);
            VARIANT_BOOL answer = VARIANT_TRUE;
            EXPECT_EQ(c.call(object.get(), &answer), S_OK);
            EXPECT_EQ(answer, VARIANT_FALSE);
            const std::wstring lastError = LastErrorOf(object.get());
            EXPECT_FALSE(lastError.empty());
            EXPECT_EQ(lastError.compare(0, c.lastErrorStart.size(), c.lastErrorStart), 0) << Narrow(lastError);
            EXPECT_EQ(standIn.OpenHandles(), 0);
            EXPECT_EQ(standIn.OpenBrackets(), 0);
        }
    }
    standIn.Clear();
    EXPECT_EQ(Names(deviceRoot), std::vector<std::wstring>{L"present.bin"});
    EXPECT_EQ(Names(desktop), std::vector<std::wstring>{L"present.bin"});
    Bstr version;
    EXPECT_EQ(object->GetDLLVersion(version.Out()), S_OK);
    EXPECT_EQ(version.Str(), L"1.0.40");
    EXPECT_EQ(object.Unload(), S_OK);
}

// Late-bound callers reach the same paths through the type library's dispatch.
TEST_F(SharedRuntimeHost, LateBoundCallsAnswerOnTheirFailingPaths) {
    LoadedObject object(dllPath);
    ASSERT_NE(object.get(), nullptr);
    ASSERT_TRUE(BindStandIn());
    IDispatch* dispatch = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    LPOLESTR unknown = const_cast<LPOLESTR>(L"NoSuchMember");
    DISPID id = 0;
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &unknown, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
    LPOLESTR copy = const_cast<LPOLESTR>(L"CopyFileToPocketPC");
    ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &copy, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    const std::wstring missingDesktop = desktop + L"\\missing.bin";
    VARIANT arguments[2];  // in reverse order: the device file, then the desktop file
    V_VT(&arguments[0]) = VT_BSTR;
    V_BSTR(&arguments[0]) = SysAllocString(L"\\late.bin");
    V_VT(&arguments[1]) = VT_BSTR;
    V_BSTR(&arguments[1]) = SysAllocString(missingDesktop.c_str());
    for (UINT count : {2u, 1u}) {
        SCOPED_TRACE(count);
        DISPPARAMS params{arguments + (2 - count), nullptr, count, 0};
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr =
            dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        if (count == 2) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(V_VT(&result), VT_BOOL);
            EXPECT_EQ(V_BOOL(&result), VARIANT_FALSE);
            EXPECT_EQ(LastErrorOf(object.get()).find(L"Error cccurred while reading " + missingDesktop), 0u);
        } else {
            EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT);
        }
        VariantClear(&result);
    }
    VariantClear(&arguments[0]);
    VariantClear(&arguments[1]);
    dispatch->Release();
    EXPECT_FALSE(FileExists(deviceRoot + L"\\late.bin"));
    EXPECT_EQ(object.Unload(), S_OK);
}

// Loaded and unloaded again and again beside the shared runtime, the DLL keeps answering
// and keeps no handle: its unwind tables and their lock come and go with it.
TEST_F(SharedRuntimeHost, LoadsAndUnloadsBesideTheSharedRuntimeKeepWorkingAndKeepNoHandle) {
    constexpr int kCycles = 60;
    const std::wstring missingDesktop = desktop + L"\\missing.bin";
    auto cycle = [&]() -> std::string {
        LoadedObject object(dllPath);
        if (!object.get()) return "no object";
        if (!BindStandIn()) return "stand-in controls not found";
        Bstr from(missingDesktop), to(L"\\cycle.bin");
        VARIANT_BOOL answer = VARIANT_TRUE;
        if (object->CopyFileToPocketPC(from.Ref(), to.Ref(), &answer) != S_OK || answer != VARIANT_FALSE)
            return "CopyFileToPocketPC did not answer False";
        if (LastErrorOf(object.get()).find(L"Error cccurred while reading ") != 0) return "another message";
        if (object.Unload() != S_OK) return "DllCanUnloadNow refused";
        return GetModuleHandleW(L"Pelbrook_Vantrel.dll") ? "the DLL stayed loaded" : "";
    };
    ASSERT_EQ(cycle(), "");
    ASSERT_EQ(cycle(), "");
    const DWORD handlesBefore = vt::OpenHandleCount();
    for (int i = 0; i < kCycles; ++i) ASSERT_EQ(cycle(), "") << "cycle " << i;
    const DWORD handlesAfter = vt::OpenHandleCount();
    std::printf("%d cycles beside %s: open handles %lu -> %lu\n", kCycles, Narrow(kSharedRuntime).c_str(),
                static_cast<unsigned long>(handlesBefore), static_cast<unsigned long>(handlesAfter));
    EXPECT_LE(handlesAfter, handlesBefore + 5) << "a handle kept per load would show as " << kCycles;
    EXPECT_NE(GetModuleHandleW(kSharedRuntime), nullptr);
    EXPECT_FALSE(FileExists(deviceRoot + L"\\cycle.bin"));
}

}  // namespace

// The last line says that the host lived through every test and all passed.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    if (!failed) std::printf("shared runtime host: every test passed\n");
    return failed;
}
