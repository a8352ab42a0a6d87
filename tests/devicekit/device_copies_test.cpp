// VantrelDevice's copies and moves, early- and late-bound: overwrite both ways and its
// defaults, moves, empty, accented and many-piece files, a source too big for the device,
// failures in mid-stream and cancels at several points (the target as it was, no
// temporary file on either side), and Progress through a C++ sink.
#include "DeviceClassSupport.h"

namespace dk {
namespace {

// Puts a device-side code under FACILITY_ITF, so Device(31) is 0x8004001F. The tables use it
// wherever the failure is expected to be the device's.
constexpr HRESULT Device(DWORD code) { return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, code); }
// Puts a code under the Win32 facility: ERROR_FILE_EXISTS (80) becomes 0x80070050 here and
// 0x80040050 through Device. The same Win32 number therefore stays distinct for the two sides, and
// a row that expects the wrong side fails.
constexpr HRESULT DesktopCode(DWORD code) { return HRESULT_FROM_WIN32(code); }
// Mixes accented Latin letters with Japanese ones, so a step that narrows the name to Latin-1
// loses characters and the file turns up under another name.
const std::wstring kAccented = L"\u00e9t\u00e9 \u65e5\u672c.bin";

using Data = std::vector<std::uint8_t>;

// The parameter is the way of calling, so each TEST_P below runs once early-bound and once
// late-bound with the same expectations.
class CopiesTest : public DeviceClassTest, public ::testing::WithParamInterface<Binding> {
protected:
    void Reset() {
        vt::RemoveTree(deviceRoot);
        vt::RemoveTree(desktopRoot);
        ASSERT_TRUE(CreateDirectoryW(deviceRoot.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(desktopRoot.c_str(), nullptr));
        standIn.Clear();
    }
};

// The two contents differ in length as well as in pattern (300 bytes against 1000), so a target
// that was only partly replaced, or overwritten without being cut to size, equals neither.
const Data kOld = vt::PatternBytes(300, 7);
const Data kNew = vt::PatternBytes(1000, 9);

// One call with the full contents of both sides before and after it. A name that ends in a
// backslash stands for a folder, and its bytes are left empty.
struct CopyRow {
    const char* name;
    const wchar_t* member;
    // Passed as they stand. A row that leaves out the overwrite argument tests the member's
    // default, which differs by direction.
    std::vector<Arg> args;
    // Before: what is on each side (name -> bytes), device names with a leading "\".
    std::vector<std::pair<std::wstring, Data>> device, desktop;
    // Also decides the expected LastErrorSource, through SideOf, and whether LastError must be
    // empty.
    HRESULT expected;
    // After: each side whole.
    std::vector<std::pair<std::wstring, Data>> deviceAfter, desktopAfter;
    std::wstring says = {};  // after a failure, when given: LastError
};

// Compares one side in two passes: first the whole list of names, which catches leftovers and
// missing files, then the bytes of each expected file. Names must not be empty, since their first
// and last characters are read unchecked.
void ExpectSide(const std::vector<std::wstring>& tree, const std::vector<std::pair<std::wstring, Data>>& expected,
                const std::function<Data(const std::wstring&)>& read, const char* side) {
    std::vector<std::wstring> names;
    for (const auto& entry : expected) {
        // Brings the row's spelling to that of the tree listing: "\f.bin" becomes "f.bin", and the
        // folder "\dir\" becomes "dir" after the next step.
        std::wstring name = entry.first[0] == L'\\' ? entry.first.substr(1) : entry.first;
        if (!name.empty() && name.back() == L'\\') name.pop_back();  // a folder
        names.push_back(name);
    }
    // Vector equality goes by position, so the expected names are sorted and a row may list its
    // files in whatever order reads best.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(tree, names) << side << ": exactly these files, no temporary one";
    for (const auto& entry : expected) {
        // A folder has no bytes to read; its presence was settled by the comparison of names.
        if (entry.first.back() == L'\\') continue;
        // The reader gets the name as the row spells it, leading backslash included. The plain ==
        // inside EXPECT_TRUE keeps a mismatch from printing thousands of bytes.
        EXPECT_TRUE(read(entry.first) == entry.second) << side << " " << Narrow(entry.first);
    }
}

// Runs one table of calls against fresh roots. The defaults are not symmetric: without an
// overwrite argument a copy or move to the device refuses an existing target, while one from the
// device replaces it.
TEST_P(CopiesTest, CopiesAndMovesWithOverwriteBothWays) {
    const Binding binding = GetParam();
    const Data empty;
    // With the piece size of 4096 set below, this goes as 4096, 4096 and 1808 bytes, so both full
    // pieces and a short last one are covered.
    const Data big = vt::PatternBytes(10000, 3);
    const std::wstring d = desktopRoot + L"\\";
    // In the failing rows the files after the call equal those before it, and a move that fails
    // keeps its source. Only a move that succeeds drops the source from its side. Device() or
    // DesktopCode() in a row says which side must be blamed; a wildcard in the target is a plain
    // E_INVALIDARG.
    const CopyRow rows[] = {
        {"to device, new", L"CopyToDevice", {S(d + L"f.bin"), S(L"\\f.bin")}, {}, {{L"f.bin", kNew}}, S_OK,
         {{L"\\f.bin", kNew}}, {{L"f.bin", kNew}}},
        {"to device, existing, default refuses", L"CopyToDevice", {S(d + L"f.bin"), S(L"\\f.bin")}, {{L"\\f.bin", kOld}},
         {{L"f.bin", kNew}}, Device(ERROR_FILE_EXISTS), {{L"\\f.bin", kOld}}, {{L"f.bin", kNew}}},
        {"to device, existing, overwrite False", L"CopyToDevice", {S(d + L"f.bin"), S(L"\\f.bin"), B(false)},
         {{L"\\f.bin", kOld}}, {{L"f.bin", kNew}}, Device(ERROR_FILE_EXISTS), {{L"\\f.bin", kOld}}, {{L"f.bin", kNew}}},
        {"to device, existing, overwrite True", L"CopyToDevice", {S(d + L"f.bin"), S(L"\\f.bin"), B(true)},
         {{L"\\f.bin", kOld}}, {{L"f.bin", kNew}}, S_OK, {{L"\\f.bin", kNew}}, {{L"f.bin", kNew}}},
        {"from device, existing, default replaces", L"CopyFromDevice", {S(L"\\f.bin"), S(d + L"f.bin")},
         {{L"\\f.bin", kNew}}, {{L"f.bin", kOld}}, S_OK, {{L"\\f.bin", kNew}}, {{L"f.bin", kNew}}},
        {"from device, existing, overwrite False", L"CopyFromDevice", {S(L"\\f.bin"), S(d + L"f.bin"), B(false)},
         {{L"\\f.bin", kNew}}, {{L"f.bin", kOld}}, DesktopCode(ERROR_FILE_EXISTS), {{L"\\f.bin", kNew}}, {{L"f.bin", kOld}}},
        {"from device, new", L"CopyFromDevice", {S(L"\\f.bin"), S(d + L"g.bin"), B(false)}, {{L"\\f.bin", kNew}}, {},
         S_OK, {{L"\\f.bin", kNew}}, {{L"g.bin", kNew}}},
        {"empty file to device", L"CopyToDevice", {S(d + L"e"), S(L"\\e")}, {}, {{L"e", empty}}, S_OK, {{L"\\e", empty}},
         {{L"e", empty}}},
        {"empty file from device", L"CopyFromDevice", {S(L"\\e"), S(d + L"e")}, {{L"\\e", empty}}, {{L"e", kOld}}, S_OK,
         {{L"\\e", empty}}, {{L"e", empty}}},
        {"accented names to device", L"CopyToDevice", {S(d + kAccented), S(L"\\" + kAccented)}, {}, {{kAccented, kNew}},
         S_OK, {{L"\\" + kAccented, kNew}}, {{kAccented, kNew}}},
        {"accented names from device", L"CopyFromDevice", {S(L"\\" + kAccented), S(d + kAccented)},
         {{L"\\" + kAccented, kNew}}, {}, S_OK, {{L"\\" + kAccented, kNew}}, {{kAccented, kNew}}},
        {"many pieces to device", L"CopyToDevice", {S(d + L"big"), S(L"\\big")}, {}, {{L"big", big}}, S_OK,
         {{L"\\big", big}}, {{L"big", big}}},
        {"many pieces from device", L"CopyFromDevice", {S(L"\\big"), S(d + L"big")}, {{L"\\big", big}}, {}, S_OK,
         {{L"\\big", big}}, {{L"big", big}}},
        {"move to device", L"MoveToDevice", {S(d + L"m"), S(L"\\m")}, {}, {{L"m", kNew}}, S_OK, {{L"\\m", kNew}}, {}},
        {"move to device, existing, default refuses", L"MoveToDevice", {S(d + L"m"), S(L"\\m")}, {{L"\\m", kOld}},
         {{L"m", kNew}}, Device(ERROR_FILE_EXISTS), {{L"\\m", kOld}}, {{L"m", kNew}}},
        {"move to device, overwrite", L"MoveToDevice", {S(d + L"m"), S(L"\\m"), B(true)}, {{L"\\m", kOld}},
         {{L"m", kNew}}, S_OK, {{L"\\m", kNew}}, {}},
        {"move from device, default replaces", L"MoveFromDevice", {S(L"\\m"), S(d + L"m")}, {{L"\\m", kNew}},
         {{L"m", kOld}}, S_OK, {}, {{L"m", kNew}}},
        {"move from device, overwrite False", L"MoveFromDevice", {S(L"\\m"), S(d + L"m"), B(false)}, {{L"\\m", kNew}},
         {{L"m", kOld}}, DesktopCode(ERROR_FILE_EXISTS), {{L"\\m", kNew}}, {{L"m", kOld}}},
        {"missing desktop source", L"CopyToDevice", {S(d + L"none"), S(L"\\x")}, {}, {}, DesktopCode(ERROR_FILE_NOT_FOUND),
         {}, {}},
        {"missing device source", L"CopyFromDevice", {S(L"\\none"), S(d + L"x")}, {}, {},
         Device(ERROR_FILE_NOT_FOUND), {}, {}},
        {"device target in a missing folder", L"CopyToDevice", {S(d + L"f"), S(L"\\no\\f")}, {}, {{L"f", kNew}},
         Device(ERROR_PATH_NOT_FOUND), {}, {{L"f", kNew}}},
        {"device source is a folder", L"CopyFromDevice", {S(L"\\dir"), S(d + L"x")}, {{L"\\dir\\", {}}}, {},
         Device(ERROR_ACCESS_DENIED), {{L"\\dir\\", {}}}, {}},
        {"device target is read-only", L"MoveToDevice", {S(d + L"f"), S(L"\\r"), B(true)}, {{L"\\r", kOld}},
         {{L"f", kNew}}, Device(ERROR_ACCESS_DENIED), {{L"\\r", kOld}}, {{L"f", kNew}}},
        {"device target is a folder", L"CopyToDevice", {S(d + L"f"), S(L"\\dir"), B(true)}, {{L"\\dir\\", {}}},
         {{L"f", kNew}}, Device(ERROR_ACCESS_DENIED), {{L"\\dir\\", {}}}, {{L"f", kNew}}},
        {"desktop target is a folder", L"CopyFromDevice", {S(L"\\f"), S(d + L"dir")}, {{L"\\f", kNew}},
         {{L"dir\\", {}}}, DesktopCode(ERROR_ACCESS_DENIED), {{L"\\f", kNew}}, {{L"dir\\", {}}}},
        {"device target by wildcard", L"CopyToDevice", {S(d + L"f"), S(L"\\*.bin")}, {}, {{L"f", kNew}}, E_INVALIDARG,
         {}, {{L"f", kNew}}},
        {"desktop device name", L"CopyFromDevice", {S(L"\\f"), S(L"\\\\.\\C:")}, {{L"\\f", kNew}}, {},
         DesktopCode(ERROR_INVALID_NAME), {{L"\\f", kNew}}, {}},
        {"desktop target in a missing folder", L"CopyFromDevice", {S(L"\\f"), S(d + L"no\\f")}, {{L"\\f", kNew}}, {},
         DesktopCode(ERROR_PATH_NOT_FOUND), {{L"\\f", kNew}}, {},
         L"Copying \\f from the device to " + d + L"no\\f failed on the desktop: the folder " + d +
             L"no does not exist."},
        {"desktop target under a file", L"MoveFromDevice", {S(L"\\f"), S(d + L"file\\f")}, {{L"\\f", kNew}},
         {{L"file", kOld}}, DesktopCode(ERROR_PATH_NOT_FOUND), {{L"\\f", kNew}}, {{L"file", kOld}},
         L"Moving \\f from the device to " + d + L"file\\f failed on the desktop: the folder " + d +
             L"file does not exist."},
    };
    // Each row is laid out, called and checked on its own, so rows can be added or reordered
    // freely.
    for (const CopyRow& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", " + BindingName(binding));
        Reset();
        devicekit::SetPieceSize(4096);  // the big file goes in three pieces
        // A trailing backslash asks for a folder and is cut off before the folder is made. Parents
        // are not derived from file names, so a row has to list the folders it needs.
        for (const auto& entry : row.device) {
            if (entry.first.back() == L'\\')
                MakeDeviceFolder(entry.first.substr(0, entry.first.size() - 1));
            else
                PutDevice(entry.first, entry.second);
        }
        for (const auto& entry : row.desktop) {
            if (entry.first.back() == L'\\')
                ASSERT_TRUE(CreateDirectoryW(Desktop(entry.first.substr(0, entry.first.size() - 1)).c_str(), nullptr));
            else
                PutDesktop(entry.first, entry.second);
        }
        // A device file named "r" is read-only.
        if (vt::FileExists(DeviceHost(L"\\r"))) SetFileAttributesW(DeviceHost(L"\\r").c_str(), FILE_ATTRIBUTE_READONLY);
        // A new Answer for each row, so nothing recorded for an earlier call can satisfy the
        // checks below.
        Answer answer;
        Call(binding, row.member, row.args, answer);
        EXPECT_EQ(answer.hr, row.expected) << "0x" << std::hex << answer.hr << " " << Narrow(answer.lastError);
        // Holds for success too: S_OK is 0, so LastErrorCode must read 0 after a call that worked.
        EXPECT_EQ(answer.lastErrorCode, row.expected);
        EXPECT_EQ(answer.lastErrorSource, SideOf(row.expected));
        // Checks both directions at once: a failure must leave a text, and a success must leave
        // none.
        EXPECT_EQ(answer.lastError.empty(), row.expected == S_OK) << Narrow(answer.lastError);
        if (!row.says.empty()) {
            EXPECT_EQ(answer.lastError, row.says);
        }
        // Both sides are compared after failures as well as successes, so a leftover file shows up
        // as an extra name and a changed target as wrong bytes.
        ExpectSide(Tree(deviceRoot), row.deviceAfter, [&](const std::wstring& n) { return Bytes(DeviceHost(n)); },
                   "device");
        ExpectSide(Tree(desktopRoot), row.desktopAfter, [&](const std::wstring& n) { return Bytes(Desktop(n)); },
                   "desktop");
    }
}

// A source of 4 GiB or more (sparse: no disk used) is refused before the device sees a byte.
TEST_P(CopiesTest, ASourceTooBigForTheDeviceIsRefusedFirst) {
    // CREATE_NEW fails if the file is already there, so the test cannot pick up a leftover of some
    // other size.
    HANDLE file = CreateFileW(Desktop(L"huge").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER end;
    // 4294967296 bytes, one more than the largest 32-bit number, 4294967295, and so the smallest
    // size that no longer fits in 32 bits.
    end.QuadPart = 0x100000000ll;
    // SetEndOfFile puts the end at the current file position, so the pointer has to be moved
    // first.
    ASSERT_TRUE(SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file));
    // The handle shares nothing. Left open, it would make the call fail with a sharing violation
    // before the size could matter.
    CloseHandle(file);
    Answer answer;
    // A move rather than a copy, so the last check also proves that a refused source is not
    // deleted.
    Call(GetParam(), L"MoveToDevice", {S(Desktop(L"huge")), S(L"\\huge")}, answer);
    EXPECT_EQ(answer.hr, DesktopCode(ERROR_FILE_TOO_LARGE));
    // Written out instead of derived from the code: the code is a Win32 one, yet the refusal is
    // laid to the argument and not to the desktop.
    EXPECT_EQ(answer.lastErrorSource, L"argument");
    EXPECT_TRUE(Tree(deviceRoot).empty());
    EXPECT_EQ(Count(Journal(), L"CeCreateFile"), 0);
    EXPECT_TRUE(vt::FileExists(Desktop(L"huge")));
}

// Failures in mid-stream, on either side: the target is as it was and nothing is left over.
TEST_P(CopiesTest, AFailureInMidStreamLeavesTheTargetAsItWas) {
    const Binding binding = GetParam();
    // Five pieces at 4096 bytes: four full ones and a last one of 3616. A fault that lets two
    // calls pass therefore strikes in the middle, with data already transferred and more still to
    // come.
    const Data big = vt::PatternBytes(20000, 5);
    // Where error is 0 the device reports no failure, and the expected code is the one the copy
    // must find by itself: ERROR_DISK_FULL when fewer bytes are kept than were sent,
    // ERROR_HANDLE_EOF when a read brings nothing before the end, ERROR_INVALID_DATA when a read
    // claims too much.
    const struct {
        const char* name;
        const wchar_t* fault;
        // skip is the number of matching calls let through first, so 2 hits the third piece. error
        // is the code the device gives, and value is a byte count for the faults that need one.
        DWORD skip, error, value;
        bool toDevice;
        HRESULT expected;
    } rows[] = {
        {"device write fails in the third piece", L"write", 2, 31, 0, true, Device(31)},
        {"device takes part of a piece", L"short_write", 1, 0, 100, true, Device(ERROR_DISK_FULL)},
        {"device read fails in the third piece", L"read", 2, 31, 0, false, Device(31)},
        {"device gives nothing before the end", L"short_read", 1, 0, 0, false, Device(ERROR_HANDLE_EOF)},
        // A line of the stand-in instead of a fault: the old target cannot step aside.
        {"device cannot rename the old target", L"callfault CeMoveFile n=1", 0, 5, 0, true, Device(ERROR_ACCESS_DENIED)},
        // A look at the target that fails for another reason than "not found" is no sign
        // that the target is absent.
        {"device refuses the look at the target", L"find", 0, 5, 0, true, Device(ERROR_ACCESS_DENIED)},
        {"device close fails and keeps part", L"close", 0, 29, 100, true, Device(29)},
        // Every write and the closing answer success, and the device keeps less: only the
        // size read back tells, before the old file is replaced or the source deleted.
        {"device keeps less than it took", L"lossy_close", 0, 0, 100, true, Device(ERROR_DISK_FULL)},
        {"device read reports more than asked", L"over_read", 1, 0, 10, false, Device(ERROR_INVALID_DATA)},
    };
    for (const auto& row : rows) {
        // Each fault is tried as a copy and as a move, because a move must also not delete its
        // source after a transfer that failed.
        for (const bool move : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (move ? ", move, " : ", copy, ") + BindingName(binding));
            Reset();
            devicekit::SetPieceSize(4096);
            // The target starts with the old content and the source with the big one, whichever
            // way the row goes. Both have the same name, so one expected tree serves both sides.
            PutDevice(L"\\t", row.toDevice ? kOld : big);
            PutDesktop(L"t", row.toDevice ? big : kOld);
            // A space marks a whole configuration line, such as the rename fault; a single word is
            // the name of a fault for SetFault, which is set to strike once.
            if (wcschr(row.fault, L' '))
                standIn.Configure(row.fault);
            else
                standIn.SetFault(row.fault, row.skip, 1, row.error, row.value);
            Answer answer;
            const wchar_t* member = row.toDevice ? (move ? L"MoveToDevice" : L"CopyToDevice")
                                                 : (move ? L"MoveFromDevice" : L"CopyFromDevice");
            // Overwrite is passed as True in both directions. Without it a call to the device
            // would be refused for the existing target and would never reach the fault under test.
            if (row.toDevice)
                Call(binding, member, {S(Desktop(L"t")), S(L"\\t"), B(true)}, answer);
            else
                Call(binding, member, {S(L"\\t"), S(Desktop(L"t")), B(true)}, answer);
            EXPECT_EQ(answer.hr, row.expected) << "0x" << std::hex << answer.hr << " " << Narrow(answer.lastError);
            EXPECT_EQ(answer.lastErrorSource, L"device");
            // Exactly one file on each side: a temporary file left behind or an old target moved
            // aside and not put back would change the list.
            EXPECT_EQ(Tree(deviceRoot), std::vector<std::wstring>{L"t"});
            EXPECT_EQ(Tree(desktopRoot), std::vector<std::wstring>{L"t"});
            // The target must hold its old bytes and the source its own, so a partly written
            // target and a source lost by the move are both caught.
            EXPECT_TRUE(Bytes(DeviceHost(L"\\t")) == (row.toDevice ? kOld : big)) << "the device file as it was";
            EXPECT_TRUE(Bytes(Desktop(L"t")) == (row.toDevice ? big : kOld)) << "the desktop file as it was";
        }
    }
}

