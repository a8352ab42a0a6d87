// Tests of the device stand-in rapi.dll, through its exports as the product and the
// product's tests see them: device functions by their undecorated names, controls bound
// by StandIn::Bind.
#include "../device/RapiApi.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
#include "../standin/StandInControl.h"
#pragma GCC diagnostic pop

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Looks up one export by name and gives it the wanted function type. The cast goes through void*
// because a direct cast from GetProcAddress's generic pointer type to another function type is
// what -Wcast-function-type warns about. A name the module does not export comes back as a null
// pointer, so callers must test the result before calling it.
template <typename Function>
Function Bound(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// The device functions of one loaded rapi.dll.
struct Rapi {
    // Each member has the same name as the function it points to, so the leading :: is needed to
    // reach the header's declaration and not the member itself. Taking the type with decltype
    // keeps signature and calling convention in step with the header. The pointers stay null until
    // Bind has run.
    decltype(&::CeRapiInitEx) CeRapiInitEx = nullptr;
    decltype(&::CeRapiUninit) CeRapiUninit = nullptr;
    decltype(&::CeRapiGetError) CeRapiGetError = nullptr;
    decltype(&::CeGetLastError) CeGetLastError = nullptr;
    decltype(&::CeFindFirstFile) CeFindFirstFile = nullptr;
    decltype(&::CeFindClose) CeFindClose = nullptr;
    decltype(&::CeCreateFile) CeCreateFile = nullptr;
    decltype(&::CeReadFile) CeReadFile = nullptr;
    decltype(&::CeWriteFile) CeWriteFile = nullptr;
    decltype(&::CeCloseHandle) CeCloseHandle = nullptr;
    decltype(&::CeDeleteFile) CeDeleteFile = nullptr;

    // Fills the members from one module and answers true when none of them is null. A missing
    // export does not stop the others from being looked up, so after a false answer some members
    // are usable and some are null. Binding again simply overwrites the pointers.
    bool Bind(HMODULE module) {
// The macro uses the member's name three times: as the target, for its pointer type and, through
// #name, as the text passed to GetProcAddress. Renaming a member therefore changes which export is
// looked up. It is undefined after use because the later binding structs define their own BIND.
#define BIND(name) name = Bound<decltype(name)>(module, #name)
        BIND(CeRapiInitEx);
        BIND(CeRapiUninit);
        BIND(CeRapiGetError);
        BIND(CeGetLastError);
        BIND(CeFindFirstFile);
        BIND(CeFindClose);
        BIND(CeCreateFile);
        BIND(CeReadFile);
        BIND(CeWriteFile);
        BIND(CeCloseHandle);
        BIND(CeDeleteFile);
#undef BIND
        return CeRapiInitEx && CeRapiUninit && CeRapiGetError && CeGetLastError && CeFindFirstFile &&
               CeFindClose && CeCreateFile && CeReadFile && CeWriteFile && CeCloseHandle && CeDeleteFile;
    }

    // Opens a bracket with a well-formed record that lives on this function's stack. That suits
    // starts that finish at once and nested openings. A start that completes later writes
    // hrRapiInit into its record after the call has returned, so tests of such starts pass a
    // record of their own that outlives the wait.
    HRESULT Connect() const {
        RAPIINIT init{sizeof(RAPIINIT), nullptr, E_UNEXPECTED};
        return CeRapiInitEx(&init);
    }
    // Shortens CeCreateFile to the arguments the tests vary. Failure is kInvalid, not null. The
    // default sharing lets others read while the file is open, which is what allows Text to look
    // at a file through the host while a device handle still holds it.
    HANDLE Open(const wchar_t* path, DWORD access, DWORD disposition, DWORD share = FILE_SHARE_READ) const {
        return CeCreateFile(path, access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
};

// The same condition is reported in two forms. The device's last error is the plain code 1167, and
// the link error is that code inside an HRESULT: 0x8007048F ends in 0x048F, which is 4*256 + 8*16
// + 15 = 1167. Tests check both, since CeGetLastError and CeRapiGetError are separate channels.
constexpr HRESULT kNotConnectedRapiError = static_cast<HRESULT>(0x8007048F);
constexpr HRESULT kLinkLostRapiError = static_cast<HRESULT>(0x800704D4);  // HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED)
constexpr DWORD kNotConnected = 1167;
// The value CeCreateFile and CeFindFirstFile answer on failure. A null test would take a failed
// call for a good handle.
HANDLE const kInvalid = INVALID_HANDLE_VALUE;

// One binding and one control object serve the whole program, including the threads that tests
// start. They are filled by Bind before the tests run and only called through afterwards, so no
// lock is needed here. The state behind them belongs to the loaded DLL and survives from test to
// test, which is why SetUp has to reset it.
Rapi rapi;
StandIn control;

// Cuts every wide character down to one char, so it is right only for plain ASCII. The tests use
// it for trace and failure messages, not for values they compare.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Writes a value the way the journal writes handles: 0x, then upper-case digits without leading
// zeros, so 0x7777 gives "0x7777". Expected journal lines are built with it and must match to the
// character. Going through an unsigned type means INVALID_HANDLE_VALUE is not sign-extended in a
// 32-bit build. The longest result, 18 characters and a terminator, fits the buffer.
std::wstring HexText(ULONG_PTR value) {
    wchar_t text[32];
    swprintf(text, 32, L"0x%llX", static_cast<unsigned long long>(value));
    return text;
}
std::wstring HexText(HANDLE value) { return HexText(reinterpret_cast<ULONG_PTR>(value)); }

// A new empty folder: Wine reuses process ids, so a name may be left over from a run
// that could not clean up; take the next one then.
std::wstring MakeScratchFolder() {
    // The counter lasts as long as the process and is raised atomically, so each attempt within
    // one run gets a different number, starting at 1. Together with the process id it makes names
    // such as standin-test-120-1.
    static LONG counter = 0;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    for (;;) {
        // GetTempPathW answers a path that already ends in a backslash, so the folder name is
        // appended without one.
        const std::wstring folder = std::wstring(temp) + L"standin-test-" + std::to_wstring(GetCurrentProcessId()) +
                                    L"-" + std::to_wstring(InterlockedIncrement(&counter));
        if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
        // Only a name already taken leads to another turn of the loop. Repeating on other errors,
        // such as a temp folder that does not exist, would never end, so the path is returned
        // although nothing was created.
        if (GetLastError() != ERROR_ALREADY_EXISTS) return folder;  // SetUp's own check then fails
    }
}

// Deletes depth first, because RemoveDirectoryW accepts only an empty folder. Errors are ignored
// throughout: whatever cannot be removed stays on disk, and MakeScratchFolder steps over the
// leftover name in a later run.
void RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // In a do-while loop, continue jumps to the condition, so FindNextFileW still moves on
            // to the next entry. Without this test the recursion would enter the folder itself
            // through "." and its parent through "..".
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            // DeleteFileW refuses a read-only file, and several tests create one. The folder test
            // below is not disturbed by the change, since it uses the attributes the search had
            // already copied into found.
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                RemoveTree(path);
            else
                DeleteFileW(path.c_str());
        } while (FindNextFileW(search, &found));
        // The search is closed before the folder is removed, because an open search handle can
        // keep the folder from going away.
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

bool WriteHostFile(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

// The whole file, or "<missing>".
std::string ReadHostFile(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Any failure to open gives this text, not only an absent file. A comparison with expected
    // content then fails with a readable value instead of an empty string, which could pass for an
    // empty file.
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    // The loop below ends when a read succeeds with no bytes, which is the end of the file, and
    // also when a read fails. In the second case the caller gets what had been read so far.
    char chunk[65536];
    DWORD count = 0;
    while (ReadFile(file, chunk, sizeof chunk, &count, nullptr) && count > 0) bytes.append(chunk, count);
    CloseHandle(file);
    return bytes;
}

// True for folders as well as files. Any failure to read the attributes counts as absent.
bool HostExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Makes test data in which a lost, repeated or shifted piece shows. The factor 131 alone would
// repeat after 256 bytes; the i / 251 term moves each later stretch. Bytes 0, 1 and 2 are 0, 131
// and 6 (262 & 0xFF), while byte 256 is 1 and not 0 again. The same index gives the same byte, so
// a shorter pattern is a prefix of a longer one.
std::string Pattern(size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

// Thread entry that calls the std::function its parameter points to. Nothing is copied, so the
// function object and whatever it captured by reference must outlive the thread; OnOtherThread
// guarantees that by waiting.
DWORD WINAPI RunWork(LPVOID work) {
    (*static_cast<const std::function<void()>*>(work))();
    return 0;
}

// Runs work on a thread of its own and waits for it.
void OnOtherThread(const std::function<void()>& work) {
    // The const_cast only gets the pointer through LPVOID. RunWork casts it back to a pointer to
    // const before use.
    HANDLE thread = CreateThread(nullptr, 0, RunWork, const_cast<std::function<void()>*>(&work), 0, nullptr);
    // A fatal assertion in a helper returns from the helper alone. If no thread could be started,
    // the test is marked as failed but carries on without the work having run.
    ASSERT_NE(nullptr, thread);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

// Asks twice: first with no buffer for the length, then with room for the text and its terminator,
// which resize drops again. A line added by another thread between the two calls would not fit and
// be cut off, so read the journal when the other threads are done.
std::wstring Journal(const StandIn& standIn = control) {
    const DWORD length = standIn.Journal(nullptr, 0);
    std::wstring text(length + 1, L'\0');
    standIn.Journal(&text[0], length + 1);
    text.resize(length);
    return text;
}

// Splits the journal at line feeds. The text "a\nb\n" gives two lines and not a third empty one,
// because start has then reached the end of the text. A last line without a line feed is kept, and
// an empty journal gives an empty vector.
std::vector<std::wstring> JournalLines() {
    std::vector<std::wstring> lines;
    const std::wstring text = Journal();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Takes the rapi.dll that is already loaded and loads one only when there is none, so that all
// tests talk to the same instance and its state. The module is not released again, which keeps the
// global pointers valid until the process ends.
bool Bind() {
    HMODULE module = GetModuleHandleW(L"rapi.dll");
    if (!module) module = LoadLibraryW(L"rapi.dll");
    return module && rapi.Bind(module) && control.Bind();
}

// A fresh device folder for every test (root\device; outside files go beside it), the
// stand-in cleared and no bracket open on this thread.
class StandInTest : public ::testing::Test {
protected:
    // Runs once for each test suite built on this fixture, not once per program. The repeats are
    // harmless, since they find the module loaded and store the same addresses. The result is kept
    // so that SetUp can fail each test with a message instead of calling through null pointers.
    static void SetUpTestSuite() { bound_ = Bind(); }

    void SetUp() override {
        ASSERT_TRUE(bound_) << "rapi.dll with the stand-in's exports did not load";
        scratch = MakeScratchFolder();
        root = scratch + L"\\device";
        // MakeScratchFolder does not report a failure. If the scratch folder is missing, this
        // creation fails as well, and the test stops here.
        ASSERT_TRUE(CreateDirectoryW(root.c_str(), nullptr));
        control.SetRoot(root.c_str());
        control.Clear();
        CloseBrackets();
        // Taken last, after the cleanup above, so that Handles() starts at zero even if an earlier
        // test left something open.
        handlesAtStart_ = control.OpenHandles();
    }

    // The order matters. Brackets are closed and faults cleared first, then the handle count is
    // compared, and the folder goes last, because a file that is still open on the host could not
    // be deleted.
    void TearDown() override {
        CloseBrackets();
        control.Clear();
        // Compared with the start, so a leak is reported by the test that made it only.
        EXPECT_EQ(handlesAtStart_, control.OpenHandles()) << "a handle was left open";
        RemoveTree(scratch);
    }

    // Works for both ways of counting: nested brackets go one per turn, and a mode in which one
    // closing ends the session needs a single turn. It reaches only the brackets of the calling
    // thread. The loop relies on CeRapiUninit lowering the depth whenever a bracket is open.
    static void CloseBrackets() {
        while (control.BracketDepth() > 0) rapi.CeRapiUninit();
    }

    std::wstring Host(const std::wstring& devicePath) const { return root + devicePath; }
    // Device handles this test has open.
    LONG Handles() const { return control.OpenHandles() - handlesAtStart_; }
    // Goes through the host and therefore works without a bracket and uses up no fault. Existing
    // content is replaced. The assertion leaves only Put when it fails, and the test itself goes
    // on.
    void Put(const std::wstring& devicePath, const std::string& bytes) const {
        ASSERT_TRUE(WriteHostFile(Host(devicePath), bytes)) << Narrow(devicePath);
    }
    std::string Text(const std::wstring& devicePath) const { return ReadHostFile(Host(devicePath)); }

    std::wstring scratch;
    std::wstring root;

private:
    static bool bound_;
    LONG handlesAtStart_ = 0;
};
bool StandInTest::bound_ = false;

// Same, with one connection bracket open on the test's thread.
class ConnectedTest : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        // A fatal failure in the base SetUp has returned only from that function. Without this
        // check the connection would be tried through pointers that may be null.
        if (HasFatalFailure()) return;
        ASSERT_EQ(S_OK, rapi.Connect());
    }
};

// --- Exports -----------------------------------------------------------------------------

TEST(StandInExports, AreUndecoratedAndComplete) {
    // Has no fixture, so it must find or load the DLL itself; it may be the first test to run.
    HMODULE module = GetModuleHandleW(L"rapi.dll");
    if (!module) module = LoadLibraryW(L"rapi.dll");
    ASSERT_NE(nullptr, module);
    struct Export {
        const char* name;
        // Size of the arguments on the stack in a 32-bit build, four bytes for each: CeCreateFile
        // takes seven arguments and so has 28. The stdcall convention appends this figure to the
        // name, as in CeCreateFile@28, and the loop checks that the plain name is exported and the
        // decorated one is not.
        int argumentBytes;
    };
    const Export exports[] = {
        {"CeRapiInitEx", 4},        {"CeRapiUninit", 0},          {"CeRapiGetError", 0},
        {"CeGetLastError", 0},      {"CeFindFirstFile", 8},       {"CeFindClose", 4},
        {"CeCreateFile", 28},       {"CeReadFile", 20},           {"CeWriteFile", 20},
        {"CeCloseHandle", 4},       {"CeDeleteFile", 4},          {"StandInSetFault", 20},
        {"StandInClear", 0},        {"StandInSetMode", 4},        {"StandInSetRoot", 4},
        {"StandInOpenHandles", 0},  {"StandInOpenBrackets", 0},   {"StandInBracketDepth", 0},
        {"StandInMaxBracketDepth", 0}, {"StandInJournal", 8},  {"StandInConfigure", 4},
    };
    for (const Export& e : exports) {
        EXPECT_NE(nullptr, GetProcAddress(module, e.name)) << e.name;
        const std::string decorated = std::string(e.name) + "@" + std::to_string(e.argumentBytes);
        EXPECT_EQ(nullptr, GetProcAddress(module, decorated.c_str())) << decorated;
    }
    // Local objects are bound here, so the check does not depend on what the global ones already
    // hold.
    Rapi bound;
    EXPECT_TRUE(bound.Bind(module));
    StandIn standIn;
    EXPECT_TRUE(standIn.Bind());
}

// --- Connection brackets -------------------------------------------------------------------

struct BracketStep {
    char action;  // o open, c close, g genuine mode, n counted mode
    // For the mode steps no device call is made, and the expected answer is simply S_OK, the value
    // the loop starts with.
    HRESULT answer;
    LONG depth;
};
struct BracketCase {
    const char* name;
    // Steps run in order on one thread, each starting from the state the previous one left.
    // maxDepth is the deepest nesting since the Clear at the start of the case, not the depth at
    // its end.
    std::vector<BracketStep> steps;
    LONG maxDepth;
};

// Runs small scripts of openings, closings and mode changes. After every step it compares both
// bracket counts and then tries to open a real file, so that the counts and the actual effect of a
// bracket are checked together.
TEST_F(StandInTest, BracketRulesInBothModes) {
    const HRESULT already = CERAPI_E_ALREADYINITIALIZED;
    // The fourth script shows that changing the mode leaves open brackets as they are: three
    // counted openings stay at depth 3 when genuine mode begins, and the next closing drops
    // straight to 0. In counted mode that closing would have left 2.
    const BracketCase cases[] = {
        {"counted: openings nest, a closing ends the innermost",
         {{'o', S_OK, 1}, {'o', S_OK, 2}, {'o', S_OK, 3}, {'c', S_OK, 2}, {'c', S_OK, 1}, {'c', S_OK, 0}},
         3},
        {"counted: a closing with none open does nothing",
         {{'c', E_FAIL, 0}, {'c', E_FAIL, 0}, {'o', S_OK, 1}, {'c', S_OK, 0}, {'c', E_FAIL, 0}},
         1},
        {"genuine: a second opening is refused and opens nothing",
         {{'g', S_OK, 0}, {'o', S_OK, 1}, {'o', already, 1}, {'o', already, 1}, {'c', S_OK, 0}, {'c', E_FAIL, 0}},
         1},
        {"genuine: any closing ends the whole session",
         {{'o', S_OK, 1}, {'o', S_OK, 2}, {'o', S_OK, 3}, {'g', S_OK, 3}, {'c', S_OK, 0}, {'o', S_OK, 1}, {'c', S_OK, 0}},
         3},
        {"back to counted: openings nest again",
         {{'g', S_OK, 0}, {'o', S_OK, 1}, {'n', S_OK, 1}, {'o', S_OK, 2}, {'c', S_OK, 1}, {'c', S_OK, 0}},
         2},
    };
    Put(L"\\probe.txt", "x");
    for (const BracketCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Clear returns to counted mode and restarts the maximum. The third script ends in genuine
        // mode and the fourth begins with three nested openings, so without this line its second
        // opening would be refused.
        control.Clear();
        int index = 0;
        for (const BracketStep& step : c.steps) {
            SCOPED_TRACE("step " + std::to_string(index++) + " '" + step.action + "'");
            HRESULT answer = S_OK;
            if (step.action == 'o') answer = rapi.Connect();
            else if (step.action == 'c') answer = rapi.CeRapiUninit();
            else control.SetMode(step.action == 'g' ? L"genuine" : L"counted");
            EXPECT_EQ(step.answer, answer);
            EXPECT_EQ(step.depth, control.BracketDepth());
            // OpenBrackets counts the process and BracketDepth the calling thread. They agree here
            // because no other thread has a bracket open.
            EXPECT_EQ(step.depth, control.OpenBrackets());
            // Device calls work exactly while a bracket is open.
            HANDLE file = rapi.Open(L"\\probe.txt", GENERIC_READ, OPEN_EXISTING);
            EXPECT_EQ(step.depth > 0, file != kInvalid);
            if (file != kInvalid) rapi.CeCloseHandle(file);
        }
        EXPECT_EQ(c.maxDepth, control.MaxBracketDepth());
        CloseBrackets();
    }
}

// Checks which openings are accepted and what each leaves behind: the answer, the link error, the
// depth and the fields of the record. A wrong record is an argument error, whereas a missing
// device answers E_FAIL and keeps the detail in CeRapiGetError.
TEST_F(StandInTest, OpeningRecordAndNoDevice) {
    struct Case {
        const char* name;
        bool nullRecord;
        DWORD size;
        bool device;
        HRESULT answer;
        HRESULT rapiError;
    };
    const Case cases[] = {
        {"record of the right size", false, sizeof(RAPIINIT), true, S_OK, S_OK},
        {"record too small", false, sizeof(RAPIINIT) - 4, true, E_INVALIDARG, E_INVALIDARG},
        {"record too large", false, sizeof(RAPIINIT) + 4, true, E_INVALIDARG, E_INVALIDARG},
        {"size zero", false, 0, true, E_INVALIDARG, E_INVALIDARG},
        {"no record", true, 0, true, E_INVALIDARG, E_INVALIDARG},
        {"no device connected", false, sizeof(RAPIINIT), false, E_FAIL, kNotConnectedRapiError},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null root means that no device is connected. It is set in each turn, so one case does
        // not inherit the state of the case before.
        control.SetRoot(c.device ? root.c_str() : nullptr);
        // hrRapiInit starts with a value that no outcome uses, so an untouched field can be told
        // from one that was written. With the right size it must afterwards equal the answer,
        // E_FAIL included. In the other cases, and when no record was passed, it must still be
        // 0x12345678.
        RAPIINIT init{c.size, nullptr, static_cast<HRESULT>(0x12345678)};
        const HRESULT answer = rapi.CeRapiInitEx(c.nullRecord ? nullptr : &init);
        EXPECT_EQ(c.answer, answer);
        EXPECT_EQ(c.rapiError, rapi.CeRapiGetError());
        EXPECT_EQ(c.answer == S_OK ? 1 : 0, control.BracketDepth());
        // The outcome is stored only in a record of the right size.
        EXPECT_EQ(c.size == sizeof(RAPIINIT) ? answer : static_cast<HRESULT>(0x12345678), init.hrRapiInit);
        EXPECT_EQ(nullptr, init.heRapiInit);
        CloseBrackets();
    }
    control.SetRoot((scratch + L"\\no-such-folder").c_str());
    EXPECT_EQ(E_FAIL, rapi.Connect()) << "a root folder that is missing is no device";
    EXPECT_EQ(kNotConnectedRapiError, rapi.CeRapiGetError());
    EXPECT_EQ(0, control.OpenBrackets());
    // Puts the real root back after the missing folder, this time with a backslash at its end.
    // Joined with a device path this gives two separators in a row.
    control.SetRoot((root + L"\\").c_str());
    EXPECT_EQ(S_OK, rapi.Connect()) << "a trailing separator on the root is fine";
}

// Separates what is kept per thread (depth, maximum, last error) from what is shared by the
// process (total brackets and faults). The other thread runs to its end inside OnOtherThread, so
// the steps happen in a fixed order.
TEST_F(StandInTest, BracketsBelongToTheirThread) {
    Put(L"\\a.txt", "a");
    ASSERT_EQ(S_OK, rapi.Connect());
    ASSERT_EQ(S_OK, rapi.Connect());
    // The failed deletion plants the code 2. The other thread then produces 1167 and 31, and the
    // check after it shows that this thread still reads 2.
    EXPECT_FALSE(rapi.CeDeleteFile(L"\\none"));  // this thread's last error: 2
    // Armed to fire once and used up by the other thread's search. The search made here afterwards
    // has to succeed, which would not be so if each thread had its own copy of the fault.
    control.SetFault(L"find", 0, 1, 31, 0);  // faults are per process
    OnOtherThread([] {
        EXPECT_EQ(0, control.BracketDepth());
        EXPECT_EQ(2, control.OpenBrackets());
        EXPECT_EQ(kInvalid, rapi.Open(L"\\a.txt", GENERIC_READ, OPEN_EXISTING));
        EXPECT_EQ(kNotConnected, rapi.CeGetLastError());
        EXPECT_EQ(E_FAIL, rapi.CeRapiUninit()) << "closes nothing of the other thread";
        EXPECT_EQ(S_OK, rapi.Connect());
        EXPECT_EQ(3, control.OpenBrackets());
        CE_FIND_DATA record;
        EXPECT_EQ(kInvalid, rapi.CeFindFirstFile(L"\\a.txt", &record));
        EXPECT_EQ(31u, rapi.CeGetLastError());
        // The process has three brackets open at this moment, two here and one on the other
        // thread, but the maximum counts only the nesting of the thread that asks.
        EXPECT_EQ(1, control.MaxBracketDepth());
        EXPECT_EQ(S_OK, rapi.CeRapiUninit());
    });
    EXPECT_EQ(2, control.BracketDepth());
    EXPECT_EQ(2, control.OpenBrackets());
    EXPECT_EQ(2, control.MaxBracketDepth());
    EXPECT_EQ(2u, rapi.CeGetLastError()) << "last error is the thread's own";
    CE_FIND_DATA record;
    HANDLE search = rapi.CeFindFirstFile(L"\\a.txt", &record);
    EXPECT_NE(kInvalid, search) << "the other thread used the fault up";
    rapi.CeFindClose(search);

    // With two brackets still open on this thread, genuine mode would refuse another opening here.
    // The other thread may still open, since the rule looks at the caller's own brackets.
    control.SetMode(L"genuine");
    OnOtherThread([] {
        EXPECT_EQ(S_OK, rapi.Connect()) << "a session of another thread is no obstacle";
        EXPECT_EQ(S_OK, rapi.CeRapiUninit());
    });
    // Clear does not close brackets. The maximum restarts at the present depth, 2, rather than at
    // 0.
    control.Clear();
    EXPECT_EQ(2, control.MaxBracketDepth()) << "after Clear, the depth open now is the deepest";
    CloseBrackets();
    // The depth is 1 now, but the maximum stays at the earlier 2 until Clear takes the present
    // depth as the new start.
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_EQ(2, control.MaxBracketDepth());
    control.Clear();
    EXPECT_EQ(1, control.MaxBracketDepth());
}

// Device calls outside any bracket fail with their failure value, report 1167, and
// leave files, handles and armed faults as they were.
TEST_F(StandInTest, DeviceCallsNeedAnOpenBracket) {
    Put(L"\\a.txt", "keep");
    ASSERT_EQ(S_OK, rapi.Connect());
    // File and search are opened in a bracket that is closed again before the calls are tried.
    // Their handles are good, so the failures that follow come from the missing bracket and not
    // from a bad handle.
    HANDLE file = rapi.Open(L"\\rw.txt", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
    CE_FIND_DATA record;
    HANDLE search = rapi.CeFindFirstFile(L"\\a.txt", &record);
    ASSERT_NE(kInvalid, file);
    ASSERT_NE(kInvalid, search);
    ASSERT_EQ(S_OK, rapi.CeRapiUninit());

    struct Call {
        const char* name;
        const wchar_t* fault;  // armed to fail once; nullptr: the call has no fault
        // True means that the call failed. In the second half the same functions are used again,
        // and there a false answer from the two closing calls means that they worked.
        std::function<bool()> call;  // true when it answered its failure value
    };
    char buffer[16] = "data";
    // Starts at a value the calls do not produce, so the count == 0 tests prove that a refused
    // read or write sets the count.
    DWORD count = 99;
    // The two closing calls come last because reading and writing need the file handle. On the
    // second pass they really close, and the handle count returns to zero.
    const std::vector<Call> calls = {
        {"CeFindFirstFile", L"find", [&] { return rapi.CeFindFirstFile(L"\\a.txt", &record) == kInvalid; }},
        {"CeCreateFile existing", L"open_read", [&] { return rapi.Open(L"\\a.txt", GENERIC_READ, OPEN_EXISTING) == kInvalid; }},
        {"CeCreateFile new", L"open_write", [&] { return rapi.Open(L"\\new.txt", GENERIC_WRITE, CREATE_ALWAYS) == kInvalid; }},
        {"CeReadFile", L"read", [&] { return !rapi.CeReadFile(file, buffer, 4, &count, nullptr) && count == 0; }},
        {"CeWriteFile", L"write", [&] { return !rapi.CeWriteFile(file, buffer, 4, &count, nullptr) && count == 0; }},
        {"CeDeleteFile", L"delete", [&] { return !rapi.CeDeleteFile(L"\\a.txt"); }},
        {"CeCloseHandle", nullptr, [&] { return !rapi.CeCloseHandle(file); }},
        {"CeFindClose", nullptr, [&] { return !rapi.CeFindClose(search); }},
    };
    // Each fault gets a code of its own, counted up from 1000 in list order. Counting in the same
    // order later tells that the fault that fired belongs to this function and was not used up by
    // the refused calls.
    DWORD code = 1000;
    for (const Call& c : calls)
        if (c.fault) control.SetFault(c.fault, 0, 1, code++, 0);

    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.call());
        EXPECT_EQ(kNotConnected, rapi.CeGetLastError());
        EXPECT_EQ(kNotConnectedRapiError, rapi.CeRapiGetError());
    }
    EXPECT_EQ("keep", Text(L"\\a.txt"));
    EXPECT_FALSE(HostExists(Host(L"\\new.txt")));
    EXPECT_EQ(2, Handles());

    // In a bracket each armed fault fires now: none was used up above.
    ASSERT_EQ(S_OK, rapi.Connect());
    code = 1000;
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        if (c.fault) {
            EXPECT_TRUE(c.call());
            EXPECT_EQ(code++, rapi.CeGetLastError());
        } else {
            EXPECT_FALSE(c.call()) << "closes once connected";
        }
        // An armed fault is a failure on the device, not of the link. The last error carries its
        // code, while the link error goes back to S_OK.
        EXPECT_EQ(S_OK, rapi.CeRapiGetError());
    }
    EXPECT_EQ(0, Handles());
}

// --- Paths -------------------------------------------------------------------------------

TEST_F(ConnectedTest, PathsAreCaseInsensitive) {
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\Folder").c_str(), nullptr));
    Put(L"\\Folder\\File.TXT", "Mixed");
    // Every lookup in this test spells both folder and file in a different letter case from the
    // one on disk, so matching only the last part of the path would not be enough.
    HANDLE file = rapi.Open(L"\\FOLDER\\file.txt", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(kInvalid, file);
    char buffer[16] = {};
    DWORD count = 0;
    EXPECT_TRUE(rapi.CeReadFile(file, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ("Mixed", std::string(buffer, count));
    EXPECT_TRUE(rapi.CeCloseHandle(file));

    CE_FIND_DATA record;
    HANDLE search = rapi.CeFindFirstFile(L"\\folder\\FILE.txt", &record);
    ASSERT_NE(kInvalid, search);
    EXPECT_STREQ(L"File.TXT", record.cFileName) << "the name as stored";
    EXPECT_TRUE(rapi.CeFindClose(search));

    EXPECT_TRUE(rapi.CeDeleteFile(L"\\fOlDeR\\fIlE.tXt"));
    EXPECT_FALSE(HostExists(Host(L"\\Folder\\File.TXT")));
}

// Paths that could reach outside the device folder are refused with 3 by every call,
// before the host sees them.
TEST_F(ConnectedTest, PathsThatCouldLeaveTheRootAreRefused) {
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\sub").c_str(), nullptr));
    Put(L"\\a.txt", "inside");
    // The target outside the root really exists. A path that escaped would therefore open, replace
    // or delete something, and would not fail merely because nothing was there.
    ASSERT_TRUE(WriteHostFile(scratch + L"\\outside.txt", "outside"));
    // Covers parent steps with either separator and mixed, drive and relative paths, parts made of
    // dots or of dots and a space, a stream name, device names with and without an extension, and
    // empty and null paths. \sub/..\a.txt would end up inside the root again and is refused too,
    // so the parts of a path decide, not where it leads.
    const wchar_t* const paths[] = {
        L"\\..\\outside.txt",      L"\\sub\\..\\..\\outside.txt", L"\\a/../../outside.txt",
        L"\\sub/..\\a.txt",        L"C:\\outside.txt",            L"outside.txt",
        L"..\\outside.txt",        L"\\.\\a.txt",                 L"\\sub\\.",
        L"\\sub\\..",              L"\\...\\outside.txt",         L"\\sub\\.. \\..\\outside.txt",
        L"\\a.txt:stream",         L"\\NUL",                      L"\\sub\\con.txt",
        L"\\COM1",                 L"",                           nullptr,
    };
    for (const wchar_t* path : paths) {
        SCOPED_TRACE(path ? Narrow(path) : "(null)");
        CE_FIND_DATA record;
        EXPECT_EQ(kInvalid, rapi.CeFindFirstFile(path, &record));
        EXPECT_EQ(3u, rapi.CeGetLastError());
        // Opening with OPEN_ALWAYS and CREATE_ALWAYS asks for creation, so a path that slipped
        // through would leave a new or emptied file behind and be caught by the checks after the
        // loop.
        EXPECT_EQ(kInvalid, rapi.Open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS));
        EXPECT_EQ(3u, rapi.CeGetLastError());
        EXPECT_EQ(kInvalid, rapi.Open(path, GENERIC_WRITE, CREATE_ALWAYS));
        EXPECT_EQ(3u, rapi.CeGetLastError());
        EXPECT_FALSE(rapi.CeDeleteFile(path));
        EXPECT_EQ(3u, rapi.CeGetLastError());
    }
    EXPECT_EQ("outside", ReadHostFile(scratch + L"\\outside.txt"));
    EXPECT_EQ("inside", Text(L"\\a.txt"));
    EXPECT_TRUE(HostExists(Host(L"\\sub")));
}

// --- Find ----------------------------------------------------------------------------------

TEST_F(ConnectedTest, FindAnswersNamesAndPatterns) {
    Put(L"\\a.txt", "hello, world");
    Put(L"\\b.log", "log");
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\sub").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\sub2").c_str(), nullptr));
    Put(L"\\sub2\\c.txt", "c");
    struct Case {
        const wchar_t* pattern;
        const wchar_t* name;  // nullptr: no match
        DWORD error;
    };
    // The two error codes tell how far the search got. It is 2 when the containing folder exists
    // but nothing in it matches, and 3 when the folder itself is missing. The empty \sub answers 2
    // for \sub\*, because its dot entries do not count as matches.
    const Case cases[] = {
        {L"\\a.txt", L"a.txt", 0},        {L"\\*.log", L"b.log", 0},       {L"\\?.txt", L"a.txt", 0},
        {L"\\sub2\\*", L"c.txt", 0},       {L"\\sub2\\c.*", L"c.txt", 0},   {L"\\sub", L"sub", 0},
        {L"\\nomatch*", nullptr, 2},       {L"\\missing.txt", nullptr, 2},  {L"\\sub\\*", nullptr, 2},
        {L"\\missing\\*", nullptr, 3},     {L"\\missing\\a.txt", nullptr, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.pattern));
        CE_FIND_DATA record{};
        HANDLE search = rapi.CeFindFirstFile(c.pattern, &record);
        if (!c.name) {
            EXPECT_EQ(kInvalid, search);
            EXPECT_EQ(c.error, rapi.CeGetLastError());
            continue;
        }
        ASSERT_NE(kInvalid, search);
        EXPECT_NE(nullptr, search);
        EXPECT_STREQ(c.name, record.cFileName);
        EXPECT_TRUE(rapi.CeFindClose(search));
    }
    EXPECT_EQ(0, Handles());

    // Which entry of the root comes first is left open. The check is only that it is not one of
    // the dot entries that a host search may begin with.
    CE_FIND_DATA all;
    HANDLE search = rapi.CeFindFirstFile(L"\\*", &all);
    ASSERT_NE(kInvalid, search);
    EXPECT_STRNE(L".", all.cFileName);
    EXPECT_STRNE(L"..", all.cFileName);
    EXPECT_TRUE(rapi.CeFindClose(search));
}

