// VantrelDevice's members, each through early and late binding: main paths and errors in
// tables over one small device tree, the codes that tell which side failed, LastError and
// LastErrorCode and LastErrorSource after every call, and the shape of the Files array.
#include "DeviceClassSupport.h"
#include "DeviceFailure.h"
#include "RapiApi.h"

namespace dk {
namespace {

// Packs a device-side error as 0x8004xxxx: ERROR_FILE_NOT_FOUND (2) becomes 0x80040002.
// HRESULT_FROM_WIN32 would give 0x80070002 for the same number, so the facility alone keeps an
// error from the device apart from a desktop one.
constexpr HRESULT Device(DWORD code) { return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, code); }

// Mixes Latin accents with Japanese, so a conversion through a Western code page would lose
// characters. Its first unit, 0xE9, is above the ASCII letters, which is why the expected lists
// below put this name after "sub".
const std::wstring kAccented = L"\u00e9t\u00e9 \u65e5\u672c.txt";

// The Binding parameter makes each TEST_P on this fixture run once per binding. Tests that need no
// binding use DeviceClassTest directly and run once.
class MembersTest : public DeviceClassTest, public ::testing::WithParamInterface<Binding> {
protected:
    // \docs: a.txt (5 bytes), b.dat (0), the accented name (3), sub\c.txt; \empty;
    // \locked\ro.txt, read-only.
    void BuildTree() {
        // Parents come before children: \docs must exist before sub and the files go into it.
        MakeDeviceFolder(L"\\docs");
        MakeDeviceFolder(L"\\docs\\sub");
        MakeDeviceFolder(L"\\empty");
        PutDevice(L"\\docs\\a.txt", vt::PatternBytes(5));
        PutDevice(L"\\docs\\b.dat", {});
        PutDevice(L"\\docs\\" + kAccented, vt::PatternBytes(3));
        PutDevice(L"\\docs\\sub\\c.txt", vt::PatternBytes(7));
        MakeDeviceFolder(L"\\locked");
        PutDevice(L"\\locked\\ro.txt", vt::PatternBytes(2));
        // The attribute goes on after the bytes are written. It gives DeleteFile a target that is
        // refused with the same code as a folder, so the two refusals can be told apart only by
        // their text.
        SetFileAttributesW(DeviceHost(L"\\locked\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    }
    // Looks at the three LastError properties only. answer.hr is left to the caller, because
    // Connected can answer S_OK and still leave an error behind.
    void ExpectSuccessState(const Answer& answer, const std::string& row) {
        EXPECT_EQ(answer.lastError, L"") << row;
        EXPECT_EQ(answer.lastErrorCode, 0) << row;
        EXPECT_EQ(answer.lastErrorSource, L"") << row;
    }
    // side: LastErrorSource, when the code alone does not tell (a link failure).
    void ExpectFailureState(const Answer& answer, HRESULT code, const std::string& row, const wchar_t* side = nullptr) {
        // EXPECT rather than ASSERT throughout, so one wrong property does not hide the others.
        // The same code must come back twice: as the call's HRESULT and from LastErrorCode.
        EXPECT_EQ(answer.hr, code) << row << " answered 0x" << std::hex << answer.hr;
        EXPECT_EQ(answer.lastErrorCode, code) << row;
        // With side left null the source is worked out from the code. That does not work for a
        // link failure such as 0x8007048F, which looks like a desktop code, so such callers pass
        // L"link".
        EXPECT_EQ(answer.lastErrorSource, side ? side : SideOf(code)) << row;
        EXPECT_FALSE(answer.lastError.empty()) << row;
        // The client reads LastError's text (error information is a C string: up to a NUL).
        EXPECT_EQ(answer.errorInfo, answer.lastError.substr(0, answer.lastError.find(L'\0'))) << row;
    }
};

// One call and its outcome. expected decides which of the last two members is used: check runs
// only for S_OK, says only for a failure. A null check or an empty says skips that step.
struct Row {
    const char* name;
    const wchar_t* member;
    std::vector<Arg> args;
    HRESULT expected;
    std::function<void(const Answer&)> check;  // after a success
    // The default lets most rows stop at check. Only a prefix is compared, so a row can end before
    // wording that comes from the system, as "failed on the device: " does.
    std::wstring says = {};                    // after a failure, when given: how LastError starts
};

TEST_P(MembersTest, EachMemberMainPathsAndErrors) {
    const Binding binding = GetParam();
    // The rows are built before any tree exists. Their lambdas run later, after the call, so paths
    // such as DeviceHost(L"\\new") are looked at in the state the member left.
    const Row rows[] = {
        {"files of a folder", L"Files", {S(L"\\docs\\*")}, S_OK,
         [&](const Answer& a) {
             // The listing goes one level deep: sub appears as a name, while c.txt beneath it does
             // not.
             EXPECT_EQ(a.Names(), (std::vector<std::wstring>{L"a.txt", L"b.dat", L"sub", kAccented}));
         }},
        {"files by wildcard", L"Files", {S(L"\\docs\\*.txt")}, S_OK,
         [&](const Answer& a) { EXPECT_EQ(a.Names(), (std::vector<std::wstring>{L"a.txt", kAccented})); }},
        {"a bare folder matches itself", L"Files", {S(L"\\docs")}, S_OK,
         [](const Answer& a) { EXPECT_EQ(a.Names(), std::vector<std::wstring>{L"docs"}); }},
        {"nested folder", L"Files", {S(L"\\docs\\sub\\*")}, S_OK,
         [](const Answer& a) { EXPECT_EQ(a.Names(), std::vector<std::wstring>{L"c.txt"}); }},
        {"empty folder", L"Files", {S(L"\\empty\\*")}, S_OK,
         [](const Answer& a) { EXPECT_TRUE(a.Names().empty()); }},
        {"no match", L"Files", {S(L"\\docs\\*.none")}, S_OK,
         [](const Answer& a) { EXPECT_TRUE(a.Names().empty()); }},
        // A trailing backslash names what is inside the folder; "\\" is the root's contents.
        {"the root alone", L"Files", {S(L"\\")}, S_OK,
         [](const Answer& a) { EXPECT_EQ(a.Names(), (std::vector<std::wstring>{L"docs", L"empty", L"locked"})); }},
        {"a folder with a trailing backslash", L"Files", {S(L"\\docs\\sub\\")}, S_OK,
         [](const Answer& a) { EXPECT_EQ(a.Names(), std::vector<std::wstring>{L"c.txt"}); }},
        {"an empty folder with a trailing backslash", L"Files", {S(L"\\empty\\")}, S_OK,
         [](const Answer& a) { EXPECT_TRUE(a.Names().empty()); }},
        {"a missing folder with a trailing backslash", L"Files", {S(L"\\missing\\")}, Device(ERROR_PATH_NOT_FOUND),
         nullptr},
        {"an empty pattern matches nothing", L"Files", {S(L"")}, S_OK,
         [](const Answer& a) { EXPECT_TRUE(a.Names().empty()); }},
        {"files of a missing folder", L"Files", {S(L"\\missing\\*")}, Device(ERROR_PATH_NOT_FOUND), nullptr},
        {"size of a file", L"FileSize", {S(L"\\docs\\a.txt")}, S_OK,
         [](const Answer& a) { EXPECT_EQ(V_R8(&a.value), 5.0); }},
        {"size of an empty file", L"FileSize", {S(L"\\docs\\b.dat")}, S_OK,
         [](const Answer& a) { EXPECT_EQ(V_R8(&a.value), 0.0); }},
        {"size of the accented file", L"FileSize", {S(L"\\docs\\" + kAccented)}, S_OK,
         [](const Answer& a) { EXPECT_EQ(V_R8(&a.value), 3.0); }},
        {"size of a folder", L"FileSize", {S(L"\\docs\\sub")}, Device(ERROR_ACCESS_DENIED), nullptr,
         L"Reading the size of \\docs\\sub failed: it is a folder, not a file."},
        {"size of a missing file", L"FileSize", {S(L"\\docs\\nope")}, Device(ERROR_FILE_NOT_FOUND), nullptr},
        {"size by wildcard", L"FileSize", {S(L"\\docs\\*.txt")}, E_INVALIDARG, nullptr},
        {"modified of a missing file", L"FileModified", {S(L"\\nope")}, Device(ERROR_FILE_NOT_FOUND), nullptr},
        {"a folder is a folder", L"IsFolder", {S(L"\\docs\\sub")}, S_OK,
         [](const Answer& a) { EXPECT_EQ(V_BOOL(&a.value), VARIANT_TRUE); }},
        {"the root is a folder", L"IsFolder", {S(L"\\")}, S_OK,
         [](const Answer& a) { EXPECT_EQ(V_BOOL(&a.value), VARIANT_TRUE); }},
        {"a file is no folder", L"IsFolder", {S(L"\\docs\\a.txt")}, S_OK,
         [](const Answer& a) { EXPECT_EQ(V_BOOL(&a.value), VARIANT_FALSE); }},
        {"is-folder of a missing path", L"IsFolder", {S(L"\\nope")}, Device(ERROR_FILE_NOT_FOUND), nullptr},
        {"is-folder under a missing folder", L"IsFolder", {S(L"\\no\\pe")}, Device(ERROR_PATH_NOT_FOUND), nullptr},
        {"create a folder", L"CreateFolder", {S(L"\\new")}, S_OK,
         [&](const Answer&) { EXPECT_NE(GetFileAttributesW(DeviceHost(L"\\new").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u); }},
        {"create an existing folder", L"CreateFolder", {S(L"\\docs")}, S_OK, nullptr},
        {"create where a file is", L"CreateFolder", {S(L"\\docs\\a.txt")}, Device(ERROR_ALREADY_EXISTS), nullptr},
        {"create without its parent", L"CreateFolder", {S(L"\\no\\new")}, Device(ERROR_PATH_NOT_FOUND),
         [](const Answer&) {}},
        {"remove an empty folder", L"RemoveFolder", {S(L"\\empty")}, S_OK,
         [&](const Answer&) { EXPECT_FALSE(vt::FileExists(DeviceHost(L"\\empty"))); }},
        {"remove a folder that is not empty", L"RemoveFolder", {S(L"\\docs\\sub")}, Device(ERROR_DIR_NOT_EMPTY),
         nullptr},
        {"remove a missing folder", L"RemoveFolder", {S(L"\\nope")}, Device(ERROR_FILE_NOT_FOUND), nullptr},
        {"delete a file", L"DeleteFile", {S(L"\\docs\\a.txt")}, S_OK,
         [&](const Answer&) { EXPECT_FALSE(vt::FileExists(DeviceHost(L"\\docs\\a.txt"))); }},
        {"delete a missing file", L"DeleteFile", {S(L"\\docs\\nope")}, Device(ERROR_FILE_NOT_FOUND), nullptr},
        {"delete a folder", L"DeleteFile", {S(L"\\empty")}, Device(ERROR_ACCESS_DENIED), nullptr,
         L"Deleting \\empty failed: it is a folder, not a file."},
        {"delete a read-only file: no folder", L"DeleteFile", {S(L"\\locked\\ro.txt")}, Device(ERROR_ACCESS_DENIED),
         nullptr, L"Deleting \\locked\\ro.txt failed on the device: "},
        {"delete with an embedded NUL", L"DeleteFile", {S(std::wstring(L"\\docs\\a.txt\0x", 13))},
         Device(ERROR_FILE_NOT_FOUND), nullptr},
    };
    // Each row starts from a newly built tree, so rows that create, remove or delete something
    // cannot affect later ones and their order does not matter.
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", " + BindingName(binding));
        vt::RemoveTree(deviceRoot);
        // Creating the root succeeds only if RemoveTree took the folder itself away too. The
        // ASSERT stops here rather than run a row over leftovers.
        ASSERT_TRUE(CreateDirectoryW(deviceRoot.c_str(), nullptr));
        BuildTree();
        // Taken after BuildTree and before the call, as the reference for rows that must fail.
        const std::vector<std::wstring> before = Tree(deviceRoot);
        Answer answer;
        Call(binding, row.member, row.args, answer);
        if (row.expected == S_OK) {
            EXPECT_EQ(answer.hr, S_OK) << "0x" << std::hex << answer.hr << " " << Narrow(answer.lastError);
            ExpectSuccessState(answer, row.name);
            // EXPECT_EQ above does not stop the row, so hr is tested again: the checks read
            // answer.value as a given type, which holds only after a success.
            if (row.check && answer.hr == S_OK) row.check(answer);
        } else {
            ExpectFailureState(answer, row.expected, row.name);
            if (!row.says.empty()) {
                // Cuts LastError to the length of says before comparing. A LastError shorter than
                // says is left whole and so fails the comparison.
                EXPECT_EQ(answer.lastError.substr(0, row.says.size()), row.says);
            }
            // This matters most for the embedded NUL row. Its string has 13 characters: the 11 of
            // \docs\a.txt, a NUL and an x. A member that stopped at the NUL would delete a.txt,
            // and the missing name would show here.
            EXPECT_EQ(Tree(deviceRoot), before) << "a failure changes nothing";
        }
    }
}

// A success after a failure clears both; the last call always speaks.
TEST_P(MembersTest, LastErrorDescribesTheLastCallOnly) {
    const Binding binding = GetParam();
    PutDevice(L"\\a.txt", vt::PatternBytes(2));
    Answer answer;
    Call(binding, L"FileSize", {S(L"\\missing.txt")}, answer);
    ExpectFailureState(answer, Device(ERROR_FILE_NOT_FOUND), "missing");
    // The text must name the path that was asked for, so the message can be understood without
    // knowing the call.
    EXPECT_NE(answer.lastError.find(L"\\missing.txt"), std::wstring::npos) << Narrow(answer.lastError);
    Call(binding, L"FileSize", {S(L"\\a.txt")}, answer);
    EXPECT_EQ(answer.hr, S_OK);
    ExpectSuccessState(answer, "after success");
}

TEST_P(MembersTest, FileModifiedAnswersLocalTimeAsTheDesktopDoes) {
    PutDevice(L"\\a.txt", vt::PatternBytes(2));
    // A known time: 2021-06-15 12:34:56 universal.
    SYSTEMTIME universal{2021, 6, 2, 15, 12, 34, 56, 0};
    FILETIME written;
    // In the initialiser above, the third number is the weekday (2, a Tuesday) and the fourth the
    // day of the month. The conversion ignores the weekday.
    ASSERT_TRUE(SystemTimeToFileTime(&universal, &written));
    // Access to the attributes is all SetFileTime needs, and the contents stay untouched. Its two
    // null arguments below leave the creation and access times as they are.
    HANDLE file = CreateFileW(DeviceHost(L"\\a.txt").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &written));
    CloseHandle(file);
    FILETIME local;
    SYSTEMTIME parts;
    DATE expected = 0;
    // FileTimeToLocalFileTime applies the offset in force now, not the one on the file's date. In
    // a zone with summer time the result can be an hour off June's clock, so the expected value
    // has to take this same route. The && chain keeps a failed step from feeding the next.
    ASSERT_TRUE(FileTimeToLocalFileTime(&written, &local) && FileTimeToSystemTime(&local, &parts) &&
                SystemTimeToVariantTime(&parts, &expected));
    Answer answer;
    Call(GetParam(), L"FileModified", {S(L"\\a.txt")}, answer);
    ASSERT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
    ASSERT_EQ(V_VT(&answer.value), VT_DATE);
    EXPECT_DOUBLE_EQ(V_DATE(&answer.value), expected);
    // Run once more under TZ=IST-5:30 (device_members_time_zone; Wine takes the process's
    // zone from TZ), where universal and local time differ: 12:34:56 universal is 18:04:56
    // local, worked out by hand: day 44362 after 1899-12-30, and the time as a fraction.
    wchar_t zone[32] = L"";
    GetEnvironmentVariableW(L"TZ", zone, 32);
    // In any other zone, or with TZ unset, the test ends with the comparison above. In a zone at
    // UTC that one cannot tell local from universal time.
    if (std::wstring(zone) == L"IST-5:30") {
        TIME_ZONE_INFORMATION information;
        GetTimeZoneInformation(&information);
        // Bias is universal minus local time in minutes, so 5 h 30 min east is -330. Without this
        // check, a TZ value that was not taken up would look like a wrong answer from
        // FileModified.
        ASSERT_EQ(information.Bias, -330) << "the process does not run in the zone TZ names";
        // 18:04:56 is 65096 seconds, so the expected date is about 44362.7534. Universal time left
        // unconverted would give about 44362.5243, far outside the tolerance of half a second.
        EXPECT_NEAR(V_DATE(&answer.value), 44362.0 + (18 * 3600 + 4 * 60 + 56) / 86400.0, 0.5 / 86400.0);
    }
}

// Big device files: sizes past 2 and 4 GiB - 1 read exactly (sparse files: no disk used).
TEST_P(MembersTest, SizesOfMultiGigabyteFilesAreExact) {
    // 0x80000001 is 2 GiB + 1 and turns negative in a signed 32-bit number. 0xFFFFFFFF is the
    // largest unsigned one and equals INVALID_FILE_SIZE, so it must not be taken for a failed
    // call.
    const struct {
        const wchar_t* name;
        std::uint64_t size;
    } files[] = {{L"\\two.bin", 0x80000001ull}, {L"\\four.bin", 0xFFFFFFFFull}};
    for (const auto& f : files) {
        // CREATE_NEW fails if the name is already there, so each run needs a device folder without
        // these files.
        HANDLE file = CreateFileW(DeviceHost(f.name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(f.size);
        // Moving the pointer past the end and setting the end there gives the file its length
        // without writing any data.
        ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file));
        CloseHandle(file);
        Answer answer;
        Call(GetParam(), L"FileSize", {S(f.name)}, answer);
        ASSERT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
        // An exact comparison is right here: a double holds whole numbers up to 2^53, far above
        // both sizes.
        EXPECT_EQ(V_R8(&answer.value), static_cast<double>(f.size)) << Narrow(f.name);
    }
}

// Connected: True with a device; False with none is no failure, and the start's code stays.
TEST_P(MembersTest, ConnectedAnswersWithoutRaising) {
    const Binding binding = GetParam();
    Answer answer;
    Call(binding, L"Connected", {}, answer);
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(V_BOOL(&answer.value), VARIANT_TRUE);
    ExpectSuccessState(answer, "with a device");
    // Lets go of the link that the first Connected started. The calls below must then make a start
    // of their own and meet the missing device, instead of using a link still held.
    Call(binding, L"Disconnect", {}, answer);
    EXPECT_EQ(answer.hr, S_OK);

    standIn.SetRoot(nullptr);  // no device
    // Timeout left out, 0 and 50 ms must give the same answer: the start is refused outright, so
    // the refusal's code is reported and not a timeout.
    for (const std::vector<Arg>& args : {std::vector<Arg>{}, std::vector<Arg>{L(0)}, std::vector<Arg>{L(50)}}) {
        Call(binding, L"Connected", args, answer);
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_EQ(V_BOOL(&answer.value), VARIANT_FALSE);
        // The call itself answered S_OK, yet the code is kept, so a caller who gets False can
        // still learn why.
        EXPECT_EQ(answer.lastErrorCode, static_cast<LONG>(0x8007048F)) << "the start's code";
        EXPECT_EQ(answer.lastErrorSource, L"link") << "a desktop-like code, laid to the link";
        EXPECT_EQ(answer.lastError,
                  L"The connection to the device could not be started: no device answered (0x8007048F). Check that "
                  L"the device is docked and switched on and that the desktop's device connection software shows it "
                  L"connected; Connected() tells whether one answers.");
        EXPECT_TRUE(answer.errorInfo.empty()) << "nothing raised";
    }
    // The members raise the start's failure.
    Call(binding, L"FileSize", {S(L"\\a.txt")}, answer);
    // The same refusal now comes back as the HRESULT, with error information. \a.txt was never
    // created here, so a device-side "not found" would mean that the call went past the failed
    // start.
    ExpectFailureState(answer, static_cast<HRESULT>(0x8007048F), "no device", L"link");

    standIn.SetRoot(deviceRoot.c_str());
    // No Disconnect is needed first, because a failed start is not held. The success must also
    // clear the error left by FileSize.
    Call(binding, L"Connected", {L(1000)}, answer);
    EXPECT_EQ(V_BOOL(&answer.value), VARIANT_TRUE) << "the next call starts again";
    ExpectSuccessState(answer, "device back");
}

// A C++ caller's null result pointer is its own mistake; the device is not asked.
TEST_F(DeviceClassTest, ANullResultPointerIsTheCallersMistake) {
    // The file exists, so the null pointer is the only thing wrong with the call below.
    PutDevice(L"\\a.txt", vt::PatternBytes(2));
    EXPECT_EQ(object->FileSize(Bstr(L"\\a.txt").Get(), nullptr), E_POINTER);
    Bstr side;
    ASSERT_EQ(object->get_LastErrorSource(side.Out()), S_OK);
    EXPECT_EQ(side.Str(), L"argument");
    // The property getter refuses null in the same way.
    EXPECT_EQ(object->get_LastErrorSource(nullptr), E_POINTER);
}

// A device library without one of the newer functions: the member that needs it fails
// with the fixed message (the stand-in has them all, so the refusal is asked for by name).
TEST(DeviceFunctions, AMissingFunctionIsRefusedWithItsName) {
    EXPECT_TRUE(DeviceFunctionAvailable("CeFindNextFile"));
    EXPECT_TRUE(DeviceFunctionAvailable("CeGetFileAttributes"));
    // The made-up name shows that the answer comes from a real lookup and is not simply true.
    EXPECT_FALSE(DeviceFunctionAvailable("CeNoSuchFunction"));
    try {
        devicekit::RequireDeviceFunction("CeNoSuchFunction");
        // Reached only when nothing was thrown. Without it the test would pass silently, since the
        // checks are all in the handler.
        ADD_FAILURE() << "no failure";
    } catch (const devicekit::DeviceFailure& failure) {
        // ERROR_PROC_NOT_FOUND is 127, so the code is 0x8007007F, in the desktop's form and not
        // the one Device() builds.
        EXPECT_EQ(failure.code, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
        EXPECT_EQ(failure.text, L"The device library rapi.dll has no function CeNoSuchFunction.");
        EXPECT_EQ(failure.source, devicekit::FailureSource::Desktop) << "the desktop's device software is old";
    }
}

// Without this the TEST_P bodies above would have no parameter to run with.
INSTANTIATE_TEST_SUITE_P(BothBindings, MembersTest, ::testing::Values(Binding::Early, Binding::Late),
                         [](const ::testing::TestParamInfo<Binding>& info) {
                             // The name becomes part of the test's name, so it must be unique per
                             // binding and made of letters, digits or underscores.
                             return std::string(BindingName(info.param));
                         });

}  // namespace
}  // namespace dk
