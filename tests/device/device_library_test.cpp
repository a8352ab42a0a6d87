// The device functions as the product has them (forwarders to the rapi.dll loaded at the
// first device call; here the stand-in beside this program) and the support trace.
#include "RapiApi.h"
#include "Settings.h"
#include "Trace.h"
#include "VantrelDevice.h"
#include "VantrelTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

using namespace vt;
using ::testing::HasSubstr;

namespace {

// The optional functions are looked up one by one; one the library lacks answers its
// failure value with ERROR_PROC_NOT_FOUND instead of calling through a null pointer.
TEST(DeviceLibrary, EachFunctionIsAvailableExactlyWhenTheLoadedLibraryHasIt) {
    ASSERT_TRUE(DeviceLibraryReady());
    const HMODULE rapi = GetModuleHandleW(L"rapi.dll");
    ASSERT_NE(rapi, nullptr);
    for (const char* name : {"CeRapiInitEx", "CeRapiUninit", "CeRapiGetError", "CeGetLastError", "CeFindFirstFile",
                             "CeFindClose", "CeCreateFile", "CeReadFile", "CeWriteFile", "CeCloseHandle",
                             "CeDeleteFile"})
        EXPECT_TRUE(DeviceFunctionAvailable(name)) << name;
    for (const char* name : {"CeFindNextFile", "CeCreateDirectory", "CeRemoveDirectory", "CeMoveFile",
                             "CeGetFileAttributes", "CeSetFilePointer", "CeGetVersionEx", "CeGetDiskFreeSpaceEx",
                             "CeGetSpecialFolderPath", "CeRegOpenKeyEx", "CeRegQueryValueEx", "CeRegCloseKey",
                             "CeCreateProcess"}) {
        const bool there = GetProcAddress(rapi, name) != nullptr;
        EXPECT_EQ(DeviceFunctionAvailable(name), there) << name;
        EXPECT_EQ(DeviceFunctionAvailable(name), there) << name << ", asked again";
    }
    for (const char* name : {"CeRapiInit", "StandInClear", ""}) EXPECT_FALSE(DeviceFunctionAvailable(name)) << name;
    EXPECT_FALSE(DeviceFunctionAvailable(nullptr));
    if (!GetProcAddress(rapi, "CeGetFileAttributes")) {
        SetLastError(0);
        EXPECT_EQ(CeGetFileAttributes(L"\\x"), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    if (!GetProcAddress(rapi, "CeMoveFile")) {
        SetLastError(0);
        EXPECT_FALSE(CeMoveFile(L"\\a", L"\\b"));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
    EXPECT_EQ(DeviceFunctionMissingMessage("CeMoveFile"), L"The device library rapi.dll has no function CeMoveFile.");
}

// Reads a whole file as raw bytes and splits it into lines without their line ends. The wide
// sharing flags let the open succeed while another handle still has the file open for writing. A
// file that cannot be opened gives an empty list, just like an empty file, so callers that need
// lines must check for that.
std::vector<std::string> ReadLines(const std::wstring& path) {
    std::vector<std::string> lines;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lines;
    std::string text;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) text.append(buffer, read);
    CloseHandle(file);
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        // ReadFile does no text translation, so the carriage return of a CR LF pair is still
        // there. Body matches the line to its very end and would call it malformed if the
        // character stayed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The part of a line after the time, process and thread: "<member>(<arguments>) -> ...".
// The same for a line of any thread of this process: the device class makes its device
// calls on its session thread.
std::string BodyOfThisProcess(const std::string& line) {
    static const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} pid=(\d+) tid=(\d+) (.*) \d+\.\d{3} ms$)");
    std::smatch match;
    if (!std::regex_match(line, match, head) || std::stoul(match[1]) != GetCurrentProcessId()) return "";
    return match[3];
}

// The part of a line after the time, process and thread: "<member>(<arguments>) -> ...".
std::string Body(const std::string& line) {
    // Captures process, thread and body. The greedy third group runs up to the last duration, so
    // "2024-01-02 03:04:05.678 pid=12 tid=34 CeRapiInitEx() -> 0x00000000 0.125 ms" yields
    // "CeRapiInitEx() -> 0x00000000".
    static const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} pid=(\d+) tid=(\d+) (.*) \d+\.\d{3} ms$)");
    std::smatch match;
    // Both failure results start with a parenthesis, which no member name does. A test can
    // therefore spot them by the first character and still print the whole line.
    if (!std::regex_match(line, match, head)) return "(malformed) " + line;
    if (std::stoul(match[1]) != GetCurrentProcessId() || std::stoul(match[2]) != GetCurrentThreadId())
        return "(another thread) " + line;
    return match[3];
}