TEST_F(ConnectedTest, FindFillsTheRecord) {
    Put(L"\\a.txt", "hello, world");
    Put(L"\\b.log", "log");
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\sub").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\Sub2").c_str(), nullptr));
    Put(L"\\sub\\c.txt", "c");
    Put(L"\\Sub2\\c.txt", "c");
    WIN32_FILE_ATTRIBUTE_DATA host;
    ASSERT_TRUE(GetFileAttributesExW(Host(L"\\a.txt").c_str(), GetFileExInfoStandard, &host));

    CE_FIND_DATA record;
    // Filling the record with 0xCC shows that the call writes all the checked fields, including
    // the end of the name buffer. A field that was left alone would still hold 0xCC bytes.
    memset(&record, 0xCC, sizeof record);
    HANDLE search = rapi.CeFindFirstFile(L"\\a.txt", &record);
    ASSERT_NE(kInvalid, search);
    EXPECT_EQ(1, Handles());
    EXPECT_EQ(host.dwFileAttributes, record.dwFileAttributes);
    EXPECT_EQ(0, CompareFileTime(&host.ftLastWriteTime, &record.ftLastWriteTime));
    EXPECT_EQ(0, CompareFileTime(&host.ftCreationTime, &record.ftCreationTime));
    EXPECT_EQ(0, CompareFileTime(&host.ftLastAccessTime, &record.ftLastAccessTime));
    EXPECT_EQ(0u, record.nFileSizeHigh);
    // "hello, world" has 12 bytes. The name a.txt has five characters, so index 5, checked below,
    // is its terminator.
    EXPECT_EQ(12u, record.nFileSizeLow);
    EXPECT_NE(0u, record.dwOID);
    EXPECT_EQ(0, record.cFileName[5]) << "name terminated, rest cleared";
    EXPECT_EQ(0, record.cFileName[MAX_PATH - 1]);

    CE_FIND_DATA again, other, folder;
    HANDLE second = rapi.CeFindFirstFile(L"\\A.TXT", &again);
    HANDLE third = rapi.CeFindFirstFile(L"\\b.log", &other);
    // The question mark stands for exactly one character, so su? finds sub and not Sub2. That
    // makes the folder found predictable.
    HANDLE fourth = rapi.CeFindFirstFile(L"\\su?", &folder);
    ASSERT_NE(kInvalid, second);
    ASSERT_NE(kInvalid, third);
    ASSERT_NE(kInvalid, fourth);
    EXPECT_EQ(record.dwOID, again.dwOID) << "stable for the same file";
    EXPECT_NE(record.dwOID, other.dwOID);
    EXPECT_TRUE(folder.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    // Two searches for the same file share the object id but have separate handles, and each must
    // be closed by itself.
    EXPECT_NE(search, second);
    EXPECT_EQ(4, Handles());
    for (HANDLE h : {search, second, third, fourth}) EXPECT_TRUE(rapi.CeFindClose(h));
    EXPECT_EQ(0, Handles());

    // The identity is the whole path, in any letter case: same file, same id.
    auto oid = [](const wchar_t* path) {
        CE_FIND_DATA found{};
        HANDLE h = rapi.CeFindFirstFile(path, &found);
        EXPECT_NE(kInvalid, h) << Narrow(path);
        rapi.CeFindClose(h);
        return found.dwOID;
    };
    EXPECT_EQ(oid(L"\\Sub2\\c.txt"), oid(L"\\SUB2\\C.TXT"));
    // Sub2 holds a single file, so the pattern can only find c.txt, and its id must equal the one
    // from the search by name. The last line takes a file of the same name in another folder,
    // which must have a different id.
    EXPECT_EQ(oid(L"\\Sub2\\c.txt"), oid(L"\\sub2\\*"));
    EXPECT_NE(oid(L"\\Sub2\\c.txt"), oid(L"\\sub\\c.txt"));
}

