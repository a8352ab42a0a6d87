// The built DLL loaded and unloaded again and again with VantrelDevice objects that start
// the shared link (and its idle timer) in between: the last object lets the link and the
// timer go, so the DLL may unload, and nothing of it runs afterwards.
#include "VantrelDeviceInterface.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
#include "StandInControl.h"
#pragma GCC diagnostic pop

#include <gtest/gtest.h>
#include <oleauto.h>

#include <string>

namespace {

const CLSID kDeviceClass = {0x65ED24BC, 0xF4A9, 0x4F64, {0x91, 0xC2, 0x8B, 0x14, 0x81, 0x10, 0x49, 0x6F}};
const IID kDeviceInterface = {0x07CE60E8, 0x0A72, 0x4418, {0x8A, 0x56, 0xF4, 0x7F, 0xA4, 0x0E, 0xCD, 0x3E}};
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFn)();

// Cuts the executable's path at its last backslash, so the result has no trailing separator:
// C:\bin\test.exe gives C:\bin.
std::wstring BinFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

TEST(DeviceUnload, TheLastObjectLetsTheLinkAndItsTimerGoSoTheDllMayUnload) {
    // SUCCEEDED also accepts S_FALSE, the answer when COM is already initialised on this thread.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its path with a backslash, so the name is appended directly; the process
    // id keeps concurrent runs apart.
    const std::wstring root = std::wstring(temp) + L"device-unload-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(root.c_str(), nullptr);
    const std::wstring dll = BinFolder() + L"\\Pelbrook_Vantrel.dll";
    for (int round = 0; round < 25; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        HMODULE module = LoadLibraryW(dll.c_str());
        ASSERT_NE(module, nullptr);
        // Looked up anew each round, since a reloaded module may sit at another address.
        const auto getClassObject =
            reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
        const auto canUnloadNow =
            reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
        IClassFactory* factory = nullptr;
        ASSERT_EQ(getClassObject(kDeviceClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
        IVantrelDevice* first = nullptr;
        IVantrelDevice* second = nullptr;
        ASSERT_EQ(factory->CreateInstance(nullptr, kDeviceInterface, reinterpret_cast<void**>(&first)), S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, kDeviceInterface, reinterpret_cast<void**>(&second)), S_OK);
        factory->Release();
        VARIANT_BOOL up = VARIANT_FALSE;
        first->Connected(0, &up);  // loads the device library
        StandIn standIn;
        ASSERT_TRUE(standIn.Bind());
        standIn.SetRoot(root.c_str());
        ASSERT_EQ(first->Connected(1000, &up), S_OK);
        EXPECT_EQ(up, VARIANT_TRUE);
        VARIANT_BOOL folder = VARIANT_FALSE;
        BSTR path = SysAllocString(L"\\");
        EXPECT_EQ(second->IsFolder(path, &folder), S_OK);
        SysFreeString(path);
        EXPECT_EQ(standIn.OpenBrackets(), 1) << "one start for both objects";
        first->Release();
        // The second object is still alive and must keep both the DLL and the link.
        EXPECT_EQ(canUnloadNow(), S_FALSE);
        EXPECT_EQ(standIn.OpenBrackets(), 1);
        second->Release();
        EXPECT_EQ(standIn.OpenBrackets(), 0) << "the last object let the link go";
        EXPECT_EQ(canUnloadNow(), S_OK);
        // Both exported function pointers are dead from here on.
        EXPECT_TRUE(FreeLibrary(module));
        // The wait cycles through 0 to 4 ms; round 7 sleeps 2 ms.
        Sleep(round % 5);  // a timer left behind would fire into unloaded code about now
    }
    RemoveDirectoryW(root.c_str());
    CoUninitialize();
}

}  // namespace