// Reads that bring less than asked (a link that brings a file in pieces) make a whole
// copy all the same; the pieces come one after another, each where it belongs.
TEST_P(CopiesTest, ReadsThatComeInPiecesMakeAWholeCopy) {
    const Binding binding = GetParam();
    // At 4096 bytes a piece, five full reads would bring this file; the fault below makes it take
    // more.
    const Data big = vt::PatternBytes(20000, 6);
    for (const bool move : {false, true}) {
        SCOPED_TRACE(std::string(move ? "move, " : "copy, ") + BindingName(binding));
        Reset();
        devicekit::SetPieceSize(4096);
        PutDevice(L"\\t", big);
        PutDesktop(L"t", kOld);
        // Cuts reads to 1000 bytes. The limit on strikes is 0 here, where the single faults use 1,
        // and the count of reads at the end holds only if the cut applies to each of them.
        standIn.SetFault(L"short_read", 0, 0, 0, 1000);
        Answer answer;
        Call(binding, move ? L"MoveFromDevice" : L"CopyFromDevice", {S(L"\\t"), S(Desktop(L"t"))}, answer);
        EXPECT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
        EXPECT_TRUE(Bytes(Desktop(L"t")) == big);
        EXPECT_EQ(Tree(desktopRoot), std::vector<std::wstring>{L"t"});
        // A move empties the device side once the copy is whole; a copy leaves the source there.
        EXPECT_EQ(Tree(deviceRoot), move ? std::vector<std::wstring>{} : std::vector<std::wstring>{L"t"});
        // 20000 bytes at 1000 a read make 20 calls, with no extra one to find the end. Filling up
        // each 4096-byte piece before going on would take 24: five reads for each of the four full
        // pieces and four for the last.
        EXPECT_EQ(Count(Journal(), L"CeReadFile"), 20);
    }
}