// A search for one name (no pattern) answers exactly what the host's own search of that
// path answers: the same record, name as stored, or the same error.
TEST_F(ConnectedTest, FindByNameAnswersAsTheHostSearch) {
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\Folder").c_str(), nullptr));
    Put(L"\\Folder\\File.TXT", "Mixed case");
    Put(L"\\a.txt", "hello, world");
    Put(L"\\locked.txt", "read-only");
    ASSERT_TRUE(SetFileAttributesW(Host(L"\\locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    Put(L"\\.hidden", "dot file");
    // Includes spellings whose treatment is up to the host: a trailing backslash, the root alone,
    // a trailing dot and a file used as a folder. The expected answers are therefore asked from
    // the host at run time and not written down here.
    const wchar_t* const names[] = {
        L"\\a.txt",          L"\\A.TXT",            L"\\folder\\file.txt", L"\\FOLDER",
        L"\\Folder\\",      L"\\",                 L"\\locked.txt",      L"\\.hidden",
        L"\\a.txt.",         L"\\a.txt\\x",        L"\\missing.txt",     L"\\missing\\a.txt",
        L"\\folder\\missing.txt",
    };
    for (const wchar_t* name : names) {
        SCOPED_TRACE(Narrow(name));
        WIN32_FIND_DATAW expected;
        HANDLE hostSearch = FindFirstFileW(Host(name).c_str(), &expected);
        // The host's error is read at once, before FindClose or the device call can change the
        // thread's last error. Zero stands for "found" in the rest of the loop.
        DWORD hostError = hostSearch == kInvalid ? GetLastError() : 0;
        // A host search may report an empty result as "no more files". It is counted as "file not
        // found", the code the device gives when nothing matches.
        if (hostError == ERROR_NO_MORE_FILES) hostError = ERROR_FILE_NOT_FOUND;
        if (hostSearch != kInvalid) FindClose(hostSearch);

        CE_FIND_DATA record;
        HANDLE search = rapi.CeFindFirstFile(name, &record);
        if (hostError) {
            EXPECT_EQ(kInvalid, search);
            EXPECT_EQ(hostError, rapi.CeGetLastError());
            continue;
        }
        ASSERT_NE(kInvalid, search);
        EXPECT_STREQ(expected.cFileName, record.cFileName);
        EXPECT_EQ(expected.dwFileAttributes, record.dwFileAttributes);
        EXPECT_EQ(0, CompareFileTime(&expected.ftCreationTime, &record.ftCreationTime));
        EXPECT_EQ(0, CompareFileTime(&expected.ftLastAccessTime, &record.ftLastAccessTime));
        EXPECT_EQ(0, CompareFileTime(&expected.ftLastWriteTime, &record.ftLastWriteTime));
        EXPECT_EQ(expected.nFileSizeHigh, record.nFileSizeHigh);
        EXPECT_EQ(expected.nFileSizeLow, record.nFileSizeLow);
        EXPECT_TRUE(rapi.CeFindClose(search));
    }
    EXPECT_EQ(0, Handles());
}

// --- Files ---------------------------------------------------------------------------------

TEST_F(ConnectedTest, CreateWriteReadDeleteRoundTrip) {
    // The pattern is larger than the 65536-byte pieces ReadHostFile works with and is written in
    // three calls, so a mistake in file position or in joining the pieces would show.
    const std::string data = Pattern(300000);
    HANDLE file = rapi.Open(L"\\doc.bin", GENERIC_WRITE, CREATE_NEW, 0);
    ASSERT_NE(kInvalid, file);
    EXPECT_NE(nullptr, file);
    EXPECT_EQ(1, Handles());
    DWORD count = 0;
    EXPECT_TRUE(rapi.CeWriteFile(file, data.data(), 100, &count, nullptr));
    EXPECT_EQ(100u, count);
    // A write of no bytes succeeds and must not move the file position. The next write continues
    // at offset 100, and the comparison with the host file would fail if there were a gap.
    EXPECT_TRUE(rapi.CeWriteFile(file, data.data() + 100, 0, &count, nullptr));
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(rapi.CeWriteFile(file, data.data() + 100, static_cast<DWORD>(data.size() - 100), &count, nullptr));
    EXPECT_EQ(data.size() - 100, count);
    EXPECT_TRUE(rapi.CeCloseHandle(file));
    EXPECT_EQ(0, Handles());
    // Compared with == inside EXPECT_TRUE so that a failure does not print two strings of 300000
    // bytes.
    EXPECT_TRUE(data == Text(L"\\doc.bin"));

    file = rapi.Open(L"\\doc.bin", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(kInvalid, file);
    // The buffer has 1000 bytes more than the file, so the count must come from the file's size
    // and not from the request.
    std::string back(data.size() + 1000, '\0');
    EXPECT_TRUE(rapi.CeReadFile(file, &back[0], static_cast<DWORD>(back.size()), &count, nullptr));
    EXPECT_EQ(data.size(), count);
    back.resize(count);
    EXPECT_TRUE(data == back);
    // A read at the end of the file is a success with a count of 0, not an error. Callers have to
    // use the count to recognise the end.
    EXPECT_TRUE(rapi.CeReadFile(file, &back[0], 10, &count, nullptr)) << "end of file";
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(rapi.CeCloseHandle(file));

    EXPECT_TRUE(rapi.CeDeleteFile(L"\\doc.bin"));
    EXPECT_FALSE(HostExists(Host(L"\\doc.bin")));
    // From here on the codes separate a missing file, 2, from a missing folder, 3, for deleting as
    // well as for opening, even when the opening would create the file.
    EXPECT_FALSE(rapi.CeDeleteFile(L"\\doc.bin"));
    EXPECT_EQ(2u, rapi.CeGetLastError());
    EXPECT_EQ(kInvalid, rapi.Open(L"\\doc.bin", GENERIC_READ, OPEN_EXISTING));
    EXPECT_EQ(2u, rapi.CeGetLastError());
    EXPECT_EQ(kInvalid, rapi.Open(L"\\missing\\doc.bin", GENERIC_WRITE, CREATE_ALWAYS));
    EXPECT_EQ(3u, rapi.CeGetLastError());
    EXPECT_FALSE(rapi.CeDeleteFile(L"\\missing\\doc.bin"));
    EXPECT_EQ(3u, rapi.CeGetLastError());
}

TEST_F(ConnectedTest, CreateTellsWhetherTheFileExisted) {
    struct Case {
        DWORD disposition;
        bool exists;
        DWORD lastError;
    };
    const Case cases[] = {
        {CREATE_ALWAYS, true, ERROR_ALREADY_EXISTS}, {CREATE_ALWAYS, false, 0},
        {OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},   {OPEN_ALWAYS, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.disposition) + (c.exists ? " existing" : " new"));
        // Removes the file left by the case before, through the host, so that the device's last
        // error is not touched. Put then creates it again where the case wants it to exist.
        DeleteFileW(Host(L"\\f.txt").c_str());
        if (c.exists) Put(L"\\f.txt", "old");
        // Without a planted code, a last error of 0 could simply be left over. With it, the "new"
        // cases show that a successful creation resets the last error to 0.
        rapi.CeDeleteFile(L"\\none");  // leaves a last error of 2
        HANDLE file = rapi.Open(L"\\f.txt", GENERIC_WRITE, c.disposition);
        ASSERT_NE(kInvalid, file);
        EXPECT_EQ(c.lastError, rapi.CeGetLastError());
        EXPECT_TRUE(rapi.CeCloseHandle(file));
    }
}

TEST_F(ConnectedTest, ReadOnlyAndFoldersAreEmulated) {
    Put(L"\\ro.txt", "keep");
    ASSERT_TRUE(SetFileAttributesW(Host(L"\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\sub").c_str(), nullptr));
    struct Case {
        const wchar_t* path;
        DWORD access;
        DWORD disposition;
        DWORD error;  // 0: opens
    };
    // The access asked for does not decide alone. CREATE_ALWAYS is refused on a read-only file
    // even for reading, because it would empty the file, while OPEN_ALWAYS for reading opens what
    // is there. CREATE_NEW answers 80, file exists, ahead of the read-only refusal.
    const Case cases[] = {
        {L"\\ro.txt", GENERIC_READ, OPEN_EXISTING, 0},
        {L"\\ro.txt", GENERIC_READ, OPEN_ALWAYS, 0},
        {L"\\ro.txt", GENERIC_WRITE, OPEN_EXISTING, 5},
        {L"\\ro.txt", GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 5},
        {L"\\ro.txt", GENERIC_READ, CREATE_ALWAYS, 5},
        {L"\\ro.txt", GENERIC_WRITE, CREATE_ALWAYS, 5},
        {L"\\ro.txt", GENERIC_WRITE, TRUNCATE_EXISTING, 5},
        {L"\\ro.txt", GENERIC_WRITE, CREATE_NEW, 80},
        {L"\\sub", GENERIC_READ, OPEN_EXISTING, 5},
        {L"\\sub", GENERIC_READ, OPEN_ALWAYS, 5},
        {L"\\sub", GENERIC_WRITE, CREATE_ALWAYS, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.path) + " access " + std::to_string(c.access) + " disposition " +
                     std::to_string(c.disposition));
        HANDLE file = rapi.Open(c.path, c.access, c.disposition);
        if (c.error == 0) {
            EXPECT_NE(kInvalid, file);
            if (file != kInvalid) rapi.CeCloseHandle(file);
        } else {
            EXPECT_EQ(kInvalid, file);
            EXPECT_EQ(c.error, rapi.CeGetLastError());
        }
    }
    // The host would open a folder with these flags; the device does not.
    EXPECT_EQ(kInvalid, rapi.CeCreateFile(L"\\sub", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    EXPECT_EQ(5u, rapi.CeGetLastError());
    EXPECT_FALSE(rapi.CeDeleteFile(L"\\ro.txt"));
    EXPECT_EQ(5u, rapi.CeGetLastError());
    EXPECT_FALSE(rapi.CeDeleteFile(L"\\sub"));
    EXPECT_EQ(5u, rapi.CeGetLastError());
    EXPECT_EQ("keep", Text(L"\\ro.txt"));
    EXPECT_TRUE(HostExists(Host(L"\\sub")));

    // The attribute decides, not the name.
    ASSERT_TRUE(SetFileAttributesW(Host(L"\\ro.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
    // The same file and the same kind of opening were refused above. Only the attribute has
    // changed, which proves that the refusal came from it.
    HANDLE file = rapi.Open(L"\\ro.txt", GENERIC_WRITE, CREATE_ALWAYS);
    EXPECT_NE(kInvalid, file);
    EXPECT_TRUE(rapi.CeCloseHandle(file));
    EXPECT_TRUE(rapi.CeDeleteFile(L"\\ro.txt"));
}

TEST_F(ConnectedTest, SharingAndExistingFilesReportHostCodes) {
    Put(L"\\a.txt", "a");
    // Opened with no sharing at all, so a second opening and a deletion both meet a sharing
    // violation, code 32, until this handle is closed.
    HANDLE first = rapi.Open(L"\\a.txt", GENERIC_READ, OPEN_EXISTING, 0);
    ASSERT_NE(kInvalid, first);
    EXPECT_EQ(kInvalid, rapi.Open(L"\\a.txt", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ));
    EXPECT_EQ(32u, rapi.CeGetLastError());
    EXPECT_FALSE(rapi.CeDeleteFile(L"\\a.txt"));
    EXPECT_EQ(32u, rapi.CeGetLastError());
    EXPECT_TRUE(rapi.CeCloseHandle(first));

    HANDLE second = rapi.Open(L"\\a.txt", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ);
    EXPECT_NE(kInvalid, second) << "opens once the first is closed";
    EXPECT_TRUE(rapi.CeCloseHandle(second));
    // CREATE_NEW on an existing file fails with 80 and leaves the content alone, as the comparison
    // below confirms.
    EXPECT_EQ(kInvalid, rapi.Open(L"\\a.txt", GENERIC_WRITE, CREATE_NEW));
    EXPECT_EQ(80u, rapi.CeGetLastError());
    EXPECT_EQ("a", Text(L"\\a.txt"));
}

TEST_F(ConnectedTest, HandlesAreCheckedByKind) {
    Put(L"\\a.txt", "abc");
    HANDLE file = rapi.Open(L"\\a.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    CE_FIND_DATA record;
    HANDLE search = rapi.CeFindFirstFile(L"\\a.txt", &record);
    ASSERT_NE(kInvalid, file);
    ASSERT_NE(kInvalid, search);
    EXPECT_NE(file, search);
    EXPECT_EQ(2, Handles());

    char buffer[4];
    DWORD count = 0;
    const HANDLE unknown = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7777));
    // File and search handles come from one handle space but are not interchangeable. Every entry
    // is a call with a handle of the wrong kind, an unknown one or an empty one, and all must
    // answer 6 without closing anything.
    const std::vector<std::pair<const char*, std::function<BOOL()>>> wrong = {
        {"read a search", [&] { return rapi.CeReadFile(search, buffer, 1, &count, nullptr); }},
        {"write a search", [&] { return rapi.CeWriteFile(search, buffer, 1, &count, nullptr); }},
        {"close a search as a file", [&] { return rapi.CeCloseHandle(search); }},
        {"close a file as a search", [&] { return rapi.CeFindClose(file); }},
        {"read unknown", [&] { return rapi.CeReadFile(unknown, buffer, 1, &count, nullptr); }},
        {"close unknown", [&] { return rapi.CeCloseHandle(unknown); }},
        {"close invalid", [&] { return rapi.CeCloseHandle(kInvalid); }},
        {"close null", [&] { return rapi.CeCloseHandle(nullptr); }},
        {"find-close null", [&] { return rapi.CeFindClose(nullptr); }},
    };
    for (const auto& w : wrong) {
        SCOPED_TRACE(w.first);
        EXPECT_FALSE(w.second());
        EXPECT_EQ(6u, rapi.CeGetLastError());
    }
    EXPECT_EQ(2, Handles()) << "wrong closings close nothing";

    EXPECT_TRUE(rapi.CeCloseHandle(file));
    EXPECT_EQ(1, Handles());
    EXPECT_FALSE(rapi.CeCloseHandle(file)) << "closed twice";
    EXPECT_EQ(6u, rapi.CeGetLastError());
    EXPECT_TRUE(rapi.CeFindClose(search));
    EXPECT_FALSE(rapi.CeFindClose(search));
    EXPECT_EQ(6u, rapi.CeGetLastError());
    EXPECT_EQ(0, Handles());

    HANDLE reopened = rapi.Open(L"\\a.txt", GENERIC_READ, OPEN_EXISTING);
    // Were values given out again, a stale copy of the old handle would silently act on the newly
    // opened file. The read through the old value right below must still fail.
    EXPECT_NE(file, reopened) << "values are not reused, so a stale handle stays invalid";
    EXPECT_FALSE(rapi.CeReadFile(file, buffer, 1, &count, nullptr));
    EXPECT_TRUE(rapi.CeCloseHandle(reopened));
}

// --- Faults --------------------------------------------------------------------------------

// Each operation with skip/times: call i fails exactly when skip <= i < skip + times
// (times 0: from skip on), with the armed code, and a failing call leaves the host alone.
TEST_F(ConnectedTest, FaultsFailTheirOperationAfterSkipForTimes) {
    Put(L"\\a.txt", "0123456789");
    HANDLE rw = rapi.Open(L"\\rw.txt", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(kInvalid, rw);
    // The lambdas read this variable to know which round they are in, so the loop further down has
    // to count with it and must not declare a counter of its own. Otherwise open_write would use
    // the same disposition in every round.
    int call = 0;
    char buffer[4] = {'a', 'b', 'c', 'd'};
    DWORD count = 0;
    struct Operation {
        const wchar_t* name;
        std::function<bool()> call;  // true when the call succeeded
    };
    const std::vector<Operation> operations = {
        {L"find", [&] {
             CE_FIND_DATA record;
             HANDLE h = rapi.CeFindFirstFile(L"\\a.txt", &record);
             return h != kInvalid && rapi.CeFindClose(h);
         }},
        {L"open_read", [&] {
             HANDLE h = rapi.Open(L"\\a.txt", GENERIC_READ, OPEN_EXISTING);
             return h != kInvalid && rapi.CeCloseHandle(h);
         }},
        {L"open_write", [&] {  // every way of opening that creates
             const DWORD dispositions[] = {CREATE_ALWAYS, CREATE_NEW, OPEN_ALWAYS};
             // Removed through the host before each opening, so that CREATE_NEW can succeed and a
             // file found afterwards must have been made by this opening.
             DeleteFileW(Host(L"\\new.txt").c_str());
             HANDLE h = rapi.Open(L"\\new.txt", GENERIC_WRITE, dispositions[call % 3]);
             const bool created = HostExists(Host(L"\\new.txt"));
             EXPECT_EQ(h != kInvalid, created) << "a refused opening creates nothing";
             return h != kInvalid && rapi.CeCloseHandle(h);
         }},
        {L"read", [&] { return rapi.CeReadFile(rw, buffer, 4, &count, nullptr) != FALSE; }},
        {L"write", [&] {
             // Measured through the host while the handle is still open. A failing write must
             // leave the size as it was, and a successful one adds exactly four bytes.
             const size_t before = Text(L"\\rw.txt").size();
             const bool ok = rapi.CeWriteFile(rw, buffer, 4, &count, nullptr);
             EXPECT_EQ(before + (ok ? 4 : 0), Text(L"\\rw.txt").size());
             return ok;
         }},
        {L"delete", [&] {
             // Put makes the file anew in every round. The host must therefore still have it after
             // a failed deletion and lose it after a successful one.
             Put(L"\\d.txt", "d");
             const bool ok = rapi.CeDeleteFile(L"\\d.txt");
             EXPECT_EQ(!ok, HostExists(Host(L"\\d.txt")));
             return ok;
         }},
    };
    struct Arming {
        DWORD skip;
        DWORD times;
    };
    // In six calls numbered from 0, {0, 1} fails call 0, {1, 2} fails calls 1 and 2, {2, 0} fails
    // calls 2 to 5, and {0, 0} fails all of them.
    const Arming armings[] = {{0, 1}, {1, 2}, {2, 0}, {0, 0}};
    const int calls = 6;
    for (const Operation& op : operations) {
        for (const Arming& arming : armings) {
            SCOPED_TRACE(Narrow(op.name) + " skip=" + std::to_string(arming.skip) +
                         " times=" + std::to_string(arming.times));
            // Drops the fault of the previous combination. Without it a fault with times 0 would
            // go on failing another operation in later rounds.
            control.Clear();
            control.SetFault(op.name, arming.skip, arming.times, 0x1F, 0);
            for (call = 0; call < calls; ++call) {
                const DWORD i = static_cast<DWORD>(call);
                const bool fails = i >= arming.skip && (arming.times == 0 || i < arming.skip + arming.times);
                EXPECT_EQ(!fails, op.call()) << "call " << call;
                if (fails) {
                    EXPECT_EQ(0x1Fu, rapi.CeGetLastError()) << "call " << call;
                }
            }
        }
    }
    // The last arming has no end, so faults are cleared before the shared handle is closed.
    control.Clear();
    EXPECT_TRUE(rapi.CeCloseHandle(rw));
}

TEST_F(ConnectedTest, FaultsAreIndependentAndReplaceable) {
    Put(L"\\a.txt", "abc");
    // Opens a.txt and closes it at once, so that the next opening does not meet a sharing
    // violation. The disposition selects which fault applies: OPEN_EXISTING belongs to open_read,
    // and the ones that may create belong to open_write.
    auto opens = [](DWORD disposition) {
        HANDLE h = rapi.Open(L"\\a.txt", GENERIC_READ | GENERIC_WRITE, disposition);
        return h != kInvalid && rapi.CeCloseHandle(h);
    };
    auto finds = [] {
        CE_FIND_DATA record;
        HANDLE h = rapi.CeFindFirstFile(L"\\a.txt", &record);
        return h != kInvalid && rapi.CeFindClose(h);
    };

    control.SetFault(L"open_read", 0, 0, 5, 0);
    EXPECT_FALSE(opens(OPEN_EXISTING));
    EXPECT_TRUE(opens(OPEN_ALWAYS)) << "open_write is not armed";
    EXPECT_TRUE(opens(TRUNCATE_EXISTING)) << "truncating is neither reading nor creating";
    EXPECT_TRUE(finds());

    control.SetFault(L"open_write", 0, 0, 6, 0);
    control.SetFault(L"find", 0, 0, 7, 0);
    EXPECT_FALSE(opens(OPEN_EXISTING));
    EXPECT_EQ(5u, rapi.CeGetLastError());
    EXPECT_FALSE(opens(CREATE_ALWAYS));
    EXPECT_EQ(6u, rapi.CeGetLastError());
    EXPECT_FALSE(finds());
    EXPECT_EQ(7u, rapi.CeGetLastError());

    // Arming an operation again replaces both its code and its counters. The first search passes
    // as the skipped one, the second fails with 8, and the third passes because the single failure
    // is used up.
    control.SetFault(L"find", 1, 1, 8, 0);  // replaces the fault of find
    EXPECT_TRUE(finds());
    EXPECT_FALSE(finds());
    EXPECT_EQ(8u, rapi.CeGetLastError());
    EXPECT_TRUE(finds());
    EXPECT_FALSE(opens(OPEN_EXISTING)) << "the others stay armed";

    control.SetFault(L"no_such_operation", 0, 0, 9, 0);
    control.Clear();
    EXPECT_TRUE(opens(OPEN_EXISTING));
    EXPECT_TRUE(opens(CREATE_ALWAYS));
    EXPECT_TRUE(finds());
}

// Calls refused before reaching the file system leave the fault for the next call.
TEST_F(ConnectedTest, RefusedCallsDoNotUseUpFaults) {
    Put(L"\\a.txt", "abc");
    HANDLE file = rapi.Open(L"\\a.txt", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(kInvalid, file);
    char buffer[4];
    DWORD count = 0;
    // Each fault is armed for a single failure. If a call refused for its path or handle used it
    // up, the proper call further down would succeed and the test would fail.
    control.SetFault(L"delete", 0, 1, 0x1F, 0);
    control.SetFault(L"read", 0, 1, 0x1F, 0);
    control.SetFault(L"open_read", 0, 1, 0x1F, 0);
    EXPECT_FALSE(rapi.CeDeleteFile(L"\\..\\a.txt"));
    EXPECT_EQ(3u, rapi.CeGetLastError());
    EXPECT_FALSE(rapi.CeReadFile(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(0x7777)), buffer, 1, &count, nullptr));
    EXPECT_EQ(6u, rapi.CeGetLastError());
    EXPECT_EQ(kInvalid, rapi.Open(L"a.txt", GENERIC_READ, OPEN_EXISTING));
    EXPECT_EQ(3u, rapi.CeGetLastError());

    EXPECT_FALSE(rapi.CeDeleteFile(L"\\a.txt"));
    EXPECT_EQ(0x1Fu, rapi.CeGetLastError());
    EXPECT_FALSE(rapi.CeReadFile(file, buffer, 1, &count, nullptr));
    EXPECT_EQ(0x1Fu, rapi.CeGetLastError());
    EXPECT_EQ(kInvalid, rapi.Open(L"\\a.txt", GENERIC_READ, OPEN_EXISTING));
    EXPECT_EQ(0x1Fu, rapi.CeGetLastError());
    EXPECT_TRUE(rapi.CeReadFile(file, buffer, 1, &count, nullptr));
    EXPECT_TRUE(rapi.CeCloseHandle(file));
    EXPECT_TRUE(rapi.CeDeleteFile(L"\\a.txt"));
}

TEST_F(StandInTest, InitFaults) {
    struct Case {
        DWORD errorCode;
        HRESULT answer;
    };
    // The answer of the call and the stored link error can differ. For 21 the opening answers
    // E_FAIL, while CeRapiGetError still gives 21, so the exact code is not lost.
    const Case cases[] = {
        {0x80070015, static_cast<HRESULT>(0x80070015)},  // a failure HRESULT is answered as it is
        {21, E_FAIL},                                     // anything else answers E_FAIL
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errorCode);
        control.Clear();
        // Skips one opening and fails the next two. The refused record and the missing device come
        // first and must not count, so the first proper opening is the skipped one.
        control.SetFault(L"init", 1, 2, c.errorCode, 0);
        RAPIINIT wrong{sizeof(RAPIINIT) + 1, nullptr, S_OK};
        EXPECT_EQ(E_INVALIDARG, rapi.CeRapiInitEx(&wrong)) << "a refused record uses up nothing";
        control.SetRoot(nullptr);
        EXPECT_EQ(E_FAIL, rapi.Connect()) << "nor does a missing device";
        control.SetRoot(root.c_str());

        EXPECT_EQ(S_OK, rapi.Connect());  // skipped
        EXPECT_EQ(S_OK, rapi.CeRapiGetError());
        EXPECT_EQ(S_OK, rapi.CeRapiUninit());
        for (int i = 0; i < 2; ++i) {
            RAPIINIT init{sizeof(RAPIINIT), nullptr, S_OK};
            EXPECT_EQ(c.answer, rapi.CeRapiInitEx(&init));
            // The failure is also written into the record, so a caller that looks only at
            // hrRapiInit sees the same result as one that uses the return value.
            EXPECT_EQ(c.answer, init.hrRapiInit);
            EXPECT_EQ(static_cast<HRESULT>(c.errorCode), rapi.CeRapiGetError());
            EXPECT_EQ(0, control.BracketDepth()) << "a failed opening opens nothing";
        }
        EXPECT_EQ(S_OK, rapi.Connect());
        EXPECT_EQ(S_OK, rapi.CeRapiUninit());
    }

    // A nested opening that fails leaves the open bracket working; the next call that
    // reaches the device reports the connection healthy again.
    control.Clear();
    ASSERT_EQ(S_OK, rapi.Connect());
    // Armed while a bracket is open. The nested opening fails and the depth stays 1. The deletion
    // that follows reaches the device and fails with the ordinary code 2, which also resets the
    // link error to S_OK.
    control.SetFault(L"init", 0, 1, 0x80070015, 0);
    EXPECT_EQ(static_cast<HRESULT>(0x80070015), rapi.Connect());
    EXPECT_EQ(1, control.BracketDepth());
    EXPECT_FALSE(rapi.CeDeleteFile(L"\\none"));
    EXPECT_EQ(2u, rapi.CeGetLastError());
    EXPECT_EQ(S_OK, rapi.CeRapiGetError());
}

TEST_F(ConnectedTest, ShortWriteWritesAndReportsOnlyPart) {
    const std::string data = Pattern(100);
    HANDLE file = rapi.Open(L"\\s.bin", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(kInvalid, file);
    // Skip one write, shorten one, keep 10 bytes. The error argument is 0 because a short write is
    // not a failure: the call answers TRUE, and only the count tells.
    control.SetFault(L"short_write", 1, 1, 0, 10);
    DWORD count = 0;
    EXPECT_TRUE(rapi.CeWriteFile(file, data.data(), 100, &count, nullptr));
    EXPECT_EQ(100u, count);
    EXPECT_TRUE(rapi.CeWriteFile(file, data.data(), 100, &count, nullptr));
    EXPECT_EQ(10u, count);
    // Two writes of 100 bytes were asked for and 90 bytes of the second were not stored, which
    // leaves 110.
    EXPECT_EQ(200u - 90u, Text(L"\\s.bin").size());
    EXPECT_TRUE(rapi.CeWriteFile(file, data.data(), 100, &count, nullptr));
    EXPECT_EQ(100u, count) << "only the armed times";

    // A cap above the request changes nothing: 50 bytes are asked for and 50 are written.
    control.SetFault(L"short_write", 0, 1, 0, 1000);
    EXPECT_TRUE(rapi.CeWriteFile(file, data.data(), 50, &count, nullptr));
    EXPECT_EQ(50u, count) << "never more than asked for";
    EXPECT_TRUE(rapi.CeCloseHandle(file));
    // What the four writes must have left: 100, 10, 100 and 50 bytes. Each write begins at the
    // start of the pattern, so the order of the pieces can be seen in the file.
    const std::string expected = data + data.substr(0, 10) + data + data.substr(0, 50);
    EXPECT_TRUE(expected == Text(L"\\s.bin"));
}

// A link that delivers a file in pieces: each capped read succeeds with at most the cap,
// the next read goes on where it stopped, and the last error is left alone.
TEST_F(ConnectedTest, ShortReadDeliversAtMostTheCap) {
    const std::string data = Pattern(100);
    Put(L"\\r.bin", data);
    HANDLE file = rapi.Open(L"\\r.bin", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(kInvalid, file);
    rapi.CeDeleteFile(L"\\no-such-file");
    ASSERT_EQ(2u, rapi.CeGetLastError());
    // Skip one read, then cap three at 30 bytes. The error code passed here must have no effect,
    // since a capped read succeeds and leaves the last error at the 2 planted above.
    control.SetFault(L"short_read", 1, 3, 0x1F, 30);
    // The steps add up to the file: 10 uncapped, 30 of 50, 20, 30 of 50, then the last 10, and 0
    // at the end. The request for 20 is below the cap but still uses up one of the three turns, so
    // the fifth read is free again.
    struct Step {
        DWORD request;
        DWORD delivered;
    };
    // Skip one, then three capped reads (one asks for less than the cap), then uncapped.
    const Step steps[] = {{10, 10}, {50, 30}, {20, 20}, {50, 30}, {50, 10}, {50, 0}};
    std::string got;
    for (const Step& step : steps) {
        char buffer[64];
        // The filler shows how far a read wrote. The byte right behind the delivered ones must
        // still be the filler, and the largest delivery, 30 bytes, stays well inside the buffer.
        std::memset(buffer, '#', sizeof buffer);
        DWORD count = 12345;
        EXPECT_TRUE(rapi.CeReadFile(file, buffer, step.request, &count, nullptr)) << "request " << step.request;
        EXPECT_EQ(step.delivered, count) << "request " << step.request;
        EXPECT_EQ('#', buffer[count]) << "bytes past the count were written";
        got.append(buffer, count);
    }
    EXPECT_TRUE(data == got) << got.size() << " bytes";
    EXPECT_EQ(2u, rapi.CeGetLastError()) << "a capped read is a success";

    // A cap of 0 is an early end: a success with no bytes.
    control.SetFault(L"short_read", 0, 1, 0, 0);
    char one = 0;
    DWORD count = 12345;
    EXPECT_TRUE(rapi.CeReadFile(file, &one, 1, &count, nullptr));
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(rapi.CeCloseHandle(file));

    const std::vector<std::wstring> lines = JournalLines();
    ASSERT_GE(lines.size(), 3u);
    // The last line belongs to the closing just above, so the read is the one before it. A read
    // cut to nothing is journaled as a success with read=0.
    EXPECT_EQ(L"CeReadFile " + HexText(file) + L" request=1 -> 1 read=0", lines[lines.size() - 2]);
}

// A link that miscounts: the read delivers what the file holds but reports the request
// plus the fault's value, once; the bytes past what was delivered are untouched.
TEST_F(ConnectedTest, OverReadReportsMoreThanWasAskedFor) {
    const std::string data = Pattern(100);
    Put(L"\\o.bin", data);
    HANDLE file = rapi.Open(L"\\o.bin", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(kInvalid, file);
    // Skips the first read and changes the second. That read asks for 20 bytes and reports 20 + 7
    // = 27, although only 20 arrive. The buffer is larger than 27, so the claimed count stays
    // within it.
    control.SetFault(L"over_read", 1, 1, 0, 7);
    char buffer[64];
    DWORD count = 0;
    EXPECT_TRUE(rapi.CeReadFile(file, buffer, 10, &count, nullptr));
    EXPECT_EQ(10u, count) << "the first read is skipped";
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_TRUE(rapi.CeReadFile(file, buffer, 20, &count, nullptr));
    EXPECT_EQ(27u, count);
    // The 20 real bytes start at offset 10, where the first read stopped. The false count must not
    // move the file position.
    EXPECT_EQ(data.substr(10, 20), std::string(buffer, 20));
    EXPECT_EQ('#', buffer[20]) << "bytes past the delivered ones were written";
    EXPECT_TRUE(rapi.CeReadFile(file, buffer, 20, &count, nullptr));
    EXPECT_EQ(20u, count) << "the fault fired more than once";
    EXPECT_TRUE(rapi.CeCloseHandle(file));
}

// A host disk that fills up: a write that the host takes only in part, or not at all,
// fails with 112.
class DiskFullTest : public StandInTest {
protected:
    // Runs a shell command of the host (Wine starts Unix programs) and waits for it.
    static bool Shell(const std::wstring& command) {
        // CreateProcessW may write into its command line, so it gets the string's own buffer and
        // not a constant. The command stands in double quotes, and callers put single quotes
        // around paths inside it.
        std::wstring line = L"/bin/sh -c \"" + command + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
            return false;
        // Waits up to 30 seconds and does not look at the exit code. True therefore means that the
        // shell was started, not that the command worked; callers check the effect themselves.
        WaitForSingleObject(process.hProcess, 30000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return true;
    }
    static bool Mounted(const std::string& unixFolder) {
        // Wine shows the Unix root as drive Z:, which makes the kernel's mount table readable
        // here. The blanks around the folder name keep a longer path that begins or ends the same
        // way from matching.
        return ReadHostFile(L"Z:\\proc\\mounts").find(" " + unixFolder + " tmpfs ") != std::string::npos;
    }
    // The host may answer before its program has finished: look a few times.
    static bool MountedWithin(const std::string& unixFolder, bool wanted) {
        // Fifty looks with 100 ms between them give the mount about five seconds to appear.
        for (int i = 0; i < 50; ++i) {
            if (Mounted(unixFolder) == wanted) return true;
            Sleep(100);
        }
        return false;
    }
};

TEST_F(DiskFullTest, HostWriteThatComesUpShort) {
    // In the working folder (the build's bin/, on Wine's Z: drive), not in /tmp: Wine gives
    // out the same process numbers in every prefix, so the test of another build running
    // at the same time would mount and unmount the same folder.
    wchar_t here[MAX_PATH] = L"";
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, here);
    // The Unix path is found by dropping the drive letter and turning the backslashes round, so
    // Z:\a\b becomes /a/b. That holds only for a working folder on Z:.
    ASSERT_TRUE(length > 2 && length < MAX_PATH && here[0] == L'Z' && here[1] == L':')
        << "working folder: " << std::string(here, here + length);
    std::wstring folder = std::wstring(here + 2) + L"\\standin-small-disk";
    for (wchar_t& c : folder)
        if (c == L'\\') c = L'/';
    const std::string unixFolder(folder.begin(), folder.end());
    // The result is not used. Whether the mount succeeded is decided by the mount table, since
    // mounting usually needs root and the test is skipped without it.
    Shell(L"mkdir -p '" + folder + L"' && mount -t tmpfs -o size=16k tmpfs '" + folder + L"'");
    if (!MountedWithin(unixFolder, true)) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    // The destructor unmounts on each way out of the test body, failed assertions included. It
    // runs before TearDown, and a folder with an open file cannot be unmounted, so the body closes
    // its file and brackets first.
    struct Unmount {
        std::wstring folder;
        ~Unmount() { Shell(L"umount '" + folder + L"' && rmdir '" + folder + L"'"); }
    } unmount{folder};

    std::wstring windowsFolder = L"Z:" + folder;
    for (wchar_t& c : windowsFolder)
        if (c == L'/') c = L'\\';
    control.SetRoot(windowsFolder.c_str());
    ASSERT_EQ(S_OK, rapi.Connect());
    HANDLE file = rapi.Open(L"\\big.bin", GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(kInvalid, file);
    // Four times the 16k of the mounted disk, so the first write fills it and is cut short. The
    // second write then finds no room at all. Both are expected to fail with 112.
    const std::string data = Pattern(64 * 1024);
    DWORD count = 0;
    EXPECT_FALSE(rapi.CeWriteFile(file, data.data(), static_cast<DWORD>(data.size()), &count, nullptr));
    EXPECT_EQ(112u, rapi.CeGetLastError());
    EXPECT_LT(count, data.size());
    EXPECT_FALSE(rapi.CeWriteFile(file, data.data(), static_cast<DWORD>(data.size()), &count, nullptr));
    EXPECT_EQ(112u, rapi.CeGetLastError()) << "a disk with no room at all";
    EXPECT_TRUE(rapi.CeCloseHandle(file));
    CloseBrackets();
}

TEST_F(DiskFullTest, HostWriteThatFails) {
    // Wine opens /dev/full, though it answers no attributes for it.
    HANDLE probe = CreateFileW(L"Z:\\dev\\full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    if (probe == INVALID_HANDLE_VALUE) GTEST_SKIP() << "no /dev/full";
    CloseHandle(probe);
    control.SetRoot(L"Z:\\dev");
    ASSERT_EQ(S_OK, rapi.Connect());
    // Opened as an existing file and shared for writing, because this is a host device and not a
    // file to be created. A write to /dev/full fails without storing anything, so the count must
    // go from 99 to 0.
    HANDLE file = rapi.Open(L"\\full", GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(kInvalid, file);
    char data[100] = {};
    DWORD count = 99;
    EXPECT_FALSE(rapi.CeWriteFile(file, data, sizeof data, &count, nullptr));
    EXPECT_EQ(112u, rapi.CeGetLastError());
    EXPECT_EQ(0u, count);
    EXPECT_TRUE(rapi.CeCloseHandle(file));
}

// --- Journal -------------------------------------------------------------------------------

TEST_F(StandInTest, JournalLinesShowArgumentsAndAnswers) {
    Put(L"\\a.txt", "hello, world");
    RAPIINIT init{sizeof(RAPIINIT), nullptr, S_OK};
    ASSERT_EQ(S_OK, rapi.CeRapiInitEx(&init));
    CE_FIND_DATA record;
    HANDLE search = rapi.CeFindFirstFile(L"\\a.txt", &record);
    rapi.CeFindClose(search);
    HANDLE file = rapi.CeCreateFile(L"\\a.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    char buffer[5];
    DWORD count = 0;
    rapi.CeReadFile(file, buffer, 5, &count, nullptr);
    rapi.CeWriteFile(file, "abc", 3, &count, nullptr);
    rapi.CeCloseHandle(file);
    // Closed a second time on purpose: a failed closing is written with its answer and error,
    // while a successful one has no answer at all.
    rapi.CeCloseHandle(file);
    HANDLE missing = rapi.CeCreateFile(L"\\missing.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    // Asking for the last error is a device call too and gets a line of its own.
    rapi.CeGetLastError();
    rapi.CeDeleteFile(L"\\a.txt");
    rapi.CeRapiGetError();
    rapi.CeRapiUninit();
    rapi.CeRapiUninit();
    rapi.CeRapiInitEx(nullptr);

    // Handles are not known in advance, so those parts are built from the values the calls
    // returned, and the record's size is taken from this build. The numbers are the arguments as
    // passed: read and write access together give 0xC0000000, and disp=3 is OPEN_EXISTING.
    const std::vector<std::wstring> expected = {
        L"CeRapiInitEx size=" + std::to_wstring(sizeof(RAPIINIT)) + L" -> 0x0",
        L"CeFindFirstFile \\a.txt -> " + HexText(search),
        L"CeFindClose " + HexText(search),
        L"CeCreateFile \\a.txt access=0xC0000000 share=1 sec=0 disp=3 attr=0x80 tmpl=0 -> " + HexText(file),
        L"CeReadFile " + HexText(file) + L" request=5 -> 1 read=5",
        L"CeWriteFile " + HexText(file) + L" request=3 -> 1 written=3",
        L"CeCloseHandle " + HexText(file),
        L"CeCloseHandle " + HexText(file) + L" -> 0 error=6",
        L"CeCreateFile \\missing.txt access=0x80000000 share=0 sec=0 disp=3 attr=0x0 tmpl=0 -> " +
            HexText(missing) + L" error=2",
        L"CeGetLastError -> 2",
        L"CeDeleteFile \\a.txt -> 1",
        L"CeRapiGetError -> 0x0",
        L"CeRapiUninit",
        L"CeRapiUninit -> 0x80004005",
        L"CeRapiInitEx (null) -> 0x80070057",
    };
    EXPECT_EQ(expected, JournalLines());
    EXPECT_EQ(HexText(INVALID_HANDLE_VALUE), HexText(missing));

    // The copy is cut to the buffer and terminated; the answer is the whole length.
    const DWORD length = control.Journal(nullptr, 0);
    // Eight characters leave room for seven and the terminator, so the copy is "CeRapiI". The
    // answer is still the full length, which is how a caller learns that the text was cut.
    wchar_t small[8];
    EXPECT_EQ(length, control.Journal(small, 8));
    EXPECT_STREQ(L"CeRapiI", small);
    control.Clear();
    EXPECT_EQ(0u, control.Journal(small, 8));
    EXPECT_STREQ(L"", small);
}

TEST_F(StandInTest, JournalKeepsTheLatestTenThousandLines) {
    // Fifty calls more than the journal keeps. No bracket is open, so every deletion is refused
    // with 1167, yet each still gets a line. Lines for n0 to n49 must have been dropped, which
    // makes n50 the first.
    const int calls = 10050;
    for (int i = 0; i < calls; ++i) rapi.CeDeleteFile((L"\\n" + std::to_wstring(i)).c_str());
    const std::vector<std::wstring> lines = JournalLines();
    ASSERT_EQ(10000u, lines.size());
    EXPECT_EQ(L"CeDeleteFile \\n50 -> 0 error=1167", lines.front());
    EXPECT_EQ(L"CeDeleteFile \\n10049 -> 0 error=1167", lines.back());
}

TEST_F(ConnectedTest, ClearKeepsHandlesAndRoot) {
    Put(L"\\a.txt", "abc");
    HANDLE file = rapi.Open(L"\\a.txt", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(kInvalid, file);
    // Sets a mode and an endless fault so that Clear has something to undo. The read shows that
    // the fault is gone, and the nested opening shows that counted mode is back.
    control.SetMode(L"genuine");
    control.SetFault(L"read", 0, 0, 5, 0);
    control.Clear();
    EXPECT_EQ(L"", Journal());
    EXPECT_EQ(1, Handles());
    EXPECT_EQ(1, control.BracketDepth());
    char buffer[3];
    DWORD count = 0;
    EXPECT_TRUE(rapi.CeReadFile(file, buffer, 3, &count, nullptr)) << "fault cleared, handle kept";
    EXPECT_EQ(S_OK, rapi.Connect()) << "counted mode again";
    EXPECT_TRUE(rapi.CeCloseHandle(file));
    // The read, the opening and the closing since Clear. The calls on the control object leave no
    // lines.
    EXPECT_EQ(3u, JournalLines().size());
}

// --- Control and status files ----------------------------------------------------------------

class ControlFileTest : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        controlPath = scratch + L"\\control.txt";
        statusPath = scratch + L"\\status.txt";
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"VANTREL_DEVICE_CONTROL", nullptr);
        SetEnvironmentVariableW(L"VANTREL_DEVICE_STATUS", nullptr);
        CloseBrackets();
        rapi.Connect();  // the stand-in reads the variables again at an opening
        CloseBrackets();
        StandInTest::TearDown();
    }
    // Writes the control file with a last-write time of its own, so every version is
    // seen as new even within one tick of the host clock.
    void WriteControl(const std::string& text, bool keepTime = false) {
        // With keepTime the version number stays, so the new text gets the same write time as the
        // old one.
        if (!keepTime) ++version_;
        ASSERT_TRUE(WriteHostFile(controlPath, text));
        HANDLE file = CreateFileW(controlPath.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, file);
        ULARGE_INTEGER time;
        // File times count units of 100 ns, so ten million of them are one second. Each version is
        // dated one second after the one before, whatever the real clock says.
        time.QuadPart = 130000000000000000ull + 10000000ull * version_;
        FILETIME written{time.LowPart, time.HighPart};
        SetFileTime(file, nullptr, nullptr, &written);
        CloseHandle(file);
    }
    // One search and its closing. A call therefore uses up exactly one turn of a fault on find.
    static bool Finds() {
        CE_FIND_DATA record;
        HANDLE h = rapi.CeFindFirstFile(L"\\a.txt", &record);
        return h != kInvalid && rapi.CeFindClose(h);
    }

    std::wstring controlPath;
    std::wstring statusPath;

private:
    int version_ = 0;
};

TEST_F(ControlFileTest, LinesSteerTheStandIn) {
    Put(L"\\a.txt", "abc");
    SetEnvironmentVariableW(L"VANTREL_DEVICE_CONTROL", controlPath.c_str());

    // Writing the file has no effect until the next opening reads it. The fault then lets one
    // search pass, fails the second and is used up.
    WriteControl("fault find skip=1 times=1 error=5\r\n");
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_TRUE(Finds());
    EXPECT_FALSE(Finds());
    EXPECT_EQ(5u, rapi.CeGetLastError());
    EXPECT_TRUE(Finds());
    CloseBrackets();

    // Unchanged: not applied again, so the used-up fault stays used up.
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_TRUE(Finds());
    CloseBrackets();

    // The same text written again is a new version, applied again.
    WriteControl("fault find skip=1 times=1 error=5\r\n");
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_TRUE(Finds());
    EXPECT_FALSE(Finds());
    CloseBrackets();

    // A rewrite of the same size within one tick of the clock is still seen.
    WriteControl("fault find skip=0 times=1 error=6\r\n");
    ASSERT_EQ(S_OK, rapi.Connect());
    // Same length and same write time as the text before; only the error digit differs, 6 against
    // 7. Looking at size and time alone would miss the change, and the search below would not
    // report 7.
    WriteControl("fault find skip=0 times=1 error=7\r\n", true);
    CloseBrackets();
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_FALSE(Finds());
    EXPECT_EQ(7u, rapi.CeGetLastError());
    CloseBrackets();

    // A new file replaces everything the old one said; unknown lines are ignored.
    WriteControl("# faults for the next step\nbogus line here\nfault short_write bytes=10\n"
                 "fault nosuchop times=1\nmode genuine\nfault short_read bytes=3\n");
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_TRUE(Finds());
    EXPECT_EQ(CERAPI_E_ALREADYINITIALIZED, rapi.Connect());
    HANDLE file = rapi.Open(L"\\w.bin", GENERIC_WRITE, CREATE_ALWAYS);
    DWORD count = 0;
    EXPECT_TRUE(rapi.CeWriteFile(file, "0123456789abcdef", 16, &count, nullptr));
    // The control file caps writes at 10 bytes and reads at 3. Of the 16 bytes given 10 are
    // stored, and the later read of 16 gets 3. The unknown line and the unknown operation between
    // them must not stop the lines after them.
    EXPECT_EQ(10u, count);
    char back[16];
    EXPECT_TRUE(rapi.CeCloseHandle(file));
    file = rapi.Open(L"\\w.bin", GENERIC_READ, OPEN_EXISTING);
    EXPECT_TRUE(rapi.CeReadFile(file, back, 16, &count, nullptr));
    EXPECT_EQ(3u, count);
    EXPECT_TRUE(rapi.CeCloseHandle(file));
    CloseBrackets();

    WriteControl("nodevice\n");
    EXPECT_EQ(E_FAIL, rapi.Connect());
    EXPECT_EQ(kNotConnectedRapiError, rapi.CeRapiGetError());

    // A new version starts from the normal state. The nodevice line of the version before is gone,
    // and so are the faults and the mode of the earlier ones.
    WriteControl("");  // empty: no faults, counted mode, device back
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_EQ(S_OK, rapi.Connect());
    EXPECT_EQ(2, control.BracketDepth());
    EXPECT_TRUE(Finds());
    CloseBrackets();

    // Lines take effect in order, so the clear removes the fault armed on the line above it. The
    // journal is emptied before the opening is written down, which leaves that opening as its only
    // line.
    WriteControl("fault find error=0x20\r\nclear\r\n");  // clear also empties the journal
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_EQ(std::vector<std::wstring>{L"CeRapiInitEx size=" + std::to_wstring(sizeof(RAPIINIT)) + L" -> 0x0"},
              JournalLines());
    EXPECT_TRUE(Finds()) << "cleared after it was armed";
    CloseBrackets();

    WriteControl("  FAULT   Find   times=1   error=0x20  ");  // case and spacing do not matter
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_FALSE(Finds());
    EXPECT_EQ(32u, rapi.CeGetLastError());
    CloseBrackets();

    WriteControl("fault find error=5\n");
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_FALSE(Finds());
    CloseBrackets();
    ASSERT_TRUE(DeleteFileW(controlPath.c_str()));  // missing: no faults
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_TRUE(Finds());
}

TEST_F(ControlFileTest, UnicodeFileWithByteOrderMark) {
    Put(L"\\a.txt", "abc");
    SetEnvironmentVariableW(L"VANTREL_DEVICE_CONTROL", controlPath.c_str());
    const std::wstring line = L"fault find times=1 error=32\r\nmode genuine\r\n";
    std::string bytes = "\xFF\xFE";
    // Writes each character as two bytes, the low one first, to match the FF FE mark; the letter f
    // becomes 66 00. The braces append both as counted characters, so the zero bytes are kept.
    // Appending them as C text would stop there.
    for (wchar_t c : line) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
    WriteControl(bytes);
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_FALSE(Finds());
    EXPECT_EQ(32u, rapi.CeGetLastError());
    EXPECT_EQ(CERAPI_E_ALREADYINITIALIZED, rapi.Connect());
}

TEST_F(ControlFileTest, StatusFileFollowsClosings) {
    Put(L"\\a.txt", "abc");
    SetEnvironmentVariableW(L"VANTREL_DEVICE_STATUS", statusPath.c_str());
    ASSERT_EQ(S_OK, rapi.Connect());
    ASSERT_EQ(S_OK, rapi.Connect());
    HANDLE file = rapi.Open(L"\\a.txt", GENERIC_READ, OPEN_EXISTING);
    CE_FIND_DATA record;
    HANDLE search = rapi.CeFindFirstFile(L"\\a.txt", &record);
    EXPECT_FALSE(HostExists(statusPath)) << "written only after closings";
    EXPECT_TRUE(rapi.CeCloseHandle(file));
    // The search is still open and both brackets are too. The later values follow each closing in
    // turn, first the handles and then the brackets.
    EXPECT_EQ("handles=1 brackets=2\r\n", ReadHostFile(statusPath));
    EXPECT_TRUE(rapi.CeFindClose(search));
    EXPECT_EQ("handles=0 brackets=2\r\n", ReadHostFile(statusPath));
    EXPECT_EQ(S_OK, rapi.CeRapiUninit());
    EXPECT_EQ("handles=0 brackets=1\r\n", ReadHostFile(statusPath));
    // Deleting the file first proves that the failed closing writes it anew; otherwise the old
    // content could be taken for a fresh one.
    ASSERT_TRUE(DeleteFileW(statusPath.c_str()));
    EXPECT_FALSE(rapi.CeCloseHandle(file));
    EXPECT_EQ("handles=0 brackets=1\r\n", ReadHostFile(statusPath)) << "every closing, even a failed one";
    EXPECT_EQ(S_OK, rapi.CeRapiUninit());
    EXPECT_EQ("handles=0 brackets=0\r\n", ReadHostFile(statusPath));
    EXPECT_EQ(E_FAIL, rapi.CeRapiUninit());
    EXPECT_EQ("handles=0 brackets=0\r\n", ReadHostFile(statusPath));

    SetEnvironmentVariableW(L"VANTREL_DEVICE_STATUS", nullptr);
    ASSERT_EQ(S_OK, rapi.Connect());
    ASSERT_TRUE(DeleteFileW(statusPath.c_str()));
    EXPECT_EQ(S_OK, rapi.CeRapiUninit());
    EXPECT_FALSE(HostExists(statusPath)) << "no variable, no file";
}

// --- A fresh instance: the root from the environment at first use -------------------------------

TEST_F(StandInTest, RootFromEnvironmentAtFirstUse) {
    wchar_t loaded[MAX_PATH];
    // The path of the DLL in use. Copies of exactly this file are loaded below, because the loaded
    // instance has already had its first use and cannot show it again.
    ASSERT_NE(0u, GetModuleFileNameW(GetModuleHandleW(L"rapi.dll"), loaded, MAX_PATH));
    Put(L"\\a.txt", "abc");
    struct Case {
        const char* name;
        const wchar_t* environment;  // VANTREL_DEVICE_ROOT at the first use
        bool setRootFirst;
        HRESULT answer;
    };
    const std::wstring missing = scratch + L"\\missing";
    // In the second case the variable names a missing folder, so success can only come from the
    // explicit root. In the third nothing names a folder, and the opening must fail.
    const Case cases[] = {
        {"the environment gives the root", root.c_str(), false, S_OK},
        {"SetRoot before the first use wins", missing.c_str(), true, S_OK},
        {"neither: no device", nullptr, false, E_FAIL},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy under another name loads as a separate instance with its own state.
        const std::wstring copy = scratch + L"\\rapi-fresh-" + std::to_wstring(index++) + L".dll";
        ASSERT_TRUE(CopyFileW(loaded, copy.c_str(), FALSE));
        // A loaded DLL usually cannot be deleted, so the scratch folder may stay behind after this
        // test. MakeScratchFolder copes with that by taking the next free name.
        HMODULE module = LoadLibraryW(copy.c_str());  // left loaded: its thread data lives on
        ASSERT_NE(nullptr, module);
        Rapi fresh;
        ASSERT_TRUE(fresh.Bind(module));
        SetEnvironmentVariableW(L"VANTREL_DEVICE_ROOT", c.environment);
        // Calls the export of the copy directly. The global control object is bound to the other
        // instance and would change the wrong root.
        if (c.setRootFirst) Bound<StandInSetRootFn>(module, "StandInSetRoot")(root.c_str());
        EXPECT_EQ(c.answer, fresh.Connect());
        SetEnvironmentVariableW(L"VANTREL_DEVICE_ROOT", missing.c_str());
        if (c.answer == S_OK) {
            EXPECT_EQ(S_OK, fresh.Connect()) << "the variable is read at the first use only";
            HANDLE file = fresh.Open(L"\\A.txt", GENERIC_READ, OPEN_EXISTING);
            EXPECT_NE(kInvalid, file);
            EXPECT_TRUE(fresh.CeCloseHandle(file));
            EXPECT_EQ(S_OK, fresh.CeRapiUninit());
            EXPECT_EQ(S_OK, fresh.CeRapiUninit());
        }
        SetEnvironmentVariableW(L"VANTREL_DEVICE_ROOT", nullptr);
    }
    EXPECT_EQ(0, control.OpenBrackets()) << "the copies kept their state to themselves";
}

// --- Threads ---------------------------------------------------------------------------------

struct Worker {
    std::wstring name;
    int rounds = 0;
    int failures = 0;
};

// Each round: two brackets, write a file, read it back, delete it.
DWORD WINAPI WorkOnDevice(LPVOID parameter) {
    // Failures are counted and not asserted, and the main thread turns the total into one check
    // per thread. Both openings of a round are closed within it, so the depth must be back at 0 at
    // its end.
    Worker& w = *static_cast<Worker*>(parameter);
    const std::string data = Pattern(4096);
    for (int round = 0; round < w.rounds; ++round) {
        if (rapi.Connect() != S_OK) ++w.failures;
        if (rapi.Connect() != S_OK) ++w.failures;
        HANDLE file = rapi.Open(w.name.c_str(), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, 0);
        DWORD count = 0;
        if (!rapi.CeWriteFile(file, data.data(), 4096, &count, nullptr) || count != 4096) ++w.failures;
        if (!rapi.CeCloseHandle(file)) ++w.failures;
        // Closes only the inner bracket. The reading and deleting that follow run in the outer
        // one, so each round also checks that nesting is counted correctly while other threads
        // open and close.
        if (rapi.CeRapiUninit() != S_OK) ++w.failures;
        file = rapi.Open(w.name.c_str(), GENERIC_READ, OPEN_EXISTING, 0);
        std::string back(4096, '\0');
        if (!rapi.CeReadFile(file, &back[0], 4096, &count, nullptr) || back != data) ++w.failures;
        if (!rapi.CeCloseHandle(file)) ++w.failures;
        if (!rapi.CeDeleteFile(w.name.c_str())) ++w.failures;
        if (rapi.CeRapiUninit() != S_OK) ++w.failures;
        if (control.BracketDepth() != 0) ++w.failures;
    }
    return 0;
}

TEST_F(StandInTest, ThreadsWorkAtTheSameTime) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 40;
    Worker workers[kThreads];
    HANDLE threads[kThreads];
    for (int t = 0; t < kThreads; ++t) {
        workers[t].name = L"\\t" + std::to_wstring(t) + L".bin";
        workers[t].rounds = kRounds;
        threads[t] = CreateThread(nullptr, 0, WorkOnDevice, &workers[t], 0, nullptr);
        ASSERT_NE(nullptr, threads[t]);
    }
    // Waits for all threads, since the Worker array lives on this function's stack and must not go
    // away while one still uses it.
    WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
    for (int t = 0; t < kThreads; ++t) {
        CloseHandle(threads[t]);
        EXPECT_EQ(0, workers[t].failures) << "thread " << t;
    }
    EXPECT_EQ(0, control.OpenBrackets());
    EXPECT_EQ(0, Handles());
    // Each round makes 11 device calls: four for the brackets, two openings, one write, one read,
    // two closings and one deletion. 4 threads * 40 rounds * 11 gives 1760 lines, far below the
    // journal's limit, so a missing line means that one was lost.
    EXPECT_EQ(static_cast<size_t>(kThreads * kRounds * 11), JournalLines().size());
}

// A clock finer than GetTickCount, which Wine advances in steps of about 16 ms.
double Milliseconds() {
    // Turns the performance counter into milliseconds. The starting point is arbitrary, so only
    // the difference between two calls means anything.
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// --- Starts that complete later -------------------------------------------------------------

constexpr HRESULT kUnwritten = static_cast<HRESULT>(0x12345678);

// The event is still a handle of this process.
bool HandleIsOpen(HANDLE handle) {
    // Asks the system whether the value is a valid handle; null is answered without asking. Handle
    // values can be given out again, so the answer is meaningful only right after the closing that
    // is being checked.
    DWORD flags = 0;
    return handle && GetHandleInformation(handle, &flags);
}

// A device call that needs a usable session: true when it worked.
bool Probe() {
    // Needs probe.txt in the root. Without that file it would answer false in a working session as
    // well, so tests put it there first.
    CE_FIND_DATA record;
    HANDLE search = rapi.CeFindFirstFile(L"\\probe.txt", &record);
    return search != kInvalid && rapi.CeFindClose(search);
}

// Follows an opening that returns before the connection is ready: first the time in between, then
// the completion through the event, then the end of the session. Success, failure with a code,
// failure without one, and a start that does not complete go through the same checks.
TEST_F(StandInTest, StartsThatCompleteLater) {
    Put(L"\\probe.txt", "x");
    struct Case {
        const char* line;
        bool completes;
        HRESULT outcome;  // written into hrRapiInit when it completes
    };
    const Case cases[] = {
        {"start delay=300", true, S_OK},
        {"start fail delay=300 error=0x80070079", true, static_cast<HRESULT>(0x80070079)},
        {"start fail delay=300", true, E_FAIL},
        {"start never", false, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        control.Clear();
        // The line is plain ASCII, so it can be widened character by character for the export.
        control.Configure(std::wstring(c.line, c.line + strlen(c.line)).c_str());
        RAPIINIT init{sizeof(RAPIINIT), nullptr, kUnwritten};
        ASSERT_EQ(S_OK, rapi.CeRapiInitEx(&init)) << "answers at once";
        ASSERT_NE(nullptr, init.heRapiInit);
        HANDLE event = init.heRapiInit;
        // This and the checks that follow have to run before the 300 ms of the start are over.
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
        EXPECT_EQ(kUnwritten, init.hrRapiInit) << "nothing written before the start completes";
        // The bracket counts from the moment the call returns, although the session is not usable
        // yet. A start that fails later keeps its bracket too and still has to be closed.
        EXPECT_EQ(1, control.BracketDepth());
        // Under way: device calls fail as with no bracket, and a nested opening nests
        // without an event of its own.
        EXPECT_FALSE(Probe());
        EXPECT_EQ(kNotConnected, rapi.CeGetLastError());
        EXPECT_EQ(kNotConnectedRapiError, rapi.CeRapiGetError());
        RAPIINIT nested{sizeof(RAPIINIT), nullptr, kUnwritten};
        EXPECT_EQ(S_OK, rapi.CeRapiInitEx(&nested));
        EXPECT_EQ(nullptr, nested.heRapiInit);
        EXPECT_EQ(S_OK, nested.hrRapiInit);
        // Closes just the nested bracket. The outer one is still open, so the start goes on.
        EXPECT_EQ(S_OK, rapi.CeRapiUninit());

        // Ten seconds is only an upper limit for starts that do complete; the wait ends when the
        // event is set. For the start that never completes, 600 ms is twice the delay of the
        // others.
        const DWORD waited = WaitForSingleObject(event, c.completes ? 10000 : 600);
        if (c.completes) {
            ASSERT_EQ(WAIT_OBJECT_0, waited);
            // The outcome is in the record by the time the event is set, so it may be read as soon
            // as the wait returns.
            EXPECT_EQ(c.outcome, init.hrRapiInit);
            EXPECT_EQ(SUCCEEDED(c.outcome), Probe());
            if (FAILED(c.outcome)) {
                // After a failed start the two error channels differ: device calls report 1167 as
                // if there were no bracket, and the link error keeps the code the start failed
                // with.
                EXPECT_EQ(kNotConnected, rapi.CeGetLastError());
                EXPECT_EQ(c.outcome, rapi.CeRapiGetError()) << "the start's own code";
            } else {
                EXPECT_EQ(S_OK, rapi.CeRapiGetError());
            }
        } else {
            EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), waited);
            EXPECT_EQ(kUnwritten, init.hrRapiInit);
            EXPECT_FALSE(Probe());
        }
        EXPECT_TRUE(HandleIsOpen(event)) << "open while the session lasts";
        EXPECT_EQ(S_OK, rapi.CeRapiUninit());
        EXPECT_FALSE(HandleIsOpen(event)) << "the stand-in closes its event when the session ends";
        EXPECT_EQ(0, control.OpenBrackets());
    }

    control.Configure(L"start now");
    RAPIINIT init{sizeof(RAPIINIT), nullptr, kUnwritten};
    EXPECT_EQ(S_OK, rapi.CeRapiInitEx(&init));
    EXPECT_EQ(nullptr, init.heRapiInit) << "a plain start has no event";
    EXPECT_EQ(S_OK, init.hrRapiInit);
    EXPECT_TRUE(Probe());
}

// The end of the session cancels a start under way: the record is never written after
// CeRapiUninit has returned, so it may live on the caller's stack.
TEST_F(StandInTest, ClosingCancelsAStartUnderWay) {
    for (const wchar_t* line : {L"start delay=200", L"start fail delay=200 error=0x80004004"}) {
        SCOPED_TRACE(Narrow(line));
        control.Configure(line);
        RAPIINIT init{sizeof(RAPIINIT), nullptr, kUnwritten};
        ASSERT_EQ(S_OK, rapi.CeRapiInitEx(&init));
        HANDLE event = init.heRapiInit;
        ASSERT_TRUE(HandleIsOpen(event));
        EXPECT_EQ(S_OK, rapi.CeRapiUninit());
        EXPECT_FALSE(HandleIsOpen(event));
        // Well past the 200 ms of the start. A timer that had survived the closing would have
        // written the record by now, and the check below would see it.
        Sleep(500);
        EXPECT_EQ(kUnwritten, init.hrRapiInit);
        EXPECT_EQ(0, control.OpenBrackets());
    }
    // A thread that ends with its session open ends the start with it.
    RAPIINIT init{sizeof(RAPIINIT), nullptr, kUnwritten};
    OnOtherThread([&] { EXPECT_EQ(S_OK, rapi.CeRapiInitEx(&init)); });
    EXPECT_EQ(0, control.OpenBrackets()) << "the thread's bracket ended with it";
    Sleep(500);
    EXPECT_EQ(kUnwritten, init.hrRapiInit);
    control.Configure(L"start now");
}

// --- One session per process -------------------------------------------------------------

TEST_F(StandInTest, ProcessSessionIsSharedAndUncounted) {
    Put(L"\\probe.txt", "x");
    // From here on there is one session for the whole process. A second opening is refused
    // whichever thread makes it, any thread can use the session, and a single closing ends it.
    control.Configure(L"session process");
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_EQ(CERAPI_E_ALREADYINITIALIZED, rapi.Connect()) << "not counted";
    EXPECT_EQ(CERAPI_E_ALREADYINITIALIZED, rapi.CeRapiGetError());
    EXPECT_EQ(1, control.OpenBrackets());
    OnOtherThread([] {
        EXPECT_EQ(CERAPI_E_ALREADYINITIALIZED, rapi.Connect()) << "another thread's opening";
        EXPECT_TRUE(Probe()) << "the session is the process's";
        EXPECT_EQ(S_OK, rapi.CeRapiUninit()) << "another thread's closing ends it";
    });
    // The bracket opened here was closed by the other thread, so this thread's own closing further
    // down finds nothing and answers E_FAIL.
    EXPECT_EQ(0, control.OpenBrackets());
    EXPECT_EQ(0, control.BracketDepth());
    EXPECT_FALSE(Probe());
    EXPECT_EQ(kNotConnected, rapi.CeGetLastError());
    EXPECT_EQ(E_FAIL, rapi.CeRapiUninit());

    // A start under way belongs to the session too: another thread's opening is refused
    // and its closing cancels the start.
    control.Configure(L"start delay=300");
    RAPIINIT init{sizeof(RAPIINIT), nullptr, kUnwritten};
    ASSERT_EQ(S_OK, rapi.CeRapiInitEx(&init));
    ASSERT_NE(nullptr, init.heRapiInit);
    OnOtherThread([] {
        RAPIINIT other{sizeof(RAPIINIT), nullptr, kUnwritten};
        EXPECT_EQ(CERAPI_E_ALREADYINITIALIZED, rapi.CeRapiInitEx(&other));
        EXPECT_EQ(nullptr, other.heRapiInit);
        EXPECT_FALSE(Probe()) << "not before the start completes";
        EXPECT_EQ(S_OK, rapi.CeRapiUninit());
    });
    // Twice the delay of the start. The other thread closed the session before it completed, so
    // the record must still be unwritten.
    Sleep(600);
    EXPECT_EQ(kUnwritten, init.hrRapiInit);
    EXPECT_EQ(0, control.OpenBrackets());

    // Returns to brackets per thread and plain starts. The nested opening at the end shows that
    // both settings apply again.
    control.Configure(L"session thread");
    control.Configure(L"start now");
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_EQ(S_OK, rapi.Connect()) << "counted per thread again";
    EXPECT_EQ(2, control.BracketDepth());
}

// --- A closing that fails on a written file -------------------------------------------------

TEST_F(ConnectedTest, CloseFaultKeepsPartOfTheWrittenFile) {
    const std::string data = Pattern(1000);
    struct Case {
        const char* name;
        const wchar_t* line;
        // False means that the file is opened with write access but not written to. The fault
        // counts files with written content, and the right to write alone does not make a closing
        // count.
        std::vector<bool> writes;  // one file per entry: written or only opened
        std::vector<bool> closes;  // what each closing answers
        size_t kept;               // bytes a failed closing leaves
    };
    // The second case closes three written files: the first is skipped, the second fails and keeps
    // 0 bytes, the third passes. In the third case the file that was only opened passes without
    // using the fault, so the written file after it takes the single failure. A kept size of 5000
    // is more than the 1000 written, so nothing is cut.
    const Case cases[] = {
        {"the first written file", L"fault close error=112 bytes=100", {true, true}, {false, false}, 100},
        {"after skip, for times", L"fault close skip=1 times=1 error=112 bytes=0", {true, true, true},
         {true, false, true}, 0},
        {"files only read do not count", L"fault close times=1 error=112 bytes=10", {false, true}, {true, false}, 10},
        {"more kept than written keeps all", L"fault close times=1 error=112 bytes=5000", {true}, {false}, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control.Clear();
        control.Configure(c.line);
        for (size_t i = 0; i < c.writes.size(); ++i) {
            SCOPED_TRACE("file " + std::to_string(i));
            const std::wstring path = L"\\f" + std::to_wstring(i) + L".bin";
            // The file exists before it is opened, so a case without writing still has content to
            // compare after the closing.
            Put(path, data);
            HANDLE file = rapi.Open(path.c_str(), GENERIC_READ | GENERIC_WRITE, c.writes[i] ? CREATE_ALWAYS : OPEN_EXISTING);
            ASSERT_NE(kInvalid, file);
            DWORD count = 0;
            if (c.writes[i]) {
                ASSERT_TRUE(rapi.CeWriteFile(file, data.data(), 1000, &count, nullptr));
            }
            EXPECT_EQ(c.closes[i], !!rapi.CeCloseHandle(file));
            if (!c.closes[i]) {
                EXPECT_EQ(112u, rapi.CeGetLastError());
                EXPECT_EQ(data.substr(0, c.kept), Text(path));
            } else {
                EXPECT_EQ(data, Text(path));
            }
            // A failed closing gives up the handle all the same. Trying again is an error of its
            // own, code 6, and not a second chance.
            EXPECT_EQ(0, Handles()) << "closed even when the closing failed";
            EXPECT_FALSE(rapi.CeCloseHandle(file));
            EXPECT_EQ(6u, rapi.CeGetLastError());
        }
    }
    // With times 0 each closing of a written file fails and keeps 3 bytes, so "abcdef" becomes
    // "abc". The search closed afterwards must succeed under the same fault.
    control.SetFault(L"close", 0, 0, 5, 3);  // the control export knows the operation too
    HANDLE file = rapi.Open(L"\\g.bin", GENERIC_WRITE, CREATE_ALWAYS);
    DWORD count = 0;
    ASSERT_TRUE(rapi.CeWriteFile(file, "abcdef", 6, &count, nullptr));
    EXPECT_FALSE(rapi.CeCloseHandle(file));
    EXPECT_EQ("abc", Text(L"\\g.bin"));
    CE_FIND_DATA record;
    HANDLE search = rapi.CeFindFirstFile(L"\\g.bin", &record);
    EXPECT_TRUE(rapi.CeFindClose(search)) << "search handles are not files";
}

// A store that answers success to every write and to the closing, and keeps less: only
// a size read back tells.
TEST_F(ConnectedTest, LossyCloseAnswersSuccessAndKeepsPart) {
    const std::string data = Pattern(1000);
    control.Configure(L"fault lossy_close times=1 bytes=300");
    Put(L"\\read.bin", data);
    HANDLE read = rapi.Open(L"\\read.bin", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(kInvalid, read);
    EXPECT_TRUE(rapi.CeCloseHandle(read)) << "a file only read does not count";
    // Two rounds on the same file. In the first the closing answers success but leaves 300 of the
    // 1000 bytes, and in the second the fault is used up and all 1000 remain. The file that was
    // only read before must not have used it.
    for (const size_t kept : {size_t(300), size_t(1000)}) {  // the fault, then no fault
        HANDLE file = rapi.Open(L"\\w.bin", GENERIC_WRITE, CREATE_ALWAYS);
        ASSERT_NE(kInvalid, file);
        DWORD count = 0;
        ASSERT_TRUE(rapi.CeWriteFile(file, data.data(), 1000, &count, nullptr));
        EXPECT_EQ(1000u, count);
        EXPECT_TRUE(rapi.CeCloseHandle(file));
        EXPECT_EQ(data.substr(0, kept), Text(L"\\w.bin"));
        EXPECT_EQ(0, Handles());
    }
    EXPECT_EQ(data, Text(L"\\read.bin"));
}

// --- A link that drops ----------------------------------------------------------------

TEST_F(StandInTest, LinkDropsAfterItsBytes) {
    const std::string data = Pattern(1000);
    struct Case {
        const char* name;
        DWORD limit;
        bool writing;
        std::vector<DWORD> pieces;  // one call each
        std::vector<DWORD> moved;   // bytes each call moved
        // Index of the call that meets the limit. A number beyond the list, such as 99, means that
        // no call fails.
        size_t failingCall;         // the call that fails (the crossing one)
    };
    // With a limit of 450 and pieces of 200, two calls pass and the third moves the last 50 and
    // fails. A limit of 400 reached exactly by one call does not fail that call; the next one
    // moves nothing and fails. In the last case the file holds just the limit of 1000 bytes, and
    // reads at its end move nothing and cannot exceed it.
    const Case cases[] = {
        {"write: within the first call", 300, true, {1000, 10}, {300}, 0},
        {"write: at once", 0, true, {1000}, {0}, 0},
        {"write: exactly after a call, the next one fails", 400, true, {400, 600}, {400, 0}, 1},
        {"write: in pieces", 450, true, {200, 200, 200, 200}, {200, 200, 50}, 2},
        {"read: within the first call", 300, false, {5242880}, {300}, 0},
        {"read: in pieces", 250, false, {100, 100, 100}, {100, 100, 50}, 2},
        {"read: the end of the file crosses nothing", 1000, false, {5000, 5000, 1}, {1000, 0, 0}, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control.Clear();
        Put(L"\\src.bin", data);
        DeleteFileW(Host(L"\\dst.bin").c_str());
        ASSERT_EQ(S_OK, rapi.Connect());
        ASSERT_EQ(S_OK, rapi.Connect());  // nested: the link stays down until both close
        HANDLE file = c.writing ? rapi.Open(L"\\dst.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS)
                                : rapi.Open(L"\\src.bin", GENERIC_READ, OPEN_EXISTING);
        ASSERT_NE(kInvalid, file);
        EXPECT_FALSE(rapi.CeDeleteFile(L"\\missing"));  // the last error before the drop: 2
        // Armed after the file is open, with the last error already set to 2, so the drop can come
        // only from the reads and writes below.
        control.Configure((L"linkdrop bytes=" + std::to_wstring(c.limit)).c_str());
        std::string buffer(5242880, '\0');
        size_t offset = 0;
        // Stops after the failing call. Pieces listed behind it are not used, and moved has
        // entries only up to that call.
        for (size_t call = 0; call < c.pieces.size() && call <= c.failingCall; ++call) {
            SCOPED_TRACE("call " + std::to_string(call));
            DWORD count = 12345;
            const BOOL ok = c.writing ? rapi.CeWriteFile(file, data.data() + offset, c.pieces[call], &count, nullptr)
                                      : rapi.CeReadFile(file, &buffer[0], c.pieces[call], &count, nullptr);
            EXPECT_EQ(call != c.failingCall, !!ok);
            EXPECT_EQ(c.moved[call], count);
            if (!c.writing) {
                // Even the read that fails has delivered the bytes that crossed before the drop,
                // and its count says how many. The buffer must hold exactly that part of the file.
                EXPECT_EQ(data.substr(offset, count), buffer.substr(0, count));
            }
            offset += count;
        }
        if (c.failingCall >= c.pieces.size()) {
            EXPECT_TRUE(rapi.CeCloseHandle(file)) << "the link held";
            EXPECT_EQ(S_OK, rapi.CeRapiUninit());
            EXPECT_EQ(S_OK, rapi.CeRapiUninit());
            continue;
        }
        if (c.writing) {
            EXPECT_EQ(data.substr(0, offset), Text(L"\\dst.bin")) << "what crossed is on the device";
        }
        // A lost link does not set the device's last error, so the code planted before the drop is
        // still there. Only CeRapiGetError shows what happened, and code that looks at the last
        // error alone would report the wrong reason.
        EXPECT_EQ(2u, rapi.CeGetLastError()) << "stale";
        EXPECT_EQ(kLinkLostRapiError, rapi.CeRapiGetError());
        // Nothing was closed by this test, but the handles are gone from the count. Trying to
        // close the file now fails like any other device call.
        EXPECT_EQ(0, Handles()) << "the device closed everything with the link";
        // Every later device call fails; openings too, while a bracket is open.
        EXPECT_FALSE(rapi.CeCloseHandle(file));
        EXPECT_FALSE(Probe());
        EXPECT_FALSE(rapi.CeDeleteFile(L"\\src.bin"));
        EXPECT_EQ(kInvalid, rapi.Open(L"\\src.bin", GENERIC_READ, OPEN_EXISTING));
        EXPECT_EQ(2u, rapi.CeGetLastError());
        EXPECT_EQ(kLinkLostRapiError, rapi.CeRapiGetError());
        // A thread without a bracket cannot open either while this thread still holds the broken
        // session.
        OnOtherThread([] {
            EXPECT_EQ(kLinkLostRapiError, rapi.Connect());
            EXPECT_EQ(kLinkLostRapiError, rapi.CeRapiGetError());
        });
        EXPECT_EQ(S_OK, rapi.CeRapiUninit());
        EXPECT_FALSE(rapi.CeDeleteFile(L"\\src.bin")) << "one bracket still open";
        EXPECT_EQ(S_OK, rapi.CeRapiUninit());
        // The session has ended: a new one works, and the link drops only once.
        ASSERT_EQ(S_OK, rapi.Connect());
        HANDLE again = rapi.Open(L"\\src.bin", GENERIC_READ, OPEN_EXISTING);
        ASSERT_NE(kInvalid, again);
        EXPECT_EQ(S_OK, rapi.CeRapiGetError());
        DWORD count = 0;
        EXPECT_TRUE(rapi.CeReadFile(again, &buffer[0], 5242880, &count, nullptr));
        EXPECT_EQ(1000u, count);
        EXPECT_TRUE(rapi.CeCloseHandle(again));
        if (c.writing) {
            EXPECT_TRUE(rapi.CeDeleteFile(L"\\dst.bin")) << "the partial file is no longer open";
        }
        EXPECT_EQ(S_OK, rapi.CeRapiUninit());
    }
}

// --- Folders that open like files ------------------------------------------------------------

TEST_F(ConnectedTest, FoldersOpenLikeFilesWhenTold) {
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\Folder").c_str(), nullptr));
    struct Case {
        DWORD access;
        DWORD disposition;
        bool opens;  // with `dirs openable`; never without it
    };
    // Only plain reading of an existing folder can be allowed. Write access or a disposition that
    // may create is refused with 5 in both settings.
    const Case cases[] = {
        {GENERIC_READ, OPEN_EXISTING, true},
        {GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, false},
        {GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, false},
        {GENERIC_READ, OPEN_ALWAYS, false},
    };
    for (bool openable : {false, true}) {
        control.Configure(openable ? L"dirs openable" : L"dirs refused");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(openable ? "openable " : "refused ") + std::to_string(c.access) + " " +
                         std::to_string(c.disposition));
            HANDLE file = rapi.Open(L"\\folder", c.access, c.disposition);
            EXPECT_EQ(openable && c.opens, file != kInvalid);
            if (file == kInvalid) {
                EXPECT_EQ(5u, rapi.CeGetLastError());
                continue;
            }
            char buffer[64];
            DWORD count = 99;
            EXPECT_TRUE(rapi.CeReadFile(file, buffer, sizeof buffer, &count, nullptr));
            // An opened folder looks like an empty file: reading succeeds with 0 bytes, and
            // writing fails with 5. A successful opening is therefore no proof that the path is a
            // file.
            EXPECT_EQ(0u, count) << "reads as empty";
            EXPECT_FALSE(rapi.CeWriteFile(file, "x", 1, &count, nullptr));
            EXPECT_EQ(5u, rapi.CeGetLastError());
            EXPECT_TRUE(rapi.CeCloseHandle(file));
        }
    }
    EXPECT_TRUE(HostExists(Host(L"\\Folder")));
    EXPECT_FALSE(rapi.CeDeleteFile(L"\\Folder")) << "deleting stays refused";
}

// --- Every device function through the one entry check ------------------------------------

// Each device function obeys the call delay, a start under way and a dropped link.
TEST_F(StandInTest, EveryDeviceFunctionObeysTheLinkModes) {
    Put(L"\\a.txt", "abc");
    char buffer[16];
    DWORD count = 0;
    CE_FIND_DATA record;
    HANDLE file = kInvalid;
    HANDLE search = kInvalid;
    // Opens the handles that the read, write and closing calls work on. Both openings of the file
    // in this test share reading and writing, because this first handle has write access and the
    // other opening must be able to exist beside it.
    const auto openBoth = [&] {
        file = rapi.Open(L"\\a.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
        search = rapi.CeFindFirstFile(L"\\a.txt", &record);
        ASSERT_NE(kInvalid, file) << Narrow(Journal());
        ASSERT_NE(kInvalid, search);
    };
    struct Call {
        const char* name;
        std::function<bool()> works;
    };
    // The two closing calls stand last, since reading and writing need the handles before them.
    // Deleting a missing file counts as working when the device answers 2, because that code shows
    // that the call got through to it.
    const std::vector<Call> calls = {
        {"CeFindFirstFile", [&] {
             HANDLE h = rapi.CeFindFirstFile(L"\\a.txt", &record);
             return h != kInvalid && rapi.CeFindClose(h);
         }},
        {"CeCreateFile", [&] {
             HANDLE h = rapi.Open(L"\\a.txt", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
             return h != kInvalid && rapi.CeCloseHandle(h);
         }},
        {"CeReadFile", [&] { return !!rapi.CeReadFile(file, buffer, 1, &count, nullptr); }},
        {"CeWriteFile", [&] { return !!rapi.CeWriteFile(file, "a", 1, &count, nullptr); }},
        {"CeDeleteFile", [&] { return !!rapi.CeDeleteFile(L"\\none") || rapi.CeGetLastError() == 2; }},
        {"CeFindClose", [&] { return !!rapi.CeFindClose(search); }},
        {"CeCloseHandle", [&] { return !!rapi.CeCloseHandle(file); }},
    };

    // A start under way: each fails as with no bracket, and works once it completes.
    control.Configure(L"start delay=400");
    RAPIINIT init{sizeof(RAPIINIT), nullptr, kUnwritten};
    ASSERT_EQ(S_OK, rapi.CeRapiInitEx(&init));
    // File and search are still invalid values here. The expected code is 1167 and not 6, so the
    // state of the session is checked before the handle.
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.works());
        EXPECT_EQ(kNotConnected, rapi.CeGetLastError());
    }
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(init.heRapiInit, 10000));
    openBoth();
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.works());
    }
    EXPECT_EQ(S_OK, rapi.CeRapiUninit());

    // A delay per call: each call sleeps first (every journal line then comes after it).
    control.Configure(L"start now");
    ASSERT_EQ(S_OK, rapi.Connect());
    openBoth();
    // Set after the handles are open, so that only the measured calls are slowed. The limit of 55
    // ms leaves a little room for timer steps below the 60 ms that were asked for.
    control.Configure(L"delay call=60");
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        const double before = Milliseconds();
        EXPECT_TRUE(c.works());
        EXPECT_LE(55, Milliseconds() - before) << "slept first";
    }
    control.Configure(L"delay call=0");

    // A dropped link: each fails and leaves the last error stale.
    openBoth();
    // The planted code must not be 2. The deletion above counts a last error of 2 as working, so a
    // stale 2 would make a dead link look alive. The bad handle gives 6 instead.
    EXPECT_FALSE(rapi.CeCloseHandle(reinterpret_cast<HANDLE>(0x7)));  // the last error before the drop: 6
    control.Configure(L"linkdrop bytes=0");
    // With no bytes allowed, the first write drops the link at once. Its journal line has
    // link=down in place of an error code.
    EXPECT_FALSE(rapi.CeWriteFile(file, "a", 1, &count, nullptr));
    EXPECT_EQ(L"CeWriteFile " + HexText(file) + L" request=1 -> 0 written=0 link=down", JournalLines().back());
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.works());
        EXPECT_EQ(kLinkLostRapiError, rapi.CeRapiGetError());
        EXPECT_EQ(6u, rapi.CeGetLastError()) << "stale";
    }
}
// --- The genuine profile, the environment and the control file ------------------------------

// What an opening shows of the link modes, on a stand-in bound in `fresh`.
struct StartSeen {
    bool event = false;            // heRapiInit was handed out
    double completedAfter = 0;     // ms until the event was set
    HRESULT secondOpening = S_OK;  // a second opening of the same thread
};

// Reports what a caller can see of one session and leaves none open. It uses EXPECT and not
// ASSERT, because a fatal assertion needs a function that returns nothing. The second opening is
// made after the start has completed, and the time is taken from just before the first.
StartSeen OpenAndClose(const Rapi& fresh) {
    StartSeen seen;
    RAPIINIT init{sizeof(RAPIINIT), nullptr, kUnwritten};
    const double before = Milliseconds();
    EXPECT_EQ(S_OK, fresh.CeRapiInitEx(&init));
    seen.event = init.heRapiInit != nullptr;
    if (seen.event) {
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(init.heRapiInit, 10000));
        seen.completedAfter = Milliseconds() - before;
        EXPECT_EQ(S_OK, init.hrRapiInit);
    }
    seen.secondOpening = fresh.Connect();
    // Closes until there is nothing left, which fits both counted brackets and a session that ends
    // with one closing.
    while (fresh.CeRapiUninit() == S_OK) {
    }
    return seen;
}

TEST_F(StandInTest, GenuineProfileDelaysEveryStartAndSharesTheSession) {
    control.Configure(L"profile genuine");
    // The shortest of five starts is compared with the promised minimum, so one slow start cannot
    // hide one that came too early. 45 ms allows for timer steps.
    double shortest = 1e9;
    for (int i = 0; i < 5; ++i) {
        const StartSeen seen = OpenAndClose(rapi);
        EXPECT_TRUE(seen.event);
        EXPECT_EQ(CERAPI_E_ALREADYINITIALIZED, seen.secondOpening);
        if (seen.completedAfter < shortest) shortest = seen.completedAfter;
    }
    EXPECT_LE(45, shortest) << "a start takes at least 50 ms";
    control.Clear();
    const StartSeen plain = OpenAndClose(rapi);
    EXPECT_FALSE(plain.event) << "Clear goes back to a plain start";
    EXPECT_EQ(S_OK, plain.secondOpening);
}

// The variables are read at the first call of a new instance (a copy of the DLL under
// another name), and are what Clear and every new control file go back to.
TEST_F(StandInTest, LinkModesFromTheEnvironmentAtFirstUse) {
    wchar_t loaded[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameW(GetModuleHandleW(L"rapi.dll"), loaded, MAX_PATH));
    Put(L"\\probe.txt", "x");
    struct Case {
        const char* name;
        // Only these variables are set for the new instance, along with the root. The timing
        // bounds below lie 5 ms under the configured values, for example 95 for a start delay of
        // 100.
        std::vector<std::pair<const wchar_t*, const wchar_t*>> environment;
        bool event;
        HRESULT secondOpening;
        double callDelay;  // ms a device call takes at least
        double startLow = 0, startHigh = 10000;  // ms a start takes, loosely
    };
    // The single variables correct the profile one by one: with session thread the start is still
    // delayed, but a second opening counts. A span without the profile has nothing to act on and
    // changes no start.
    const Case cases[] = {
        {"nothing set", {}, false, S_OK, 0},
        {"profile genuine", {{L"VANTREL_DEVICE_PROFILE", L"genuine"}}, true, CERAPI_E_ALREADYINITIALIZED, 0, 45},
        {"start delay", {{L"VANTREL_DEVICE_START_DELAY", L"100"}}, true, S_OK, 0, 95},
        {"session process", {{L"VANTREL_DEVICE_SESSION", L"process"}}, false, CERAPI_E_ALREADYINITIALIZED, 0},
        {"call delay", {{L"VANTREL_DEVICE_CALL_DELAY", L"80"}}, false, S_OK, 75},
        {"the single variables win over the profile",
         {{L"VANTREL_DEVICE_PROFILE", L"genuine"}, {L"VANTREL_DEVICE_SESSION", L"thread"}}, true, S_OK, 0},
        // The profile as it is, with a span of its own: later starts, one session, sooner.
        {"a span for the profile's starts",
         {{L"VANTREL_DEVICE_PROFILE", L"genuine"}, {L"VANTREL_DEVICE_START_SPAN", L"400-420"}}, true,
         CERAPI_E_ALREADYINITIALIZED, 0, 395, 5000},
        {"a span alone changes no start", {{L"VANTREL_DEVICE_START_SPAN", L"400-420"}}, false, S_OK, 0},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own copy under a new name, because an instance reads the variables
        // only at its first use.
        const std::wstring copy = scratch + L"\\rapi-modes-" + std::to_wstring(index++) + L".dll";
        ASSERT_TRUE(CopyFileW(loaded, copy.c_str(), FALSE));
        HMODULE module = LoadLibraryW(copy.c_str());  // left loaded: its thread data lives on
        ASSERT_NE(nullptr, module);
        Rapi fresh;
        ASSERT_TRUE(fresh.Bind(module));
        SetEnvironmentVariableW(L"VANTREL_DEVICE_ROOT", root.c_str());
        for (const auto& variable : c.environment) SetEnvironmentVariableW(variable.first, variable.second);
        // Clear before the first device call reads the variables, and clears back to them.
        Bound<StandInClearFn>(module, "StandInClear")();
        // The variables are removed right after that first call. Whatever the two rounds below
        // still show must have been remembered by the instance.
        for (const auto& variable : c.environment) SetEnvironmentVariableW(variable.first, nullptr);
        SetEnvironmentVariableW(L"VANTREL_DEVICE_ROOT", nullptr);

        // The second round repeats the checks after control lines have changed the modes and Clear
        // was called, so the environment's settings must have come back, not the built-in ones.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "as started" : "after a line and Clear");
            const StartSeen seen = OpenAndClose(fresh);
            EXPECT_EQ(c.event, seen.event);
            EXPECT_EQ(c.secondOpening, seen.secondOpening);
            if (seen.event) {
                EXPECT_LE(c.startLow, seen.completedAfter);
                EXPECT_GE(c.startHigh, seen.completedAfter);
            }
            RAPIINIT init{sizeof(RAPIINIT), nullptr, kUnwritten};
            ASSERT_EQ(S_OK, fresh.CeRapiInitEx(&init));
            if (init.heRapiInit) {
                // Device calls are refused while the start is under way, so the wait has to come
                // before the timed opening of the file.
                EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(init.heRapiInit, 10000));
            }
            const double before = Milliseconds();
            HANDLE file = fresh.Open(L"\\probe.txt", GENERIC_READ, OPEN_EXISTING);
            EXPECT_LE(c.callDelay, Milliseconds() - before);
            EXPECT_NE(kInvalid, file);
            EXPECT_TRUE(fresh.CeCloseHandle(file));
            while (fresh.CeRapiUninit() == S_OK) {
            }
            Bound<StandInConfigureFn>(module, "StandInConfigure")(L"session thread");
            Bound<StandInConfigureFn>(module, "StandInConfigure")(L"start never");
            Bound<StandInClearFn>(module, "StandInClear")();
        }
    }
}

TEST_F(ControlFileTest, LinkModeLines) {
    Put(L"\\a.txt", "abc");
    SetEnvironmentVariableW(L"VANTREL_DEVICE_CONTROL", controlPath.c_str());
    // Four settings in one file, each checked in turn: the event of the delayed start, the refused
    // second opening, the folder that opens, and the closing that leaves one byte of "xyz".
    WriteControl("session process\r\nstart delay=50\r\ndirs openable\r\nfault close error=112 bytes=1\r\n");
    RAPIINIT init{sizeof(RAPIINIT), nullptr, kUnwritten};
    ASSERT_EQ(S_OK, rapi.CeRapiInitEx(&init));
    ASSERT_NE(nullptr, init.heRapiInit);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(init.heRapiInit, 10000));
    EXPECT_EQ(CERAPI_E_ALREADYINITIALIZED, rapi.Connect());
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\dir").c_str(), nullptr));
    HANDLE folder = rapi.Open(L"\\dir", GENERIC_READ, OPEN_EXISTING);
    EXPECT_NE(kInvalid, folder);
    EXPECT_TRUE(rapi.CeCloseHandle(folder));
    HANDLE file = rapi.Open(L"\\w.bin", GENERIC_WRITE, CREATE_ALWAYS);
    DWORD count = 0;
    EXPECT_TRUE(rapi.CeWriteFile(file, "xyz", 3, &count, nullptr));
    EXPECT_FALSE(rapi.CeCloseHandle(file));
    EXPECT_EQ("x", Text(L"\\w.bin"));
    CloseBrackets();

    // A delay of 0 still goes through an event and writes the failure into the record later. The
    // code given here is the value of E_ABORT, which the check below uses by name.
    WriteControl("start fail delay=0 error=0x80004004\nlinkdrop bytes=2\n");
    init = RAPIINIT{sizeof(RAPIINIT), nullptr, kUnwritten};
    ASSERT_EQ(S_OK, rapi.CeRapiInitEx(&init));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(init.heRapiInit, 10000));
    EXPECT_EQ(E_ABORT, init.hrRapiInit);
    EXPECT_EQ(S_OK, rapi.Connect()) << "the session mode went back to new with the new file";
    CloseBrackets();

    // The last start line wins over the one before it, so the opening completes at once. The link
    // may carry 2 bytes: of the 3 in the file 2 arrive, and the read fails.
    WriteControl("linkdrop bytes=2\ndelay call=70\nstart never\nstart now\n");
    ASSERT_EQ(S_OK, rapi.Connect());
    const double before = Milliseconds();
    file = rapi.Open(L"\\a.txt", GENERIC_READ, OPEN_EXISTING);
    EXPECT_LE(65, Milliseconds() - before);
    char buffer[8];
    EXPECT_FALSE(rapi.CeReadFile(file, buffer, 8, &count, nullptr));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(kLinkLostRapiError, rapi.CeRapiGetError());
    CloseBrackets();

    WriteControl("");
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_TRUE(Finds()) << "no drop, no delay";
}
}  // namespace

// --- The functions of the second class ------------------------------------------------------

// Bound by name from the loaded stand-in, as the product resolves them at first use.
struct ExtraRapi {
    // Kept apart from Rapi, so tests of the basic functions do not depend on these exports. As in
    // Rapi, the :: picks the header's function and not the member.
    decltype(&::CeFindNextFile) CeFindNextFile = nullptr;
    decltype(&::CeCreateDirectory) CeCreateDirectory = nullptr;
    decltype(&::CeRemoveDirectory) CeRemoveDirectory = nullptr;
    decltype(&::CeMoveFile) CeMoveFile = nullptr;
    decltype(&::CeGetFileAttributes) CeGetFileAttributes = nullptr;

    bool Bind() {
        // Looks only for a module that is loaded already. The base fixture loads it before the
        // first test, so a null here is reported as a failed binding.
        HMODULE module = GetModuleHandleW(L"rapi.dll");
        if (!module) return false;
#define BIND(name) name = Bound<decltype(name)>(module, #name)
        BIND(CeFindNextFile);
        BIND(CeCreateDirectory);
        BIND(CeRemoveDirectory);
        BIND(CeMoveFile);
        BIND(CeGetFileAttributes);
#undef BIND
        return CeFindNextFile && CeCreateDirectory && CeRemoveDirectory && CeMoveFile && CeGetFileAttributes;
    }
};

class ExtraFunctionsTest : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(extra.Bind()) << "the stand-in lacks a function of the second class";
    }
    // The names a search gives, first entry and every next one, in order; the device
    // error of the call that ended it in `ended`.
    std::vector<std::wstring> List(const wchar_t* pattern, DWORD& ended) {
        std::vector<std::wstring> names;
        CE_FIND_DATA found{};
        HANDLE search = rapi.CeFindFirstFile(pattern, &found);
        if (search == kInvalid) {
            ended = rapi.CeGetLastError();
            return names;
        }
        do names.push_back(found.cFileName);
        while (extra.CeFindNextFile(search, &found));
        // Read before the search is closed, since a later device call may change the last error.
        // For a listing that ran to its end this is the "no more files" code, and for a search
        // that found nothing the error of the first call.
        ended = rapi.CeGetLastError();
        EXPECT_TRUE(rapi.CeFindClose(search));
        return names;
    }
    ExtraRapi extra;
};

