// File transfer: the desktop file procedures (LoadDesktopFile, DeleteDesktopFile) called
// directly, and the two copies through the object's interface, each driven by a table of
// its ways out. Every case checks the answer, the exact message, both files afterwards,
// the caller's strings, the device calls that carry argument values, and (fixture) that
// nothing is left open.
#include "RapiApi.h"
#include "RuntimeFailure.h"
#include "TransferBuffer.h"
#include "VantrelTestSupport.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using vt::Bstr;
using vt::Narrow;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kLimit = TransferLimit;
constexpr std::int64_t kHuge = (std::int64_t{4} << 30) + 10;  // 4 GiB + 10, made sparse
constexpr DWORD kNotConnected = 1167;  // what the stand-in reports for a call outside a bracket

// Pattern bytes shared by the cases, so that the big ones are made once per run.
const Bytes& Pattern(std::size_t count, unsigned seed) {
    struct Entry {
        std::size_t count;
        unsigned seed;
        Bytes bytes;
    };
    static std::vector<std::unique_ptr<Entry>> made;
    for (const auto& entry : made)
        if (entry->count == count && entry->seed == seed) return entry->bytes;
    made.push_back(std::unique_ptr<Entry>(new Entry{count, seed, vt::PatternBytes(count, seed)}));
    return made.back()->bytes;
}

// A file of the given length whose bytes were never written: 4 GiB cost nothing.
bool MakeSparseFile(const std::wstring& path, std::int64_t length) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER end;
    end.QuadPart = length;
    const bool ok = SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    CloseHandle(file);
    return ok;
}

