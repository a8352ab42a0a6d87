// Checks the ground the C++ tests stand on: GoogleTest and GoogleMock built with the
// cross compiler, COM usable in a Wine process, and the working folder that holds the
// product and the device stand-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <objbase.h>
#include <windows.h>

#include <string>

namespace {

std::wstring CurrentFolder() {
    wchar_t buffer[MAX_PATH];
    DWORD n = GetCurrentDirectoryW(MAX_PATH, buffer);
    return std::wstring(buffer, n);
}

std::wstring ExeFolder() {
    wchar_t buffer[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path(buffer, n);
    return path.substr(0, path.find_last_of(L'\\'));
}

class Counter {
public:
    virtual ~Counter() = default;
    virtual int Next(int step) = 0;
};

class MockCounter : public Counter {
public:
    MOCK_METHOD(int, Next, (int step), (override));
};

}  // namespace

TEST(TestEnvironment, RunsInTheFolderOfTheProgramsAndDlls) {
    // The product finds rapi.dll beside itself only when tests run from bin/.
    EXPECT_EQ(0, lstrcmpiW(ExeFolder().c_str(), CurrentFolder().c_str()));
}

TEST(TestEnvironment, ComInitialisesOnAnApartmentThread) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ASSERT_TRUE(SUCCEEDED(hr)) << std::hex << hr;
    BSTR text = SysAllocString(L"abc");
    EXPECT_EQ(3u, SysStringLen(text));
    SysFreeString(text);
    CoUninitialize();
}

TEST(TestEnvironment, GoogleMockLinks) {
    MockCounter counter;
    EXPECT_CALL(counter, Next(2)).WillOnce(::testing::Return(4));
    Counter& c = counter;
    EXPECT_EQ(4, c.Next(2));
}

// Run only by the test that proves a failing gtest fails under CTest and Wine.
TEST(TestEnvironment, DISABLED_FailsOnPurpose) {
    EXPECT_EQ(1, 2);
}