TEST_F(ExtraFunctionsTest, ExportedUndecorated) {
    HMODULE module = GetModuleHandleW(L"rapi.dll");
    const struct {
        const char* name;
        int argumentBytes;
    } exports[] = {{"CeFindNextFile", 8}, {"CeCreateDirectory", 8}, {"CeRemoveDirectory", 4},
                   {"CeMoveFile", 8}, {"CeGetFileAttributes", 4}};
    for (const auto& e : exports) {
        EXPECT_NE(nullptr, GetProcAddress(module, e.name)) << e.name;
        const std::string decorated = std::string(e.name) + "@" + std::to_string(e.argumentBytes);
        EXPECT_EQ(nullptr, GetProcAddress(module, decorated.c_str())) << decorated;
    }
}

// The common entry check applies to them as to the others: without a bracket each fails
// quietly with 1167, the link error is set, and the host is untouched.
TEST_F(ExtraFunctionsTest, RefusedWithoutABracketAndTouchNothing) {
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\full").c_str(), nullptr));
    Put(L"\\full\\a.txt", "a");
    ASSERT_EQ(S_OK, rapi.Connect());
    CE_FIND_DATA found{};
    // Begun inside a bracket that is closed again, so CeFindNextFile gets a genuine search handle
    // and fails only because no bracket is open.
    HANDLE search = rapi.CeFindFirstFile(L"\\full\\*", &found);
    ASSERT_NE(kInvalid, search);
    ASSERT_EQ(S_OK, rapi.CeRapiUninit());
    const struct {
        const char* name;
        std::function<bool()> call;
    } calls[] = {
        {"CeFindNextFile", [&] { return extra.CeFindNextFile(search, &found) != FALSE; }},
        {"CeCreateDirectory", [&] { return extra.CeCreateDirectory(L"\\new", nullptr) != FALSE; }},
        {"CeRemoveDirectory", [&] { return extra.CeRemoveDirectory(L"\\full") != FALSE; }},
        {"CeMoveFile", [&] { return extra.CeMoveFile(L"\\full\\a.txt", L"\\b.txt") != FALSE; }},
        {"CeGetFileAttributes",
         [&] { return extra.CeGetFileAttributes(L"\\full\\a.txt") != INVALID_FILE_ATTRIBUTES; }},
    };
    for (const auto& c : calls) {
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(kNotConnected, rapi.CeGetLastError()) << c.name;
        EXPECT_EQ(kNotConnectedRapiError, rapi.CeRapiGetError()) << c.name;
    }
    EXPECT_FALSE(HostExists(Host(L"\\new")));
    EXPECT_TRUE(HostExists(Host(L"\\full\\a.txt")));
    EXPECT_FALSE(HostExists(Host(L"\\b.txt")));
    // Closing a search needs a bracket too. Without this one the handle would stay open and
    // TearDown would report it.
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_TRUE(rapi.CeFindClose(search));
}