std::int64_t FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return (static_cast<std::int64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

Bytes ReadBytes(const std::wstring& path) {
    Bytes bytes;
    vt::ReadWholeFile(path, bytes);
    return bytes;
}

// Opens a file with share mode 0, so that every other open and the deletion fail.
struct ExclusiveHold {
    explicit ExclusiveHold(const std::wstring& path)
        : handle(CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    ~ExclusiveHold() { Release(); }
    void Release() {
        if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    HANDLE handle;
};

// Compares without printing megabytes: the first differing position and the sizes.
::testing::AssertionResult SameBytes(const Bytes& expected, const Bytes& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    return ::testing::AssertionFailure() << "expected " << expected.size() << " bytes, got " << actual.size()
                                         << "; first difference at byte " << at;
}

std::wstring ReadError(const std::wstring& path, DWORD code) {
    return L"Error cccurred while reading " + path + L"\r\nError Description: " + DescribeError(code);
}
std::wstring SizeError(const std::wstring& path) { return L"File " + path + L" exceeds size limit."; }

// The names in a folder, sorted and joined by spaces ("" for an empty or missing folder).
std::wstring Listing(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") names.push_back(name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    std::sort(names.begin(), names.end());
    std::wstring text;
    for (const auto& name : names) text += (text.empty() ? L"" : L" ") + name;
    return text;
}

// Journal lines of one device function, e.g. L"CeReadFile".
std::vector<std::wstring> LinesOf(const std::wstring& journal, const std::wstring& function) {
    std::vector<std::wstring> lines;
    std::size_t start = 0;
    while (start <= journal.size()) {
        std::size_t end = journal.find(L'\n', start);
        if (end == std::wstring::npos) end = journal.size();
        const std::wstring line = journal.substr(start, end - start);
        if (line.compare(0, function.size() + 1, function + L" ") == 0 || line == function) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// "request=N" of each read or write line.
std::vector<long long> Requests(const std::vector<std::wstring>& lines) {
    std::vector<long long> sizes;
    for (const auto& line : lines) {
        const std::size_t at = line.find(L"request=");
        sizes.push_back(at == std::wstring::npos ? -1 : std::wcstoll(line.c_str() + at + 8, nullptr, 10));
    }
    return sizes;
}

std::string Show(const std::vector<long long>& values) {
    std::string text = "{";
    for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
    return text + "}";
}

// ---------------------------------------------------------------------------------------
// LoadDesktopFile and DeleteDesktopFile, called directly.

class DesktopProcedureTest : public vt::DeviceTest {};

enum class LoadFile { Bytes, Missing, Sparse, HeldOpen, EmbeddedNul };
enum class LoadMessage { None, Size, ReadMissing, ReadShared };

struct LoadCase {
    const char* name;
    LoadFile file;
    std::int64_t size;
    bool answer;
    LoadMessage message;
    std::int32_t length;  // what FileLength holds afterwards
};

constexpr std::int32_t kUnchanged = 777;  // the poison FileLength starts with

const LoadCase kLoadCases[] = {
    {"exactly the limit loads whole", LoadFile::Bytes, kLimit, true, LoadMessage::None, std::int32_t(kLimit)},
    {"one byte over the limit", LoadFile::Bytes, kLimit + 1, false, LoadMessage::Size, std::int32_t(kLimit + 1)},
    {"empty file", LoadFile::Bytes, 0, true, LoadMessage::None, 0},
    {"small file", LoadFile::Bytes, 1000, true, LoadMessage::None, 1000},
    {"missing file", LoadFile::Missing, 0, false, LoadMessage::ReadMissing, kUnchanged},
    {"4 GiB + 10 never wraps to a small length", LoadFile::Sparse, kHuge, false, LoadMessage::Size, INT32_MAX},
    {"file another program holds exclusively", LoadFile::HeldOpen, 1000, false, LoadMessage::ReadShared, 1000},
    {"path with an embedded NUL names nothing", LoadFile::EmbeddedNul, 1000, false, LoadMessage::ReadMissing,
     kUnchanged},
};

TEST_F(DesktopProcedureTest, LoadDesktopFileWaysOut) {
    auto buffer = std::make_unique<TransferBuffer>();
    for (const LoadCase& c : kLoadCases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = DesktopPath(L"load.bin");
        std::wstring path = file;
        const Bytes& content = Pattern(static_cast<std::size_t>(c.file == LoadFile::Sparse ? 0 : c.size), 3);
        if (c.file == LoadFile::Sparse) { ASSERT_TRUE(MakeSparseFile(file, c.size)); }
        else if (c.file != LoadFile::Missing) { ASSERT_TRUE(vt::WriteWholeFile(file, content)); }
        if (c.file == LoadFile::EmbeddedNul) path = file + std::wstring(1, L'\0') + L"tail";
        ExclusiveHold hold(c.file == LoadFile::HeldOpen ? file : std::wstring(L"|none|"));
        if (c.file == LoadFile::HeldOpen) { ASSERT_NE(hold.handle, INVALID_HANDLE_VALUE); }

        // Poison everything the load may write, and mark the buffer's ends.
        std::fill(buffer->Data(), buffer->Data() + 16, BYTE{0xA5});
        buffer->Data()[TransferLimit] = 0x5A;
        SetPendingMessage(L"poison");
        std::int32_t length = kUnchanged;
        Bstr argument(path);
        const BSTR before = argument.Get();

        const bool answer = LoadDesktopFile(PathText(argument.Get()), length, *buffer);

        EXPECT_EQ(answer, c.answer);
        std::wstring expected;
        if (c.message == LoadMessage::Size) expected = SizeError(path);
        if (c.message == LoadMessage::ReadMissing) expected = ReadError(path, ERROR_FILE_NOT_FOUND);
        if (c.message == LoadMessage::ReadShared) expected = ReadError(path, ERROR_SHARING_VIOLATION);
        EXPECT_EQ(Narrow(GetPendingMessage()), Narrow(expected));
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(argument.Get(), before);
        EXPECT_EQ(Narrow(argument.Str()), Narrow(path));
        EXPECT_EQ(buffer->Data()[TransferLimit], 0x5A) << "the element past the limit is never touched";
        if (c.answer) {
            EXPECT_TRUE(SameBytes(content, Bytes(buffer->Data(), buffer->Data() + c.size)));
            if (c.size < 16) { EXPECT_EQ(buffer->Data()[c.size], 0xA5) << "elements past the length are untouched"; }
        } else {
            EXPECT_EQ(buffer->Data()[0], 0xA5) << "a failed load before the open reads no byte";
        }
        if (c.file == LoadFile::Missing) { EXPECT_FALSE(vt::FileExists(file)) << "the load created the file"; }

        // The failed call holds nothing of the file: it can be deleted at once.
        hold.Release();
        if (c.file != LoadFile::Missing) { EXPECT_TRUE(DeleteFileW(file.c_str())) << GetLastError(); }
    }
}

struct DeleteCase {
    const char* name;
    std::wstring name_;     // the file named to the deletion
    std::wstring created;   // the file laid out beforehand ("" for none)
    std::wstring shown;     // the name in the failure message
    bool hold;              // held open with share mode 0
    bool answer;
};

TEST_F(DesktopProcedureTest, DeleteDesktopFileWaysOut) {
    const std::wstring nul(1, L'\0');
    const DeleteCase cases[] = {
        {"existing file", L"gone.txt", L"gone.txt", L"", false, true},
        {"missing file", L"missing.txt", L"", L"missing.txt", false, false},
        {"file held open by another program", L"held.txt", L"held.txt", L"held.txt", true, false},
        // No exact ANSI form: never asked for, the message shows the converted name.
        {"character outside the code page", L"\u6587.txt", L"\u6587.txt", L"?.txt", false, false},
        // Best fit would turn the full-width A into 'A' and delete a different file.
        {"full-width letter is not best-fitted", L"\uFF21.txt", L"\uFF21.txt", L"?.txt", false, false},
        // The name up to the NUL is a file that is there: it stays.
        {"embedded NUL names nothing", L"keep.txt" + nul + L"x", L"keep.txt", L"keep.txt" + nul + L"x", false, false},
    };
    // A bystander that a look-alike conversion would hit.
    ASSERT_TRUE(vt::WriteWholeFile(DesktopPath(L"A.txt"), {1, 2, 3}));
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring created = c.created.empty() ? std::wstring() : DesktopPath(c.created);
        if (!created.empty()) { ASSERT_TRUE(vt::WriteWholeFile(created, {7, 7, 7})) << Narrow(created); }
        ExclusiveHold hold(c.hold ? created : std::wstring(L"|none|"));
        if (c.hold) { ASSERT_NE(hold.handle, INVALID_HANDLE_VALUE); }
        SetPendingMessage(L"poison");
        const std::wstring path = DesktopPath(c.name_);

        const bool answer = DeleteDesktopFile(PathText(Bstr(path).Get()));

        EXPECT_EQ(answer, c.answer);
        const std::wstring expected = c.answer ? L"" : L"File: " + DesktopPath(c.shown) + L" Was Not Found";
        EXPECT_EQ(Narrow(GetPendingMessage()), Narrow(expected));
        if (!created.empty()) { EXPECT_EQ(vt::FileExists(created), !c.answer); }
        EXPECT_TRUE(vt::FileExists(DesktopPath(L"A.txt"))) << "a different file was deleted";
        hold.Release();
        if (!created.empty()) DeleteFileW(created.c_str());
    }
}

// ---------------------------------------------------------------------------------------
// The copies, through the object's interface.

class CopyTest : public vt::DeviceTest {
protected:
    struct Outcome {
        HRESULT hr;
        VARIANT_BOOL answer;
        std::wstring lastError;
        std::wstring journal;  // the device calls of this copy only
    };

    // Calls one copy with poisoned out-values, and checks that neither path string changed.
    Outcome Copy(bool toDevice, const std::wstring& first, const std::wstring& second) {
        Bstr a(first), b(second);
        const BSTR aBefore = a.Get(), bBefore = b.Get();
        EXPECT_EQ(object->put_LastError(Bstr(L"poison").Get()), S_OK);
        const std::size_t mark = Journal().size();
        Outcome out{E_UNEXPECTED, VARIANT_BOOL(0x5A5A), L"", L""};
        out.hr = toDevice ? object->CopyFileToPocketPC(a.Ref(), b.Ref(), &out.answer)
                          : object->CopyFileFromPocketPC(a.Ref(), b.Ref(), &out.answer);
        const std::wstring journal = Journal();
        out.journal = journal.size() >= mark ? journal.substr(mark) : journal;
        out.lastError = LastError();
        EXPECT_EQ(a.Get(), aBefore);
        EXPECT_EQ(b.Get(), bBefore);
        EXPECT_EQ(Narrow(a.Str()), Narrow(first));
        EXPECT_EQ(Narrow(b.Str()), Narrow(second));
        ExpectNothingOpen("after the copy");
        return out;
    }

    // Sets this thread's device last error to a known value: a device call outside a
    // bracket fails with it. A desktop-side failure must report the device's code.
    void PrimeDeviceError() {
        CeDeleteFile(L"\\prime");
        ASSERT_EQ(CeGetLastError(), kNotConnected);
    }
};

// --- CopyFileFromPocketPC ----------------------------------------------------------------

enum class FromDesktop { Fresh, Existing, MissingFolder, DevFull, FullDisk, EmbeddedNul, NullDevice, FlushFails };
enum class FromMessage { Empty, NotFound, OpenFailed, ErrorNumber };
enum class FromAfter { Absent, Untouched, Whole };

struct FromCase {
    const char* name;
    std::int64_t deviceSize;  // -1: no device file
    const wchar_t* fault;     // stand-in fault, or nullptr
    DWORD skip;
    DWORD code;
    FromDesktop desktop;
    bool answer;
    FromMessage message;
    long long number;  // the "Error# " number
    FromAfter after;
    int reads;  // read requests of TransferLimit bytes; -1 when the file is not opened
    bool embeddedNulDevice = false;
    DWORD value = 0;  // the fault's value
};

constexpr std::int64_t kBig = 12 * 1024 * 1024 + 3;
const long long kNegative = static_cast<long>(0x80070070u);  // ERROR_DISK_FULL as an HRESULT

const FromCase kFromCases[] = {
    {"not found", -1, nullptr, 0, 0, FromDesktop::Existing, false, FromMessage::NotFound, 0, FromAfter::Untouched, -1},
    {"cannot be opened for reading", 100, L"open_read", 0, 5, FromDesktop::Fresh, false, FromMessage::OpenFailed, 0,
     FromAfter::Absent, -1},
    {"read fails", 100, L"read", 0, 5, FromDesktop::Existing, false, FromMessage::ErrorNumber, 5,
     FromAfter::Untouched, 1},
    {"read fails with the high bit set", 100, L"read", 0, 0x80070070u, FromDesktop::Fresh, false,
     FromMessage::ErrorNumber, kNegative, FromAfter::Absent, 1},
    // The desktop target is replaced only by a whole copy: a failure leaves it as it was.
    {"a later read of a long file fails", kBig, L"read", 1, 0x80070070u, FromDesktop::Existing, false,
     FromMessage::ErrorNumber, kNegative, FromAfter::Untouched, 2},
    {"desktop folder missing", 100, nullptr, 0, 0, FromDesktop::MissingFolder, false, FromMessage::ErrorNumber,
     kNotConnected, FromAfter::Absent, 1},
    {"desktop path with an embedded NUL", 100, nullptr, 0, 0, FromDesktop::EmbeddedNul, false,
     FromMessage::ErrorNumber, kNotConnected, FromAfter::Absent, 1},
    {"desktop device refuses every byte", 100, nullptr, 0, 0, FromDesktop::DevFull, false, FromMessage::ErrorNumber,
     kNotConnected, FromAfter::Absent, 1},
    // Takes every byte and keeps none: the flush that True waits for fails.
    {"desktop target that cannot be flushed", 100, nullptr, 0, 0, FromDesktop::NullDevice, false,
     FromMessage::ErrorNumber, kNotConnected, FromAfter::Absent, 1},
    // A disk file that takes every byte and cannot keep them: the flush fails, and the
    // temporary file goes with it, so no target appears.
    {"desktop flush fails", 100, nullptr, 0, 0, FromDesktop::FlushFails, false, FromMessage::ErrorNumber,
     kNotConnected, FromAfter::Absent, 1},
    // A link that reports more bytes than the buffer had room for: never a copy.
    {"a read reports more than it was asked for", 100, L"over_read", 0, 0, FromDesktop::Fresh, false,
     FromMessage::ErrorNumber, kNotConnected, FromAfter::Absent, 1, false, 1},
    {"desktop disk fills up", 256 * 1024, nullptr, 0, 0, FromDesktop::FullDisk, false, FromMessage::ErrorNumber,
     kNotConnected, FromAfter::Absent, 1},
    {"empty file", 0, nullptr, 0, 0, FromDesktop::Fresh, true, FromMessage::Empty, 0, FromAfter::Whole, 1},
    {"small file", 1000, nullptr, 0, 0, FromDesktop::Fresh, true, FromMessage::Empty, 0, FromAfter::Whole, 1},
    {"exactly the limit", kLimit, nullptr, 0, 0, FromDesktop::Fresh, true, FromMessage::Empty, 0, FromAfter::Whole,
     1},
    {"one byte over the limit", kLimit + 1, nullptr, 0, 0, FromDesktop::Fresh, true, FromMessage::Empty, 0,
     FromAfter::Whole, 2},
    {"longer than two transfers", kBig, nullptr, 0, 0, FromDesktop::Fresh, true, FromMessage::Empty, 0,
     FromAfter::Whole, 3},
    {"longer desktop file replaced whole", 1000, nullptr, 0, 0, FromDesktop::Existing, true, FromMessage::Empty, 0,
     FromAfter::Whole, 1},
    {"device path with an embedded NUL", 100, nullptr, 0, 0, FromDesktop::Fresh, false, FromMessage::NotFound, 0,
     FromAfter::Absent, -1, true},
};

// A small disk mounted by the test setup (tests/transfer/full_disk.sh), in Windows form;
// empty when there is none (a folder on an ordinary disk does not count).
std::wstring FullDiskFolder() {
    wchar_t folder[MAX_PATH] = L"";
    const DWORD length = GetEnvironmentVariableW(L"VANTREL_FULL_DISK", folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return std::wstring();
    ULARGE_INTEGER free, total;
    if (!GetDiskFreeSpaceExW(folder, &free, &total, nullptr) || total.QuadPart > 1024 * 1024) return std::wstring();
    return folder;
}

TEST_F(CopyTest, CopyFileFromPocketPCWaysOut) {
    const std::wstring device = L"\\data.bin";
    const Bytes& old = Pattern(2 * 1024 * 1024 + 5, 9);  // longer than most device files here
    for (const FromCase& c : kFromCases) {
        SCOPED_TRACE(c.name);
        std::wstring desktop = DesktopPath(L"copy.bin");
        std::wstring checked = desktop;  // the file whose bytes are checked afterwards
        switch (c.desktop) {
        case FromDesktop::Existing: ASSERT_TRUE(vt::WriteWholeFile(desktop, old)); break;
        case FromDesktop::MissingFolder: desktop = checked = DesktopPath(L"no folder\\copy.bin"); break;
        case FromDesktop::EmbeddedNul: desktop = checked + std::wstring(1, L'\0') + L"tail"; break;
        case FromDesktop::DevFull: desktop = L"Z:\\dev\\full"; break;
        case FromDesktop::NullDevice: desktop = L"NUL"; break;
        case FromDesktop::FullDisk:
            if (FullDiskFolder().empty()) {
                // Mounting needs root. Without the disk the row fails, unless the run was
                // told that it may do without (VANTREL_FULL_DISK_OPTIONAL=1; CI never is).
                const char* optional = std::getenv("VANTREL_FULL_DISK_OPTIONAL");
                if (optional && std::string(optional) == "1") {
                    std::printf("[ SKIPPED  ] %s: no small disk mounted (VANTREL_FULL_DISK)\n", c.name);
                } else {
                    ADD_FAILURE() << "no small disk is mounted at VANTREL_FULL_DISK (tests/transfer/full_disk.sh "
                                     "mounts one as root); set VANTREL_FULL_DISK_OPTIONAL=1 to do without";
                }
                continue;
            }
            desktop = checked = FullDiskFolder() + L"\\copy.bin";
            break;
        case FromDesktop::Fresh: case FromDesktop::FlushFails: break;
        }
        const Bytes& content = Pattern(static_cast<std::size_t>(c.deviceSize < 0 ? 0 : c.deviceSize), 5);
        if (c.deviceSize >= 0) PutDeviceFile(device, content);
        const std::wstring named = c.embeddedNulDevice ? device + std::wstring(1, L'\0') + L"x" : device;
        if (c.fault) standIn.SetFault(c.fault, c.skip, 1, c.code, c.value);
        PrimeDeviceError();

        std::unique_ptr<vt::FailingFlush> failingFlush;
        if (c.desktop == FromDesktop::FlushFails) {
            failingFlush.reset(new vt::FailingFlush(ERROR_WRITE_FAULT));
            ASSERT_TRUE(failingFlush->Applied());
        }
        const Outcome out = Copy(false, named, desktop);
        failingFlush.reset();

        EXPECT_EQ(out.hr, S_OK);
        EXPECT_EQ(out.answer, c.answer ? VARIANT_TRUE : VARIANT_FALSE);
        std::wstring expected;
        switch (c.message) {
        case FromMessage::Empty: break;
        case FromMessage::NotFound: expected = L"File " + named + L" Not Found. Operation Aborted."; break;
        case FromMessage::OpenFailed: expected = L"Failed to open file " + named; break;
        case FromMessage::ErrorNumber:
            expected = L"Error# " + std::to_wstring(c.number) + L" Occurred When Copying File " + named +
                       L" From CE Device.";
            break;
        }
        EXPECT_EQ(Narrow(out.lastError), Narrow(expected));

        // The device file is only ever read.
        if (c.deviceSize >= 0) { EXPECT_TRUE(SameBytes(content, DeviceFileBytes(device))) << "device file changed"; }
        switch (c.after) {
        case FromAfter::Absent:
            EXPECT_FALSE(vt::FileExists(checked));
            break;
        case FromAfter::Untouched: EXPECT_TRUE(SameBytes(old, ReadBytes(checked))); break;
        case FromAfter::Whole: EXPECT_TRUE(SameBytes(content, ReadBytes(checked))); break;
        }
        // Nothing else is left beside it: no temporary file of the copy.
        {
            const std::wstring folder = checked.substr(0, checked.rfind(L'\\'));
            const bool present = c.after != FromAfter::Absent && c.desktop != FromDesktop::EmbeddedNul;
            EXPECT_EQ(Narrow(Listing(folder)), present ? Narrow(checked.substr(folder.size() + 1)) : "");
        }

        const auto opens = LinesOf(out.journal, L"CeCreateFile");
        const auto reads = LinesOf(out.journal, L"CeReadFile");
        if (c.embeddedNulDevice) {
            EXPECT_TRUE(LinesOf(out.journal, L"CeFindFirstFile").empty()) << Narrow(out.journal);
        } else {
            ASSERT_EQ(LinesOf(out.journal, L"CeFindFirstFile").size(), 1u) << Narrow(out.journal);
        }
        if (c.reads < 0) {
            EXPECT_TRUE(reads.empty()) << Narrow(out.journal);
        } else {
            EXPECT_EQ(Show(Requests(reads)), Show(std::vector<long long>(c.reads, kLimit)));
        }
        if (c.deviceSize >= 0 && !c.embeddedNulDevice) {
            ASSERT_EQ(opens.size(), 1u) << Narrow(out.journal);
            EXPECT_NE(opens[0].find(L" access=0x80000000 share=1 sec=0 disp=3 attr=0x80 tmpl=0 "), std::wstring::npos)
                << Narrow(opens[0]);
        } else {
            EXPECT_TRUE(opens.empty()) << Narrow(out.journal);
        }
        EXPECT_EQ(LinesOf(out.journal, L"CeGetLastError").size(), c.message == FromMessage::ErrorNumber ? 1u : 0u)
            << Narrow(out.journal);
        EXPECT_TRUE(LinesOf(out.journal, L"CeWriteFile").empty());
        EXPECT_TRUE(LinesOf(out.journal, L"CeDeleteFile").empty());

        // A second call right afterwards behaves the same way.
        if (c.desktop == FromDesktop::MissingFolder) {
            PrimeDeviceError();
            const Outcome again = Copy(false, named, desktop);
            EXPECT_EQ(again.answer, VARIANT_FALSE);
            EXPECT_EQ(Narrow(again.lastError), Narrow(expected));
        }

        standIn.Clear();  // faults not reached in this case
        DeleteFileW(checked.c_str());
        DeleteFileW(DeviceHostPath(device).c_str());
    }
}

// A device link may deliver a file in pieces: any read may bring fewer bytes than asked
// for before the end. The copy reads on until the size that its search found has
// arrived, so True always means the whole file; a read that brings nothing before then
// ends the copy with its failure message. A cap of 1 byte on a file of 5 MiB would be five
// million requests: there the cap holds for the first few reads only.
struct PiecesCase {
    const char* name;
    std::int64_t size;
    DWORD cap;    // the most one read delivers
    DWORD skip;   // reads before the cap holds
    DWORD times;  // capped reads; 0: every read from then on
    bool answer;
    int reads;
    FromAfter after;  // Whole, Absent, or Partial (the first TransferLimit bytes)
};

const PiecesCase kPiecesCases[] = {
    {"under the limit, 1 byte a read", 1000, 1, 0, 0, true, 1000, FromAfter::Whole},
    {"under the limit, 4 KiB a read", 100000, 4096, 0, 0, true, 25, FromAfter::Whole},
    {"under the limit, 1 MiB a read", 3 * 1048576 + 7, 1048576, 0, 0, true, 4, FromAfter::Whole},
    {"at the limit, first three reads 1 byte", kLimit, 1, 0, 3, true, 4, FromAfter::Whole},
    {"at the limit, 4 KiB a read", kLimit, 4096, 0, 0, true, 1280, FromAfter::Whole},
    {"at the limit, 1 MiB a read", kLimit, 1048576, 0, 0, true, 5, FromAfter::Whole},
    {"over the limit, first two reads 1 byte", kLimit + 1, 1, 0, 2, true, 4, FromAfter::Whole},
    {"over the limit, 4 KiB a read", kLimit + 1, 4096, 0, 0, true, 1281, FromAfter::Whole},
    {"over the limit, 1 MiB a read", kBig, 1048576, 0, 0, true, 13, FromAfter::Whole},
    {"a piece that fits exactly what is left", 4096 * 3, 4096, 0, 0, true, 3, FromAfter::Whole},
    {"the first read brings nothing", 1000, 0, 0, 1, false, 1, FromAfter::Absent},
    {"the link ends in the second transfer", kLimit + 1, 0, 1, 1, false, 2, FromAfter::Absent},
};

TEST_F(CopyTest, CopyFileFromPocketPCTakesAFileThatArrivesInPieces) {
    const std::wstring device = L"\\pieces.bin";
    const std::wstring desktop = DesktopPath(L"pieces.bin");
    for (const PiecesCase& c : kPiecesCases) {
        SCOPED_TRACE(c.name);
        const Bytes& content = Pattern(static_cast<std::size_t>(c.size), 11);
        PutDeviceFile(device, content);
        standIn.SetFault(L"short_read", c.skip, c.times, 0, c.cap);
        PrimeDeviceError();

        const Outcome out = Copy(false, device, desktop);

        EXPECT_EQ(out.hr, S_OK);
        EXPECT_EQ(out.answer, c.answer ? VARIANT_TRUE : VARIANT_FALSE);
        const std::wstring failed = L"Error# " + std::to_wstring(kNotConnected) + L" Occurred When Copying File " +
                                    device + L" From CE Device.";
        EXPECT_EQ(Narrow(out.lastError), c.answer ? std::string() : Narrow(failed));
        switch (c.after) {
        case FromAfter::Whole: EXPECT_TRUE(SameBytes(content, ReadBytes(desktop))); break;
        default: EXPECT_FALSE(vt::FileExists(desktop)); break;
        }
        EXPECT_EQ(Narrow(Listing(desktopRoot)), c.after == FromAfter::Whole ? "pieces.bin" : "");
        EXPECT_TRUE(SameBytes(content, DeviceFileBytes(device))) << "device file changed";

        // The first read of each transfer asks for all of it, the next ones for the room
        // left in the buffer.
        const std::vector<long long> requests = Requests(LinesOf(out.journal, L"CeReadFile"));
        EXPECT_EQ(requests.size(), static_cast<std::size_t>(c.reads));
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0], kLimit);
        long long room = kLimit, delivered = 0;
        for (const std::wstring& line : LinesOf(out.journal, L"CeReadFile")) {
            const long long request = Requests({line})[0];
            EXPECT_EQ(request, room) << Narrow(line);
            const std::size_t at = line.find(L" read=");
            const long long read = at == std::wstring::npos ? -1 : std::wcstoll(line.c_str() + at + 6, nullptr, 10);
            delivered += read;
            room = request - read == 0 ? kLimit : request - read;
        }
        if (c.answer) { EXPECT_EQ(delivered, c.size); }

        standIn.Clear();
        DeleteFileW(desktop.c_str());
        DeleteFileW(DeviceHostPath(device).c_str());
    }
}

// --- CopyFileToPocketPC ------------------------------------------------------------------

enum class ToDesktop { Bytes, Missing, Sparse, EmbeddedNul };
enum class ToMessage { Empty, Exists, NotCreated, Size, ReadMissing, WriteFailed };
enum class ToDevice { Absent, Untouched, Whole };

struct ToCase {
    const char* name;
    ToDesktop desktop;
    std::int64_t size;
    bool deviceExists;
    const wchar_t* fault;
    DWORD value;
    bool answer;
    ToMessage message;
    ToDevice after;
    bool created;  // CeCreateFile gave a handle, so the device file must be closed (and deleted on failure)
    int writes;    // -1: no write
    bool embeddedNulDevice = false;
};

const ToCase kToCases[] = {
    {"device file exists", ToDesktop::Bytes, 100, true, nullptr, 0, false, ToMessage::Exists, ToDevice::Untouched,
     false, -1},
    {"creation refused", ToDesktop::Bytes, 100, false, L"open_write", 0, false, ToMessage::NotCreated,
     ToDevice::Absent, false, -1},
    {"desktop file one byte too long", ToDesktop::Bytes, kLimit + 1, false, nullptr, 0, false, ToMessage::Size,
     ToDevice::Absent, true, -1},
    {"desktop file of 4 GiB + 10", ToDesktop::Sparse, kHuge, false, nullptr, 0, false, ToMessage::Size,
     ToDevice::Absent, true, -1},
    {"desktop file missing", ToDesktop::Missing, 0, false, nullptr, 0, false, ToMessage::ReadMissing,
     ToDevice::Absent, true, -1},
    {"desktop path with an embedded NUL", ToDesktop::EmbeddedNul, 100, false, nullptr, 0, false,
     ToMessage::ReadMissing, ToDevice::Absent, true, -1},
    {"write refused", ToDesktop::Bytes, 1000, false, L"write", 0, false, ToMessage::WriteFailed, ToDevice::Absent,
     true, 1000},
    {"short write", ToDesktop::Bytes, 1000, false, L"short_write", 10, false, ToMessage::WriteFailed,
     ToDevice::Absent, true, 1000},
    // A device that takes part of the file has not taken the file: never True, and the
    // part is removed again.
    {"writes capped at 1 byte", ToDesktop::Bytes, 1000, false, L"short_write", 1, false, ToMessage::WriteFailed,
     ToDevice::Absent, true, 1000},
    {"writes capped at 4 KiB", ToDesktop::Bytes, 100000, false, L"short_write", 4096, false,
     ToMessage::WriteFailed, ToDevice::Absent, true, 100000},
    {"a file within the write cap", ToDesktop::Bytes, 100000, false, L"short_write", 1048576, true,
     ToMessage::Empty, ToDevice::Whole, true, 100000},
    {"the limit with writes capped at 1 MiB", ToDesktop::Bytes, kLimit, false, L"short_write", 1048576, false,
     ToMessage::WriteFailed, ToDevice::Absent, true, int(kLimit)},
    {"over the limit with writes capped", ToDesktop::Bytes, kLimit + 1, false, L"short_write", 4096, false,
     ToMessage::Size, ToDevice::Absent, true, -1},
    {"exactly the limit", ToDesktop::Bytes, kLimit, false, nullptr, 0, true, ToMessage::Empty, ToDevice::Whole, true,
     int(kLimit)},
    {"empty file", ToDesktop::Bytes, 0, false, nullptr, 0, true, ToMessage::Empty, ToDevice::Whole, true, 0},
    {"small file", ToDesktop::Bytes, 3, false, nullptr, 0, true, ToMessage::Empty, ToDevice::Whole, true, 3},
    {"device path with an embedded NUL", ToDesktop::Bytes, 100, false, nullptr, 0, false, ToMessage::NotCreated,
     ToDevice::Absent, false, -1, true},
};

TEST_F(CopyTest, CopyFileToPocketPCWaysOut) {
    const std::wstring device = L"\\sent.bin";
    const Bytes oldDevice = {'o', 'l', 'd', '\r', '\n', 0, 1};
    for (const ToCase& c : kToCases) {
        SCOPED_TRACE(c.name);
        const std::wstring file = DesktopPath(L"send.bin");
        std::wstring desktop = file;
        const Bytes& content = Pattern(static_cast<std::size_t>(c.desktop == ToDesktop::Sparse ? 0 : c.size), 7);
        if (c.desktop == ToDesktop::Sparse) { ASSERT_TRUE(MakeSparseFile(file, c.size)); }
        else if (c.desktop != ToDesktop::Missing) { ASSERT_TRUE(vt::WriteWholeFile(file, content)); }
        if (c.desktop == ToDesktop::EmbeddedNul) desktop = file + std::wstring(1, L'\0') + L"tail";
        if (c.deviceExists) PutDeviceFile(device, oldDevice);
        const std::wstring named = c.embeddedNulDevice ? device + std::wstring(1, L'\0') + L"x" : device;
        if (c.fault) standIn.SetFault(c.fault, 0, 1, 5, c.value);

        const Outcome out = Copy(true, desktop, named);

        EXPECT_EQ(out.hr, S_OK);
        EXPECT_EQ(out.answer, c.answer ? VARIANT_TRUE : VARIANT_FALSE);
        std::wstring expected;
        switch (c.message) {
        case ToMessage::Empty: break;
        case ToMessage::Exists: expected = named + L" already exists. Operation Cancelled."; break;
        case ToMessage::NotCreated: expected = named + L" was not created; CopyFileToPocketPC aborted."; break;
        case ToMessage::Size: expected = SizeError(desktop); break;
        case ToMessage::ReadMissing: expected = ReadError(desktop, ERROR_FILE_NOT_FOUND); break;
        case ToMessage::WriteFailed:
            expected = L"Error Occurred When Copying File " + desktop + L" To CE Device.\r\nError Description: ";
            break;
        }
        EXPECT_EQ(Narrow(out.lastError), Narrow(expected));

        // The desktop file is only ever read.
        if (c.desktop == ToDesktop::Sparse) { EXPECT_EQ(FileSize(file), c.size); }
        else if (c.desktop != ToDesktop::Missing) { EXPECT_TRUE(SameBytes(content, ReadBytes(file))); }
        else { EXPECT_FALSE(vt::FileExists(file)); }
        switch (c.after) {
        case ToDevice::Absent: EXPECT_FALSE(DeviceFileExists(device)) << "a device file was left behind"; break;
        case ToDevice::Untouched: EXPECT_TRUE(SameBytes(oldDevice, DeviceFileBytes(device))); break;
        case ToDevice::Whole:
            EXPECT_TRUE(DeviceFileExists(device));
            EXPECT_TRUE(SameBytes(content, DeviceFileBytes(device)));
            break;
        }

        const auto creates = LinesOf(out.journal, L"CeCreateFile");
        const auto writes = LinesOf(out.journal, L"CeWriteFile");
        const auto closes = LinesOf(out.journal, L"CeCloseHandle");
        const auto deletes = LinesOf(out.journal, L"CeDeleteFile");
        if (c.message == ToMessage::Exists || c.embeddedNulDevice) {
            EXPECT_TRUE(creates.empty()) << Narrow(out.journal);
        } else {
            ASSERT_EQ(creates.size(), 1u) << Narrow(out.journal);
            EXPECT_NE(creates[0].find(L" access=0xC0000000 share=1 sec=0 disp=1 attr=0x80 tmpl=0 "),
                      std::wstring::npos)
                << Narrow(creates[0]);
        }
        EXPECT_EQ(Show(Requests(writes)), Show(c.writes < 0 ? std::vector<long long>() : std::vector<long long>{c.writes}));
        EXPECT_EQ(closes.size(), c.created ? 1u : 0u) << Narrow(out.journal);
        // A failed copy deletes only the device file that it created, after closing it.
        EXPECT_EQ(deletes.size(), c.created && !c.answer ? 1u : 0u) << Narrow(out.journal);
        if (!deletes.empty() && !closes.empty()) {
            EXPECT_LT(out.journal.find(closes[0]), out.journal.find(deletes[0])) << Narrow(out.journal);
        }
        EXPECT_TRUE(LinesOf(out.journal, L"CeReadFile").empty());

        standIn.Clear();
        DeleteFileW(file.c_str());
        DeleteFileW(DeviceHostPath(device).c_str());
    }
}

// A device file that the existence test misses (a failed search, or a file that appears
// between the search and the creation) is never replaced, nor deleted by the failed copy.
TEST_F(CopyTest, CopyFileToPocketPCNeverReplacesAFileTheSearchMissed) {
    const std::vector<std::uint8_t> theirs = vt::PatternBytes(3000, 21);
    const std::vector<std::uint8_t> ours = vt::PatternBytes(2000, 22);
    PutDeviceFile(L"\\theirs.bin", theirs);
    const std::wstring file = DesktopPath(L"ours.bin");
    ASSERT_TRUE(vt::WriteWholeFile(file, ours));
    standIn.SetFault(L"find", 0, 1, ERROR_FILE_NOT_FOUND, 0);

    const Outcome out = Copy(true, file, L"\\theirs.bin");

    EXPECT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.answer, VARIANT_FALSE);
    EXPECT_EQ(Narrow(out.lastError), Narrow(L"\\theirs.bin was not created; CopyFileToPocketPC aborted."));
    EXPECT_TRUE(SameBytes(theirs, DeviceFileBytes(L"\\theirs.bin"))) << "the device file was replaced";
    EXPECT_TRUE(LinesOf(out.journal, L"CeDeleteFile").empty()) << Narrow(out.journal);
    EXPECT_TRUE(SameBytes(ours, ReadBytes(file)));
}

}  // namespace

namespace {

// Temporary files that a crash left in the target's folder, under the names the next copies
// would take: the copy passes over them to a free name, brings the file whole, and leaves
// them alone (they may be another process's).
TEST_F(CopyTest, CopyFileFromPocketPCPassesOverLeftoverTemporaryFiles) {
    const std::vector<std::uint8_t> content = vt::PatternBytes(5000, 23);
    PutDeviceFile(L"\\song.bin", content);
    wchar_t process[16];
    swprintf(process, 16, L"%lx", static_cast<unsigned long>(GetCurrentProcessId()));
    std::vector<std::wstring> leftovers;
    for (unsigned count = 0; count < 48; ++count) {
        wchar_t name[64];
        swprintf(name, 64, L"~vantrel-%ls-%x.tmp", process, count);
        leftovers.push_back(DesktopPath(name));
        ASSERT_TRUE(vt::WriteWholeFile(leftovers.back(), {1, 2, 3}));
    }
    for (int copy = 0; copy < 3; ++copy) {
        SCOPED_TRACE(copy);
        const std::wstring target = DesktopPath(L"song" + std::to_wstring(copy) + L".bin");
        const Outcome out = Copy(false, L"\\song.bin", target);
        EXPECT_EQ(out.hr, S_OK);
        EXPECT_EQ(out.answer, VARIANT_TRUE) << Narrow(out.lastError);
        EXPECT_TRUE(SameBytes(content, ReadBytes(target)));
    }
    for (const std::wstring& leftover : leftovers) {
        EXPECT_TRUE(SameBytes({1, 2, 3}, ReadBytes(leftover))) << Narrow(leftover);
        DeleteFileW(leftover.c_str());
    }
    EXPECT_EQ(Narrow(Listing(desktopRoot)), "song0.bin song1.bin song2.bin") << "no temporary file of ours is left";
}

}  // namespace
