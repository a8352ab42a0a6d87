#include "SharedLink.h"

#include "DeviceFailure.h"
#include "DeviceHandles.h"
#include "DeviceLock.h"
#include "RapiApi.h"
#include "Settings.h"


namespace {

constexpr DWORD kDefaultStartTimeout = 10000;

// The process-wide device lock of every bracket (DeviceLock.h), taken for a scope.
struct Hold {
    Hold() { EnterDeviceLock(); }
    ~Hold() { LeaveDeviceLock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// The state of the shared link: only under the device lock.
struct {
    bool held = false;
    bool uncounted = false;
    bool broken = false;
    DWORD holder = 0;        // the thread that started it (what counts for a counted library)
    LONG closingsSeen = 0;
    DWORD lastUse = 0;
    HANDLE idleTimer = nullptr;
    DWORD idleRelease = 30000;
} link;
// The records the library writes into after CeRapiInitEx has returned: alive for good.
RAPIINIT startRecord;
RAPIINIT probeRecord;

volatile LONG closings = 0;
volatile LONG liveObjects = 0;

LONG Closings() { return InterlockedCompareExchange(&closings, 0, 0); }

struct Started {
    HRESULT answer;  // S_OK, CERAPI_E_ALREADYINITIALIZED, or the failed start's code
    std::wstring text;
};

// One opening, waited for as the library documents it: S_OK with an event means the start
// goes on in the background; the event is set when it is done, and the outcome is in the
// record then. The wait pumps messages on a single-threaded apartment's thread.
Started Open(RAPIINIT& record, DWORD timeoutMs) {
    record = RAPIINIT{};
    record.cbSize = sizeof(RAPIINIT);
    record.hrRapiInit = S_OK;
    const HRESULT answer = CeRapiInitEx(&record);
    if (answer == CERAPI_E_ALREADYINITIALIZED) return {answer, L""};
    HRESULT code = answer;
    bool timedOut = false;
    if (SUCCEEDED(answer) && record.heRapiInit) {
        if (WaitPumpingMessages(record.heRapiInit, timeoutMs) == WAIT_OBJECT_0) {
            code = record.hrRapiInit;
        } else {
            timedOut = true;
            code = HRESULT_FROM_WIN32(ERROR_TIMEOUT);
        }
    }
    if (SUCCEEDED(code)) return {S_OK, L""};
    const HRESULT reported = CeRapiGetError();
    if (timedOut && FAILED(reported)) code = reported;
    if (!timedOut && FAILED(answer)) code = FAILED(reported) ? reported : answer;
    CeRapiUninit();  // also cancels a start still under way; the record stays alive
    return {code, devicekit::StartFailure(code, timedOut, timeoutMs).text};
}

void EndSession() {
    if (link.held) CeRapiUninit();
    link.held = false;
    link.broken = false;
}

VOID CALLBACK IdleCheck(PVOID, BOOLEAN) {
    Hold hold;
    // Only an uncounted session can be ended from this thread; a counted one belongs to
    // the thread that started it and goes with the last object or Disconnect.
    if (link.held && link.uncounted && GetTickCount() - link.lastUse >= link.idleRelease) EndSession();
}

void EnsureIdleTimer() {
    if (link.idleTimer) return;
    const DWORD period = link.idleRelease / 2 ? link.idleRelease / 2 : 1;
    CreateTimerQueueTimer(&link.idleTimer, nullptr, IdleCheck, nullptr, period, period, WT_EXECUTEDEFAULT);
}

}  // namespace

// Every closing of a Vantrel bracket (DeviceHandles.h).
void NoteConnectionClosed() { InterlockedIncrement(&closings); }

namespace devicekit {

// The same default as Vantrel's start wait (VantrelModule.cpp).
DWORD DefaultStartTimeout() {
    DWORD value = 0;
    if (ReadDwordSetting(L"ConnectTimeout", value) && value != 0) return value;
    return kDefaultStartTimeout;
}

LinkUse::LinkUse(DWORD startTimeoutMs) {
    Acquire(startTimeoutMs);
    if (!up_) {
        LeaveDeviceLock();
        throw DeviceFailure{startCode_, startText_, startSource_};
    }
}

LinkUse::LinkUse(DWORD startTimeoutMs, Quiet) { Acquire(startTimeoutMs); }

void LinkUse::Acquire(DWORD startTimeoutMs) {
    // Without the device library there is nothing to start: its own message and code.
    try {
        RequireDeviceLibrary();
    } catch (const DeviceFailure& failure) {
        startCode_ = failure.code;
        startText_ = failure.text;
        startSource_ = failure.source;
        EnterDeviceLock();  // left by the destructor or the throwing constructor, as always
        return;
    }
    EnterDeviceLock();
    const DWORD self = GetCurrentThreadId();
    if (link.held && link.broken) EndSession();
    if (link.held) {
        if (!link.uncounted) {
            if (link.holder == self) {
                up_ = true;
                return;
            }
            // A counted library: this thread needs a bracket of its own.
            const Started own = Open(probeRecord, startTimeoutMs);
            up_ = own.answer == S_OK || own.answer == CERAPI_E_ALREADYINITIALIZED;
            ownBracket_ = own.answer == S_OK;
            startCode_ = up_ ? S_OK : own.answer;
            startText_ = own.text;
            return;
        }
        const LONG now = Closings();
        if (now == link.closingsSeen) {
            up_ = true;
            return;
        }
        // A Vantrel bracket closed since: open again to find out whether the session stands.
        link.closingsSeen = now;
        const Started again = Open(startRecord, startTimeoutMs);
        if (again.answer == S_OK || again.answer == CERAPI_E_ALREADYINITIALIZED) {
            up_ = true;
            return;
        }
        link.held = false;
        startCode_ = again.answer;
        startText_ = again.text;
        return;
    }
    const Started first = Open(startRecord, startTimeoutMs);
    if (first.answer != S_OK && first.answer != CERAPI_E_ALREADYINITIALIZED) {
        startCode_ = first.answer;
        startText_ = first.text;
        return;
    }
    if (first.answer == CERAPI_E_ALREADYINITIALIZED) {
        // Someone else's session of an uncounted library (a Vantrel call of this thread
        // in progress): used, never ended by us.
        up_ = true;
        return;
    }
    // Does the library count openings? A second one tells, and is undone when it counted.
    const Started probe = Open(probeRecord, startTimeoutMs);
    link.uncounted = probe.answer == CERAPI_E_ALREADYINITIALIZED;
    if (probe.answer == S_OK) CeRapiUninit();
    link.held = true;
    link.broken = false;
    link.holder = self;
    link.closingsSeen = Closings();
    up_ = true;
}

LinkUse::~LinkUse() {
    if (ownBracket_) CeRapiUninit();
    if (link.broken) EndSession();
    if (link.held) {
        link.lastUse = GetTickCount();
        EnsureIdleTimer();
    }
    LeaveDeviceLock();
}

bool LinkUse::Renew() {
    if (ownBracket_) {
        CeRapiUninit();
        ownBracket_ = false;
    }
    link.broken = false;
    if (link.held) EndSession();
    up_ = false;
    const DWORD timeout = DefaultStartTimeout();
    const Started again = Open(startRecord, timeout);
    if (again.answer != S_OK && again.answer != CERAPI_E_ALREADYINITIALIZED) return false;
    if (again.answer == S_OK) {
        link.held = true;
        link.holder = GetCurrentThreadId();
        link.closingsSeen = Closings();
    }
    up_ = true;
    return true;
}

void NoteLinkFailed() { link.broken = true; }

void ObjectCreated() { InterlockedIncrement(&liveObjects); }

void ObjectReleased() {
    if (InterlockedDecrement(&liveObjects) != 0) return;
    HANDLE timer = nullptr;
    {
        Hold hold;
        if (InterlockedCompareExchange(&liveObjects, 0, 0) != 0) return;  // a new one meanwhile
        if (link.held && (link.uncounted || link.holder == GetCurrentThreadId())) EndSession();
        timer = link.idleTimer;
        link.idleTimer = nullptr;
    }
    // Waits for a check under way, outside the lock that the check takes.
    if (timer) DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
}

void Release() {
    Hold hold;
    if (link.held && (link.uncounted || link.holder == GetCurrentThreadId())) EndSession();
}

void SetIdleRelease(DWORD milliseconds) {
    HANDLE timer = nullptr;
    {
        Hold hold;
        link.idleRelease = milliseconds;
        timer = link.idleTimer;
        link.idleTimer = nullptr;
    }
    if (timer) DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE);
}

bool LinkHeld() {
    Hold hold;
    return link.held;
}

}  // namespace devicekit