TEST_F(ExtraFunctionsTest, FindNextListsWhatTheFirstEntryBegan) {
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\f").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\f\\sub").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\empty").c_str(), nullptr));
    Put(L"\\f\\one.txt", "1");
    Put(L"\\f\\two.txt", "22");
    Put(L"\\f\\three.dat", "333");
    ASSERT_EQ(S_OK, rapi.Connect());
    // A search that found something ends with "no more files", and one that found nothing fails at
    // its first call with "not found". A pattern without wildcards gives exactly one entry.
    const struct {
        const wchar_t* pattern;
        std::vector<std::wstring> names;  // sorted
        DWORD ended;
    } cases[] = {
        {L"\\f\\*", {L"one.txt", L"sub", L"three.dat", L"two.txt"}, ERROR_NO_MORE_FILES},
        {L"\\f\\*.txt", {L"one.txt", L"two.txt"}, ERROR_NO_MORE_FILES},
        {L"\\f", {L"f"}, ERROR_NO_MORE_FILES},           // a bare folder is the folder itself
        {L"\\f\\one.txt", {L"one.txt"}, ERROR_NO_MORE_FILES},  // answered by name: no next entry
        {L"\\empty\\*", {}, ERROR_FILE_NOT_FOUND},        // the dot entries are skipped
        {L"\\f\\*.none", {}, ERROR_FILE_NOT_FOUND},
        {L"\\missing\\*", {}, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        DWORD ended = 0;
        std::vector<std::wstring> names = List(c.pattern, ended);
        // The order in which a folder is listed is not promised, so the names are sorted before
        // they are compared.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(c.names, names) << Narrow(c.pattern);
        EXPECT_EQ(c.ended, ended) << Narrow(c.pattern);
    }

    // A later entry carries what a search for its own path would give.
    CE_FIND_DATA first{}, next{}, direct{};
    HANDLE search = rapi.CeFindFirstFile(L"\\f\\*", &first);
    ASSERT_NE(kInvalid, search);
    ASSERT_TRUE(extra.CeFindNextFile(search, &next));
    // The second entry of the listing is looked up again by its own path while the listing is
    // still open. Both records must agree, so the id and size of later entries are worked out as
    // carefully as those of the first.
    HANDLE alone = rapi.CeFindFirstFile((L"\\f\\" + std::wstring(next.cFileName)).c_str(), &direct);
    ASSERT_NE(kInvalid, alone);
    EXPECT_EQ(direct.dwOID, next.dwOID);
    EXPECT_EQ(direct.nFileSizeLow, next.nFileSizeLow);
    EXPECT_EQ(direct.dwFileAttributes, next.dwFileAttributes);
    EXPECT_TRUE(rapi.CeFindClose(alone));
    // Handles by kind: a file handle is no search.
    HANDLE file = rapi.Open(L"\\f\\one.txt", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(kInvalid, file);
    EXPECT_FALSE(extra.CeFindNextFile(file, &next));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), rapi.CeGetLastError());
    EXPECT_TRUE(rapi.CeCloseHandle(file));
    EXPECT_TRUE(rapi.CeFindClose(search));
    EXPECT_FALSE(extra.CeFindNextFile(search, &next)) << "a closed search";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), rapi.CeGetLastError());
}