// Points the trace at a file under the test's desktop folder through VANTREL_TRACE. The variable
// takes effect at trace::Restart, so each change to it is followed by a restart.
class TraceTest : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        // The path needs desktopRoot, so the base fixture has to be set up before this.
        tracePath = desktopRoot + L"\\trace.txt";
        SetEnvironmentVariableW(L"VANTREL_TRACE", tracePath.c_str());
        trace::Restart();
    }
    void TearDown() override {
        // Undone in reverse: the trace lets go of its file under desktopRoot before the base
        // fixture is torn down.
        SetEnvironmentVariableW(L"VANTREL_TRACE", nullptr);
        trace::Restart();
        DeviceTest::TearDown();
    }

    // The lines after the first ("trace on: ..."), each without its time and thread.
    std::vector<std::string> Bodies() {
        std::vector<std::string> bodies;
        for (const std::string& line : ReadLines(tracePath)) bodies.push_back(Body(line));
        // The opening line is dropped by position, whatever Body made of it. The check for an
        // empty list matters because erasing begin() of an empty vector is undefined.
        if (!bodies.empty()) bodies.erase(bodies.begin());
        return bodies;
    }

    std::wstring tracePath;
};

TEST_F(TraceTest, EveryPublicCallAndEveryDeviceCallWritesOneLine) {
    PutDeviceFile(L"\\here.txt", PatternBytes(10));
    Bstr here(L"\\here.txt"), gone(L"\\gone.txt"), desktopFile(DesktopPath(L"here.txt"));
    VARIANT_BOOL answer = VARIANT_FALSE;
    ASSERT_EQ(object->MoveFromPPC(desktopFile.Ref(), here.Ref(), &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_TRUE);
    ASSERT_EQ(object->SearchForPocketPCFile(gone.Ref(), &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_FALSE);
    Bstr version;
    ASSERT_EQ(object->GetDLLVersion(version.Out()), S_OK);
    // A reference that is not there still shows, as null.
    ASSERT_EQ(object->SearchForPocketPCFile(nullptr, &answer), E_POINTER);

    const std::vector<std::string> first = ReadLines(tracePath);
    ASSERT_FALSE(first.empty()) << "no trace written to " << Narrow(tracePath);
    EXPECT_THAT(first[0], HasSubstr("trace on: Pelbrook_Vantrel 1.00.0040"));
    const std::vector<std::string> bodies = Bodies();
    std::vector<std::string> publicCalls, deviceCalls;
    for (const std::string& body : bodies) {
        ASSERT_NE(body[0], '(') << body;
        (body.rfind("Vantrel.", 0) == 0 ? publicCalls : deviceCalls).push_back(body);
    }
    // One line for each device call the stand-in saw, in its order.
    const std::vector<std::wstring> journal = JournalCalls(Journal());
    ASSERT_EQ(deviceCalls.size(), journal.size()) << Narrow(Journal());
    for (size_t i = 0; i < journal.size(); ++i)
        EXPECT_EQ(deviceCalls[i].substr(0, deviceCalls[i].find('(')), Narrow(journal[i])) << i;

    // Public calls, each when it ends; a move's steps are no public calls of their own.
    ASSERT_EQ(publicCalls.size(), 4u);
    EXPECT_EQ(publicCalls[0], "Vantrel.MoveFromPPC(\"" + Narrow(DesktopPath(L"here.txt")) +
                                  "\", \"\\here.txt\") -> True hr=0x00000000 LastError=\"\"");
    EXPECT_EQ(publicCalls[1],
              "Vantrel.SearchForPocketPCFile(\"\\gone.txt\") -> False hr=0x00000000 LastError=\"\\gone.txt Not Found.\"");
    EXPECT_EQ(publicCalls[2], "Vantrel.GetDLLVersion() -> hr=0x00000000 text=\"1.0.40\"");
    EXPECT_THAT(publicCalls[3], ::testing::StartsWith("Vantrel.SearchForPocketPCFile(null) -> False hr=0x80004003"));
    // Device calls with their arguments and answers.
    EXPECT_THAT(deviceCalls, ::testing::Contains("CeRapiInitEx() -> 0x00000000"));
    EXPECT_THAT(deviceCalls, ::testing::Contains(HasSubstr("CeFindFirstFile(\"\\gone.txt\") -> 0xFFFFFFFF")));
    EXPECT_THAT(deviceCalls, ::testing::Contains(HasSubstr("CeCreateFile(\"\\here.txt\", 2147483648, 3) -> 0x")));
    EXPECT_THAT(deviceCalls, ::testing::Contains(HasSubstr(", 5242880) -> 1 count=10")));
    EXPECT_THAT(deviceCalls, ::testing::Contains("CeDeleteFile(\"\\here.txt\") -> 1"));
}

// The device class writes its line for every public call too: the member, its arguments,
// the result and LastError (with its code after a failure), a refused pointer included.
TEST_F(TraceTest, TheDeviceClassWritesALineForEveryPublicCall) {
    PutDeviceFile(L"\\here.txt", PatternBytes(10));
    VantrelDevice* device = new VantrelDevice();
    Bstr here(L"\\here.txt"), gone(L"\\gone.txt");
    double bytes = 0;
    EXPECT_EQ(device->FileSize(here.Get(), &bytes), S_OK);
    EXPECT_EQ(device->FileSize(gone.Get(), &bytes), MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(device->IsFolder(here.Get(), nullptr), E_POINTER);
    EXPECT_EQ(device->Disconnect(), S_OK);
    device->Release();

    std::vector<std::string> lines;
    for (const std::string& body : Bodies()) {
        if (body.rfind("VantrelDevice.", 0) == 0) lines.push_back(body);
    }
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "VantrelDevice.FileSize(\"\\here.txt\") -> hr=0x00000000 LastError=\"\"");
    EXPECT_THAT(lines[1], ::testing::StartsWith("VantrelDevice.FileSize(\"\\gone.txt\") -> hr=0x80040002 LastError=\""));
    EXPECT_THAT(lines[1], HasSubstr("LastErrorCode="));
    EXPECT_THAT(lines[1], HasSubstr(" LastErrorSource=\"device\""));
    EXPECT_EQ(lines[2], "VantrelDevice.IsFolder(\"\\here.txt\") -> hr=0x80004003 LastError=\"Invalid pointer.\" "
                        "LastErrorCode=2147500035 LastErrorSource=\"argument\"");
    EXPECT_EQ(lines[3], "VantrelDevice.Disconnect() -> hr=0x00000000 LastError=\"\"");
}

// The device's facts and programs write their lines too, with every argument, and the
// device calls they make show theirs.
TEST_F(TraceTest, TheDeviceFactsWriteTheirLines) {
    PutDeviceFile(L"\\app.exe", PatternBytes(2));
    VantrelDevice* device = new VantrelDevice();
    Bstr program(L"\\app.exe"), arguments(L"-x"), root(L"\\");
    BSTR text = nullptr;
    double bytes = 0;
    LONG pid = 0;
    EXPECT_EQ(device->get_DeviceName(&text), S_OK);
    SysFreeString(text);
    EXPECT_EQ(device->SpecialFolder(5, &text), S_OK);
    SysFreeString(text);
    EXPECT_EQ(device->FreeSpace(root.Get(), &bytes), S_OK);
    EXPECT_EQ(device->StartProgram(program.Get(), arguments.Get(), &pid), S_OK);
    EXPECT_EQ(device->get_OSVersion(nullptr), E_POINTER);
    device->Release();

    std::vector<std::string> lines, deviceCalls;
    for (const std::string& body : Bodies())
        if (body.rfind("VantrelDevice.", 0) == 0) lines.push_back(body);
    for (const std::string& line : ReadLines(tracePath)) {
        const std::string body = BodyOfThisProcess(line);
        if (body.rfind("Ce", 0) == 0) deviceCalls.push_back(body);
    }
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "VantrelDevice.DeviceName.get() -> hr=0x00000000 LastError=\"\"");
    EXPECT_EQ(lines[1], "VantrelDevice.SpecialFolder(5) -> hr=0x00000000 LastError=\"\"");
    EXPECT_EQ(lines[2], "VantrelDevice.FreeSpace(\"\\\") -> hr=0x00000000 LastError=\"\"");
    EXPECT_EQ(lines[3], "VantrelDevice.StartProgram(\"\\app.exe\", \"-x\") -> hr=0x00000000 LastError=\"\"");
    EXPECT_THAT(lines[4], ::testing::StartsWith("VantrelDevice.OSVersion.get() -> hr=0x80004003"));
    EXPECT_THAT(deviceCalls, ::testing::Contains(HasSubstr("CeRegOpenKeyEx(")));
    EXPECT_THAT(deviceCalls, ::testing::Contains(HasSubstr("CeRegCloseKey(")));
    EXPECT_THAT(deviceCalls, ::testing::Contains("CeGetSpecialFolderPath(5, 260) -> 13"));
    EXPECT_THAT(deviceCalls, ::testing::Contains(HasSubstr("CeCreateProcess(\"\\app.exe\", \"-x\") -> 1 pid=")));
}

// Past the cap the file becomes <file>.old and a new one starts: the newest lines are kept,
// the oldest go.
TEST_F(TraceTest, TheFileIsCappedAndKeepsTheNewestLines) {
    // By the format in Body a line here takes more than 70 characters, so 200 of them come to over
    // 14000 bytes. That is more than two files of about 4096 bytes can hold, so the oldest lines
    // have to be lost.
    constexpr unsigned long kCap = 4096;
    trace::Restart(kCap);
    for (int i = 0; i < 200; ++i) {
        Bstr text(L"line " + std::to_wstring(i));
        ASSERT_EQ(object->put_LastError(text.Get()), S_OK);
    }
    // (The current file is missing when the very last line filled it and it was set aside.)
    WIN32_FILE_ATTRIBUTE_DATA current{}, old{};
    if (GetFileAttributesExW(tracePath.c_str(), GetFileExInfoStandard, &current)) EXPECT_LT(current.nFileSizeLow, kCap);
    ASSERT_TRUE(GetFileAttributesExW((tracePath + L".old").c_str(), GetFileExInfoStandard, &old));
    // A file is set aside once a line brings it to the cap or beyond, so it may exceed the cap by
    // less than one line. At 4090 bytes, a line of 90 makes 4180, which lies within 4096 and 4296.
    EXPECT_GE(old.nFileSizeLow, kCap);
    EXPECT_LT(old.nFileSizeLow, kCap + 200);
    // The set-aside file holds the older lines, so it goes first to keep the order of writing.
    std::vector<std::string> lines = ReadLines(tracePath + L".old");
    const std::vector<std::string> newer = ReadLines(tracePath);
    lines.insert(lines.end(), newer.begin(), newer.end());
    // Without a minimum, the loop below would pass on an empty list.
    ASSERT_GT(lines.size(), 10u);
    // The kept lines are the last ones written, in order, ending with the very last.
    const int firstKept = 200 - static_cast<int>(lines.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_THAT(lines[i], HasSubstr("Vantrel.LastError.put(\"line " + std::to_string(firstKept + i) + "\")"));
}

// A trace that cannot be written (the path is a folder, or in no folder) never changes an
// answer, a message or the thread's error code.
TEST_F(TraceTest, ATraceThatCannotBeWrittenChangesNoAnswer) {
    PutDeviceFile(L"\\here.txt", PatternBytes(3));
    // The first path is an existing folder, the second lies in a folder that does not exist. On
    // the second pass copy.txt is already there from the first, and the copy must succeed again.
    for (const std::wstring& unwritable : {desktopRoot, desktopRoot + L"\\no such folder\\trace.txt"}) {
        SetEnvironmentVariableW(L"VANTREL_TRACE", unwritable.c_str());
        trace::Restart();
        EXPECT_EQ(std::wstring(trace::FilePath()), unwritable);
        Bstr here(L"\\here.txt"), gone(L"\\gone.txt"), desktopFile(DesktopPath(L"copy.txt"));
        VARIANT_BOOL answer = VARIANT_FALSE;
        ASSERT_EQ(object->CopyFileFromPocketPC(here.Ref(), desktopFile.Ref(), &answer), S_OK);
        EXPECT_EQ(answer, VARIANT_TRUE);
        std::vector<std::uint8_t> copied;
        EXPECT_TRUE(ReadWholeFile(DesktopPath(L"copy.txt"), copied));
        EXPECT_EQ(copied, PatternBytes(3));
        ASSERT_EQ(object->SearchForPocketPCFile(gone.Ref(), &answer), S_OK);
        EXPECT_EQ(answer, VARIANT_FALSE);
        EXPECT_EQ(LastError(), L"\\gone.txt Not Found.");
        // The code is planted just before a traced call whose trace cannot be written. Reading
        // 12345 afterwards shows that the failed write did not leak its own error to the caller.
        SetLastError(12345);
        Bstr version;
        EXPECT_EQ(object->GetDLLVersion(version.Out()), S_OK);
        EXPECT_EQ(GetLastError(), 12345u);
    }
    // Tracing must not create the folder it lacks.
    EXPECT_FALSE(FileExists(desktopRoot + L"\\no such folder"));
}

// The thread's last error after a public call, a device function and the first call that
// reads the settings is the same with the trace written as without it: the trace opens and
// appends to a file (which sets ERROR_ALREADY_EXISTS) and reads the environment (203 when a
// variable is missing), and none of that may reach the caller.
TEST_F(TraceTest, ATracedCallLeavesTheCallersLastErrorAsItWas) {
    PutDeviceFile(L"\\here.txt", PatternBytes(3));
    const auto errorsAfterCalls = [&] {
        std::vector<DWORD> errors;
        Bstr version, gone(L"\\gone.txt"), here(L"\\here.txt"), copy(DesktopPath(L"copy.txt"));
        VARIANT_BOOL answer = VARIANT_FALSE;
        trace::Restart();  // the next call reads the settings
        SetLastError(4242);
        object->GetDLLVersion(version.Out());
        errors.push_back(GetLastError());
        SetLastError(4243);
        object->SearchForPocketPCFile(gone.Ref(), &answer);
        errors.push_back(GetLastError());
        SetLastError(4244);
        object->CopyFileFromPocketPC(here.Ref(), copy.Ref(), &answer);
        errors.push_back(GetLastError());
        DeleteFileW(DesktopPath(L"copy.txt").c_str());
        SetLastError(4245);
        CE_FIND_DATA found{};
        const HANDLE search = CeFindFirstFile(L"\\gone.txt", &found);  // outside a bracket: fails
        errors.push_back(GetLastError());
        if (search != INVALID_HANDLE_VALUE) CeFindClose(search);
        return errors;
    };
    SetEnvironmentVariableW(L"VANTREL_TRACE", nullptr);
    const std::vector<DWORD> untraced = errorsAfterCalls();
    EXPECT_STREQ(trace::FilePath(), L"");
    SetEnvironmentVariableW(L"VANTREL_TRACE", tracePath.c_str());
    const std::vector<DWORD> traced = errorsAfterCalls();
    EXPECT_GT(ReadLines(tracePath).size(), 5u) << "the calls were traced";
    EXPECT_EQ(traced, untraced);
    EXPECT_EQ(untraced[0], 4242u) << "reading the settings changed it";
}

// Without VANTREL_TRACE: the Trace setting turns it on, to TracePath or to the file in
// %TEMP%; off, nothing is written. The settings are this process's own (vt::PrivateSettings).
TEST_F(TraceTest, TheTraceSettingTurnsItOnAndTracePathNamesTheFile) {
    SetEnvironmentVariableW(L"VANTREL_TRACE", nullptr);
    const std::wstring named = desktopRoot + L"\\named.txt";
    Bstr version;
    {
        PrivateSettings settings;
        ASSERT_TRUE(settings.Ready());
        settings.SetDword(HKEY_CURRENT_USER, L"Trace", 0);
        settings.SetText(HKEY_CURRENT_USER, L"TracePath", named);
        trace::Restart();
        EXPECT_STREQ(trace::FilePath(), L"");
        ASSERT_EQ(object->GetDLLVersion(version.Out()), S_OK);
        EXPECT_FALSE(FileExists(named));
        EXPECT_FALSE(FileExists(tracePath));
    }
    {
        PrivateSettings settings;
        settings.SetDword(HKEY_CURRENT_USER, L"Trace", 1);
        settings.SetText(HKEY_CURRENT_USER, L"TracePath", named);
        trace::Restart();
        ASSERT_EQ(object->GetDLLVersion(version.Out()), S_OK);
        std::vector<std::string> bodies;
        for (const std::string& line : ReadLines(named)) bodies.push_back(Body(line));
        EXPECT_THAT(bodies, ::testing::Contains("Vantrel.GetDLLVersion() -> hr=0x00000000 text=\"1.0.40\""));
    }
    {
        PrivateSettings settings;
        settings.SetDword(HKEY_CURRENT_USER, L"Trace", 1);
        wchar_t temp[MAX_PATH];
        const DWORD length = GetTempPathW(MAX_PATH, temp);
        trace::Restart();
        EXPECT_EQ(std::wstring(trace::FilePath()), std::wstring(temp, length) + L"Pelbrook_Vantrel.trace.txt");
    }
    trace::Restart();
}

// The user's value wins over the machine's, each kind of setting; the machine's counts
// where the user has none.
TEST_F(TraceTest, TheUsersSettingWinsOverTheMachines) {
    SetEnvironmentVariableW(L"VANTREL_TRACE", nullptr);
    const std::wstring mine = desktopRoot + L"\\user.txt", machines = desktopRoot + L"\\machine.txt";
    {
        PrivateSettings settings(true);
        ASSERT_TRUE(settings.Ready());
        settings.SetDword(HKEY_LOCAL_MACHINE, L"ConnectTimeout", 900);
        settings.SetDword(HKEY_CURRENT_USER, L"ConnectTimeout", 300);
        settings.SetText(HKEY_LOCAL_MACHINE, L"TracePath", machines);
        settings.SetText(HKEY_CURRENT_USER, L"TracePath", mine);
        settings.SetDword(HKEY_LOCAL_MACHINE, L"Trace", 1);  // the user has no Trace: the machine's counts
        DWORD value = 0;
        EXPECT_TRUE(ReadDwordSetting(L"ConnectTimeout", value));
        EXPECT_EQ(value, 300u);
        trace::Restart();
        EXPECT_EQ(std::wstring(trace::FilePath()), mine);
        settings.SetDword(HKEY_CURRENT_USER, L"Trace", 0);  // and the user's off wins over the machine's on
        trace::Restart();
        EXPECT_STREQ(trace::FilePath(), L"");
    }
    trace::Restart();
}

// A TracePath written without its terminator (or filling the buffer) gives the path as
// written, or no path at all: never one that runs on into what lies behind it.
TEST_F(TraceTest, AnUnterminatedTracePathGivesAProperPathOrNone) {
    SetEnvironmentVariableW(L"VANTREL_TRACE", nullptr);
    const std::wstring named = desktopRoot + L"\\unterminated.txt";
    for (const bool terminated : {true, false}) {
        SCOPED_TRACE(terminated ? "terminated" : "unterminated");
        PrivateSettings settings;
        ASSERT_TRUE(settings.Ready());
        settings.SetDword(HKEY_CURRENT_USER, L"Trace", 1);
        settings.SetText(HKEY_CURRENT_USER, L"TracePath", named, terminated);
        wchar_t text[MAX_PATH];
        std::fill(std::begin(text), std::end(text), L'#');  // what an unterminated copy runs on into
        ASSERT_TRUE(ReadTextSetting(L"TracePath", text, MAX_PATH));
        EXPECT_EQ(std::wstring(text), named);
        trace::Restart();
        EXPECT_EQ(std::wstring(trace::FilePath()), named);
        Bstr version;
        ASSERT_EQ(object->GetDLLVersion(version.Out()), S_OK);
        EXPECT_TRUE(FileExists(named));
        DeleteFileW(named.c_str());
    }
    {
        // Filling the caller's buffer so that the registry has no room to add a terminator
        // of its own (Wine adds one where it fits): 15 characters, and 14 and a half (an
        // odd byte count). The text ends within the buffer, or there is none.
        PrivateSettings settings;
        const std::wstring exact(15, L'x');
        wchar_t text[16];
        for (const DWORD bytes : {30u, 29u}) {
            SCOPED_TRACE(bytes);
            settings.SetTextBytes(HKEY_CURRENT_USER, L"TracePath", exact.c_str(), bytes);
            std::fill(std::begin(text), std::end(text), L'#');
            if (ReadTextSetting(L"TracePath", text, 16)) {
                ASSERT_LT(std::wstring(text, 16).find(L'\0'), 16u) << "no terminator within the buffer";
                EXPECT_EQ(std::wstring(text), exact.substr(0, bytes / 2));
            }
        }
        // Longer than the caller's buffer: no path rather than a cut one.
        const std::wstring longer(40, L'x');
        settings.SetText(HKEY_CURRENT_USER, L"TracePath", longer, false);
        std::fill(std::begin(text), std::end(text), L'#');
        if (ReadTextSetting(L"TracePath", text, 16)) {
            EXPECT_LT(std::wstring(text, 16).find(L'\0'), 16u);
        }
    }
    trace::Restart();
}

}  // namespace
