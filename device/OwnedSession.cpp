#include "OwnedSession.h"

#include "DeviceLock.h"
#include "RapiApi.h"

#include <objbase.h>

#include <atomic>

namespace {

// A Win32 handle closed with CloseHandle.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() { Reset(nullptr); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void Reset(HANDLE handle) {
        if (handle_) CloseHandle(handle_);
        handle_ = handle;
    }
    HANDLE Get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    HANDLE handle_ = nullptr;
};

// A critical section held for a scope; the section itself lives for the process.
struct SectionHold {
    explicit SectionHold(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
    ~SectionHold() { LeaveCriticalSection(&section_); }
    SectionHold(const SectionHold&) = delete;
    SectionHold& operator=(const SectionHold&) = delete;
    CRITICAL_SECTION& section_;
};

struct Slot {
    void (*fn)(void*) = nullptr;
    void* context = nullptr;
};

// Everything of the session thread. The work and call-back slots are written by the lock
// holder and the session thread in turn, each hand-over through an event.
struct State {
    CRITICAL_SECTION lifetime;  // the thread's start and stop, and the user count
    Handle thread;
    DWORD threadId = 0;
    Handle workReady, workDone, stop, callBackReady, callBackDone;
    Slot work, callBack;
    // The hand-back of a work item: a caller that sees it finished while it spins takes no
    // event; one that blocks says so, and only then is the event set.
    enum Phase : LONG { Running, Finished, Blocking };
    std::atomic<LONG> phase{Running};
    LONG users = 0;
    bool stopDeferred = false;  // the last user went while its thread held the device lock