// A read-only desktop target is refused even with overwrite, both ways of asking, before
// anything is read from the device; it stays as it was and no temporary file is left beside it.
TEST_P(CopiesTest, AReadOnlyDesktopTargetIsRefusedAndKept) {
    const Binding binding = GetParam();
    // Both members are called with overwrite True, so the refusal can come only from the attribute
    // and not from the target's existence.
    for (const wchar_t* member : {L"CopyFromDevice", L"MoveFromDevice"}) {
        SCOPED_TRACE(Narrow(member) + ", " + BindingName(binding));
        Reset();
        PutDevice(L"\\t", kNew);
        PutDesktop(L"t", kOld);
        ASSERT_TRUE(SetFileAttributesW(Desktop(L"t").c_str(), FILE_ATTRIBUTE_READONLY));
        Answer answer;
        Call(binding, member, {S(L"\\t"), S(Desktop(L"t")), B(true)}, answer);
        EXPECT_EQ(answer.hr, DesktopCode(ERROR_ACCESS_DENIED)) << Narrow(answer.lastError);
        EXPECT_EQ(answer.lastErrorCode, DesktopCode(ERROR_ACCESS_DENIED));
        // The order matters here as much as the result: the target is judged before the device
        // file is opened.
        EXPECT_EQ(Count(Journal(), L"CeCreateFile"), 0) << "the device file was opened for a target refused";
        // Only the read-only bit is compared, since the file may carry other attributes, such as
        // the archive bit.
        EXPECT_EQ(GetFileAttributesW(Desktop(L"t").c_str()) & FILE_ATTRIBUTE_READONLY,
                  static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
        // Dropped only after the check above. DeleteFile refuses a read-only file, so the
        // attribute would stand in the way of a clean-up.
        SetFileAttributesW(Desktop(L"t").c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_TRUE(Bytes(Desktop(L"t")) == kOld);
        EXPECT_EQ(Tree(desktopRoot), std::vector<std::wstring>{L"t"});
        EXPECT_TRUE(Bytes(DeviceHost(L"\\t")) == kNew);
    }
}

// A device folder as the target is refused before the device sees a file opened or a byte
// written, with or without overwrite.
TEST_P(CopiesTest, ADeviceFolderAsTargetIsRefusedBeforeAnyByteIsSent) {
    const Binding binding = GetParam();
    for (const wchar_t* member : {L"CopyToDevice", L"MoveToDevice"}) {
        // The answer is access denied with either value. Without overwrite it must not turn into
        // ERROR_FILE_EXISTS, the code for an existing file.
        for (const bool overwrite : {false, true}) {
            SCOPED_TRACE(Narrow(member) + (overwrite ? ", overwrite, " : ", ") + BindingName(binding));
            Reset();
            MakeDeviceFolder(L"\\dir");
            PutDesktop(L"f", kNew);
            Answer answer;
            Call(binding, member, {S(Desktop(L"f")), S(L"\\dir"), B(overwrite)}, answer);
            EXPECT_EQ(answer.hr, Device(ERROR_ACCESS_DENIED)) << Narrow(answer.lastError);
            // Read once, so both counts speak of the same calls and the text can be shown if one
            // of them is wrong.
            const std::wstring journal = Journal();
            EXPECT_EQ(Count(journal, L"CeCreateFile"), 0) << Narrow(journal);
            EXPECT_EQ(Count(journal, L"CeWriteFile"), 0);
            EXPECT_EQ(Tree(deviceRoot), std::vector<std::wstring>{L"dir"});
            EXPECT_TRUE(Bytes(Desktop(L"f")) == kNew);
        }
    }
}

// A move whose source cannot be deleted keeps it, and says that both exist.
TEST_P(CopiesTest, AMoveWhoseSourceStaysSaysBothExist) {
    // Two cases in one test, one for each direction. In both the copy itself is complete and only
    // the last step fails, so the caller gets an error although the new file is whole.
    const Binding binding = GetParam();
    PutDevice(L"\\s", kNew);
    // Strikes a single delete with error 5, access denied. The copy before it is not touched, and
    // the fault is spent before the second case.
    standIn.SetFault(L"delete", 0, 1, 5, 0);
    Answer answer;
    Call(binding, L"MoveFromDevice", {S(L"\\s"), S(Desktop(L"s"))}, answer);
    EXPECT_EQ(answer.hr, Device(ERROR_ACCESS_DENIED));
    EXPECT_EQ(answer.lastErrorSource, L"device");
    // A failed move usually leaves only the source, so the text has to tell the caller that this
    // one left two files.
    EXPECT_NE(answer.lastError.find(L"both now exist"), std::wstring::npos) << Narrow(answer.lastError);
    EXPECT_TRUE(Bytes(DeviceHost(L"\\s")) == kNew);
    EXPECT_TRUE(Bytes(Desktop(L"s")) == kNew);

    // The desktop source held open without sharing cannot be deleted.
    PutDesktop(L"held", kNew);
    // Sharing for reading lets the move read the source, but without FILE_SHARE_DELETE the later
    // delete fails with a sharing violation.
    HANDLE held = CreateFileW(Desktop(L"held").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // No Reset comes between the cases: the files have other names, and the same Answer is filled
    // again.
    Call(binding, L"MoveToDevice", {S(Desktop(L"held")), S(L"\\held")}, answer);
    CloseHandle(held);
    EXPECT_EQ(answer.hr, DesktopCode(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(answer.lastErrorSource, L"desktop");
    EXPECT_NE(answer.lastError.find(L"both now exist"), std::wstring::npos) << Narrow(answer.lastError);
    EXPECT_TRUE(Bytes(DeviceHost(L"\\held")) == kNew);
    EXPECT_TRUE(Bytes(Desktop(L"held")) == kNew);
}

// A desktop target that cannot be replaced is refused before any device call and
// before anything is made beside it: the target as it was, no temporary file.
TEST_P(CopiesTest, ADesktopTargetThatCannotBeReplacedIsRefusedFirst) {
    const Binding binding = GetParam();
    // The held rows open the target from the test itself, which stands for another program using
    // the file.
    const struct {
        const char* name;
        DWORD attributes;  // given to the target
        // 0 cannot mean "not held", because it is a real sharing mode that shares nothing; a value
        // that is no sharing mode takes that part.
        DWORD heldShare;   // another handle holds it open with this sharing, else ~0u
        HRESULT expected;
        // When empty, only the beginning of the message is compared and the rest is left open.
        std::wstring says;  // how LastError ends
    } rows[] = {
        {"read-only", FILE_ATTRIBUTE_READONLY, ~0u, DesktopCode(ERROR_ACCESS_DENIED), L" is read-only."},
        {"held open for reading only", FILE_ATTRIBUTE_NORMAL, FILE_SHARE_READ, DesktopCode(ERROR_SHARING_VIOLATION),
         L""},
        {"held open, not shared", FILE_ATTRIBUTE_NORMAL, 0, DesktopCode(ERROR_SHARING_VIOLATION), L""},
    };
    for (const auto& row : rows) {
        for (const bool move : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (move ? ", move, " : ", copy, ") + BindingName(binding));
            Reset();
            PutDevice(L"\\t", kNew);
            PutDesktop(L"t", kOld);
            SetFileAttributesW(Desktop(L"t").c_str(), row.attributes);
            HANDLE held = row.heldShare == ~0u ? INVALID_HANDLE_VALUE
                                               : CreateFileW(Desktop(L"t").c_str(), GENERIC_READ, row.heldShare,
                                                             nullptr, OPEN_EXISTING, 0, nullptr);
            // The handle must exist exactly when the row asks for one. Otherwise a failed open
            // would let the call succeed and blame the wrong thing.
            ASSERT_EQ(held == INVALID_HANDLE_VALUE, row.heldShare == ~0u);
            Answer answer;
            // No overwrite argument: from the device the default is to replace, so the refusal is
            // due to the state of the target alone.
            Call(binding, move ? L"MoveFromDevice" : L"CopyFromDevice", {S(L"\\t"), S(Desktop(L"t"))}, answer);
            // Closed before the files are looked at, since a handle that shares nothing would also
            // keep the test from reading the target.
            if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
            EXPECT_EQ(answer.hr, row.expected) << "0x" << std::hex << answer.hr << " " << Narrow(answer.lastError);
            EXPECT_EQ(answer.lastErrorSource, L"desktop");
            // The common opening of the message: the verb, the source, the target and the side
            // that failed. The expected text is built from the real desktop path, which differs
            // between runs.
            const std::wstring start = (move ? L"Moving" : L"Copying") + std::wstring(L" \\t from the device to ") +
                                       Desktop(L"t") + L" failed on the desktop: ";
            // substr with a length past the end just gives the shorter text, so a message that is
            // too short fails here without an exception.
            EXPECT_EQ(answer.lastError.substr(0, start.size()), start) << Narrow(answer.lastError);
            if (!row.says.empty()) {
                EXPECT_EQ(answer.lastError, start + Desktop(L"t") + row.says) << Narrow(answer.lastError);
            }
            // The search for the source on the device comes after the check of the target, so a
            // hopeless call costs no exchange with the device.
            EXPECT_EQ(Count(Journal(), L"CeFindFirstFile"), 0) << "the device was asked first";
            EXPECT_EQ(Count(Journal(), L"CeReadFile"), 0) << "the device was not read";
            SetFileAttributesW(Desktop(L"t").c_str(), FILE_ATTRIBUTE_NORMAL);
            EXPECT_EQ(Tree(desktopRoot), std::vector<std::wstring>{L"t"}) << "no temporary file";
            EXPECT_TRUE(Bytes(Desktop(L"t")) == kOld);
            EXPECT_TRUE(Bytes(DeviceHost(L"\\t")) == kNew);
        }
    }
}

// Progress through a C++ sink: figures that rise to the total, the last one the total.
// A cancel at the first, a middle and the last event stops the copy with E_ABORT.
TEST_P(CopiesTest, ProgressAndCancelAtSeveralPoints) {
    const Binding binding = GetParam();
    // In pieces of 4096 the running figures are 4096, 8192 and 10000.
    const Data big = vt::PatternBytes(10000, 11);
    devicekit::SetProgressInterval(0);  // an event for every piece
    for (const bool toDevice : {true, false}) {
        for (const bool move : {false, true}) {
            // 0 means no cancel. 3 is the hard case: the last piece has been transferred, but the
            // target must still come out unchanged.
            for (const int cancelAt : {0, 1, 2, 3}) {  // 3 pieces: the third event is the last piece, 4th the end
                SCOPED_TRACE(std::string(toDevice ? "to device" : "from device") + (move ? " move" : " copy") +
                             ", cancel at " + std::to_string(cancelAt) + ", " + BindingName(binding));
                Reset();
                devicekit::SetPieceSize(4096);
                PutDevice(L"\\t", toDevice ? kOld : big);
                PutDesktop(L"t", toDevice ? big : kOld);
                ProgressSink sink;
                sink.cancelAt = cancelAt;
                // Declared after the sink and so destroyed before it: the sink outlives its
                // connection in each pass.
                Advised advised(static_cast<IVantrelDevice*>(object), &sink);
                ASSERT_EQ(advised.result, S_OK);
                Answer answer;
                const wchar_t* member = toDevice ? (move ? L"MoveToDevice" : L"CopyToDevice")
                                                 : (move ? L"MoveFromDevice" : L"CopyFromDevice");
                if (toDevice)
                    Call(binding, member, {S(Desktop(L"t")), S(L"\\t"), B(true)}, answer);
                else
                    Call(binding, member, {S(L"\\t"), S(Desktop(L"t"))}, answer);
                // Checked for cancelled calls too, so events before the cancel must be in order as
                // well.
                EXPECT_TRUE(sink.wellFormed);
                if (cancelAt == 0) {
                    EXPECT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
                    // Three pieces and a closing event that repeats the total, four in all. Whole
                    // numbers of this size are exact in a double, so plain equality is right.
                    EXPECT_EQ(sink.done, (std::vector<double>{4096, 8192, 10000, 10000}));
                    EXPECT_EQ(sink.total, std::vector<double>(4, 10000.0));
                    // The checks that follow describe a cancelled call and would fail for one that
                    // ran to its end.
                    continue;
                }
                EXPECT_EQ(answer.hr, E_ABORT);
                EXPECT_EQ(answer.lastErrorCode, E_ABORT);
                EXPECT_EQ(answer.lastErrorSource, L"cancelled");
                // Cancelling at 2, for example, must leave exactly two figures: the copy stops at
                // that event and sends no closing one.
                EXPECT_EQ(static_cast<int>(sink.done.size()), cancelAt) << "no event after the cancel";
                EXPECT_EQ(Tree(deviceRoot), std::vector<std::wstring>{L"t"});
                EXPECT_EQ(Tree(desktopRoot), std::vector<std::wstring>{L"t"});
                // After a cancel the target has its old bytes, and the source of a move is still
                // there.
                EXPECT_TRUE(Bytes(DeviceHost(L"\\t")) == (toDevice ? kOld : big));
                EXPECT_TRUE(Bytes(Desktop(L"t")) == (toDevice ? big : kOld));
            }
        }
    }
}

// Two sinks, the first of which cancels: the copy stops all the same (a cancel from any
// sink counts, not only the last one's), and the target is as it was.
TEST_P(CopiesTest, ACancelFromTheFirstOfTwoSinksStopsTheCopy) {
    const Binding binding = GetParam();
    const Data big = vt::PatternBytes(10000, 12);
    devicekit::SetProgressInterval(0);
    for (const bool toDevice : {true, false}) {
        SCOPED_TRACE(std::string(toDevice ? "to device, " : "from device, ") + BindingName(binding));
        Reset();
        devicekit::SetPieceSize(4096);
        PutDevice(L"\\t", toDevice ? kOld : big);
        PutDesktop(L"t", toDevice ? big : kOld);
        ProgressSink first, second;
        // Only the first sink cancels. The second answers the same event later without a cancel,
        // and that answer must not wipe out the first.
        first.cancelAt = 1;
        // Connected in this order on purpose, since the test is about a cancel that is not the
        // last answer given.
        Advised advisedFirst(static_cast<IVantrelDevice*>(object), &first);
        Advised advisedSecond(static_cast<IVantrelDevice*>(object), &second);
        ASSERT_EQ(advisedFirst.result, S_OK);
        ASSERT_EQ(advisedSecond.result, S_OK);
        Answer answer;
        if (toDevice)
            Call(binding, L"CopyToDevice", {S(Desktop(L"t")), S(L"\\t"), B(true)}, answer);
        else
            Call(binding, L"CopyFromDevice", {S(L"\\t"), S(Desktop(L"t"))}, answer);
        EXPECT_EQ(answer.hr, E_ABORT) << Narrow(answer.lastError);
        // One event each: the cancel does not cut short the round in progress, but it stops the
        // next one.
        EXPECT_EQ(first.done.size(), 1u);
        EXPECT_EQ(second.done.size(), 1u) << "the second sink hears the same event, then none";
        EXPECT_TRUE(Bytes(DeviceHost(L"\\t")) == (toDevice ? kOld : big));
        EXPECT_TRUE(Bytes(Desktop(L"t")) == (toDevice ? big : kOld));
        EXPECT_EQ(Tree(deviceRoot), std::vector<std::wstring>{L"t"});
        EXPECT_EQ(Tree(desktopRoot), std::vector<std::wstring>{L"t"});
    }
}

// A power cut right after a copy or move from the device finds the whole file on the
// desktop, new or replacing an old one: the data is flushed before the file is put in
// place, and the rename is written through (vt::VolatileDisk keeps what is neither off the
// disk until the cut).
TEST_P(CopiesTest, APowerCutAfterACopyFromTheDeviceFindsTheWholeFile) {
    const Binding binding = GetParam();
    const Data big = vt::PatternBytes(10000, 13);
    // New and existing targets are both tried, because putting a file in place and replacing one
    // are separate cases for what survives.
    for (const bool existing : {false, true}) {
        for (const bool move : {false, true}) {
            SCOPED_TRACE(std::string(move ? "move" : "copy") + (existing ? ", over an existing file, " : ", new file, ") +
                         BindingName(binding));
            Reset();
            PutDevice(L"\\t", big);
            if (existing) PutDesktop(L"t", kOld);
            // Made after the files are laid out, so it is the call's own writes that are at stake,
            // and gone at the end of the pass, before the next Reset.
            vt::VolatileDisk disk;
            ASSERT_TRUE(disk.Applied());
            Answer answer;
            Call(binding, move ? L"MoveFromDevice" : L"CopyFromDevice", {S(L"\\t"), S(Desktop(L"t"))}, answer);
            EXPECT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
            // The cut comes straight after the call returns, and the file is read only afterwards,
            // so data that never reached the disk cannot pass.
            disk.Crash();
            EXPECT_TRUE(Bytes(Desktop(L"t")) == big);
        }
    }
}

// A device file past 2 GiB (sparse on the device side, so only the desktop copy takes
// disk) streams whole: sizes and offsets past 31 bits, the last bytes where they belong.
TEST_F(DeviceClassTest, AFileOverTwoGigabytesStreamsWhole) {
    // 2147487747 bytes, past the largest signed 32-bit number, 2147483647. The odd 4099 bytes at
    // the end make the last piece a short one.
    const LONGLONG size = 0x80000000ll + 4096 + 3;
    HANDLE file = CreateFileW(DeviceHost(L"\\big").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LARGE_INTEGER at;
    // Offset 2147487744: three bytes written there end the file at exactly the wanted size, and
    // the same offset is used again to read the copy.
    at.QuadPart = size - 3;
    DWORD written = 0;
    ASSERT_TRUE(SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && WriteFile(file, "end", 3, &written, nullptr));
    CloseHandle(file);
    // 4 MiB a piece makes 513 pieces, 512 full ones and one of 4099 bytes; at 4096 bytes it would
    // take 524290.
    devicekit::SetPieceSize(4u << 20);
    // Called directly on the object, as this test has no binding parameter and runs once. The
    // temporary strings live until the call has returned.
    ASSERT_EQ(object->CopyFromDevice(Bstr(L"\\big").Get(), Bstr(Desktop(L"big")).Get(), VARIANT_TRUE), S_OK);
    HANDLE copy = CreateFileW(Desktop(L"big").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(copy, INVALID_HANDLE_VALUE);
    LARGE_INTEGER copied;
    ASSERT_TRUE(GetFileSizeEx(copy, &copied));
    EXPECT_EQ(copied.QuadPart, size);
    char tail[3] = {};
    DWORD read = 0;
    ASSERT_TRUE(SetFilePointerEx(copy, at, nullptr, FILE_BEGIN) && ReadFile(copy, tail, 3, &read, nullptr));
    CloseHandle(copy);
    // The text is built from the count read, because the buffer has no terminator and a short read
    // must show as a shorter text.
    EXPECT_EQ(std::string(tail, read), "end");
    // Removes more than 2 GiB at once instead of leaving it to later clean-up.
    DeleteFileW(Desktop(L"big").c_str());
}

// The lambda turns the binding into the suffix of the test's name. GoogleTest needs these names to
// be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(BothBindings, CopiesTest, ::testing::Values(Binding::Early, Binding::Late),
                         [](const ::testing::TestParamInfo<Binding>& info) {
                             return std::string(BindingName(info.param));
                         });

}  // namespace
}  // namespace dk
