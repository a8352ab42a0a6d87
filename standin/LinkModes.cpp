// Link modes of the stand-in: how a start completes, how sessions are counted, a link
// that drops, folders that open like files, a delay per call, and the one entry check
// every device function goes through so that all of them obey these modes.
#include "StandInState.h"

#include <utility>

namespace standin {
namespace {

CriticalSection g_settingsLock;
LinkSettings g_settings;
LinkSettings g_baseline;
// Read on every call: kept apart from the lock.
std::atomic<int> g_sessionMode{static_cast<int>(SessionMode::CountedThread)};
std::atomic<DWORD> g_callDelay{0};
std::atomic<bool> g_dirsOpenable{false};
std::atomic<bool> g_stickyRapiError{false};

CriticalSection g_dropLock;
std::atomic<bool> g_dropArmed{false};
ULONGLONG g_dropLeft = 0;
std::atomic<bool> g_linkDown{false};

volatile LONG g_randomState = 0;

void Publish(const LinkSettings& settings) {
    g_sessionMode.store(static_cast<int>(settings.session));
    g_callDelay.store(settings.callDelay);
    g_dirsOpenable.store(settings.dirsOpenable);
    g_stickyRapiError.store(settings.stickyRapiError);
}

}  // namespace

LinkSettings CurrentLinkSettings() {
    SharedLock lock(g_settingsLock);
    return g_settings;
}

void SetLinkSettings(const LinkSettings& settings) {
    ExclusiveLock lock(g_settingsLock);
    g_settings = settings;
    Publish(settings);
}

void SetBaselineLinkSettings(const LinkSettings& settings) {
    ExclusiveLock lock(g_settingsLock);
    g_baseline = settings;
    g_settings = settings;
    Publish(settings);
}

void ResetLinkModes() {
    {
        ExclusiveLock lock(g_settingsLock);
        g_settings = g_baseline;
        Publish(g_settings);
    }
    ExclusiveLock lock(g_dropLock);
    g_dropArmed.store(false);
    g_dropLeft = 0;
    g_linkDown.store(false);
}

SessionMode CurrentSessionMode() { return static_cast<SessionMode>(g_sessionMode.load()); }
bool DirsOpenable() { return g_dirsOpenable.load(); }
bool StickyRapiError() { return g_stickyRapiError.load(); }

DWORD RandomStartDelay(DWORD low, DWORD high) {
    // A linear congruential step over a seed from the clock and the process: enough to
    // spread the starts; nothing depends on its quality.
    LONG seen = InterlockedCompareExchange(&g_randomState, 0, 0);
    if (seen == 0) {
        InterlockedCompareExchange(&g_randomState,
                                   static_cast<LONG>(GetTickCount() ^ (GetCurrentProcessId() << 16)) | 1, 0);
    }
    LONG next;
    do {
        seen = InterlockedCompareExchange(&g_randomState, 0, 0);
        next = static_cast<LONG>(static_cast<DWORD>(seen) * 1103515245u + 12345u);
    } while (InterlockedCompareExchange(&g_randomState, next, seen) != seen);
    if (high < low) high = low;
    return low + (static_cast<DWORD>(next) >> 16) % (high - low + 1);
}

// --- Starts that complete later ----------------------------------------------------------

std::shared_ptr<PendingStart> PendingStart::Make(RAPIINIT* record, DWORD delay, HRESULT outcome) {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE cancel = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!event || !cancel) {
        if (event) CloseHandle(event);
        if (cancel) CloseHandle(cancel);
        return nullptr;
    }
    return std::make_shared<PendingStart>(record, delay, outcome, event, cancel);
}

PendingStart::PendingStart(RAPIINIT* record, DWORD delay, HRESULT outcome, HANDLE event, HANDLE cancel)
    : record_(record), delay_(delay), outcome_(outcome), event_(event), cancel_(cancel) {}

PendingStart::~PendingStart() {
    if (event_) CloseHandle(event_);
    CloseHandle(cancel_);
}

