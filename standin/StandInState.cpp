#include "StandInState.h"

#include "CallFaults.h"
#include "ThreadRecords.h"

#include <atomic>
#include <cwctype>
#include <unordered_map>
#include <utility>
#include <vector>

namespace standin {
namespace {

// Per-thread state, in the stand-in's own TLS slot (see ThreadRecords.h).
volatile LONG g_openBrackets = 0;

// One record per thread. `depth` counts the thread's own brackets and leaves out the process
// session. `maxDepth` is valid only while `maxDepthEpoch` equals the global epoch, and `start` is
// set by the outermost bracket alone.
struct ThreadState {
    DWORD deviceError = 0;
    HRESULT rapiError = S_OK;
    LONG depth = 0;
    LONG maxDepth = 0;
    LONG maxDepthEpoch = 0;
    ExceptionState exceptions;  // the C++ runtime's, through ExceptionGlobals.cpp
    std::shared_ptr<PendingStart> start;  // of the thread's own session, while it is open

    ThreadState() = default;
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;
    // A thread that ends with brackets open ends them, and its session's start with them.
    ~ThreadState() {
        // The exchange answers the total from before the subtraction, so equality means these were
        // the last brackets of all threads: with a total of 3 and a depth of 3 it leaves 0.
        if (depth > 0 && InterlockedExchangeAdd(&g_openBrackets, -depth) == depth) LinkSessionEnded();
        if (start) start->End();
    }
};
ThreadRecords<ThreadState> g_threads;
ThreadState g_unrecordedThread;  // only when no record can be had (no memory or TLS slot)

// Answers a reference even when the thread has no record, so callers need no null test.
ThreadState& Mine() {
    ThreadState* mine = g_threads.Mine();
    return mine ? *mine : g_unrecordedThread;
}

volatile LONG g_maxDepthEpoch = 0;  // bumped by Clear; a thread's max depth from older epochs is stale

// The one session of the process (`session process`): open or not, and its start.
CriticalSection g_sessionLock;
// Written only under g_sessionLock. Reads without the lock are a first look; code that goes on to
// use or change the session tests it again inside.
std::atomic<bool> g_processSession{false};
std::shared_ptr<PendingStart> g_processStart;

CriticalSection g_rootLock;
std::wstring g_root;  // without trailing separator; empty: no device
// Tells "no device was chosen" from "nothing chosen yet": SetRoot(NULL) sets it too, so a later
// default cannot bring a device back.
bool g_rootChosen = false;
// Hides the root without erasing it: once the flag is cleared, the root set before is in force
// again.
std::atomic<bool> g_controlNoDevice{false};

}  // namespace

void SetDeviceError(DWORD code) { Mine().deviceError = code; }
DWORD DeviceError() { return Mine().deviceError; }
void SetRapiError(HRESULT code) { Mine().rapiError = code; }
HRESULT RapiError() { return Mine().rapiError; }

// --- Connection brackets -------------------------------------------------------------

static ThreadState& SyncMaxDepthEpoch() {
    ThreadState& mine = Mine();
    // Exchanging 0 for 0 never changes the value; it is an atomic read.
    const LONG epoch = InterlockedCompareExchange(&g_maxDepthEpoch, 0, 0);
    if (mine.maxDepthEpoch != epoch) {
        mine.maxDepthEpoch = epoch;
        // The maximum restarts at the current depth, not at 0: a thread with 2 brackets open
        // across a Clear still reports at least 2. Each thread does this for its own record on its
        // next call, so Clear touches no other thread's data.
        mine.maxDepth = mine.depth;
    }
    return mine;
}

bool BracketOpen() { return Mine().depth > 0 || g_processSession.load(); }

bool OpeningRefused() {
    switch (CurrentSessionMode()) {
    case SessionMode::Process: return g_processSession.load();
    case SessionMode::ProcessAgainOk: return false;
    case SessionMode::UncountedThread: return Mine().depth > 0;
    default: return false;
    }
}

static void NoteDepth(ThreadState& mine, LONG depth) {
    if (depth > mine.maxDepth) mine.maxDepth = depth;
}

Opening OpenBracket(const std::shared_ptr<PendingStart>& start) {
    ThreadState& mine = SyncMaxDepthEpoch();
    const SessionMode mode = CurrentSessionMode();
    if (mode == SessionMode::Process || mode == SessionMode::ProcessAgainOk) {
        ExclusiveLock lock(g_sessionLock);
        // A second opening opens nothing: refused, or answered S_OK all the same.
        if (g_processSession.load()) return mode == SessionMode::Process ? Opening::Refused : Opening::Nested;
        g_processStart = start;
        g_processSession.store(true);
        InterlockedIncrement(&g_openBrackets);
        NoteDepth(mine, mine.depth + 1);
        if (start) start->Launch(start);
        return Opening::Outermost;
    }
    if (mode == SessionMode::UncountedThread && mine.depth > 0) return Opening::Refused;
    ++mine.depth;
    InterlockedIncrement(&g_openBrackets);
    NoteDepth(mine, mine.depth);
    if (mine.depth > 1) return Opening::Nested;
    mine.start = start;
    if (start) start->Launch(start);
    return Opening::Outermost;
}

bool CloseBracket() {
    ThreadState& mine = Mine();
    std::shared_ptr<PendingStart> ended;
    bool closed = false;
    // The process session ends at any thread's closing; a thread's own brackets (opened
    // before the mode changed) close first while the mode is per thread.
    const SessionMode mode = CurrentSessionMode();
    if (g_processSession.load() &&
        (mode == SessionMode::Process || mode == SessionMode::ProcessAgainOk || mine.depth == 0)) {
        ExclusiveLock lock(g_sessionLock);
        if (g_processSession.load()) {
            g_processSession.store(false);
            ended = std::move(g_processStart);
            InterlockedDecrement(&g_openBrackets);
            closed = true;
        }
    }
    if (!closed && mine.depth > 0) {
        // The genuine library keeps one uncounted session per thread: any closing ends it.
        const LONG closing = CurrentSessionMode() == SessionMode::UncountedThread ? mine.depth : 1;
        mine.depth -= closing;
        InterlockedExchangeAdd(&g_openBrackets, -closing);
        if (mine.depth == 0) ended = std::move(mine.start);
        closed = true;
    }
    if (ended) ended->End();
    if (closed && OpenBrackets() == 0) LinkSessionEnded();
    return closed;
}

// The thread's own brackets take precedence over the process session, and a session without a
// start object counts as complete. False with `failure` still S_OK means no session or a start not
// completed; a start that failed puts its code there.
bool SessionReady(HRESULT& failure) {
    failure = S_OK;
    ThreadState& mine = Mine();
    PendingStart::State state = PendingStart::State::Succeeded;
    if (mine.depth > 0) {
        if (mine.start) {
            state = mine.start->state();
            if (state == PendingStart::State::Failed) failure = mine.start->outcome();
        }
    } else if (g_processSession.load()) {
        SharedLock lock(g_sessionLock);
        // The session may have ended between the first look and the lock. Holding the lock also
        // keeps CloseBracket from moving g_processStart away during the reads below.
        if (!g_processSession.load()) return false;
        if (g_processStart) {
            state = g_processStart->state();
            if (state == PendingStart::State::Failed) failure = g_processStart->outcome();
        }
    } else {
        return false;
    }
    return state == PendingStart::State::Succeeded;
}

LONG BracketDepth() { return Mine().depth + (g_processSession.load() ? 1 : 0); }

LONG MaxBracketDepth() { return SyncMaxDepthEpoch().maxDepth; }

LONG OpenBrackets() { return InterlockedCompareExchange(&g_openBrackets, 0, 0); }
void ResetMaxDepth() { InterlockedIncrement(&g_maxDepthEpoch); }

// --- Device root -------------------------------------------------------------------

static std::wstring TrimmedRoot(LPCWSTR folder) {
    // NULL becomes an empty root. Separators are trimmed because device paths bring their own
    // leading one: "C:\dev\" is kept as "C:\dev". A folder made of separators alone ends up empty,
    // which means no device.
    std::wstring root = folder ? folder : L"";
    while (!root.empty() && (root.back() == L'\\' || root.back() == L'/')) root.pop_back();
    return root;
}

void SetRoot(LPCWSTR hostFolder) {
    ExclusiveLock lock(g_rootLock);
    g_root = TrimmedRoot(hostFolder);
    g_rootChosen = true;
}

// The environment gives the root only if no one chose one before the first use.
void SetDefaultRoot(LPCWSTR hostFolder) {
    ExclusiveLock lock(g_rootLock);
    if (g_rootChosen) return;
    g_root = TrimmedRoot(hostFolder);
    g_rootChosen = true;
}

void SetControlNoDevice(bool noDevice) { g_controlNoDevice.store(noDevice); }

static std::wstring CurrentRoot() {
    // Must come before the root is read, since the environment may supply the default.
    EnsureStarted();
    if (g_controlNoDevice.load()) return std::wstring();
    SharedLock lock(g_rootLock);
    return g_root;
}

bool DeviceConnected() {
    const std::wstring root = CurrentRoot();
    if (root.empty()) return false;
    // The added backslash matters for a drive: "C:" alone means the current folder of that drive,
    // "C:\" its root.
    const DWORD attributes = GetFileAttributesW((root + L"\\").c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Host path normalisation would turn these components into something outside the
// root: dot-only names (Win32 strips trailing dots and spaces, so "..." and ". ." are
// ".." or "."), and DOS device names (NUL, CON, COM1 ...), which Win32 maps to devices
// whatever folder they are in.
static bool ComponentIsSafe(const wchar_t* begin, const wchar_t* end) {
    // Empty components pass, so "\" itself and doubled or trailing separators are accepted.
    if (begin == end) return true;
    bool onlyDots = true;
    for (const wchar_t* c = begin; c != end; ++c)
        if (*c != L'.' && *c != L' ') onlyDots = false;
    if (onlyDots) return false;

    // The device name is what stands before the first dot, less trailing spaces: "nul .txt" gives
    // "nul", which is upper-cased and refused.
    const wchar_t* stem = begin;
    while (stem != end && *stem != L'.') ++stem;
    while (stem != begin && stem[-1] == L' ') --stem;
    std::wstring name(begin, stem);
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
    static const wchar_t* const devices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
    for (const wchar_t* device : devices)
        if (name == device) return false;
    // Exactly one digit must follow: "COM1" is refused, while "COM10" has five characters and
    // passes.
    if (name.size() == 4 && (name.compare(0, 3, L"COM") == 0 || name.compare(0, 3, L"LPT") == 0) &&
        name[3] >= L'0' && name[3] <= L'9')
        return false;
    return true;
}

static bool DevicePathIsSafe(LPCWSTR path) {
    // The test of the first character also catches an empty string, whose first character is the
    // terminator.
    if (!path || path[0] != L'\\') return false;  // empty or not absolute
    const wchar_t* component = path + 1;
    for (;;) {
        const wchar_t* end = component;
        for (; *end && *end != L'\\'; ++end)
            if (*end == L'/' || *end == L':') return false;  // another separator, a drive or a stream
        if (!ComponentIsSafe(component, end)) return false;
        if (!*end) return true;
        component = end + 1;
    }
}

// The path is checked before the connection, so a refused path reports ERROR_PATH_NOT_FOUND even
// with no device. `hostPath` is written only on success: root "C:\dev" and "\Temp\a.txt" give
// "C:\dev\Temp\a.txt".
bool MapPath(LPCWSTR devicePath, std::wstring& hostPath, DWORD& error) {
    if (!DevicePathIsSafe(devicePath)) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    std::wstring root = CurrentRoot();
    if (root.empty()) {
        error = kNotConnectedError;
        return false;
    }
    hostPath = std::move(root);
    hostPath += devicePath;
    return true;
}

// --- Faults ------------------------------------------------------------------------
namespace {

struct Fault {
    DWORD skipLeft = 0;
    DWORD times = 0;  // 0: fails forever
    DWORD failed = 0;
    DWORD error = 0;
    DWORD value = 0;
    std::wstring path;  // empty: any file
};

CriticalSection g_faultLock;
Fault g_faults[static_cast<int>(Op::Count)];
std::atomic<unsigned> g_armed{0};  // one bit per Op: reads and writes skip the lock when clear

const wchar_t* const kOpNames[] = {L"init",       L"find",  L"open_read",   L"open_write",
                                   L"read",       L"write", L"short_write", L"delete",
                                   L"short_read", L"over_read",   L"close",
                                   L"version",    L"space", L"special_folder", L"reg_open",
                                   L"reg_query",  L"create_process", L"lossy_close",    L"findall",
                                   L"gettime",    L"settime"};
static_assert(sizeof(kOpNames) / sizeof(kOpNames[0]) == static_cast<int>(Op::Count),
              "one name per operation");

}  // namespace

// Case is ignored; `op` is left untouched when the name is unknown or NULL.
bool ParseOp(LPCWSTR name, Op& op) {
    if (!name) return false;
    for (int i = 0; i < static_cast<int>(Op::Count); ++i) {
        if (_wcsicmp(name, kOpNames[i]) == 0) {
            op = static_cast<Op>(i);
            return true;
        }
    }
    return false;
}

void SetFault(Op op, DWORD skip, DWORD times, DWORD error, DWORD value, const std::wstring& path) {
    ExclusiveLock lock(g_faultLock);
    Fault& fault = g_faults[static_cast<int>(op)];
    fault = Fault{skip, times, 0, error, value, path};
    g_armed.fetch_or(1u << static_cast<int>(op));
}

void ClearFaults() {
    ResetCallFaults();
    ExclusiveLock lock(g_faultLock);
    for (Fault& fault : g_faults) fault = Fault{};
    g_armed.store(0);
}

bool TakeFault(Op op, FaultHit& hit, const std::wstring& path) {
    const unsigned bit = 1u << static_cast<int>(op);
    if (!(g_armed.load() & bit)) return false;
    ExclusiveLock lock(g_faultLock);
    if (!(g_armed.load() & bit)) return false;
    Fault& fault = g_faults[static_cast<int>(op)];
    if (!fault.path.empty() && _wcsicmp(fault.path.c_str(), path.c_str()) != 0) return false;
    if (fault.skipLeft > 0) {
        --fault.skipLeft;
        return false;
    }
    if (fault.times != 0 && ++fault.failed >= fault.times) g_armed.fetch_and(~bit);
    hit.error = fault.error;
    hit.value = fault.value;
    return true;
}

// --- Handle table --------------------------------------------------------------------
namespace {

CriticalSection g_handleLock;
std::unordered_map<ULONG_PTR, std::shared_ptr<HostObject>> g_handles;
constexpr ULONG_PTR kFirstHandle = 0x1000;
ULONG_PTR g_nextHandle = kFirstHandle;  // never reused, so a stale handle stays invalid

}  // namespace

HostObject::~HostObject() {
    if (host_ == INVALID_HANDLE_VALUE) return;  // a search answered without a host search
    if (kind_ == Kind::Search)
        FindClose(host_);
    else
        CloseHandle(host_);
}

HANDLE AddHandle(Kind kind, HANDLE host, const std::wstring& devicePath) {
    auto object = std::make_shared<HostObject>(kind, host, devicePath);
    ExclusiveLock lock(g_handleLock);
    const ULONG_PTR value = g_nextHandle;
    g_nextHandle += 4;
    if (g_nextHandle < kFirstHandle) g_nextHandle = kFirstHandle;
    g_handles.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

// A handle of the other kind is treated as unknown. The shared pointer answered keeps the host
// handle open even if the entry is removed meanwhile.
std::shared_ptr<HostObject> FindHandle(HANDLE handle, Kind kind) {
    SharedLock lock(g_handleLock);
    const auto found = g_handles.find(reinterpret_cast<ULONG_PTR>(handle));
    if (found == g_handles.end() || found->second->kind() != kind) return nullptr;
    return found->second;
}

bool RemoveHandle(HANDLE handle, Kind kind) {
    std::shared_ptr<HostObject> removed;  // released after the lock: closing may take a while
    {
        ExclusiveLock lock(g_handleLock);
        const auto found = g_handles.find(reinterpret_cast<ULONG_PTR>(handle));
        if (found == g_handles.end() || found->second->kind() != kind) return false;
        removed = std::move(found->second);
        g_handles.erase(found);
    }
    return true;
}

void DropAllHandles() {
    // Has to be declared before the lock: locals are destroyed in reverse order, so the lock is
    // left first and the host handles close afterwards.
    std::unordered_map<ULONG_PTR, std::shared_ptr<HostObject>> dropped;  // closed after the lock
    ExclusiveLock lock(g_handleLock);
    dropped.swap(g_handles);
}

namespace {
std::unordered_map<void*, size_t> g_buffers;  // under g_handleLock
}  // namespace

LONG OpenHandles() {
    SharedLock lock(g_handleLock);
    return static_cast<LONG>(g_handles.size() + g_buffers.size());
}

void* AddBuffer(size_t bytes) {
    void* buffer = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, bytes ? bytes : 1);
    if (!buffer) return nullptr;
    ExclusiveLock lock(g_handleLock);
    g_buffers.emplace(buffer, bytes);
    return buffer;
}

bool FreeBuffer(void* buffer) {
    {
        ExclusiveLock lock(g_handleLock);
        if (g_buffers.erase(buffer) == 0) return false;
    }
    HeapFree(GetProcessHeap(), 0, buffer);
    return true;
}

// --- Journal -----------------------------------------------------------------------
namespace {

constexpr size_t kJournalCapacity = 10000;  // lines kept; older ones are dropped
CriticalSection g_journalLock;
std::vector<std::wstring> g_journal;  // ring once full
size_t g_journalStart = 0;            // oldest line once the ring is full

}  // namespace

void JournalAppend(std::wstring line) {
    ExclusiveLock lock(g_journalLock);
    if (g_journal.size() < kJournalCapacity) {
        g_journal.push_back(std::move(line));
    } else {
        g_journal[g_journalStart] = std::move(line);
        g_journalStart = (g_journalStart + 1) % kJournalCapacity;
    }
}

void ClearJournal() {
    ExclusiveLock lock(g_journalLock);
    g_journal.clear();
    g_journalStart = 0;
}

DWORD JournalCopy(LPWSTR buffer, DWORD capacity) {
    std::wstring text;
    {
        SharedLock lock(g_journalLock);
        size_t length = 0;
        for (const std::wstring& line : g_journal) length += line.size() + 1;
        text.reserve(length);
        for (size_t i = 0; i < g_journal.size(); ++i) {
            if (i) text += L'\n';
            // Until the ring is full the start is 0 and this is plain index order; afterwards it
            // wraps from the last slot to slot 0.
            text += g_journal[(g_journalStart + i) % g_journal.size()];
        }
    }
    if (buffer && capacity > 0) {
        // One place is kept for the terminator: 6 characters with capacity 4 copy 3 and still
        // answer 6. A NULL buffer or capacity 0 only asks for the length.
        const size_t copied = text.size() < capacity ? text.size() : capacity - 1;
        text.copy(buffer, copied);
        buffer[copied] = L'\0';
    }
    return static_cast<DWORD>(text.size());
}

std::wstring Hex(ULONG_PTR value) {
    wchar_t text[2 + 2 * sizeof(value)];
    size_t start = sizeof(text) / sizeof(text[0]);
    // Digits are written from the end backwards, and the loop runs at least once so that 0 gives
    // "0x0".
    do {
        text[--start] = L"0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value);
    return L"0x" + std::wstring(text + start, text + sizeof(text) / sizeof(text[0]));
}

std::wstring Dec(ULONG_PTR value) {
    // A 64-bit value has at most 20 decimal digits, so 24 places suffice.
    wchar_t text[24];
    size_t start = 24;
    do {
        text[--start] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value);
    return std::wstring(text + start, text + 24);
}

std::wstring Ptr(const void* value) {
    return value ? Hex(reinterpret_cast<ULONG_PTR>(value)) : std::wstring(L"0");
}

std::wstring PathText(LPCWSTR path) { return path ? std::wstring(path) : std::wstring(L"(null)"); }

void ReleaseThreadState() { g_threads.ThreadEnded(); }
void ReleaseAllThreadState() { g_threads.ReleaseAll(); }

void ClearAll() {
    ClearJournal();
    ClearFaults();
    ResetLinkModes();
    ResetDeviceFacts();
    ResetMaxDepth();
}

}  // namespace standin

// Unlike Mine, this answers null when the thread has no record instead of lending the shared one,
// so the caller must handle null.
ExceptionState* ThreadExceptionState() {
    standin::ThreadState* mine = standin::g_threads.Mine();
    return mine ? &mine->exceptions : nullptr;
}

// The entry point gives back the per-thread state's memory and TLS slot and the C++
// runtime's exception pool, as the product's does.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_THREAD_DETACH) standin::ReleaseThreadState();
    // `reserved` is non-null when the whole process is ending. Its other threads are already gone
    // then and the system reclaims the memory, so the release is done only when the DLL is
    // unloaded from a running process.
    if (reason == DLL_PROCESS_DETACH && !reserved) {
        standin::ReleaseAllThreadState();
        ReleaseExceptionRuntime();
    }
    return TRUE;
}
