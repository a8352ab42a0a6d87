// State of the device stand-in shared by its source files: connection brackets,
// per-thread errors, link modes and the entry check of every device function, the device
// root, the handle table, faults, journal and the control/status files. Internal to rapi.dll.
#pragma once

#include <windows.h>

#include "RapiApi.h"

#include <atomic>
#include <memory>
#include <string>

namespace standin {

// Codes the stand-in chooses where the device library leaves the choice to us.
constexpr DWORD kNotConnectedError = ERROR_DEVICE_NOT_CONNECTED;  // 1167, CeGetLastError
constexpr HRESULT kNotConnectedRapiError = static_cast<HRESULT>(0x8007048F);  // CeRapiGetError
constexpr HRESULT kInitFailed = E_FAIL;  // CeRapiInitEx with no device connected
// The link dropped: what CeRapiGetError answers (HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED)).
constexpr HRESULT kLinkLostRapiError = static_cast<HRESULT>(0x800704D4);
// Not a device code: a failed call's `error` when the link dropped, which leaves the
// thread's CeGetLastError as it was (stale), as the genuine library does.
constexpr DWORD kLinkLost = 0xFFFFFFFFu;

// A critical section that lives as long as its static owner: made by the DLL's static
// constructors, before any export can be called (Windows XP has no slim reader/writer
// locks and no one-time initialisation).
class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&section_); }
    ~CriticalSection() { DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter() { EnterCriticalSection(&section_); }
    void Leave() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

class ExclusiveLock {
public:
    explicit ExclusiveLock(CriticalSection& lock) : lock_(lock) { lock_.Enter(); }
    ~ExclusiveLock() { lock_.Leave(); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    CriticalSection& lock_;
};

// Readers take the lock as writers do; the name tells which side only reads.
using SharedLock = ExclusiveLock;

// --- Per-thread errors -------------------------------------------------------------
void SetDeviceError(DWORD code);  // what CeGetLastError answers on this thread
DWORD DeviceError();
void SetRapiError(HRESULT code);  // what CeRapiGetError answers on this thread
HRESULT RapiError();

// --- Link modes (LinkModes.cpp) ---------------------------------------------------------
// How brackets are counted: per thread and nested (the default), per thread uncounted
// (`mode genuine`: a second opening of the thread is refused, any closing ends its
// session), or one uncounted session for the whole process (`session process`: a second
// opening is refused with 0x80041001; `session process-ok`: it answers S_OK and opens
// nothing).
enum class SessionMode { CountedThread, UncountedThread, Process, ProcessAgainOk };
// How an opening completes: at once (no event), after a delay (with success or a failure),
// after a random 50..200 ms (the genuine profile), or never.
enum class StartMode { Now, Delay, Fail, Random, Never };
struct LinkSettings {
    StartMode start = StartMode::Now;
    DWORD startDelay = 0;         // ms, for Delay and Fail
    HRESULT startError = E_FAIL;  // for Fail
    SessionMode session = SessionMode::CountedThread;
    DWORD callDelay = 0;          // ms every device call sleeps first
    bool dirsOpenable = false;    // CeCreateFile opens folders (OPEN_EXISTING), reads give 0 bytes
    bool stickyRapiError = false; // CeRapiGetError keeps the last opening's code (`rapierror sticky`)
    DWORD randomLow = 50;         // ms, the span of a Random start
    DWORD randomHigh = 200;
    bool findAllMissingEmpty = false;  // CeFindAllFiles of a missing folder: TRUE, no entries
};
LinkSettings CurrentLinkSettings();
void SetLinkSettings(const LinkSettings& settings);
// The settings of a new stand-in, from the environment at the first call; Clear and every
// new control file go back to them.
void SetBaselineLinkSettings(const LinkSettings& settings);
void ResetLinkModes();  // settings back to the baseline, no link drop armed, the link up
SessionMode CurrentSessionMode();
bool DirsOpenable();
bool StickyRapiError();
DWORD RandomStartDelay(DWORD low, DWORD high);  // low..high ms (50..200 unless told)

// A start that completes later: CeRapiInitEx hands out its event; a timer thread writes
// the outcome into the caller's record and then sets the event. The session's end (the
// closing of its last bracket) cancels a start under way, which then never writes the
// record, and closes the event: the stand-in owns it.
class PendingStart {
public:
    enum class State { Pending, Succeeded, Failed, Ended };
    // delay INFINITE: never completes. Answers null when no event or thread can be had.
    static std::shared_ptr<PendingStart> Make(RAPIINIT* record, DWORD delay, HRESULT outcome);
    PendingStart(RAPIINIT* record, DWORD delay, HRESULT outcome, HANDLE event, HANDLE cancel);
    ~PendingStart();
    PendingStart(const PendingStart&) = delete;
    PendingStart& operator=(const PendingStart&) = delete;
    HANDLE event() const { return event_; }
    HRESULT outcome() const { return outcome_; }
    State state() const { return static_cast<State>(state_.load()); }
    void Launch(const std::shared_ptr<PendingStart>& self);  // starts the timer
    void End();

private:
    static DWORD WINAPI Run(LPVOID self);
    void Complete();

    CriticalSection lock_;
    RAPIINIT* record_;
    const DWORD delay_;
    const HRESULT outcome_;
    HANDLE event_;
    HANDLE cancel_;
    std::atomic<int> state_{static_cast<int>(State::Pending)};
};

// The link drop (`linkdrop bytes=N`): N more bytes may cross, then the link is down until
// every bracket has closed.
void ArmLinkDrop(ULONGLONG bytes);
// `bytes` are about to cross: true when all of them may; false when this call crosses the
// limit, with `bytes` cut to what crosses before the drop. The caller moves that part, then
// calls DropLink.
bool CrossLink(DWORD& bytes);
void DropLink();  // the link is down: every device handle is gone with it
bool LinkDown();
void LinkSessionEnded();  // every bracket has closed: the link is up again

// --- The common entry check of every device function ---------------------------------
// Each device function (CeFindFirstFile, CeCreateFile, ... and any function added later)
// starts with
//     if (!EnterDeviceCall(error)) return false;
// and its export ends with ReportDeviceError(ok, error). The check sleeps the per-call
// delay, then refuses the call when the link is down (error kLinkLost, CeRapiGetError
// 0x800704D4), when the calling thread has no open bracket or its session's start has
// not completed (1167, 0x8007048F), or when that start failed (1167, the start's code).
// A call that passes sets CeRapiGetError back to S_OK.
bool EnterDeviceCall(DWORD& error);
void SleepCallDelay();  // for CeRapiInitEx and CeRapiUninit, which have no entry check
// Sets CeGetLastError for a failed call, unless the link dropped (the code stays stale).
void ReportDeviceError(bool ok, DWORD error);
// What CeRapiGetError answers on the calling thread.
HRESULT CurrentRapiError();

// --- Connection brackets -------------------------------------------------------------
enum class Opening { Refused, Outermost, Nested };
bool BracketOpen();      // on the calling thread (its own or the process session)
bool OpeningRefused();   // an uncounted session is open for the calling thread
// Opens a bracket by the session mode. When it begins a new session, `start` (may be
// null: the start is complete) becomes the session's start and is launched.
Opening OpenBracket(const std::shared_ptr<PendingStart>& start);
bool CloseBracket();     // by the current mode; false when none was open
// Whether the calling thread's session is usable: open, its start complete and
// successful. `failure` is the start's code when it failed, else S_OK.
bool SessionReady(HRESULT& failure);
LONG BracketDepth();
LONG MaxBracketDepth();  // since the last Clear
LONG OpenBrackets();     // all threads
void ResetMaxDepth();
void ReleaseThreadState();     // the calling thread is ending
void ReleaseAllThreadState();  // the DLL is unloading

// --- Device root -------------------------------------------------------------------
void SetRoot(LPCWSTR hostFolder);  // NULL or empty: no device
void SetDefaultRoot(LPCWSTR hostFolder);  // only if no root was chosen yet
void SetControlNoDevice(bool noDevice);
bool DeviceConnected();  // a root is set and its folder exists
// Maps an absolute device path to the host path under the root. On refusal answers
// false with the device error to report (3 for a path that could leave the root).
bool MapPath(LPCWSTR devicePath, std::wstring& hostPath, DWORD& error);

// --- Faults ------------------------------------------------------------------------
enum class Op {
    Init, Find, OpenRead, OpenWrite, Read, Write, ShortWrite, Delete, ShortRead, OverRead, Close,
    // The device's own facts and programs (DeviceFacts.cpp).
    Version, Space, SpecialFolder, RegOpen, RegQuery, CreateProcess,
    LossyClose,
    // Listings with details, and file times.
    FindAll, GetTime, SetTime,
    Count
};
struct FaultHit {
    DWORD error = 0;
    DWORD value = 0;
};
bool ParseOp(LPCWSTR name, Op& op);
// `path` (a device path; empty: any) limits the fault to calls on that file: the path
// given, or the path a handle was opened with.
void SetFault(Op op, DWORD skip, DWORD times, DWORD error, DWORD value, const std::wstring& path = std::wstring());
void ClearFaults();
// Counts one call of `op` against its fault; true when this call must fail. A call on
// another file than the fault's path neither counts nor fails.
bool TakeFault(Op op, FaultHit& hit, const std::wstring& path = std::wstring());

// --- Handle table --------------------------------------------------------------------
// Registry keys and started processes' handles (DeviceFacts.cpp) have no host object.
enum class Kind { File, Search, Key, Process };
// A host handle owned by one entry of the table; closed when the last user lets go,
// so a read in progress on another thread keeps it valid past CeCloseHandle.
// A folder opened as a file (`dirs openable`) has no host handle (INVALID_HANDLE_VALUE).
class HostObject {
public:
    HostObject(Kind kind, HANDLE host, std::wstring devicePath = std::wstring())
        : kind_(kind), host_(host), devicePath_(std::move(devicePath)) {}
    ~HostObject();
    HostObject(const HostObject&) = delete;
    HostObject& operator=(const HostObject&) = delete;
    Kind kind() const { return kind_; }
    HANDLE host() const { return host_; }
    bool folder() const { return kind_ == Kind::File && host_ == INVALID_HANDLE_VALUE; }
    // A write reached the file: only then can its closing fail (`fault close`).
    void MarkWritten() { written_.store(true); }
    bool written() const { return written_.load(); }
    const std::wstring& devicePath() const { return devicePath_; }

private:
    Kind kind_;
    HANDLE host_;
    std::wstring devicePath_;
    std::atomic<bool> written_{false};
};
HANDLE AddHandle(Kind kind, HANDLE host, const std::wstring& devicePath = std::wstring());  // owns host
void DropAllHandles();  // the link dropped: the device closed everything
std::shared_ptr<HostObject> FindHandle(HANDLE handle, Kind kind);
bool RemoveHandle(HANDLE handle, Kind kind);
LONG OpenHandles();  // handles, and CeFindAllFiles arrays not yet given back
// CeFindAllFiles' arrays, counted until CeRapiFreeBuffer gives them back.
void* AddBuffer(size_t bytes);
bool FreeBuffer(void* buffer);  // false for a pointer that is no array of ours

// --- Journal -----------------------------------------------------------------------
void JournalAppend(std::wstring line);
void ClearJournal();
DWORD JournalCopy(LPWSTR buffer, DWORD capacity);
std::wstring Hex(ULONG_PTR value);  // 0x1F
std::wstring Dec(ULONG_PTR value);
std::wstring Ptr(const void* value);  // 0 or 0x...
std::wstring PathText(LPCWSTR path);  // (null) for NULL

// --- The device's own facts (DeviceFacts.cpp) ---------------------------------------------
// The device name (in the small device registry), the version, the store's figures and the
// restricted mode. A new stand-in takes them from the environment; Clear and every new
// control file go back to that.
void StartDeviceFacts();   // reads the environment (from EnsureStarted)
void ResetDeviceFacts();   // back to what the environment gave
// One control line about them (devicename, osversion, store, restricted); false when the
// line is about something else.
bool ApplyDeviceFactsLine(const std::wstring& line);
void SetDeviceName(LPCWSTR name);                  // NULL: the registry holds no name
void SetStore(ULONGLONG freeBytes, ULONGLONG totalBytes);  // both 0: the host's own figures
void ForgetRegistryKeys();  // the link dropped: the device closed every key

// --- Control and status files ----------------------------------------------------------
void ClearAll();           // StandInClear
void RefreshControl();     // at every CeRapiInitEx
void WriteStatus();        // after CeRapiUninit, CeCloseHandle, CeFindClose
void EnsureStarted();      // reads the environment once
// One line of the control-file language (StandInConfigure, and each line of the file).
void ApplyLine(const std::wstring& line);
void ApplyMode(LPCWSTR mode);  // "genuine" (uncounted per thread) or "counted"

}  // namespace standin