TEST_F(ExtraFunctionsTest, FoldersRenamesAndAttributesAnswerAsTheDevice) {
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\full").c_str(), nullptr));
    Put(L"\\full\\a.txt", "a");
    Put(L"\\b.txt", "b");
    ASSERT_EQ(S_OK, rapi.Connect());
    // The cases build on each other and must stay in order. \new is created and then removed;
    // \b.txt has to exist for "remove a file" and is then renamed, which is why "rename missing"
    // no longer finds it; \full\c.txt exists only after that rename.
    const struct {
        const char* name;
        std::function<bool()> call;
        DWORD error;  // 0: succeeds
    } cases[] = {
        {"create", [&] { return extra.CeCreateDirectory(L"\\new", nullptr) != FALSE; }, 0},
        {"create existing", [&] { return extra.CeCreateDirectory(L"\\full", nullptr) != FALSE; },
         ERROR_ALREADY_EXISTS},
        {"create without parent", [&] { return extra.CeCreateDirectory(L"\\no\\new", nullptr) != FALSE; },
         ERROR_PATH_NOT_FOUND},
        {"create outside", [&] { return extra.CeCreateDirectory(L"\\..\\out", nullptr) != FALSE; },
         ERROR_PATH_NOT_FOUND},
        {"remove empty", [&] { return extra.CeRemoveDirectory(L"\\new") != FALSE; }, 0},
        {"remove not empty", [&] { return extra.CeRemoveDirectory(L"\\full") != FALSE; }, ERROR_DIR_NOT_EMPTY},
        {"remove a file", [&] { return extra.CeRemoveDirectory(L"\\b.txt") != FALSE; }, ERROR_DIRECTORY},
        {"remove missing", [&] { return extra.CeRemoveDirectory(L"\\gone") != FALSE; }, ERROR_FILE_NOT_FOUND},
        {"remove the root", [&] { return extra.CeRemoveDirectory(L"\\") != FALSE; }, ERROR_ACCESS_DENIED},
        {"rename", [&] { return extra.CeMoveFile(L"\\b.txt", L"\\full\\c.txt") != FALSE; }, 0},
        {"rename onto existing", [&] { return extra.CeMoveFile(L"\\full\\c.txt", L"\\full\\a.txt") != FALSE; },
         ERROR_ALREADY_EXISTS},
        {"rename missing", [&] { return extra.CeMoveFile(L"\\b.txt", L"\\d.txt") != FALSE; }, ERROR_FILE_NOT_FOUND},
        {"rename outside", [&] { return extra.CeMoveFile(L"\\full\\a.txt", L"\\..\\a.txt") != FALSE; },
         ERROR_PATH_NOT_FOUND},
        {"attributes of a file",
         [&] { return extra.CeGetFileAttributes(L"\\full\\A.TXT") != INVALID_FILE_ATTRIBUTES; }, 0},
        {"attributes of missing",
         [&] { return extra.CeGetFileAttributes(L"\\full\\x") != INVALID_FILE_ATTRIBUTES; }, ERROR_FILE_NOT_FOUND},
        {"attributes without parent",
         [&] { return extra.CeGetFileAttributes(L"\\no\\x") != INVALID_FILE_ATTRIBUTES; }, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        const bool ok = c.call();
        EXPECT_EQ(c.error == 0, ok) << c.name;
        // The last error is compared only after a failure. What a successful call leaves there is
        // not checked here.
        if (c.error) {
            EXPECT_EQ(c.error, rapi.CeGetLastError()) << c.name;
        }
    }
    // The refused calls must have left the disk alone: nothing was created outside the root, the
    // renamed file has its old content, and the target of the refused rename was not overwritten.
    EXPECT_FALSE(HostExists(Host(L"\\new")));
    EXPECT_FALSE(HostExists(scratch + L"\\out"));
    EXPECT_EQ("b", Text(L"\\full\\c.txt"));
    EXPECT_EQ("a", Text(L"\\full\\a.txt"));
    EXPECT_NE(0u, extra.CeGetFileAttributes(L"\\full") & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(0u, extra.CeGetFileAttributes(L"\\full\\a.txt") & FILE_ATTRIBUTE_DIRECTORY);

    const std::vector<std::wstring> lines = JournalLines();
    const auto has = [&](const std::wstring& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has(L"CeCreateDirectory \\new sec=0 -> 1"));
    EXPECT_TRUE(has(L"CeRemoveDirectory \\full -> 0 error=145"));
    EXPECT_TRUE(has(L"CeMoveFile \\b.txt \\full\\c.txt -> 1"));
    EXPECT_TRUE(has(L"CeGetFileAttributes \\full\\x -> 0xFFFFFFFF error=2"));
}

// The modes apply to them as to the first eleven: a start under way, one session per
// process (another thread's calls work in it), a delay per call, a dropped link.
TEST_F(ExtraFunctionsTest, EveryModeAppliesToThem) {
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\d").c_str(), nullptr));
    Put(L"\\d\\a.txt", "a");
    Put(L"\\d\\b.txt", "b");
    CE_FIND_DATA record{};
    HANDLE search = kInvalid;
    // Calls that change something undo it themselves, so the list can be run several times.
    // Removing a missing folder counts as working only when the link error is S_OK as well,
    // because after a dropped link the stale last error is also 2, "file not found".
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"CeFindNextFile", [&] { return !!extra.CeFindNextFile(search, &record); }},
        {"CeCreateDirectory", [&] { return extra.CeCreateDirectory(L"\\n", nullptr) && extra.CeRemoveDirectory(L"\\n"); }},
        {"CeRemoveDirectory", [&] { return !extra.CeRemoveDirectory(L"\\none") && rapi.CeRapiGetError() == S_OK && rapi.CeGetLastError() == ERROR_FILE_NOT_FOUND; }},
        {"CeMoveFile", [&] { return extra.CeMoveFile(L"\\d\\a.txt", L"\\d\\c.txt") && extra.CeMoveFile(L"\\d\\c.txt", L"\\d\\a.txt"); }},
        {"CeGetFileAttributes", [&] { return extra.CeGetFileAttributes(L"\\d") != INVALID_FILE_ATTRIBUTES; }},
    };
    const auto openSearch = [&] {
        search = rapi.CeFindFirstFile(L"\\d\\*", &record);
        ASSERT_NE(kInvalid, search);
    };

    // A start under way: as with no bracket.
    control.Configure(L"start delay=300");
    RAPIINIT init{sizeof(RAPIINIT), nullptr, E_UNEXPECTED};
    ASSERT_EQ(S_OK, rapi.CeRapiInitEx(&init));
    for (const auto& c : calls) {
        EXPECT_FALSE(c.second()) << c.first;
        EXPECT_EQ(kNotConnected, rapi.CeGetLastError()) << c.first;
    }
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(init.heRapiInit, 10000));
    // The session is closed before the modes are changed, so the next opening starts under the new
    // ones.
    ASSERT_EQ(S_OK, rapi.CeRapiUninit());

    // One session per process: opened here, used from another thread.
    control.Configure(L"start now");
    control.Configure(L"session process");
    ASSERT_EQ(S_OK, rapi.Connect());
    OnOtherThread([&] {
        // The folder holds two files, so CeFindNextFile has a second entry to answer after the
        // first one found here.
        openSearch();
        for (const auto& c : calls) EXPECT_TRUE(c.second()) << c.first << " on another thread";
        EXPECT_TRUE(rapi.CeFindClose(search));
    });
    ASSERT_EQ(S_OK, rapi.CeRapiUninit());
    control.Configure(L"session thread");

    // A delay per call.
    ASSERT_EQ(S_OK, rapi.Connect());
    openSearch();
    control.Configure(L"delay call=60");
    for (const auto& c : calls) {
        const double before = Milliseconds();
        c.second();
        EXPECT_LE(55, Milliseconds() - before) << c.first << " slept first";
    }
    control.Configure(L"delay call=0");

    // A dropped link: each fails, the link error is set, the last error stays stale.
    EXPECT_FALSE(rapi.CeDeleteFile(L"\\missing"));  // 2
    control.Configure(L"linkdrop bytes=0");
    DWORD count = 0;
    HANDLE file = rapi.Open(L"\\d\\b.txt", GENERIC_READ, OPEN_EXISTING);
    char byte = 0;
    // Accepts a failed call as well as one without a byte; it objects only if a byte really came
    // through a link that may carry none.
    EXPECT_FALSE(rapi.CeReadFile(file, &byte, 1, &count, nullptr) && count == 1);
    for (const auto& c : calls) {
        EXPECT_FALSE(c.second()) << c.first;
        EXPECT_EQ(kLinkLostRapiError, rapi.CeRapiGetError()) << c.first;
    }
    EXPECT_EQ(S_OK, rapi.CeRapiUninit());
    EXPECT_TRUE(HostExists(Host(L"\\d\\a.txt")));
}