void PendingStart::Launch(const std::shared_ptr<PendingStart>& self) {
    if (delay_ == INFINITE) return;  // nothing will ever complete it
    auto* held = new std::shared_ptr<PendingStart>(self);
    HANDLE thread = CreateThread(nullptr, 0, Run, held, 0, nullptr);
    if (thread) {
        CloseHandle(thread);
        return;
    }
    delete held;
    Complete();  // no timer to be had: complete at once rather than never
}

DWORD WINAPI PendingStart::Run(LPVOID parameter) {
    // The thread runs code of this DLL: it holds the DLL loaded until it has left it.
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&PendingStart::Run),
                       &self);
    {
        std::shared_ptr<PendingStart> start = std::move(*static_cast<std::shared_ptr<PendingStart>*>(parameter));
        delete static_cast<std::shared_ptr<PendingStart>*>(parameter);
        if (WaitForSingleObject(start->cancel_, start->delay_) == WAIT_TIMEOUT) start->Complete();
    }
    if (self) FreeLibraryAndExitThread(self, 0);
    return 0;
}

void PendingStart::Complete() {
    ExclusiveLock lock(lock_);
    if (state() != State::Pending) return;  // the session ended first: the record is not ours any more
    record_->hrRapiInit = outcome_;
    state_.store(static_cast<int>(SUCCEEDED(outcome_) ? State::Succeeded : State::Failed));
    SetEvent(event_);
}

void PendingStart::End() {
    ExclusiveLock lock(lock_);
    state_.store(static_cast<int>(State::Ended));
    SetEvent(cancel_);
    if (event_) CloseHandle(event_);
    event_ = nullptr;
}

// --- The link drop -----------------------------------------------------------------------

void ArmLinkDrop(ULONGLONG bytes) {
    ExclusiveLock lock(g_dropLock);
    g_dropLeft = bytes;
    g_dropArmed.store(true);
}

bool CrossLink(DWORD& bytes) {
    if (!g_dropArmed.load()) return true;
    ExclusiveLock lock(g_dropLock);
    if (!g_dropArmed.load()) return true;
    if (bytes <= g_dropLeft) {
        g_dropLeft -= bytes;
        return true;
    }
    bytes = static_cast<DWORD>(g_dropLeft);
    g_dropLeft = 0;
    g_dropArmed.store(false);  // the link drops once
    return false;
}

void DropLink() {
    g_linkDown.store(true);
    DropAllHandles();
    ForgetRegistryKeys();
    // With nothing open (a bracket closed meanwhile) the session has ended already.
    if (OpenBrackets() == 0) g_linkDown.store(false);
}

bool LinkDown() { return g_linkDown.load(); }

// The session has ended everywhere: the link comes back for the next opening.
void LinkSessionEnded() { g_linkDown.store(false); }

// --- The common entry check ---------------------------------------------------------------

void SleepCallDelay() {
    const DWORD delay = g_callDelay.load();
    if (delay) Sleep(delay);
}

bool EnterDeviceCall(DWORD& error) {
    EnsureStarted();
    SleepCallDelay();
    if (g_linkDown.load()) {
        SetRapiError(kLinkLostRapiError);
        error = kLinkLost;
        return false;
    }
    HRESULT failure = S_OK;
    if (!SessionReady(failure)) {
        // As with no bracket: a start under way, or one that failed, connects nothing.
        SetDeviceError(kNotConnectedError);
        SetRapiError(FAILED(failure) ? failure : kNotConnectedRapiError);
        error = kNotConnectedError;
        return false;
    }
    // A library that keeps the last opening's code leaves it for CeRapiGetError.
    if (!g_stickyRapiError.load()) SetRapiError(S_OK);
    return true;
}

void ReportDeviceError(bool ok, DWORD error) {
    if (!ok && error != kLinkLost) SetDeviceError(error);
}

HRESULT CurrentRapiError() {
    if (g_linkDown.load()) return kLinkLostRapiError;
    HRESULT failure = S_OK;
    if (BracketOpen() && !SessionReady(failure) && FAILED(failure)) return failure;
    return RapiError();
}

}  // namespace standin
