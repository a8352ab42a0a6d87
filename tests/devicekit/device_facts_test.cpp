// VantrelDevice's facts of the device and its programs, each through early and late
// binding: main paths and errors in one table, the device calls they make (the documented
// record size, buffer length, registry zeros, handles closed), a link that drops under each,
// a library without the function each needs, and slow starts with a delay per call.
#include "DeviceClassSupport.h"
#include "DeviceFailure.h"
#include "RapiApi.h"

namespace dk {
namespace {

// Marks a code as the device's own: ERROR_FILE_NOT_FOUND (2) becomes 0x80040002, distinct from the
// desktop's 0x80070002.
constexpr HRESULT Device(DWORD code) { return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, code); }
// Lies in the Win32 facility, code 1236, like the desktop's errors. The code alone therefore
// cannot tell that the link failed, and the test names the side itself. The cast is needed because
// the literal is too large for a signed HRESULT.
constexpr HRESULT kLinkLost = static_cast<HRESULT>(0x800704D4);

const std::wstring kAccented = L"Fahrer \u00e9t\u00e9 \u65e5\u672c";

// Answers a marker for anything but a string, so a wrong type shows up as a failed comparison and
// not as a crash; a null BSTR counts as no text too. The length comes from the BSTR itself, so
// embedded NULs are kept.
std::wstring Text(const Answer& answer) {
    if (V_VT(&answer.value) != VT_BSTR || !V_BSTR(&answer.value)) return L"<no text>";
    return std::wstring(V_BSTR(&answer.value), SysStringLen(V_BSTR(&answer.value)));
}

// Writes the number as the journal does, in capitals and without leading zeros: 4660 gives 0x1234.
// The longest result, with its terminator, takes 11 of the 16 characters.
std::wstring HexText(DWORD value) {
    wchar_t text[16];
    swprintf(text, 16, L"0x%lX", static_cast<unsigned long>(value));
    return text;
}

// An empty part is found in any text, so a caller has to pass something definite.
bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// Prepares a device with a \Windows folder and one program in it, which the space and program rows
// below refer to.
class FactsTest : public DeviceClassTest, public ::testing::WithParamInterface<Binding> {
protected:
    // The base class must run first, since the files go onto the device side it sets up. A failed
    // ASSERT in it only returns from the base's SetUp, hence the check before going on.
    void SetUp() override {
        DeviceClassTest::SetUp();
        if (HasFatalFailure()) return;
        MakeDeviceFolder(L"\\Windows");
        // Two bytes are enough for the program rows: the file has to exist, and its content is not
        // what they test.
        PutDevice(L"\\Windows\\app.exe", {'M', 'Z'});
    }
    // side: LastErrorSource, when the code alone does not tell (a link failure).
    void ExpectFailure(const Answer& answer, HRESULT code, const std::string& row, const wchar_t* side = nullptr) {
        // A failure has to tell the same story in each place a caller can look: the returned code,
        // LastErrorCode, the source, and a text that the error info repeats word for word.
        EXPECT_EQ(answer.hr, code) << row << " answered 0x" << std::hex << answer.hr;
        EXPECT_EQ(answer.lastErrorCode, code) << row;
        // A side that is passed in wins over the one derived from the code.
        EXPECT_EQ(answer.lastErrorSource, side ? side : SideOf(code)) << row;
        EXPECT_FALSE(answer.lastError.empty()) << row;
        EXPECT_EQ(answer.errorInfo, answer.lastError) << row;
    }
};

// One call of each member that succeeds on the fixture's device.
struct MemberCall {
    const wchar_t* member;
    std::vector<Arg> args;
};
// The order counts: the test of missing functions picks its calls by index, from 0 for DeviceName
// to 5 for StartProgram. New entries belong at the end.
const MemberCall kEachMember[] = {
    {L"DeviceName", {}},        {L"OSVersion", {}},     {L"FreeSpace", {S(L"\\")}},
    {L"TotalSpace", {S(L"\\")}}, {L"SpecialFolder", {L(5)}}, {L"StartProgram", {S(L"\\Windows\\app.exe")}},
};

struct Row {
    const char* name;
    std::function<void()> setup;  // on the stand-in, before the call
    const wchar_t* member;
    std::vector<Arg> args;
    HRESULT expected;
    // May be null when the code and the common checks say enough.
    std::function<void(const Answer&, const std::wstring& journal)> check;
    const wchar_t* side = nullptr;  // LastErrorSource, where the code does not tell it
};

TEST_P(FactsTest, EachMemberMainPathsAndErrors) {
    const Binding binding = GetParam();
    // Both figures need more than 32 bits: 5368709123 free and 8589934592 in total. Cut to their
    // low half they would read 1073741827 and 0, so a lost upper half cannot go unseen.
    const auto store = [&] { standIn.SetStore(0x140000003ull, 0x200000000ull); };
    // Builds a check for a row. The text is captured by value because the check runs later, when
    // the argument is gone.
    const auto textIs = [](const std::wstring& expected) {
        return [expected](const Answer& a, const std::wstring&) { EXPECT_EQ(Text(a), expected); };
    };
    const auto started = [](const std::wstring& arguments) {
        return [arguments](const Answer& a, const std::wstring& journal) {
            // The id is read from the variant only after its type is known; the ASSERT ends this
            // check alone, not the whole table.
            ASSERT_EQ(V_VT(&a.value), VT_I4);
            EXPECT_NE(V_I4(&a.value), 0);
            // The program by its name, the arguments alone as the command line, the id answered.
            EXPECT_TRUE(Contains(journal, L"CeCreateProcess \\Windows\\app.exe args=" + arguments + L" -> 1 pid=" +
                                              HexText(static_cast<DWORD>(V_I4(&a.value))) + L" "))
                << Narrow(journal);
        };
    };
    const Row rows[] = {
        {"the device's name", nullptr, L"DeviceName", {}, S_OK,
         [](const Answer& a, const std::wstring& journal) {
             EXPECT_EQ(Text(a), L"StandIn");
             // Read only, with the documented zeros, and the key closed.
             EXPECT_TRUE(Contains(journal, L" Ident options=0 sam=0x0 -> 0 key=")) << Narrow(journal);
             EXPECT_TRUE(Contains(journal, L"CeRegQueryValueEx ")) << Narrow(journal);
             EXPECT_TRUE(Contains(journal, L"CeRegCloseKey ")) << Narrow(journal);
         }},
        {"a name past ASCII", [&] { standIn.SetDeviceName(kAccented.c_str()); }, L"DeviceName", {}, S_OK,
         textIs(kAccented)},
        {"a name longer than the first answer's room", [&] { standIn.SetDeviceName(std::wstring(100, L'n').c_str()); },
         L"DeviceName", {}, S_OK,
         [](const Answer& a, const std::wstring& journal) {
             EXPECT_EQ(Text(a), std::wstring(100, L'n'));
             // 234 is ERROR_MORE_DATA, and 202 is the size in bytes: 100 characters of two bytes
             // each and two more for the terminator.
             EXPECT_TRUE(Contains(journal, L" -> 234 size=202")) << "asked again with the size the device needs";
         }},
        {"a registry without the name", [&] { standIn.SetDeviceName(nullptr); }, L"DeviceName", {},
         Device(ERROR_FILE_NOT_FOUND),
         [](const Answer& a, const std::wstring& journal) {
             EXPECT_TRUE(Contains(a.lastError, L"holds no name")) << Narrow(a.lastError);
             EXPECT_TRUE(Contains(journal, L"CeRegCloseKey ")) << "the key is closed on the way out";
         }},
        {"a restricted device tells its name", [&] { standIn.Configure(L"restricted on"); }, L"DeviceName", {}, S_OK,
         textIs(L"StandIn")},
        {"a name that is no text", [&] { standIn.Configure(L"nametype 3"); }, L"DeviceName", {},
         Device(ERROR_INVALID_DATA),
         [](const Answer& a, const std::wstring&) {
             // Type 3 is REG_BINARY. The stored type must be checked, or arbitrary bytes would be
             // answered as a name.
             EXPECT_TRUE(Contains(a.lastError, L"is not text (type 3)")) << Narrow(a.lastError);
         }},
        {"the version", nullptr, L"OSVersion", {}, S_OK,
         [](const Answer& a, const std::wstring& journal) {
             EXPECT_EQ(Text(a), L"5.1.1702");
             // 276 bytes is the wide version record: five 4-byte fields and 128 characters of two
             // bytes. The call needs the size filled in beforehand.
             EXPECT_TRUE(Contains(journal, L"CeGetVersionEx size=276 -> 1")) << "the record's size set";
         }},
        {"another version", [&] { standIn.Configure(L"osversion 4.21.1088"); }, L"OSVersion", {}, S_OK,
         textIs(L"4.21.1088")},
        {"free space past 4 GiB", store, L"FreeSpace", {S(L"\\")}, S_OK,
         [](const Answer& a, const std::wstring&) { EXPECT_EQ(V_R8(&a.value), 5368709123.0); }},
        {"free space for this user, under a quota",
         [&] { standIn.Configure(L"store free=9000 total=20000 caller=4000"); }, L"FreeSpace", {S(L"\\")}, S_OK,
         [](const Answer& a, const std::wstring&) { EXPECT_EQ(V_R8(&a.value), 4000.0); }},
        {"total space of a folder's store", store, L"TotalSpace", {S(L"\\Windows")}, S_OK,
         [](const Answer& a, const std::wstring&) { EXPECT_EQ(V_R8(&a.value), 8589934592.0); }},
        {"the host's own figures", nullptr, L"TotalSpace", {S(L"\\")}, S_OK,
         [](const Answer& a, const std::wstring&) { EXPECT_GT(V_R8(&a.value), 0.0); }},
        {"space under a missing folder", store, L"FreeSpace", {S(L"\\no\\pe")}, Device(ERROR_PATH_NOT_FOUND), nullptr},
        {"space of a file", store, L"FreeSpace", {S(L"\\Windows\\app.exe")}, Device(ERROR_DIRECTORY), nullptr},
        {"space by wildcard", store, L"TotalSpace", {S(L"\\*")}, E_INVALIDARG, nullptr},
        {"space of nothing", store, L"FreeSpace", {S(L"")}, Device(ERROR_FILE_NOT_FOUND), nullptr},
        {"the documents folder", nullptr, L"SpecialFolder", {L(5)}, S_OK,
         [](const Answer& a, const std::wstring& journal) {
             EXPECT_EQ(Text(a), L"\\My Documents");
             // 13 is the length of "\My Documents" without its terminator, and 260 is the room
             // offered; counted in bytes, both would be twice as large.
             EXPECT_TRUE(Contains(journal, L"CeGetSpecialFolderPath id=5 length=260 -> 13")) << "in characters";
         }},
        {"the programs folder", nullptr, L"SpecialFolder", {L(0x26)}, S_OK, textIs(L"\\Program Files")},
        {"a device that counts the terminator", [&] { standIn.Configure(L"specialfolder counting terminator"); },
         L"SpecialFolder", {L(5)}, S_OK, textIs(L"\\My Documents")},
        {"an empty path, its terminator counted",
         [&] {
             // With the terminator counted, an empty path is reported with length 1, not 0. Taking
             // a length above zero for success would answer an empty text, so the row expects a
             // failure. E_FAIL names no side, and the row gives it.
             standIn.Configure(L"specialfolder counting terminator");
             standIn.Configure(L"specialfolder 5");
         },
         L"SpecialFolder", {L(5)}, E_FAIL,
         [](const Answer& a, const std::wstring&) {
             EXPECT_TRUE(Contains(a.lastError, L"answered an empty path")) << Narrow(a.lastError);
         },
         L"device"},
        {"an unknown folder id", nullptr, L"SpecialFolder", {L(999)}, Device(ERROR_INVALID_PARAMETER), nullptr},
        {"a negative folder id", nullptr, L"SpecialFolder", {L(-1)}, Device(ERROR_INVALID_PARAMETER), nullptr},
        {"a program", nullptr, L"StartProgram", {S(L"\\Windows\\app.exe")}, S_OK, started(L"(null)")},
        {"a program with arguments", nullptr, L"StartProgram", {S(L"\\Windows\\app.exe"), S(L"-sync \"now\"")}, S_OK,
         started(L"-sync \"now\"")},
        {"empty arguments are none", nullptr, L"StartProgram", {S(L"\\Windows\\app.exe"), S(L"")}, S_OK,
         started(L"(null)")},
        {"a missing program", nullptr, L"StartProgram", {S(L"\\Windows\\none.exe")}, Device(ERROR_FILE_NOT_FOUND),
         nullptr},
        {"a program by wildcard", nullptr, L"StartProgram", {S(L"\\Windows\\*.exe")}, E_INVALIDARG, nullptr},
        {"arguments with a NUL", nullptr, L"StartProgram", {S(L"\\Windows\\app.exe"), S(std::wstring(L"-a\0-b", 5))},
         E_INVALIDARG,
         [](const Answer&, const std::wstring& journal) {
             // A command line ends at its first NUL, so passing this on would start the program
             // with "-a" alone; it has to be refused before the device is called.
             EXPECT_FALSE(Contains(journal, L"CeCreateProcess")) << "nothing started with other arguments";
         }},
        {"a restricted device", [&] { standIn.Configure(L"restricted on"); }, L"StartProgram",
         {S(L"\\Windows\\app.exe")}, Device(ERROR_ACCESS_DENIED),
         [](const Answer& a, const std::wstring&) {
             EXPECT_TRUE(Contains(a.lastError, L"restricted mode")) << Narrow(a.lastError);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", " + BindingName(binding));
        // Settings such as the restricted mode or another version would otherwise carry over into
        // the next row.
        standIn.Clear();
        // Calling an empty std::function throws, and many rows need no setup.
        if (row.setup) row.setup();
        Answer answer;
        Call(binding, row.member, row.args, answer);
        const std::wstring journal = Journal();
        if (row.expected == S_OK) {
            EXPECT_EQ(answer.hr, S_OK) << "0x" << std::hex << answer.hr << " " << Narrow(answer.lastError);
            EXPECT_EQ(answer.lastError, L"");
            EXPECT_EQ(answer.lastErrorCode, 0);
        } else {
            ExpectFailure(answer, row.expected, row.name, row.side);
        }
        // Runs for expected failures, and for a success only if the call did succeed; a value from
        // a failed call would just add misleading messages.
        if (row.check && (row.expected != S_OK || answer.hr == S_OK)) row.check(answer, journal);
        // Also checked after failing rows, where an early return could skip the closing.
        EXPECT_EQ(standIn.OpenHandles(), 0) << "every key and process handle closed";
    }
}

// A link that drops under any of them fails it with the link's code; the next call starts
// the link again and succeeds.
TEST_P(FactsTest, ALinkThatDropsFailsTheCallAndTheNextStartsAgain) {
    const Binding binding = GetParam();
    for (const MemberCall& call : kEachMember) {
        SCOPED_TRACE(Narrow(call.member) + ", " + BindingName(binding));
        Answer answer;
        // Made before the drop is set, so that the drop meets the member's own call and not this
        // one.
        Call(binding, L"Connected", {}, answer);
        standIn.Configure(L"linkdrop bytes=0");
        Call(binding, call.member, call.args, answer);
        // The side is passed because the code looks like a desktop error.
        ExpectFailure(answer, kLinkLost, Narrow(call.member), L"link");
        EXPECT_TRUE(Contains(answer.lastError, L"the link to the device failed (0x800704D4)"))
            << Narrow(answer.lastError);
        // The same call with nothing done in between: the member itself has to bring the link
        // back, and the drop must be spent.
        Call(binding, call.member, call.args, answer);
        EXPECT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
    }
}

// A device library without one of the functions: the member that needs it fails with the
// message naming it, and every other member still works.
TEST_P(FactsTest, AMissingFunctionFailsOnlyTheMemberThatNeedsIt) {
    const Binding binding = GetParam();
    // DeviceName needs three functions and so appears three times, while FreeSpace and TotalSpace
    // share one.
    const struct {
        const char* function;
        MemberCall call;
    } cases[] = {
        {"CeRegOpenKeyEx", kEachMember[0]},        {"CeRegQueryValueEx", kEachMember[0]},
        {"CeRegCloseKey", kEachMember[0]},         {"CeGetVersionEx", kEachMember[1]},
        {"CeGetDiskFreeSpaceEx", kEachMember[2]},  {"CeGetDiskFreeSpaceEx", kEachMember[3]},
        {"CeGetSpecialFolderPath", kEachMember[4]}, {"CeCreateProcess", kEachMember[5]},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " for " + Narrow(c.call.member) + ", " + BindingName(binding));
        SetDeviceFunctionMissing(c.function, true);
        Answer answer;
        Call(binding, c.call.member, c.call.args, answer);
        // The library is on the desktop side, so this is a Win32 code: ERROR_PROC_NOT_FOUND (127)
        // gives 0x8007007F.
        ExpectFailure(answer, HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND), c.function);
        EXPECT_EQ(answer.lastError, DeviceFunctionMissingMessage(c.function));
        for (const MemberCall& other : kEachMember) {
            if (std::wstring(other.member) == c.call.member) continue;
            // These two depend on the same function, so with it missing neither can serve as a
            // member that still works.
            if (std::string(c.function) == "CeGetDiskFreeSpaceEx" &&
                (std::wstring(other.member) == L"FreeSpace" || std::wstring(other.member) == L"TotalSpace"))
                continue;
            Call(binding, other.member, other.args, answer);
            EXPECT_EQ(answer.hr, S_OK) << Narrow(other.member) << ": " << Narrow(answer.lastError);
        }
        // Put back before the next case, and the member is called once more: an earlier miss must
        // not be remembered.
        SetDeviceFunctionMissing(c.function, false);
        Call(binding, c.call.member, c.call.args, answer);
        EXPECT_EQ(answer.hr, S_OK) << "found again: " << Narrow(answer.lastError);
    }
}

// A start that completes late and a delay per call: each member waits for the link.
TEST_P(FactsTest, EachMemberWaitsForASlowStart) {
    const Binding binding = GetParam();
    standIn.Configure(L"start delay=150");
    standIn.Configure(L"delay call=5");
    for (const MemberCall& call : kEachMember) {
        SCOPED_TRACE(Narrow(call.member) + ", " + BindingName(binding));
        Answer answer;
        // Disconnects before each member, so that each meets a slow start of its own; otherwise
        // only the first would have to wait.
        Call(binding, L"Disconnect", {}, answer);
        Call(binding, call.member, call.args, answer);
        EXPECT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
    }
}

// Runs the parameterized tests of this suite under both bindings, with the binding's name at the
// end of the test name.
INSTANTIATE_TEST_SUITE_P(BothBindings, FactsTest, ::testing::Values(Binding::Early, Binding::Late),
                         [](const ::testing::TestParamInfo<Binding>& info) {
                             return std::string(BindingName(info.param));
                         });

}  // namespace
}  // namespace dk
