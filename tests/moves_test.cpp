// MoveFromPPC and MoveToPPC: every way out of each move, their connection brackets nested
// inside the move's own (against a device library that counts its sessions and against
// one that does not), and that no single failure anywhere in a move loses the file.
#include "RapiApi.h"
#include "VantrelTestSupport.h"

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::string_literals;
using vt::Bstr;
using vt::Narrow;
using Bytes = std::vector<std::uint8_t>;

const wchar_t* const kCounted = L"counted";
const wchar_t* const kGenuine = L"genuine";
const DWORD kLimit = 5242880;

// An answer that no member gives, so a member that never writes its answer is seen.
const VARIANT_BOOL kPoison = static_cast<VARIANT_BOOL>(0x5A5A);

// A desktop file held open by the test, the way another program would hold it.
class DesktopHold {
public:
    DesktopHold(const std::wstring& path, DWORD share)
        : handle_(CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr)) {}
    ~DesktopHold() { Release(); }
    DesktopHold(const DesktopHold&) = delete;
    DesktopHold& operator=(const DesktopHold&) = delete;
    bool Held() const { return handle_ != INVALID_HANDLE_VALUE; }
    void Release() {
        if (Held()) CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

struct Fault {
    const wchar_t* op = nullptr;  // nullptr: no fault
    DWORD skip = 0;
    DWORD value = 0;  // bytes for short_write
};

std::string Describe(const Bytes& bytes) {
    std::ostringstream text;
    text << bytes.size() << " bytes";
    return text.str();
}

std::string ModeName(const wchar_t* mode) { return mode == kGenuine ? "genuine" : "counted"; }

class MovesTest : public vt::DeviceTest {
protected:
    enum class Direction { FromDevice, ToDevice };

    void SetUp() override {
        vt::DeviceTest::SetUp();
        if (HasFatalFailure()) return;
        // Every move must replace whatever an earlier call left in LastError.
        Bstr stale(L"stale text of an earlier call");
        ASSERT_EQ(object->put_LastError(stale.Get()), S_OK);
    }

    void UseMode(const wchar_t* mode) {
        mode_ = mode;
        standIn.SetMode(mode);
    }

    void Inject(const Fault& fault) {
        if (fault.op) standIn.SetFault(fault.op, fault.skip, 1, ERROR_ACCESS_DENIED, fault.value);
    }

    // Calls one move through the interface and checks what every call must leave: S_OK,
    // an answer of True or False, both caller's strings as they were (same BSTR, same
    // text), and nothing open on the device.
    VARIANT_BOOL Move(Direction direction, const std::wstring& deskTop, const std::wstring& ppc) {
        Bstr deskTopText(deskTop), ppcText(ppc);
        const BSTR deskTopBefore = deskTopText.Get(), ppcBefore = ppcText.Get();
        VARIANT_BOOL answer = kPoison;
        const HRESULT hr = direction == Direction::FromDevice
                               ? object->MoveFromPPC(deskTopText.Ref(), ppcText.Ref(), &answer)
                               : object->MoveToPPC(deskTopText.Ref(), ppcText.Ref(), &answer);
        EXPECT_EQ(hr, S_OK);
        EXPECT_TRUE(answer == VARIANT_TRUE || answer == VARIANT_FALSE) << "answer " << answer;
        EXPECT_EQ(deskTopText.Get(), deskTopBefore) << "fileDeskTop was replaced";
        EXPECT_EQ(ppcText.Get(), ppcBefore) << "filePPC was replaced";
        EXPECT_EQ(deskTopText.Str(), deskTop) << Narrow(deskTopText.Str());
        EXPECT_EQ(ppcText.Str(), ppc) << Narrow(ppcText.Str());
        EXPECT_EQ(standIn.BracketDepth(), 0) << "brackets left open on this thread";
        ExpectNothingOpen("after the move");
        return answer;
    }

    // The device calls since the stand-in was cleared, by function name, oldest first.
    std::vector<std::wstring> Calls() const { return vt::JournalCalls(Journal()); }

    static std::string Show(const std::vector<std::wstring>& calls) {
        std::string text;
        for (const auto& call : calls) text += Narrow(call) + " ";
        return text;
    }

    static long Count(const std::vector<std::wstring>& calls, const wchar_t* name) {
        return static_cast<long>(std::count(calls.begin(), calls.end(), name));
    }

    // The deepest nesting a move reached: two when an inner method ran inside the move's
    // bracket. A library whose session is not counted never nests.
    void ExpectDepth(long counted) {
        const long expected = mode_ == kGenuine ? 1 : counted;
        EXPECT_EQ(standIn.MaxBracketDepth(), expected) << "in " << ModeName(mode_) << " mode";
    }

    Bytes DesktopBytes(const std::wstring& path) const {
        Bytes bytes;
        vt::ReadWholeFile(path, bytes);
        return bytes;
    }

    const wchar_t* mode_ = kCounted;
};

// --- MoveFromPPC: every way out ----------------------------------------------------------

enum class FromDesk { Absent, Existing, Locked, MissingFolder, FullDisk, FlushFails };
enum class FromOut { NotFound, CopyFailed, DeleteFailed, Moved };
enum class DeskAfter { Absent, Old, Copy, Unchecked };

struct FromCase {
    const char* name;
    std::wstring ppc;   // filePPC as passed; the device file \song.bin is the source
    bool deviceFile;    // whether \song.bin exists
    FromDesk desk;
    Fault fault;
    FromOut out;
    bool deviceStays;
    DeskAfter deskAfter;
};

const std::vector<FromCase> kFromCases = {
    {"missing_device_file", L"\\song.bin", false, FromDesk::Absent, {}, FromOut::NotFound, false, DeskAfter::Absent},
    {"own_search_fails", L"\\song.bin", true, FromDesk::Absent, {L"find", 0}, FromOut::NotFound, true,
     DeskAfter::Absent},
    {"embedded_nul_names_nothing", L"\\song.bin\0.txt"s, true, FromDesk::Absent, {}, FromOut::NotFound, true,
     DeskAfter::Absent},
    {"copy_search_fails", L"\\song.bin", true, FromDesk::Absent, {L"find", 1}, FromOut::CopyFailed, true,
     DeskAfter::Absent},
    {"device_open_fails", L"\\song.bin", true, FromDesk::Absent, {L"open_read", 0}, FromOut::CopyFailed, true,
     DeskAfter::Absent},
    {"device_read_fails", L"\\song.bin", true, FromDesk::Absent, {L"read", 0}, FromOut::CopyFailed, true,
     DeskAfter::Absent},
    {"desktop_folder_missing", L"\\song.bin", true, FromDesk::MissingFolder, {}, FromOut::CopyFailed, true,
     DeskAfter::Absent},
    {"desktop_file_in_use", L"\\song.bin", true, FromDesk::Locked, {}, FromOut::CopyFailed, true, DeskAfter::Old},
    {"desktop_disk_full", L"\\song.bin", true, FromDesk::FullDisk, {}, FromOut::CopyFailed, true,
     DeskAfter::Unchecked},
    {"desktop_flush_fails", L"\\song.bin", true, FromDesk::FlushFails, {}, FromOut::CopyFailed, true,
     DeskAfter::Unchecked},
    {"device_read_reports_more_than_asked", L"\\song.bin", true, FromDesk::Absent, {L"over_read", 0, 1},
     FromOut::CopyFailed, true, DeskAfter::Absent},
    {"device_delete_fails", L"\\song.bin", true, FromDesk::Absent, {L"delete", 0}, FromOut::DeleteFailed, true,
     DeskAfter::Copy},
    {"moved", L"\\song.bin", true, FromDesk::Absent, {}, FromOut::Moved, false, DeskAfter::Copy},
    {"moved_over_longer_desktop_file", L"\\song.bin", true, FromDesk::Existing, {}, FromOut::Moved, false,
     DeskAfter::Copy},
};

class MoveFromTable : public MovesTest,
                      public ::testing::WithParamInterface<std::tuple<FromCase, const wchar_t*>> {};

TEST_P(MoveFromTable, AnswerMessageFilesAndBrackets) {
    const FromCase& row = std::get<0>(GetParam());
    UseMode(std::get<1>(GetParam()));
    const Bytes source = vt::PatternBytes(70001, 3);
    const Bytes old = vt::PatternBytes(90000, 4);  // longer: no old tail may survive
    if (row.deviceFile) PutDeviceFile(L"\\song.bin", source);

    std::wstring deskTop = DesktopPath(L"song.bin");
    if (row.desk == FromDesk::MissingFolder) deskTop = DesktopPath(L"no such folder\\song.bin");
    if (row.desk == FromDesk::FullDisk) deskTop = L"Z:\\dev\\full";
    if (row.desk == FromDesk::Existing || row.desk == FromDesk::Locked) {
        ASSERT_TRUE(vt::WriteWholeFile(deskTop, old));
    }
    DesktopHold hold(deskTop, 0);
    if (row.desk != FromDesk::Locked) hold.Release();
    ASSERT_EQ(hold.Held(), row.desk == FromDesk::Locked);
    Inject(row.fault);

    std::unique_ptr<vt::FailingFlush> failingFlush;
    if (row.desk == FromDesk::FlushFails) {
        failingFlush.reset(new vt::FailingFlush(ERROR_WRITE_FAULT));
        ASSERT_TRUE(failingFlush->Applied());
    }
    const VARIANT_BOOL answer = Move(Direction::FromDevice, deskTop, row.ppc);
    failingFlush.reset();
    hold.Release();

    std::wstring message;
    switch (row.out) {
        case FromOut::NotFound: message = row.ppc + L" Was Not Found. Move Aborted."; break;
        case FromOut::CopyFailed: message = L"Copying " + row.ppc + L" Failed. Move Aborted"; break;
        case FromOut::DeleteFailed: message = L"Error in Deleting " + row.ppc + L" Move Aborted."; break;
        case FromOut::Moved: break;
    }
    EXPECT_EQ(answer, row.out == FromOut::Moved ? VARIANT_TRUE : VARIANT_FALSE);
    EXPECT_EQ(LastError(), message) << Narrow(LastError());

    EXPECT_EQ(DeviceFileExists(L"\\song.bin"), row.deviceStays);
    if (row.deviceStays) {
        EXPECT_EQ(DeviceFileBytes(L"\\song.bin"), source) << "the device file was changed";
    }
    switch (row.deskAfter) {
        case DeskAfter::Absent: EXPECT_FALSE(vt::FileExists(deskTop)) << "a desktop file was made"; break;
        case DeskAfter::Old: EXPECT_EQ(DesktopBytes(deskTop), old) << Describe(DesktopBytes(deskTop)); break;
        case DeskAfter::Copy: EXPECT_EQ(DesktopBytes(deskTop), source) << Describe(DesktopBytes(deskTop)); break;
        case DeskAfter::Unchecked: break;
    }

    // The move's own search comes before any nested bracket opens; once the copy's
    // bracket has closed, only the deletion's bracket and the move's closing follow.
    const auto calls = Calls();
    ASSERT_GE(calls.size(), 2u) << Show(calls);
    EXPECT_EQ(calls.front(), L"CeRapiInitEx") << Show(calls);
    EXPECT_EQ(calls.back(), L"CeRapiUninit") << Show(calls);
    const long openings = Count(calls, L"CeRapiInitEx");
    switch (row.out) {
        case FromOut::NotFound:
            EXPECT_EQ(openings, 1) << "the copy ran: " << Show(calls);
            EXPECT_EQ(Count(calls, L"CeCreateFile"), 0) << Show(calls);
            ExpectDepth(1);
            break;
        case FromOut::CopyFailed:
            EXPECT_EQ(openings, 2) << Show(calls);
            EXPECT_EQ(Count(calls, L"CeDeleteFile"), 0) << Show(calls);
            EXPECT_EQ(calls[calls.size() - 2], L"CeRapiUninit") << Show(calls);
            ExpectDepth(2);
            break;
        case FromOut::DeleteFailed:
        case FromOut::Moved: {
            ASSERT_EQ(openings, 3) << Show(calls);
            const std::vector<std::wstring> tail(calls.end() - 4, calls.end());
            EXPECT_EQ(tail, (std::vector<std::wstring>{L"CeRapiInitEx", L"CeDeleteFile", L"CeRapiUninit",
                                                       L"CeRapiUninit"}))
                << Show(calls);
            ExpectDepth(2);
            break;
        }
    }
    if (openings >= 2) {
        const std::vector<std::wstring> head(calls.begin(), calls.begin() + 4);
        EXPECT_EQ(head, (std::vector<std::wstring>{L"CeRapiInitEx", L"CeFindFirstFile", L"CeFindClose",
                                                   L"CeRapiInitEx"}))
            << Show(calls);
    }
}

std::string FromName(const ::testing::TestParamInfo<std::tuple<FromCase, const wchar_t*>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + ModeName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Rows, MoveFromTable,
                         ::testing::Combine(::testing::ValuesIn(kFromCases), ::testing::Values(kCounted, kGenuine)),
                         FromName);

// --- MoveToPPC: every way out ------------------------------------------------------------

enum class ToHold { None, Exclusive, NoDelete };
enum class ToOut { CopyFailed, DeleteFailed, Moved };
enum class DeviceAfter { Absent, Existing, Copy };

struct ToCase {
    const char* name;
    std::wstring deskName;  // fileDeskTop under the desktop folder; song.bin is the source
    long sourceSize;        // -1: no desktop file
    bool deviceExists;      // \song.bin is already on the device
    ToHold hold;
    Fault fault;
    ToOut out;
    DeviceAfter deviceAfter;
};

const std::vector<ToCase> kToCases = {
    {"device_file_exists", L"song.bin", 7000, true, ToHold::None, {}, ToOut::CopyFailed, DeviceAfter::Existing},
    {"desktop_file_missing", L"song.bin", -1, false, ToHold::None, {}, ToOut::CopyFailed, DeviceAfter::Absent},
    {"desktop_file_too_long", L"song.bin", kLimit + 1, false, ToHold::None, {}, ToOut::CopyFailed,
     DeviceAfter::Absent},
    {"desktop_file_unreadable", L"song.bin", 7000, false, ToHold::Exclusive, {}, ToOut::CopyFailed,
     DeviceAfter::Absent},
    {"embedded_nul_names_nothing", L"song.bin\0.txt"s, 7000, false, ToHold::None, {}, ToOut::CopyFailed,
     DeviceAfter::Absent},
    {"device_create_fails", L"song.bin", 7000, false, ToHold::None, {L"open_write", 0}, ToOut::CopyFailed,
     DeviceAfter::Absent},
    {"device_write_fails", L"song.bin", 7000, false, ToHold::None, {L"write", 0}, ToOut::CopyFailed,
     DeviceAfter::Absent},
    {"device_short_write", L"song.bin", 7000, false, ToHold::None, {L"short_write", 0, 100}, ToOut::CopyFailed,
     DeviceAfter::Absent},
    {"desktop_delete_fails", L"song.bin", 7000, false, ToHold::NoDelete, {}, ToOut::DeleteFailed,
     DeviceAfter::Copy},
    {"moved", L"song.bin", 7000, false, ToHold::None, {}, ToOut::Moved, DeviceAfter::Copy},
    {"moved_empty_file", L"song.bin", 0, false, ToHold::None, {}, ToOut::Moved, DeviceAfter::Copy},
    {"moved_file_of_transfer_limit", L"song.bin", kLimit, false, ToHold::None, {}, ToOut::Moved,
     DeviceAfter::Copy},
};

class MoveToTable : public MovesTest, public ::testing::WithParamInterface<std::tuple<ToCase, const wchar_t*>> {};

TEST_P(MoveToTable, AnswerMessageFilesAndBrackets) {
    const ToCase& row = std::get<0>(GetParam());
    UseMode(std::get<1>(GetParam()));
    const std::wstring sourcePath = DesktopPath(L"song.bin");
    const Bytes source = row.sourceSize >= 0 ? vt::PatternBytes(row.sourceSize, 5) : Bytes();
    const Bytes existing = vt::PatternBytes(300, 6);
    if (row.sourceSize >= 0) {
        ASSERT_TRUE(vt::WriteWholeFile(sourcePath, source));
    }
    if (row.deviceExists) PutDeviceFile(L"\\song.bin", existing);
    // Exclusive: no one else may open it. NoDelete: it can be read, but not deleted.
    DesktopHold hold(sourcePath, row.hold == ToHold::NoDelete ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0);
    if (row.hold == ToHold::None) hold.Release();
    ASSERT_EQ(hold.Held(), row.hold != ToHold::None);
    Inject(row.fault);

    const std::wstring deskTop = desktopRoot + L"\\" + row.deskName;
    const VARIANT_BOOL answer = Move(Direction::ToDevice, deskTop, L"\\song.bin");
    hold.Release();

    std::wstring message;
    switch (row.out) {
        case ToOut::CopyFailed: message = L"Error in Copying \\song.bin. \r\nMove Aborted."; break;
        case ToOut::DeleteFailed: message = L"Error in Deleting " + deskTop + L". \r\nMove Aborted."; break;
        case ToOut::Moved: break;
    }
    EXPECT_EQ(answer, row.out == ToOut::Moved ? VARIANT_TRUE : VARIANT_FALSE);
    EXPECT_EQ(LastError(), message) << Narrow(LastError());

    const bool sourceStays = row.sourceSize >= 0 && row.out != ToOut::Moved;
    EXPECT_EQ(vt::FileExists(sourcePath), sourceStays);
    if (sourceStays) {
        EXPECT_EQ(DesktopBytes(sourcePath), source) << Describe(DesktopBytes(sourcePath));
    }
    EXPECT_EQ(DeviceFileExists(L"\\song.bin"), row.deviceAfter != DeviceAfter::Absent);
    if (row.deviceAfter == DeviceAfter::Existing) {
        EXPECT_EQ(DeviceFileBytes(L"\\song.bin"), existing) << Describe(DeviceFileBytes(L"\\song.bin"));
    }
    if (row.deviceAfter == DeviceAfter::Copy) {
        EXPECT_EQ(DeviceFileBytes(L"\\song.bin"), source) << Describe(DeviceFileBytes(L"\\song.bin"));
    }

    // No device call of the move's own: the copy's bracket opens right after the move's,
    // and after the copy's closing comes only the move's, or, after a good copy, the
    // confirmation of the device file's size in a bracket of its own first.
    const auto calls = Calls();
    ASSERT_GE(calls.size(), 4u) << Show(calls);
    EXPECT_EQ(calls[0], L"CeRapiInitEx") << Show(calls);
    EXPECT_EQ(calls[1], L"CeRapiInitEx") << Show(calls);
    const bool copied = row.out == ToOut::DeleteFailed || row.out == ToOut::Moved;
    EXPECT_EQ(Count(calls, L"CeRapiInitEx"), copied ? 3 : 2) << Show(calls);
    EXPECT_EQ(calls[calls.size() - 2], L"CeRapiUninit") << Show(calls);
    EXPECT_EQ(calls.back(), L"CeRapiUninit") << Show(calls);
    ExpectDepth(2);
}

std::string ToName(const ::testing::TestParamInfo<std::tuple<ToCase, const wchar_t*>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + ModeName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Rows, MoveToTable,
                         ::testing::Combine(::testing::ValuesIn(kToCases), ::testing::Values(kCounted, kGenuine)),
                         ToName);

// --- The whole sequence of device calls of a good move -----------------------------------

TEST_F(MovesTest, GoodMovesMakeTheirDeviceCallsInOrderInBothModes) {
    for (const wchar_t* mode : {kCounted, kGenuine}) {
        SCOPED_TRACE(ModeName(mode));
        standIn.Clear();
        standIn.SetRoot(deviceRoot.c_str());
        UseMode(mode);
        const Bytes bytes = vt::PatternBytes(1234, 7);
        PutDeviceFile(L"\\a.bin", bytes);
        EXPECT_EQ(Move(Direction::FromDevice, DesktopPath(L"a.bin"), L"\\a.bin"), VARIANT_TRUE);
        EXPECT_EQ(Calls(), (std::vector<std::wstring>{
                               L"CeRapiInitEx", L"CeFindFirstFile", L"CeFindClose",                     // the move
                               L"CeRapiInitEx", L"CeFindFirstFile", L"CeFindClose", L"CeCreateFile",  // the copy
                               L"CeReadFile", L"CeCloseHandle", L"CeRapiUninit",                      //
                               L"CeRapiInitEx", L"CeDeleteFile", L"CeRapiUninit",                     // the deletion
                               L"CeRapiUninit"}))                                                     // the move
            << Journal().size() << " " << Narrow(Journal());
        ExpectDepth(2);

        standIn.Clear();
        standIn.SetRoot(deviceRoot.c_str());
        UseMode(mode);
        EXPECT_EQ(Move(Direction::ToDevice, DesktopPath(L"a.bin"), L"\\b.bin"), VARIANT_TRUE);
        // Before the desktop original goes, the device file's size is confirmed in a
        // bracket of its own.
        EXPECT_EQ(Calls(), (std::vector<std::wstring>{L"CeRapiInitEx", L"CeRapiInitEx", L"CeFindFirstFile",
                                                      L"CeCreateFile", L"CeWriteFile", L"CeCloseHandle",
                                                      L"CeRapiUninit", L"CeRapiInitEx", L"CeFindFirstFile",
                                                      L"CeFindClose", L"CeRapiUninit", L"CeRapiUninit"}))
            << Narrow(Journal());
        ExpectDepth(2);
        EXPECT_EQ(DeviceFileBytes(L"\\b.bin"), bytes);
        EXPECT_FALSE(vt::FileExists(DesktopPath(L"a.bin")));
        EXPECT_EQ(LastError(), L"");
        EXPECT_TRUE(::DeleteFileW(DeviceHostPath(L"\\b.bin").c_str()));
    }
}

// The desktop path comes first in both moves, whatever the direction.
TEST_F(MovesTest, DesktopPathComesFirstInBothDirections) {
    const Bytes bytes = vt::PatternBytes(10, 8);
    PutDeviceFile(L"\\x", bytes);
    EXPECT_EQ(Move(Direction::FromDevice, DesktopPath(L"y"), L"\\x"), VARIANT_TRUE);
    EXPECT_EQ(DesktopBytes(DesktopPath(L"y")), bytes);
    EXPECT_FALSE(DeviceFileExists(L"\\x"));
    EXPECT_EQ(Move(Direction::ToDevice, DesktopPath(L"y"), L"\\z"), VARIANT_TRUE);
    EXPECT_EQ(DeviceFileBytes(L"\\z"), bytes);
    EXPECT_FALSE(vt::FileExists(DesktopPath(L"y")));
}

// --- A device library whose session is not counted ------------------------------------

TEST_F(MovesTest, EveryMethodWorksAgainstALibraryThatDoesNotCountSessions) {
    UseMode(kGenuine);
    // The mode is in effect: a nested start is refused with the library's code and one
    // closing ends the session.
    RAPIINIT init{sizeof(RAPIINIT), nullptr, S_OK};
    ASSERT_EQ(CeRapiInitEx(&init), S_OK);
    EXPECT_EQ(CeRapiInitEx(&init), CERAPI_E_ALREADYINITIALIZED);
    CeRapiUninit();
    EXPECT_EQ(standIn.BracketDepth(), 0);

    const Bytes bytes = vt::PatternBytes(5000, 9);
    ASSERT_TRUE(vt::WriteWholeFile(DesktopPath(L"d.bin"), bytes));
    VARIANT_BOOL answer = kPoison;

    Bstr desk(DesktopPath(L"d.bin")), ppc(L"\\d.bin"), back(DesktopPath(L"back.bin"));
    ASSERT_EQ(object->CopyFileToPocketPC(desk.Ref(), ppc.Ref(), &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_TRUE) << Narrow(LastError());
    EXPECT_EQ(DeviceFileBytes(L"\\d.bin"), bytes);

    answer = kPoison;
    ASSERT_EQ(object->SearchForPocketPCFile(ppc.Ref(), &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_TRUE) << Narrow(LastError());

    answer = kPoison;
    ASSERT_EQ(object->CopyFileFromPocketPC(ppc.Ref(), back.Ref(), &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_TRUE) << Narrow(LastError());
    EXPECT_EQ(DesktopBytes(DesktopPath(L"back.bin")), bytes);
    EXPECT_EQ(LastError(), L"");

    answer = kPoison;
    ASSERT_EQ(object->DestroyPocketPCFile(ppc.Get(), &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_TRUE) << Narrow(LastError());
    EXPECT_FALSE(DeviceFileExists(L"\\d.bin"));

    answer = kPoison;
    ASSERT_EQ(object->SearchForPocketPCFile(ppc.Ref(), &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_FALSE);
    EXPECT_EQ(LastError(), L"\\d.bin Not Found.");

    answer = kPoison;
    ASSERT_EQ(object->DestroyPocketPCFile(ppc.Get(), &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_FALSE);
    EXPECT_EQ(LastError(), L"File \\d.bin Not Found");

    Bstr text;
    ASSERT_EQ(object->Get_LastError(text.Out()), S_OK);
    EXPECT_EQ(text.Str(), L"File \\d.bin Not Found");
    ASSERT_EQ(object->GetDLLVersion(text.Out()), S_OK);
    EXPECT_FALSE(text.Str().empty());

    // Moves one after another: none leaves the session in a state that spoils the next.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(Move(Direction::ToDevice, DesktopPath(L"d.bin"), L"\\d.bin"), VARIANT_TRUE) << Narrow(LastError());
        EXPECT_EQ(Move(Direction::FromDevice, DesktopPath(L"d.bin"), L"\\d.bin"), VARIANT_TRUE)
            << Narrow(LastError());
    }
    EXPECT_EQ(DesktopBytes(DesktopPath(L"d.bin")), bytes);
    EXPECT_FALSE(DeviceFileExists(L"\\d.bin"));
    EXPECT_EQ(standIn.MaxBracketDepth(), 1);
}

// --- A device link that delivers a file in pieces -----------------------------------------

// Any read may bring fewer bytes than asked for before the end of the file: the move
// answers True only when the desktop file holds all of the device file, and only then
// deletes the original. Caps of 1 byte hold for the first few reads only (a 5 MiB file
// at 1 byte a read would be five million requests).
struct PiecesCase {
    const char* name;
    long size;
    DWORD cap;    // the most one read delivers
    DWORD skip;   // reads before the cap holds
    DWORD times;  // capped reads; 0: every read from then on
    bool moved;
};

const std::vector<PiecesCase> kPiecesCases = {
    {"under_the_limit_1_byte_a_read", 3000, 1, 0, 0, true},
    {"under_the_limit_4_KiB_a_read", 70001, 4096, 0, 0, true},
    {"under_the_limit_1_MiB_a_read", 3 * 1048576 + 7, 1048576, 0, 0, true},
    {"at_the_limit_first_reads_1_byte", long(kLimit), 1, 0, 3, true},
    {"at_the_limit_4_KiB_a_read", long(kLimit), 4096, 0, 0, true},
    {"at_the_limit_1_MiB_a_read", long(kLimit), 1048576, 0, 0, true},
    {"over_the_limit_first_reads_1_byte", long(kLimit) + 1, 1, 0, 2, true},
    {"over_the_limit_4_KiB_a_read", long(kLimit) + 1, 4096, 0, 0, true},
    {"8000000_bytes_1_MiB_a_read", 8000000, 1048576, 0, 0, true},
    {"link_ends_before_the_first_byte", 3000, 0, 0, 1, false},
    {"link_ends_in_the_second_transfer", 8000000, 0, 1, 1, false},
};

TEST_F(MovesTest, MoveFromPPCOfAFileThatArrivesInPieces) {
    for (const PiecesCase& row : kPiecesCases) {
        SCOPED_TRACE(row.name);
        standIn.Clear();
        const Bytes source = vt::PatternBytes(static_cast<std::size_t>(row.size), 15);
        PutDeviceFile(L"\\song.bin", source);
        const std::wstring deskTop = DesktopPath(L"song.bin");
        standIn.SetFault(L"short_read", row.skip, row.times, 0, row.cap);

        const VARIANT_BOOL answer = Move(Direction::FromDevice, deskTop, L"\\song.bin");

        EXPECT_EQ(answer, row.moved ? VARIANT_TRUE : VARIANT_FALSE) << Narrow(LastError());
        EXPECT_EQ(LastError(), row.moved ? L"" : L"Copying \\song.bin Failed. Move Aborted") << Narrow(LastError());
        if (row.moved) {
            EXPECT_FALSE(DeviceFileExists(L"\\song.bin")) << "the device file stayed";
            EXPECT_TRUE(DesktopBytes(deskTop) == source) << Describe(DesktopBytes(deskTop));
        } else {
            EXPECT_TRUE(DeviceFileBytes(L"\\song.bin") == source) << "the device file was lost";
            EXPECT_EQ(Count(Calls(), L"CeDeleteFile"), 0) << Show(Calls());
        }
        ::DeleteFileW(deskTop.c_str());
        ::DeleteFileW(DeviceHostPath(L"\\song.bin").c_str());
    }
}

// --- No single failure loses the file ----------------------------------------------------

// What stands in the way on the desktop side.
enum class Hurdle { None, MissingFolder, InUse, FullDisk, NoDelete, NulDevice };

struct LossCase {
    const char* name;
    bool toDevice;   // MoveToPPC; else MoveFromPPC
    Fault fault;     // one device call that fails
    Hurdle hurdle;
    bool answer;     // True only where the failure is one that the move rightly survives
    // Against a library that does not count sessions a nested start never reaches the
    // library's own start, so a start fault lands on a later one or on none: -1 = as above.
    int genuineAnswer = -1;
};

const std::vector<LossCase> kLossCases = {
    // MoveFromPPC: the source is the device file.
    {"from_move_start", false, {L"init", 0}, Hurdle::None, false},
    {"from_copy_start", false, {L"init", 1}, Hurdle::None, false},
    {"from_deletion_start", false, {L"init", 2}, Hurdle::None, false, true},
    {"from_move_search", false, {L"find", 0}, Hurdle::None, false},
    {"from_copy_search", false, {L"find", 1}, Hurdle::None, false},
    {"from_device_open", false, {L"open_read", 0}, Hurdle::None, false},
    {"from_device_read", false, {L"read", 0}, Hurdle::None, false},
    {"from_device_read_in_pieces", false, {L"short_read", 0, 4096}, Hurdle::None, true},
    {"from_device_read_ends_early", false, {L"short_read", 0, 0}, Hurdle::None, false},
    {"from_desktop_folder_missing", false, {}, Hurdle::MissingFolder, false},
    {"from_desktop_file_in_use", false, {}, Hurdle::InUse, false},
    {"from_desktop_disk_full", false, {}, Hurdle::FullDisk, false},
    // The null device takes every byte and keeps none: it cannot be flushed to a disk.
    {"from_desktop_nul_device", false, {}, Hurdle::NulDevice, false},
    {"from_device_delete", false, {L"delete", 0}, Hurdle::None, false},
    // MoveToPPC: the source is the desktop file.
    // A failed start of the move's own bracket is closed at once; the copy then opens a
    // good one of its own, so the move succeeds.
    {"to_move_start", true, {L"init", 0}, Hurdle::None, true},
    // Against a library that does not count sessions the fault lands on the start of the
    // bracket that confirms the device file's size: the move keeps the desktop original.
    {"to_copy_start", true, {L"init", 1}, Hurdle::None, false},
    // A failed search reads as "no such device file": the copy goes on and succeeds.
    {"to_copy_search", true, {L"find", 0}, Hurdle::None, true},
    {"to_device_create", true, {L"open_write", 0}, Hurdle::None, false},
    {"to_desktop_read", true, {}, Hurdle::InUse, false},
    {"to_device_write", true, {L"write", 0}, Hurdle::None, false},
    {"to_device_short_write", true, {L"short_write", 0, 1}, Hurdle::None, false},
    {"to_desktop_delete", true, {}, Hurdle::NoDelete, false},
};

class NoLossTable : public MovesTest, public ::testing::WithParamInterface<std::tuple<LossCase, const wchar_t*>> {};

TEST_P(NoLossTable, FileStaysWholeOnOneSide) {
    const LossCase& row = std::get<0>(GetParam());
    UseMode(std::get<1>(GetParam()));
    const Bytes source = vt::PatternBytes(200000, 11);
    const std::wstring home = DesktopPath(L"file.bin");
    std::wstring deskTop = home;
    if (row.hurdle == Hurdle::MissingFolder) deskTop = DesktopPath(L"gone\\file.bin");
    if (row.hurdle == Hurdle::FullDisk) deskTop = L"Z:\\dev\\full";
    if (row.hurdle == Hurdle::NulDevice) deskTop = L"NUL";
    if (row.toDevice) {
        ASSERT_TRUE(vt::WriteWholeFile(home, source));
    } else {
        PutDeviceFile(L"\\file.bin", source);
        if (row.hurdle == Hurdle::InUse) {
            ASSERT_TRUE(vt::WriteWholeFile(home, vt::PatternBytes(10, 12)));
        }
    }
    DesktopHold hold(home, row.hurdle == Hurdle::NoDelete ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0);
    if (row.hurdle != Hurdle::InUse && row.hurdle != Hurdle::NoDelete) hold.Release();
    Inject(row.fault);

    const VARIANT_BOOL answer =
        Move(row.toDevice ? Direction::ToDevice : Direction::FromDevice, deskTop, L"\\file.bin");
    hold.Release();

    const bool expected = mode_ == kGenuine && row.genuineAnswer >= 0 ? row.genuineAnswer != 0 : row.answer;
    EXPECT_EQ(answer, expected ? VARIANT_TRUE : VARIANT_FALSE) << Narrow(LastError());
    const Bytes onDevice = DeviceFileBytes(L"\\file.bin");
    const Bytes onDesktop = DesktopBytes(home);
    EXPECT_TRUE(onDevice == source || onDesktop == source)
        << "device: " << (DeviceFileExists(L"\\file.bin") ? Describe(onDevice) : "none")
        << ", desktop: " << (vt::FileExists(home) ? Describe(onDesktop) : "none");
}

std::string LossName(const ::testing::TestParamInfo<std::tuple<LossCase, const wchar_t*>>& info) {
    return std::string(std::get<0>(info.param).name) + "_" + ModeName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Rows, NoLossTable,
                         ::testing::Combine(::testing::ValuesIn(kLossCases), ::testing::Values(kCounted, kGenuine)),
                         LossName);

// --- A desktop path that the ANSI code page cannot hold ----------------------------------

// U+FF41, a full-width "a", has no form in code page 1252; a best-fit conversion would
// turn it into its ASCII twin and delete that file instead.
TEST_F(MovesTest, FullWidthDesktopPathNeverDeletesItsAsciiTwin) {
    const std::wstring wide = DesktopPath(L"\xFF41.bin");
    const std::wstring twin = DesktopPath(L"a.bin");
    const Bytes wideBytes = vt::PatternBytes(4000, 13);
    const Bytes twinBytes = vt::PatternBytes(5000, 14);
    ASSERT_TRUE(vt::WriteWholeFile(wide, wideBytes));
    ASSERT_TRUE(vt::WriteWholeFile(twin, twinBytes));

    EXPECT_EQ(Move(Direction::ToDevice, wide, L"\\a.bin"), VARIANT_FALSE);
    EXPECT_EQ(LastError(), L"Error in Deleting " + wide + L". \r\nMove Aborted.") << Narrow(LastError());
    EXPECT_EQ(DeviceFileBytes(L"\\a.bin"), wideBytes);
    EXPECT_EQ(DesktopBytes(wide), wideBytes);
    EXPECT_EQ(DesktopBytes(twin), twinBytes) << "the ASCII twin was touched";

    // Directly: the message shows the converted form, and nothing was deleted.
    std::wstring converted = wide;
    std::replace(converted.begin(), converted.end(), L'\xFF41', L'?');
    Bstr path(wide);
    SetPendingMessage(L"earlier text");
    EXPECT_FALSE(DeleteDesktopFile(PathText(path.Get())));
    EXPECT_EQ(GetPendingMessage(), L"File: " + converted + L" Was Not Found") << Narrow(GetPendingMessage());
    EXPECT_EQ(DesktopBytes(twin), twinBytes) << "the ASCII twin was touched";
    EXPECT_TRUE(vt::FileExists(wide));
}

// A power cut right after a move from the device (whose original is gone) or a copy over
// an existing desktop file: what the disk holds then is the whole file, never an empty one
// nor a name that points nowhere. The test world keeps writes that were not flushed, and
// renames not written through, off the disk until then (vt::VolatileDisk).
TEST_F(MovesTest, APowerCutAfterAMoveFromTheDeviceFindsTheWholeFile) {
    const Bytes content = vt::PatternBytes(70000, 31);
    const Bytes old = vt::PatternBytes(500, 32);
    for (const bool existing : {false, true}) {
        for (const bool move : {true, false}) {
            SCOPED_TRACE(std::string(move ? "move" : "copy") + (existing ? ", over an existing file" : ", new file"));
            const std::wstring desk = DesktopPath(L"cut.bin");
            DeleteFileW(desk.c_str());
            if (existing) ASSERT_TRUE(vt::WriteWholeFile(desk, old));
            PutDeviceFile(L"\\cut.bin", content);
            vt::VolatileDisk disk;
            ASSERT_TRUE(disk.Applied());
            if (move) {
                EXPECT_EQ(Move(Direction::FromDevice, desk, L"\\cut.bin"), VARIANT_TRUE) << Narrow(LastError());
            } else {
                Bstr device(L"\\cut.bin"), desktop(desk);
                VARIANT_BOOL answer = kPoison;
                ASSERT_EQ(object->CopyFileFromPocketPC(device.Ref(), desktop.Ref(), &answer), S_OK);
                EXPECT_EQ(answer, VARIANT_TRUE) << Narrow(LastError());
            }
            disk.Crash();
            EXPECT_EQ(DesktopBytes(desk), content);
        }
    }
}

}  // namespace