// --- Faults of one chosen call (callfault, calldrop) ----------------------------------------

// The Nth call of the named function fails with access denied and changes nothing; calls
// of other functions, and calls the entry check refuses, are not counted.
TEST_F(ExtraFunctionsTest, CallFaultFailsTheNthCallOfItsFunctionAndChangesNothing) {
    Put(L"\\a", "a");
    Put(L"\\b", "b");
    ASSERT_FALSE(extra.CeMoveFile(L"\\a", L"\\c"));  // no bracket: refused, not counted
    // Counts calls of the named function only, beginning here. The first rename passes, the
    // deletion in between does not count, and the second rename fails. With no error given the
    // code is 5.
    control.Configure(L"callfault CeMoveFile n=2");
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_TRUE(extra.CeMoveFile(L"\\a", L"\\a2"));
    EXPECT_TRUE(rapi.CeDeleteFile(L"\\nothing") == FALSE);  // another function: not counted
    EXPECT_FALSE(extra.CeMoveFile(L"\\b", L"\\b2"));
    EXPECT_EQ(5u, rapi.CeGetLastError());
    EXPECT_EQ(S_OK, rapi.CeRapiGetError()) << "a device failure, not the link's";
    EXPECT_EQ("b", ReadHostFile(Host(L"\\b")));
    EXPECT_FALSE(HostExists(Host(L"\\b2")));
    EXPECT_TRUE(extra.CeMoveFile(L"\\b", L"\\b2")) << "only the one call fails";
    EXPECT_EQ("b", ReadHostFile(Host(L"\\b2")));

    // A handle whose closing fails is let go all the same; the file is whole.
    control.Configure(L"callfault CeCloseHandle n=1 error=87");
    const LONG before = control.OpenHandles();
    HANDLE file = rapi.Open(L"\\w", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(kInvalid, file);
    DWORD written = 0;
    ASSERT_TRUE(rapi.CeWriteFile(file, "xyz", 3, &written, nullptr));
    EXPECT_FALSE(rapi.CeCloseHandle(file));
    EXPECT_EQ(87u, rapi.CeGetLastError());
    // The closing has answered failure, yet the count is back to its value before the opening. The
    // deletion below confirms that the host file is no longer held either, since an open one would
    // give a sharing violation.
    EXPECT_EQ(before, control.OpenHandles());
    EXPECT_TRUE(rapi.CeDeleteFile(L"\\w")) << "nothing holds the file open";

    // A failing search answers no handle.
    control.Configure(L"callfault CeFindFirstFile n=1");
    CE_FIND_DATA found{};
    EXPECT_EQ(kInvalid, rapi.CeFindFirstFile(L"\\a2", &found));
    EXPECT_EQ(L"CeFindFirstFile \\a2 -> " + HexText(kInvalid) + L" error=5", JournalLines().back());
    CloseBrackets();
}

// The link drops at the Nth call: before its work (nothing changes) or after it (the work
// is done, the answer lost); then every call fails until the brackets have closed.
TEST_F(ExtraFunctionsTest, CallDropDropsTheLinkBeforeOrAfterTheNthCall) {
    struct Case {
        const wchar_t* line;
        bool renamed;
    };
    // The two lines differ only in the word "after". In both the second rename answers failure and
    // the link error is the same, but with "after" the file has already been renamed. A caller
    // cannot tell from the answer whether the work was done.
    for (const Case c : {Case{L"calldrop CeMoveFile n=2", false}, Case{L"calldrop CeMoveFile n=2 after", true}}) {
        SCOPED_TRACE(Narrow(c.line));
        control.Clear();
        Put(L"\\a", "a");
        Put(L"\\b", "b");
        ASSERT_EQ(S_OK, rapi.Connect());
        control.Configure(c.line);
        EXPECT_TRUE(extra.CeMoveFile(L"\\a", L"\\a2"));
        EXPECT_FALSE(extra.CeMoveFile(L"\\b", L"\\b2"));
        EXPECT_EQ(kLinkLostRapiError, rapi.CeRapiGetError());
        EXPECT_EQ(c.renamed, HostExists(Host(L"\\b2")));
        EXPECT_EQ(!c.renamed, HostExists(Host(L"\\b")));
        // The last line belongs to the CeRapiGetError above, so the rename is the one before it.
        // Reading the journal adds no line.
        EXPECT_EQ(L"CeMoveFile \\b \\b2 -> 0 link=down", JournalLines()[JournalLines().size() - 2]);
        CE_FIND_DATA found{};
        EXPECT_EQ(kInvalid, rapi.CeFindFirstFile(L"\\a2", &found)) << "the link stays down";
        EXPECT_EQ(kLinkLostRapiError, rapi.Connect()) << "no new session while a bracket is open";
        CloseBrackets();
        ASSERT_EQ(S_OK, rapi.Connect());
        HANDLE search = rapi.CeFindFirstFile(L"\\a2", &found);
        EXPECT_NE(kInvalid, search) << "up again in a fresh session, and it drops once";
        if (search != kInvalid) rapi.CeFindClose(search);
        CloseBrackets();
        // Removes the files through the host for the next turn, which needs its targets free. One
        // of \b and \b2 does not exist, and that failure is ignored.
        DeleteFileW(Host(L"\\a2").c_str());
        DeleteFileW(Host(L"\\b").c_str());
        DeleteFileW(Host(L"\\b2").c_str());
    }

    // A file opened by a call whose answer was lost is closed with the link.
    ASSERT_EQ(S_OK, rapi.Connect());
    const LONG before = control.OpenHandles();
    control.Configure(L"calldrop CeCreateFile n=1 after");
    EXPECT_EQ(kInvalid, rapi.Open(L"\\made", GENERIC_WRITE, CREATE_NEW));
    EXPECT_TRUE(HostExists(Host(L"\\made")));
    EXPECT_EQ(before, control.OpenHandles());
    CloseBrackets();
}

// Both from the control file, and from the environment, which StandInClear goes back to.
TEST_F(ControlFileTest, CallFaultsFromTheControlFileAndTheEnvironment) {
    Put(L"\\a.txt", "abc");
    SetEnvironmentVariableW(L"VANTREL_DEVICE_CONTROL", controlPath.c_str());
    // Both settings count the same calls, and a call that failed counts too. Searches 1 and 3
    // pass, 2 fails with 5, and 4 drops the link.
    WriteControl("callfault CeFindFirstFile n=2 error=5\r\ncalldrop CeFindFirstFile n=4\r\n");
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_TRUE(Finds());
    EXPECT_FALSE(Finds());
    EXPECT_EQ(5u, rapi.CeGetLastError());
    EXPECT_TRUE(Finds());
    EXPECT_FALSE(Finds());
    EXPECT_EQ(kLinkLostRapiError, rapi.CeRapiGetError());
    CloseBrackets();
    WriteControl("");
    ASSERT_EQ(S_OK, rapi.Connect());
    // The && chain stops at the first failure, so true means that all four searches worked,
    // including the second and the fourth, which the earlier file had singled out.
    EXPECT_TRUE(Finds() && Finds() && Finds() && Finds()) << "an empty file arms nothing";
    CloseBrackets();
    SetEnvironmentVariableW(L"VANTREL_DEVICE_CONTROL", nullptr);

    SetEnvironmentVariableW(L"VANTREL_DEVICE_CALL_FAULT", L"CeFindFirstFile n=1");
    SetEnvironmentVariableW(L"VANTREL_DEVICE_CALL_DROP", L"CeFindFirstFile n=3");
    // Here Clear is what brings the two variables into effect. They are set before it and removed
    // right after it, and the following opening and searches still meet the faults.
    control.Clear();
    SetEnvironmentVariableW(L"VANTREL_DEVICE_CALL_FAULT", nullptr);
    SetEnvironmentVariableW(L"VANTREL_DEVICE_CALL_DROP", nullptr);
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_FALSE(Finds());
    EXPECT_EQ(5u, rapi.CeGetLastError());
    EXPECT_TRUE(Finds());
    EXPECT_FALSE(Finds());
    EXPECT_EQ(kLinkLostRapiError, rapi.CeRapiGetError());
    CloseBrackets();
    control.Clear();
}

// --- The device's own facts and programs -------------------------------------------------------

struct FactsRapi {
    // Functions that read facts from the device or start programs on it. The registry functions
    // answer their error code directly, whereas the others answer success or failure and leave the
    // code to CeGetLastError.
    decltype(&::CeGetVersionEx) CeGetVersionEx = nullptr;
    decltype(&::CeGetDiskFreeSpaceEx) CeGetDiskFreeSpaceEx = nullptr;
    decltype(&::CeGetSpecialFolderPath) CeGetSpecialFolderPath = nullptr;
    decltype(&::CeRegOpenKeyEx) CeRegOpenKeyEx = nullptr;
    decltype(&::CeRegQueryValueEx) CeRegQueryValueEx = nullptr;
    decltype(&::CeRegCloseKey) CeRegCloseKey = nullptr;
    decltype(&::CeCreateProcess) CeCreateProcess = nullptr;

    bool Bind() {
        HMODULE module = GetModuleHandleW(L"rapi.dll");
        if (!module) return false;
#define BIND(name) name = Bound<decltype(name)>(module, #name)
        BIND(CeGetVersionEx);
        BIND(CeGetDiskFreeSpaceEx);
        BIND(CeGetSpecialFolderPath);
        BIND(CeRegOpenKeyEx);
        BIND(CeRegQueryValueEx);
        BIND(CeRegCloseKey);
        BIND(CeCreateProcess);
#undef BIND
        return CeGetVersionEx && CeGetDiskFreeSpaceEx && CeGetSpecialFolderPath && CeRegOpenKeyEx &&
               CeRegQueryValueEx && CeRegCloseKey && CeCreateProcess;
    }
};

class FactsTest : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(facts.Bind()) << "the stand-in lacks a function of the device's facts";
    }
    bool Version(CEOSVERSIONINFO& info) {
        // Starts from an empty record each time, so figures of an earlier call cannot pass for new
        // ones. The size must be filled in before the call, since a record of another size is
        // refused.
        info = CEOSVERSIONINFO{};
        info.dwOSVersionInfoSize = sizeof(info);
        return facts.CeGetVersionEx(&info) != FALSE;
    }
    // The device name as DeviceName reads it; the registry's answer code in `status`.
    std::wstring Name(LONG& status) {
        HKEY key = nullptr;
        // Two steps can fail, and the texts "<no key>" and "<no value>" tell them apart, with the
        // code in status. A device without a name still has the key and fails only at the value.
        status = facts.CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Ident", 0, 0, &key);
        if (status != ERROR_SUCCESS) return L"<no key>";
        wchar_t text[64] = {};
        DWORD type = 0, size = sizeof(text);
        status = facts.CeRegQueryValueEx(key, L"Name", nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
        // The key is closed before the result of the query is looked at, so a failed query leaves
        // no key open.
        EXPECT_EQ(ERROR_SUCCESS, facts.CeRegCloseKey(key));
        if (status != ERROR_SUCCESS) return L"<no value>";
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), type);
        EXPECT_EQ((wcslen(text) + 1) * sizeof(wchar_t), size) << "the size counts the terminator";
        return text;
    }
    // Starts a program and closes both handles: the process id, or 0.
    DWORD Start(const wchar_t* program, const wchar_t* arguments = nullptr) {
        CE_PROCESS_INFORMATION info{};
        // A failed start answers 0 and there is nothing to close. On success the process and its
        // thread come as two device handles, and both have to go through CeCloseHandle or TearDown
        // would count them as left open.
        if (!facts.CeCreateProcess(program, arguments, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &info))
            return 0;
        EXPECT_NE(info.hProcess, info.hThread);
        EXPECT_TRUE(rapi.CeCloseHandle(info.hProcess));
        EXPECT_TRUE(rapi.CeCloseHandle(info.hThread));
        EXPECT_FALSE(rapi.CeCloseHandle(info.hThread)) << "closed once only";
        return info.dwProcessId;
    }
    FactsRapi facts;
};

TEST_F(FactsTest, ExportedUndecorated) {
    HMODULE module = GetModuleHandleW(L"rapi.dll");
    // Four bytes for each argument or pointer, as in the first export test: CeCreateProcess has
    // ten arguments and 40 bytes. StandInSetStore takes two 64-bit numbers, which makes 16.
    const struct {
        const char* name;
        int argumentBytes;
    } exports[] = {{"CeGetVersionEx", 4},    {"CeGetDiskFreeSpaceEx", 16}, {"CeGetSpecialFolderPath", 12},
                   {"CeRegOpenKeyEx", 20},   {"CeRegQueryValueEx", 24},    {"CeRegCloseKey", 4},
                   {"CeCreateProcess", 40},  {"StandInSetDeviceName", 4},  {"StandInSetStore", 16}};
    for (const auto& e : exports) {
        EXPECT_NE(nullptr, GetProcAddress(module, e.name)) << e.name;
        const std::string decorated = std::string(e.name) + "@" + std::to_string(e.argumentBytes);
        EXPECT_EQ(nullptr, GetProcAddress(module, decorated.c_str())) << decorated;
    }
}

// Each function's main path and refusals, with what the journal shows.
TEST_F(FactsTest, AnswerAsTheDevice) {
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\Windows").c_str(), nullptr));
    Put(L"\\Windows\\app.exe", "MZ");
    ASSERT_EQ(S_OK, rapi.Connect());

    CEOSVERSIONINFO info{};
    ASSERT_TRUE(Version(info));
    EXPECT_EQ(5u, info.dwMajorVersion);
    EXPECT_EQ(1u, info.dwMinorVersion);
    EXPECT_EQ(1702u, info.dwBuildNumber);
    EXPECT_EQ(3u, info.dwPlatformId) << "VER_PLATFORM_WIN32_CE";
    info.dwOSVersionInfoSize = sizeof(info) - 2;
    EXPECT_FALSE(facts.CeGetVersionEx(&info)) << "a record of another size";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), rapi.CeGetLastError());

    // The store: a set figure past 4 GiB, the host's own by default; a store is named by a folder.
    ULARGE_INTEGER available{}, total{}, totalFree{};
    // Asked before any figures are set, so these come from the host's disk. Their values are
    // unknown, and only a total above zero can be expected.
    EXPECT_TRUE(facts.CeGetDiskFreeSpaceEx(L"\\", &available, &total, &totalFree));
    EXPECT_GT(total.QuadPart, 0u) << "the host's figures";
    // Both numbers need more than 32 bits. 0x140000003 is 5 GiB and 3 bytes, so losing the upper
    // half would leave 0x40000003, about 1 GiB. In decimal they are the 5368709123 and 8589934592
    // of the journal line checked at the end.
    control.SetStore(0x140000003ull, 0x200000000ull);
    EXPECT_TRUE(facts.CeGetDiskFreeSpaceEx(L"\\Windows", &available, &total, &totalFree));
    EXPECT_EQ(0x140000003ull, available.QuadPart);
    EXPECT_EQ(0x140000003ull, totalFree.QuadPart);
    EXPECT_EQ(0x200000000ull, total.QuadPart);
    const struct {
        const wchar_t* path;
        DWORD error;
    } stores[] = {{L"\\nope", ERROR_FILE_NOT_FOUND}, {L"\\no\\pe", ERROR_PATH_NOT_FOUND},
                  {L"\\Windows\\app.exe", ERROR_DIRECTORY}, {L"\\..", ERROR_PATH_NOT_FOUND}};
    for (const auto& s : stores) {
        EXPECT_FALSE(facts.CeGetDiskFreeSpaceEx(s.path, &available, &total, &totalFree)) << Narrow(s.path);
        EXPECT_EQ(s.error, rapi.CeGetLastError()) << Narrow(s.path);
    }

    // Special folders: the length is in characters and counts the terminator's room.
    wchar_t folder[MAX_PATH] = {};
    EXPECT_EQ(13u, facts.CeGetSpecialFolderPath(5, MAX_PATH, folder));
    EXPECT_EQ(std::wstring(L"\\My Documents"), folder);
    // The path \My Documents has 13 characters, so a buffer of 13 lacks room for the terminator
    // and is refused. \Program Files has 14 and just fits into 15 below.
    EXPECT_EQ(0u, facts.CeGetSpecialFolderPath(5, 13, folder)) << "no room for the terminator";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), rapi.CeGetLastError());
    EXPECT_EQ(14u, facts.CeGetSpecialFolderPath(0x26, 15, folder));
    EXPECT_EQ(std::wstring(L"\\Program Files"), folder);
    EXPECT_EQ(0u, facts.CeGetSpecialFolderPath(999, MAX_PATH, folder));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), rapi.CeGetLastError());

    // The registry: the name, the sizes, the documented zeros, keys closed once.
    LONG status = 0;
    EXPECT_EQ(L"StandIn", Name(status));
    // Letters outside ASCII and outside any single code page show whether the name stays in wide
    // characters all the way.
    const std::wstring accented = L"Fahrer \u00e9t\u00e9 \u65e5\u672c";
    control.SetDeviceName(accented.c_str());
    EXPECT_EQ(accented, Name(status));
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, facts.CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, L"IDENT", 0, 0, &key));
    DWORD type = 0, size = 0;
    EXPECT_EQ(ERROR_SUCCESS, facts.CeRegQueryValueEx(key, L"Name", nullptr, &type, nullptr, &size)) << "the size alone";
    EXPECT_EQ((accented.size() + 1) * sizeof(wchar_t), size);
    // Too small for the name. The call answers "more data" and puts the needed size in bytes,
    // terminator included, into size, the same figure as the query without a buffer gave.
    BYTE small[4];
    size = sizeof(small);
    EXPECT_EQ(ERROR_MORE_DATA, facts.CeRegQueryValueEx(key, L"Name", nullptr, &type, small, &size));
    EXPECT_EQ((accented.size() + 1) * sizeof(wchar_t), size) << "what it needs";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, facts.CeRegQueryValueEx(key, L"Nothing", nullptr, &type, nullptr, &size));
    EXPECT_EQ(ERROR_SUCCESS, facts.CeRegCloseKey(key));
    // A key can be closed once, like a handle, while the predefined root key accepts a closing and
    // stays usable, as the opening after it shows.
    EXPECT_EQ(ERROR_INVALID_HANDLE, facts.CeRegCloseKey(key));
    EXPECT_EQ(ERROR_SUCCESS, facts.CeRegCloseKey(HKEY_LOCAL_MACHINE)) << "a predefined key stays open";
    ASSERT_EQ(ERROR_SUCCESS, facts.CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Ident", 0, 0, &key));
    EXPECT_EQ(ERROR_SUCCESS, facts.CeRegCloseKey(key));
    HKEY other = nullptr;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, facts.CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Ident", 0, KEY_READ, &other))
        << "no access mask is supported";
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, facts.CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Nowhere", 0, 0, &other));
    control.SetDeviceName(nullptr);
    EXPECT_EQ(L"<no value>", Name(status));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, status);
    control.Configure(L"devicename Route 7 van");
    EXPECT_EQ(L"Route 7 van", Name(status));

    // Programs: fresh ids, two handles closed by CeCloseHandle; refusals.
    const DWORD first = Start(L"\\Windows\\app.exe");
    const DWORD second = Start(L"\\windows\\APP.EXE", L"-sync now");
    EXPECT_NE(0u, first);
    EXPECT_NE(0u, second);
    EXPECT_NE(first, second);
    EXPECT_EQ(0u, Start(L"\\Windows\\none.exe"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), rapi.CeGetLastError());
    EXPECT_EQ(0u, Start(L"\\Windows"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), rapi.CeGetLastError());
    CE_PROCESS_INFORMATION started{};
    // The same program started successfully above; only the creation flags differ, so the refusal
    // comes from them.
    EXPECT_FALSE(facts.CeCreateProcess(L"\\Windows\\app.exe", nullptr, nullptr, nullptr, FALSE, 0x10, nullptr, nullptr,
                                       nullptr, &started))
        << "creation flags are not supported";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), rapi.CeGetLastError());
    control.Configure(L"restricted on");
    EXPECT_EQ(0u, Start(L"\\Windows\\app.exe"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), rapi.CeGetLastError());
    EXPECT_EQ(L"Route 7 van", Name(status)) << "a restricted device still lets its registry be read";
    control.Configure(L"restricted off");
    EXPECT_NE(0u, Start(L"\\Windows\\app.exe"));

    const std::vector<std::wstring> lines = JournalLines();
    const auto has = [&](const std::wstring& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has(L"CeGetVersionEx size=276 -> 1"));
    EXPECT_TRUE(has(L"CeGetDiskFreeSpaceEx \\Windows -> 1 free=5368709123 total=8589934592"));
    EXPECT_TRUE(has(L"CeGetSpecialFolderPath id=5 length=260 -> 13"));
    // The handles at the end of this line are not known here, because Start closes them without
    // passing them on. The line is found by its arguments, and only its beginning, up to the
    // process handle, is compared.
    const auto withArguments = std::find_if(lines.begin(), lines.end(), [](const std::wstring& line) {
        return line.find(L"args=-sync now") != std::wstring::npos;
    });
    ASSERT_NE(lines.end(), withArguments);
    EXPECT_EQ(0u, withArguments->find(L"CeCreateProcess \\windows\\APP.EXE args=-sync now -> 1 pid=" + HexText(second) +
                                L" process=0x"))
        << Narrow(*withArguments);
    EXPECT_TRUE(has(L"CeCreateProcess \\Windows\\none.exe args=(null) -> 0 error=2"));
    EXPECT_TRUE(has(L"CeRegOpenKeyEx " + HexText(reinterpret_cast<ULONG_PTR>(HKEY_LOCAL_MACHINE)) +
                    L" Nowhere options=0 sam=0x0 -> 2"));
}