    // The session: touched on the session thread only, and read by lock holders.
    std::atomic<bool> held{false};
    bool coversProcess = false;
    bool probed = false;  // coversProcess tried for the session held now
    bool linkDown = false;
    DWORD lastUse = 0;
    std::atomic<DWORD> idleRelease{30000};
    // The record the library writes a start's outcome into: alive for good.
    RAPIINIT record{};
};

// Made at the first use and given back when the module unloads (ReleaseOwnedSession).
std::atomic<State*> made{nullptr};

State& Session() {
    State* state = made.load();
    if (state) return *state;
    auto* fresh = new State();
    InitializeCriticalSection(&fresh->lifetime);
    if (made.compare_exchange_strong(state, fresh)) return *fresh;
    DeleteCriticalSection(&fresh->lifetime);
    delete fresh;
    return *state;
}

// One cheap call: whether the device answers as a working link does.
bool CheapCallWorks() {
    if (DeviceFunctionAvailable("CeGetFileAttributes")) return CeGetFileAttributes(L"\\") != INVALID_FILE_ATTRIBUTES;
    CE_FIND_DATA found{};
    const HANDLE search = CeFindFirstFile(L"\\*", &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    CeFindClose(search);
    return true;
}

DWORD WINAPI TryFromOtherThread(LPVOID answer) {
    *static_cast<bool*>(answer) = CheapCallWorks();
    return 0;
}

// Whether another thread, which opened nothing, can use the session: one per process.
bool SessionCoversOtherThreads() {
    bool works = false;
    Handle helper(CreateThread(nullptr, 0, TryFromOtherThread, &works, 0, nullptr));
    if (!helper) return false;
    WaitForSingleObject(helper.Get(), INFINITE);
    return works;
}

void EndHeld() {
    State& state = Session();
    if (state.held.load()) CeRapiUninit();
    state.held.store(false);
    state.coversProcess = false;
    state.probed = false;
    state.linkDown = false;
}

DWORD WINAPI SessionThread(LPVOID) {
    // A single-threaded apartment of its own: its waits pump messages (older connection
    // software completes a start through them), and asking so costs nothing per wait.
    const HRESULT apartment = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    State& state = Session();
    const HANDLE events[2] = {state.stop.Get(), state.workReady.Get()};
    for (;;) {
        const DWORD idle = state.idleRelease.load();
        const DWORD period = state.held.load() ? (idle / 2 ? idle / 2 : 1) : INFINITE;
        const DWORD woke = WaitPumpingMessages(events[0], events[1], period);
        if (woke == WAIT_OBJECT_0) break;
        if (woke == WAIT_OBJECT_0 + 1) {
            const Slot work = state.work;
            work.fn(work.context);
            if (state.linkDown) EndHeld();
            state.lastUse = GetTickCount();
            if (state.phase.exchange(State::Finished) == State::Blocking) SetEvent(state.workDone.Get());
            continue;
        }
        // Idle: the session goes after the idle time, when no call holds the lock.
        if (state.held.load() && GetTickCount() - state.lastUse >= state.idleRelease.load() && TryEnterDeviceLock()) {
            EndHeld();
            LeaveDeviceLock();
        }
    }
    EndHeld();
    if (SUCCEEDED(apartment)) CoUninitialize();
    return 0;
}

// Starts the session thread when none runs; under `lifetime`.
bool EnsureThread() {
    State& state = Session();
    if (state.thread) return true;
    if (!state.workReady) {
        state.workReady.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        state.workDone.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        state.stop.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        state.callBackReady.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        state.callBackDone.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        if (!state.workReady || !state.workDone || !state.stop || !state.callBackReady || !state.callBackDone) {
            state.workReady.Reset(nullptr);
            return false;
        }
    }
    ResetEvent(state.stop.Get());
    DWORD id = 0;
    state.thread.Reset(CreateThread(nullptr, 0, SessionThread, nullptr, 0, &id));
    state.threadId = state.thread ? id : 0;
    return static_cast<bool>(state.thread);
}

// Ends the session thread and waits for it; under `lifetime`, never on the thread itself.
void StopThread() {
    State& state = Session();
    if (!state.thread) return;
    SetEvent(state.stop.Get());
    WaitForSingleObject(state.thread.Get(), INFINITE);
    state.thread.Reset(nullptr);
    state.threadId = 0;
}

}  // namespace

bool LinkConfirmedDown() {
    if (CheapCallWorks()) return false;
    return FAILED(CeRapiGetError());
}

namespace owned {

bool Run(void (*work)(void*), void* context) {
    State& state = Session();
    if (OnSessionThread()) {
        work(context);
        return true;
    }
    {
        SectionHold hold(state.lifetime);
        if (!EnsureThread()) return false;
    }
    state.work = Slot{work, context};
    state.phase.store(State::Running);
    SetEvent(state.workReady.Get());
    // Most work is a few device calls: a short spin saves the two waits of a hand-over.
    for (int spin = 0; spin < 64; ++spin) {
        if (state.phase.load() == State::Finished) return true;
        SwitchToThread();
    }
    if (state.phase.exchange(State::Blocking) == State::Finished) return true;
    const HANDLE events[2] = {state.workDone.Get(), state.callBackReady.Get()};
    const bool pumps = PumpsMessages();
    for (;;) {
        const DWORD woke = pumps ? WaitPumpingMessages(events[0], events[1], INFINITE)
                                 : WaitForMultipleObjects(2, events, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0) return true;
        if (woke != WAIT_OBJECT_0 + 1) {
            // No wait can be had: the work is waited for without taking call-backs.
            if (WaitForSingleObject(events[0], 0) == WAIT_OBJECT_0) return true;
            Sleep(1);
            continue;
        }
        {
            DeviceCallOut callOut;
            state.callBack.fn(state.callBack.context);
        }
        SetEvent(state.callBackDone.Get());
    }
}

bool OnSessionThread() {
    const DWORD id = Session().threadId;
    return id != 0 && id == GetCurrentThreadId();
}

void CallBack(void (*fn)(void*), void* context) {
    State& state = Session();
    if (!OnSessionThread()) {
        DeviceCallOut callOut;
        fn(context);
        return;
    }
    state.callBack = Slot{fn, context};
    SetEvent(state.callBackReady.Get());
    WaitForSingleObject(state.callBackDone.Get(), INFINITE);
}

LinkStart Ensure(DWORD timeoutMs) {
    State& state = Session();
    if (state.held.load()) return LinkStart{};
    LinkStart start = StartLink(state.record, timeoutMs);
    if (start.Up()) {
        state.held.store(true);
        state.linkDown = false;
        state.probed = false;
        return start;
    }
    // Refused as already open: another's session of an uncounted library, which is not
    // ours to end (this thread never holds one that it did not start).
    if (start.answer == CERAPI_E_ALREADYINITIALIZED) return start;
    // The code of a failed start: the link's when it reports one, else the start's own.
    const HRESULT reported = CeRapiGetError();
    if (start.timedOut && FAILED(reported) && reported != E_PENDING) start.outcome = reported;
    if (!start.waited && FAILED(start.answer)) start.outcome = FAILED(reported) ? reported : start.answer;
    CeRapiUninit();  // also cancels a start still under way; the record stays alive
    return start;
}

bool Held() { return Session().held.load(); }

void End() { EndHeld(); }

void NoteLinkDown() { Session().linkDown = true; }

bool CoversProcess() {
    State& state = Session();
    if (!state.held.load()) return false;
    // Tried once per session, when a Vantrel bracket first meets it: a device call from a
    // thread that opened nothing works only in a session of the whole process.
    if (!state.probed) {
        state.coversProcess = SessionCoversOtherThreads();
        state.probed = true;
    }
    return state.coversProcess;
}

void EndIfLinkDown() {
    if (!Session().held.load()) return;
    auto work = [] {
        if (!Session().held.load()) return;
        if (!CheapCallWorks() && FAILED(CeRapiGetError())) EndHeld();
    };
    RunWork(work);
}

void AddUser() {
    State& state = Session();
    SectionHold hold(state.lifetime);
    ++state.users;
}

void RemoveUser() {
    State& state = Session();
    {
        SectionHold hold(state.lifetime);
        if (--state.users > 0 || !state.thread) return;
        // Released while this thread's own device work is under way (a release dispatched
        // by its wait): that work may use the session, which goes once the lock is free.
        if (DeviceLockDepth() > 0) {
            state.stopDeferred = true;
            return;
        }
    }
    // The session ends on its own thread, and the thread with it, while no Vantrel bracket
    // of another thread is open (a refusal as busy passes once that call-out has ended).
    while (EnterDeviceLock() == 0) Sleep(10);
    {
        SectionHold hold(state.lifetime);
        state.stopDeferred = false;
        if (state.users == 0) StopThread();
    }
    LeaveDeviceLock();
}

void StopIfUnused() {
    State* state = made.load();
    if (!state || DeviceLockDepth() > 0) return;
    {
        SectionHold hold(state->lifetime);
        if (!state->stopDeferred) return;
        state->stopDeferred = false;
        if (state->users > 0) return;
        ++state->users;  // given back at once: the last user's release, done now
    }
    RemoveUser();
}

void EndNow() {
    auto work = [] { EndHeld(); };
    RunWork(work);
}

void SetIdleRelease(DWORD milliseconds) {
    State& state = Session();
    state.idleRelease.store(milliseconds);
    // The session thread picks the new period up at its next wake-up: wake it.
    SectionHold hold(state.lifetime);
    if (state.thread) {
        auto nothing = [] {};
        if (TryEnterDeviceLock()) {
            RunWork(nothing);
            LeaveDeviceLock();
        }
    }
}

bool HeldNow() { return Session().held.load(); }

DWORD SessionThreadId() { return Session().threadId; }

}  // namespace owned

void ReleaseOwnedSession() {
    State* state = made.exchange(nullptr);
    if (!state) return;
    // The thread went with the last user; one still running cannot be waited for here.
    if (state->thread) return;
    DeleteCriticalSection(&state->lifetime);
    delete state;
}