// Faults fail the chosen call; the control lines and StandInClear steer the facts.
TEST_F(FactsTest, FaultsAndControlLines) {
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\Windows").c_str(), nullptr));
    Put(L"\\Windows\\app.exe", "MZ");
    ASSERT_EQ(S_OK, rapi.Connect());
    CEOSVERSIONINFO info{};
    ULARGE_INTEGER available{}, total{}, totalFree{};
    wchar_t folder[MAX_PATH];
    LONG status = 0;
    const struct {
        const wchar_t* op;
        std::function<bool()> call;
    } faults[] = {
        {L"version", [&] { return Version(info); }},
        {L"space", [&] { return !!facts.CeGetDiskFreeSpaceEx(L"\\", &available, &total, &totalFree); }},
        {L"special_folder", [&] { return facts.CeGetSpecialFolderPath(5, MAX_PATH, folder) != 0; }},
        {L"reg_open", [&] { return Name(status) == L"StandIn"; }},
        {L"reg_query", [&] { return Name(status) == L"StandIn"; }},
        {L"create_process", [&] { return Start(L"\\Windows\\app.exe") != 0; }},
    };
    for (const auto& f : faults) {
        // Skip one call and fail one, so each function is seen to work, fail with 31 and work
        // again. The faults are used up in turn and do not disturb the functions that follow.
        control.SetFault(f.op, 1, 1, 31, 0);
        EXPECT_TRUE(f.call()) << Narrow(f.op) << ": skipped";
        EXPECT_FALSE(f.call()) << Narrow(f.op) << ": failed";
        // Registry functions give their code as the result, which Name stores in status. For the
        // others the code has to be asked for with CeGetLastError.
        if (std::wstring(f.op).compare(0, 4, L"reg_") == 0)
            EXPECT_EQ(31, status) << Narrow(f.op);
        else
            EXPECT_EQ(31u, rapi.CeGetLastError()) << Narrow(f.op);
        EXPECT_TRUE(f.call()) << Narrow(f.op) << ": once only";
    }

    control.Configure(L"osversion 4.21.1088");
    control.Configure(L"store free=1000 total=5000");
    control.Configure(L"devicename none");
    ASSERT_TRUE(Version(info));
    EXPECT_EQ(4u, info.dwMajorVersion);
    EXPECT_EQ(21u, info.dwMinorVersion);
    EXPECT_EQ(1088u, info.dwBuildNumber);
    ASSERT_TRUE(facts.CeGetDiskFreeSpaceEx(L"\\", &available, &total, &totalFree));
    EXPECT_EQ(1000u, available.QuadPart);
    EXPECT_EQ(5000u, total.QuadPart);
    EXPECT_EQ(L"<no value>", Name(status));
    // Less free for the caller than on the store (a quota); a name of another type; a
    // special folder set, and the answer that counts the terminator.
    control.Configure(L"store free=1000 total=5000 caller=400");
    ASSERT_TRUE(facts.CeGetDiskFreeSpaceEx(L"\\", &available, &total, &totalFree));
    EXPECT_EQ(400u, available.QuadPart);
    EXPECT_EQ(1000u, totalFree.QuadPart);
    control.Configure(L"devicename Route 7 van");
    // Changes only the type reported for the name. The query still succeeds, so a caller has to
    // look at the type before it treats the data as text.
    control.Configure(L"nametype 3");
    HKEY ident = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, facts.CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Ident", 0, 0, &ident));
    DWORD type = 0, size = 0;
    EXPECT_EQ(ERROR_SUCCESS, facts.CeRegQueryValueEx(ident, L"Name", nullptr, &type, nullptr, &size));
    EXPECT_EQ(3u, type);
    EXPECT_EQ(ERROR_SUCCESS, facts.CeRegCloseKey(ident));
    control.Configure(L"specialfolder 5 \\Docs");
    // \Docs has five characters. With the terminator counted the answer for the same path is 6, so
    // a caller cannot rely on the length alone and should read the text.
    EXPECT_EQ(5u, facts.CeGetSpecialFolderPath(5, MAX_PATH, folder));
    EXPECT_EQ(std::wstring(L"\\Docs"), folder);
    control.Configure(L"specialfolder counting terminator");
    EXPECT_EQ(6u, facts.CeGetSpecialFolderPath(5, MAX_PATH, folder));
    control.Configure(L"specialfolder 5");
    // The path is empty, yet the answer is 1 when the terminator counts. In the other way of
    // counting the length would be 0, which is also the failure value, and the last error then
    // says "path not found".
    EXPECT_EQ(1u, facts.CeGetSpecialFolderPath(5, MAX_PATH, folder)) << "an empty path, its terminator counted";
    control.Configure(L"specialfolder counting characters");
    EXPECT_EQ(0u, facts.CeGetSpecialFolderPath(5, MAX_PATH, folder));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), rapi.CeGetLastError());
    control.Clear();
    ASSERT_TRUE(Version(info));
    EXPECT_EQ(5u, info.dwMajorVersion) << "Clear goes back to the environment's facts";
    EXPECT_EQ(L"StandIn", Name(status));
    ASSERT_TRUE(facts.CeGetDiskFreeSpaceEx(L"\\", &available, &total, &totalFree));
    EXPECT_NE(5000u, total.QuadPart);
}

// The link modes apply to them as to every device function: a start under way, one session
// per process, a delay per call, a dropped link (which closes the device's keys too).
TEST_F(FactsTest, EveryModeAppliesToThem) {
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\Windows").c_str(), nullptr));
    Put(L"\\Windows\\app.exe", "MZ");
    CEOSVERSIONINFO info{};
    ULARGE_INTEGER available{}, total{}, totalFree{};
    wchar_t folder[MAX_PATH];
    LONG status = 0;
    HKEY held = nullptr;
    // Each entry answers true when its function reached the device and worked. CeRegQueryValueEx
    // uses the key in held, which has to be opened beforehand, while CeRegOpenKeyEx closes the key
    // it opened.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"CeGetVersionEx", [&] { return Version(info); }},
        {"CeGetDiskFreeSpaceEx", [&] { return !!facts.CeGetDiskFreeSpaceEx(L"\\", &available, &total, &totalFree); }},
        {"CeGetSpecialFolderPath", [&] { return facts.CeGetSpecialFolderPath(5, MAX_PATH, folder) != 0; }},
        {"CeRegOpenKeyEx", [&] {
             HKEY key = nullptr;
             const bool ok = facts.CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Ident", 0, 0, &key) == ERROR_SUCCESS;
             if (ok) facts.CeRegCloseKey(key);
             return ok;
         }},
        {"CeRegQueryValueEx", [&] {
             DWORD size = 0;
             return facts.CeRegQueryValueEx(held, L"Name", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
         }},
        {"CeCreateProcess", [&] { return Start(L"\\Windows\\app.exe") != 0; }},
    };

    // A start under way: as with no bracket.
    control.Configure(L"start delay=300");
    RAPIINIT init{sizeof(RAPIINIT), nullptr, E_UNEXPECTED};
    ASSERT_EQ(S_OK, rapi.CeRapiInitEx(&init));
    for (const auto& c : calls) {
        EXPECT_FALSE(c.second()) << c.first;
        EXPECT_EQ(kNotConnected, rapi.CeGetLastError()) << c.first;
        EXPECT_EQ(kNotConnectedRapiError, rapi.CeRapiGetError()) << c.first;
    }
    // The registry functions return the "not connected" code itself, even for a key that is null
    // here. The state of the session is checked before the key.
    EXPECT_EQ(ERROR_DEVICE_NOT_CONNECTED, facts.CeRegCloseKey(held)) << "a registry function answers the code";
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(init.heRapiInit, 10000));
    ASSERT_EQ(S_OK, rapi.CeRapiUninit());

    // One session per process: opened here, used from another thread.
    control.Configure(L"start now");
    control.Configure(L"session process");
    ASSERT_EQ(S_OK, rapi.Connect());
    OnOtherThread([&] {
        ASSERT_EQ(ERROR_SUCCESS, facts.CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Ident", 0, 0, &held));
        for (const auto& c : calls) EXPECT_TRUE(c.second()) << c.first << " on another thread";
        EXPECT_EQ(ERROR_SUCCESS, facts.CeRegCloseKey(held));
    });
    ASSERT_EQ(S_OK, rapi.CeRapiUninit());
    control.Configure(L"session thread");

    // A delay per call.
    ASSERT_EQ(S_OK, rapi.Connect());
    // Opened before the delay is set, so the loop measures the query alone and not the opening of
    // its key.
    ASSERT_EQ(ERROR_SUCCESS, facts.CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Ident", 0, 0, &held));
    control.Configure(L"delay call=60");
    for (const auto& c : calls) {
        const double before = Milliseconds();
        EXPECT_TRUE(c.second()) << c.first;
        EXPECT_LE(55, Milliseconds() - before) << c.first << " slept first";
    }
    control.Configure(L"delay call=0");

    // A dropped link: the next one of them to cross it fails, and so does every call after;
    // the key opened before is gone with the link.
    for (const auto& c : calls) {
        // Each function gets a link drop of its own, so each one is tried as the first call to
        // meet it. The deletion plants the code 2 before the drop, and the checks below must still
        // find it.
        EXPECT_FALSE(rapi.CeDeleteFile(L"\\missing"));  // 2: the stale code the drop leaves
        control.Configure(L"linkdrop bytes=0");
        EXPECT_FALSE(c.second()) << c.first;
        EXPECT_EQ(kLinkLostRapiError, rapi.CeRapiGetError()) << c.first;
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), rapi.CeGetLastError()) << c.first << ": stale";
        EXPECT_FALSE(Version(info)) << c.first << ": still down";
        // The drop ends with the session, so a bracket is closed and a new one opened in each
        // turn. The old key is then refused as invalid, and a fresh one is opened for the next
        // turn.
        EXPECT_EQ(S_OK, rapi.CeRapiUninit());
        ASSERT_EQ(S_OK, rapi.Connect());
        EXPECT_EQ(ERROR_INVALID_HANDLE, facts.CeRegCloseKey(held)) << c.first << ": the key went with the link";
        ASSERT_EQ(ERROR_SUCCESS, facts.CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, L"Ident", 0, 0, &held));
    }
    EXPECT_EQ(ERROR_SUCCESS, facts.CeRegCloseKey(held));
    EXPECT_EQ(S_OK, rapi.CeRapiUninit());
}

// A fresh stand-in takes its facts from the environment at the first call, and Clear goes
// back to them after control lines changed them.
TEST_F(FactsTest, FactsFromTheEnvironmentAtFirstUse) {
    wchar_t loaded[MAX_PATH];
    ASSERT_NE(0u, GetModuleFileNameW(GetModuleHandleW(L"rapi.dll"), loaded, MAX_PATH));
    Put(L"\\app.exe", "MZ");
    const std::wstring copy = scratch + L"\\rapi-facts.dll";
    ASSERT_TRUE(CopyFileW(loaded, copy.c_str(), FALSE));
    HMODULE module = LoadLibraryW(copy.c_str());  // left loaded: its thread data lives on
    ASSERT_NE(nullptr, module);
    Rapi fresh;
    ASSERT_TRUE(fresh.Bind(module));
    // Bound one by one from the copy, because FactsRapi looks for the module named rapi.dll and
    // would find the instance shared by the other tests.
    const auto version = Bound<decltype(&::CeGetVersionEx)>(module, "CeGetVersionEx");
    const auto space = Bound<decltype(&::CeGetDiskFreeSpaceEx)>(module, "CeGetDiskFreeSpaceEx");
    const auto start = Bound<decltype(&::CeCreateProcess)>(module, "CeCreateProcess");
    const auto openKey = Bound<decltype(&::CeRegOpenKeyEx)>(module, "CeRegOpenKeyEx");
    const auto query = Bound<decltype(&::CeRegQueryValueEx)>(module, "CeRegQueryValueEx");
    const auto closeKey = Bound<decltype(&::CeRegCloseKey)>(module, "CeRegCloseKey");
    const auto configure = Bound<StandInConfigureFn>(module, "StandInConfigure");
    const auto clear = Bound<StandInClearFn>(module, "StandInClear");
    // The two store figures are given once in hexadecimal and once in decimal, and both need more
    // than 32 bits: 0x100000000 is 4 GiB, 12884901888 is 12 GiB.
    const std::pair<const wchar_t*, const wchar_t*> environment[] = {
        {L"VANTREL_DEVICE_ROOT", root.c_str()},       {L"VANTREL_DEVICE_OSVERSION", L"6.5.3"},
        {L"VANTREL_DEVICE_FREE", L"0x100000000"},     {L"VANTREL_DEVICE_TOTAL", L"12884901888"},
        {L"VANTREL_DEVICE_RESTRICTED", L"1"},         {L"VANTREL_DEVICE_NAME", L"Van 12"},
    };
    for (const auto& variable : environment) SetEnvironmentVariableW(variable.first, variable.second);
    clear();
    // Clear, the first call into the copy, has read the variables. Removing them now shows that
    // both rounds below work from what the instance kept.
    for (const auto& variable : environment) SetEnvironmentVariableW(variable.first, nullptr);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "as started" : "after lines and Clear");
        ASSERT_EQ(S_OK, fresh.Connect());
        CEOSVERSIONINFO info{};
        info.dwOSVersionInfoSize = sizeof(info);
        ASSERT_TRUE(version(&info));
        EXPECT_EQ(6u, info.dwMajorVersion);
        EXPECT_EQ(5u, info.dwMinorVersion);
        EXPECT_EQ(3u, info.dwBuildNumber);
        ULARGE_INTEGER available{}, total{}, totalFree{};
        ASSERT_TRUE(space(L"\\", &available, &total, &totalFree));
        EXPECT_EQ(0x100000000ull, available.QuadPart);
        EXPECT_EQ(12884901888ull, total.QuadPart);
        CE_PROCESS_INFORMATION started{};
        EXPECT_FALSE(start(L"\\app.exe", nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &started));
        EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), fresh.CeGetLastError()) << "restricted";
        HKEY key = nullptr;
        ASSERT_EQ(ERROR_SUCCESS, openKey(HKEY_LOCAL_MACHINE, L"Ident", 0, 0, &key));
        wchar_t name[32] = {};
        DWORD size = sizeof(name);
        EXPECT_EQ(ERROR_SUCCESS, query(key, L"Name", nullptr, nullptr, reinterpret_cast<LPBYTE>(name), &size));
        EXPECT_EQ(std::wstring(L"Van 12"), name);
        EXPECT_EQ(ERROR_SUCCESS, closeKey(key));
        EXPECT_EQ(S_OK, fresh.CeRapiUninit());
        // Changes each fact by a control line and then clears. The second round expects the
        // environment's values again, neither these nor the built-in ones.
        configure(L"devicename Other");
        configure(L"osversion 4.20.1081");
        configure(L"store free=1 total=2");
        configure(L"restricted off");
        clear();
    }
}

// --- Listings with details, and file times ----------------------------------------------------

struct ListingRapi {
    // CeFindAllFiles hands out an array that the caller must give back through CeRapiFreeBuffer.
    // The two time functions work on an open file handle and not on a path.
    decltype(&::CeFindAllFiles) CeFindAllFiles = nullptr;
    decltype(&::CeRapiFreeBuffer) CeRapiFreeBuffer = nullptr;
    decltype(&::CeGetFileTime) CeGetFileTime = nullptr;
    decltype(&::CeSetFileTime) CeSetFileTime = nullptr;
    bool Bind() {
        HMODULE module = GetModuleHandleW(L"rapi.dll");
        if (!module) return false;
#define BIND(name) name = Bound<decltype(name)>(module, #name)
        BIND(CeFindAllFiles);
        BIND(CeRapiFreeBuffer);
        BIND(CeGetFileTime);
        BIND(CeSetFileTime);
#undef BIND
        return CeFindAllFiles && CeRapiFreeBuffer && CeGetFileTime && CeSetFileTime;
    }
};

class ListingFunctionsTest : public StandInTest {
protected:
    void SetUp() override {
        StandInTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(listing.Bind()) << "the stand-in lacks a listing or time function";
        HMODULE module = GetModuleHandleW(L"rapi.dll");
        for (const char* decorated : {"CeFindAllFiles@16", "CeRapiFreeBuffer@4", "CeGetFileTime@16", "CeSetFileTime@16"})
            EXPECT_EQ(nullptr, GetProcAddress(module, decorated)) << decorated;
    }
    ListingRapi listing;
};

// One array for a folder, with only the fields asked for; given back once, and counted
// as open until then.
TEST_F(ListingFunctionsTest, FindAllAnswersAFolderInOneArray) {
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\f").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\f\\sub").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Host(L"\\empty").c_str(), nullptr));
    Put(L"\\f\\one.txt", "1");
    Put(L"\\f\\two.txt", "22");
    ASSERT_EQ(S_OK, rapi.Connect());
    const DWORD all = FAF_ATTRIBUTES | FAF_LASTWRITE_TIME | FAF_SIZE_HIGH | FAF_SIZE_LOW | FAF_NAME | FAF_OID;
    // A folder without a match is a success here, with a count of 0 and no array. CeFindFirstFile
    // reports the same case as the failure "file not found". Only a missing folder or a path
    // without its leading backslash fails.
    const struct {
        const wchar_t* pattern;
        std::vector<std::wstring> names;  // sorted
        BOOL answer;
        DWORD error;
    } cases[] = {
        {L"\\f\\*", {L"one.txt", L"sub", L"two.txt"}, TRUE, 0},
        {L"\\f\\*.txt", {L"one.txt", L"two.txt"}, TRUE, 0},
        {L"\\f", {L"f"}, TRUE, 0},
        {L"\\empty\\*", {}, TRUE, 0},
        {L"\\f\\*.none", {}, TRUE, 0},
        {L"\\missing\\*", {}, FALSE, ERROR_PATH_NOT_FOUND},
        {L"f\\*", {}, FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.pattern));
        DWORD count = 99;
        // Both outputs start with values that are plainly wrong, so a call that succeeds without
        // setting them is noticed. A null pointer for an empty result must have been written by
        // the call.
        CE_FIND_DATA* found = reinterpret_cast<CE_FIND_DATA*>(1);
        EXPECT_EQ(c.answer, listing.CeFindAllFiles(c.pattern, all, &count, &found));
        if (!c.answer) {
            EXPECT_EQ(c.error, rapi.CeGetLastError());
            continue;
        }
        std::vector<std::wstring> names;
        for (DWORD i = 0; i < count; ++i) names.push_back(found[i].cFileName);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(c.names, names);
        if (count == 0) {
            EXPECT_EQ(nullptr, found);
        }
        for (DWORD i = 0; i < count; ++i) {
            // As a search for the entry's own path describes it.
            CE_FIND_DATA alone{};
            // Takes the pattern up to its last backslash. \f\*.txt gives \f, and the bare \f gives
            // an empty text, so the entry's own path becomes \f again.
            const std::wstring folder = std::wstring(c.pattern).substr(0, std::wstring(c.pattern).rfind(L'\\'));
            HANDLE search = rapi.CeFindFirstFile((folder + L"\\" + found[i].cFileName).c_str(), &alone);
            ASSERT_NE(kInvalid, search);
            EXPECT_EQ(alone.dwFileAttributes, found[i].dwFileAttributes);
            EXPECT_EQ(alone.nFileSizeLow, found[i].nFileSizeLow);
            EXPECT_EQ(alone.dwOID, found[i].dwOID);
            EXPECT_EQ(0, CompareFileTime(&alone.ftLastWriteTime, &found[i].ftLastWriteTime));
            EXPECT_TRUE(rapi.CeFindClose(search));
        }
        if (count) {
            EXPECT_EQ(1, Handles()) << "the array counts until it is given back";
        }
        // For an empty result null is given back, which is accepted. Either way the handle count
        // must be back at zero.
        EXPECT_EQ(S_OK, listing.CeRapiFreeBuffer(count ? found : nullptr));
        EXPECT_EQ(0, Handles());
    }
    // Only the fields named: a name alone leaves sizes, times and attributes zero.
    DWORD count = 0;
    CE_FIND_DATA* found = nullptr;
    ASSERT_TRUE(listing.CeFindAllFiles(L"\\f\\two.txt", FAF_NAME, &count, &found));
    ASSERT_EQ(1u, count);
    EXPECT_EQ(std::wstring(L"two.txt"), found[0].cFileName);
    // The three numbers are added up, and the sum is 0 when all of them are. The file has two
    // bytes and real attributes, so a field that was filled without being asked for would show.
    EXPECT_EQ(0u, found[0].nFileSizeLow + found[0].dwFileAttributes + found[0].ftLastWriteTime.dwLowDateTime);
    // The array is given back with the link down and without a bracket too; a pointer
    // that is no array of ours is refused.
    ASSERT_EQ(S_OK, rapi.CeRapiUninit());
    EXPECT_EQ(E_INVALIDARG, listing.CeRapiFreeBuffer(&count));
    EXPECT_EQ(S_OK, listing.CeRapiFreeBuffer(found));
    EXPECT_EQ(E_INVALIDARG, listing.CeRapiFreeBuffer(found)) << "given back once";
    // A library that answers a missing folder as empty.
    ASSERT_EQ(S_OK, rapi.Connect());
    control.Configure(L"findall missing=empty");
    EXPECT_TRUE(listing.CeFindAllFiles(L"\\missing\\*", all, &count, &found));
    EXPECT_EQ(0u, count);
    // Without a place for the count the call is refused as a wrong argument, even though the
    // folder exists.
    EXPECT_FALSE(listing.CeFindAllFiles(L"\\f\\*", all, nullptr, &found));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), rapi.CeGetLastError());
}

// One time per file: any of the three sets it, all three read it.
TEST_F(ListingFunctionsTest, FileTimesAreOneTimeOnTheObjectStore) {
    Put(L"\\t.txt", "time");
    Put(L"\\other.txt", "x");
    ASSERT_EQ(S_OK, rapi.Connect());
    HANDLE file = rapi.Open(L"\\t.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(kInvalid, file);
    FILETIME when{0x12345600, 0x01D50000}, created{}, accessed{}, written{};
    // The entries hold the address of when and not a copy, so raising it in the loop changes what
    // is passed. Each round sets only one of the three times and then expects all of them to have
    // the new value.
    const struct {
        const FILETIME* creation;
        const FILETIME* access;
        const FILETIME* write;
    } sets[] = {{nullptr, nullptr, &when}, {&when, nullptr, nullptr}, {nullptr, &when, nullptr}};
    for (const auto& set : sets) {
        // One second in units of 100 ns. Every round uses a new time, so a value left from the
        // round before cannot satisfy the checks.
        when.dwLowDateTime += 10000000;
        ASSERT_TRUE(listing.CeSetFileTime(file, set.creation, set.access, set.write));
        ASSERT_TRUE(listing.CeGetFileTime(file, &created, &accessed, &written));
        EXPECT_EQ(0, CompareFileTime(&when, &written));
        EXPECT_EQ(0, CompareFileTime(&when, &created));
        EXPECT_EQ(0, CompareFileTime(&when, &accessed));
    }
    EXPECT_TRUE(rapi.CeCloseHandle(file));
    WIN32_FILE_ATTRIBUTE_DATA host;
    // Asked from the host after the device handle is closed, because closing a file must not
    // replace the time that was set by the time of the closing.
    ASSERT_TRUE(GetFileAttributesExW(Host(L"\\t.txt").c_str(), GetFileExInfoStandard, &host));
    EXPECT_EQ(0, CompareFileTime(&when, &host.ftLastWriteTime)) << "kept after the close";
    EXPECT_FALSE(listing.CeGetFileTime(reinterpret_cast<HANDLE>(0x7), nullptr, nullptr, &written));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), rapi.CeGetLastError());

    // A fault limited to one file fails only the calls on it.
    control.Configure(L"fault settime path=\\t.txt error=5");
    HANDLE other = rapi.Open(L"\\other.txt", GENERIC_WRITE, OPEN_EXISTING);
    // Opened in upper case although the fault names the file in lower case. The fault has to match
    // all the same, and the other file, whose time is set first, must not use it up.
    file = rapi.Open(L"\\T.TXT", GENERIC_WRITE, OPEN_EXISTING);
    EXPECT_TRUE(listing.CeSetFileTime(other, nullptr, nullptr, &when));
    EXPECT_FALSE(listing.CeSetFileTime(file, nullptr, nullptr, &when));
    EXPECT_EQ(5u, rapi.CeGetLastError());
    EXPECT_TRUE(rapi.CeCloseHandle(other));
    EXPECT_TRUE(rapi.CeCloseHandle(file));
}

// The entry check applies: no bracket, a delay per call, a dropped link.
TEST_F(ListingFunctionsTest, ObeyTheLinkModes) {
    Put(L"\\a.txt", "a");
    DWORD count = 0;
    CE_FIND_DATA* found = nullptr;
    FILETIME time{};
    EXPECT_FALSE(listing.CeFindAllFiles(L"\\*", FAF_NAME, &count, &found));
    EXPECT_EQ(kNotConnected, rapi.CeGetLastError());
    EXPECT_EQ(kNotConnectedRapiError, rapi.CeRapiGetError());
    ASSERT_EQ(S_OK, rapi.Connect());
    HANDLE file = rapi.Open(L"\\a.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(kInvalid, file);
    control.Configure(L"delay call=60");
    // The order matters for the two time functions: CeGetFileTime fills time, and CeSetFileTime
    // then writes that same value back. The listing gives its array back at once, so it does not
    // count as an open handle.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"CeFindAllFiles",
         [&] {
             const bool ok = listing.CeFindAllFiles(L"\\*", FAF_NAME, &count, &found) != FALSE;
             if (ok && found) listing.CeRapiFreeBuffer(found);
             return ok;
         }},
        {"CeGetFileTime", [&] { return listing.CeGetFileTime(file, nullptr, nullptr, &time) != FALSE; }},
        {"CeSetFileTime", [&] { return listing.CeSetFileTime(file, nullptr, nullptr, &time) != FALSE; }},
    };
    for (const auto& c : calls) {
        const double before = Milliseconds();
        EXPECT_TRUE(c.second()) << c.first;
        EXPECT_LE(55, Milliseconds() - before) << c.first << " slept first";
    }
    control.Configure(L"delay call=0");
    control.Configure(L"linkdrop bytes=0");
    char byte = 0;
    // Makes the link drop by asking for one byte when none may cross. After this the three
    // functions must fail, with the lost link as the link error.
    EXPECT_FALSE(rapi.CeReadFile(file, &byte, 1, &count, nullptr) && count == 1);
    for (const auto& c : calls) {
        EXPECT_FALSE(c.second()) << c.first;
        EXPECT_EQ(kLinkLostRapiError, rapi.CeRapiGetError()) << c.first;
    }
    EXPECT_EQ(S_OK, rapi.CeRapiUninit());
    // Set between two sessions and met by the first listing of the next one. The failure is the
    // device's own, so its code is in the last error.
    control.Configure(L"fault findall times=1 error=21");
    ASSERT_EQ(S_OK, rapi.Connect());
    EXPECT_FALSE(listing.CeFindAllFiles(L"\\*", FAF_NAME, &count, &found));
    EXPECT_EQ(21u, rapi.CeGetLastError());
}
