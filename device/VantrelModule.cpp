#include "VantrelModule.h"

#include "DeviceLock.h"
#include "OwnedSession.h"
#include "RapiApi.h"
#include "Settings.h"
#include "ThreadRecords.h"

#include <new>

namespace {

// Starts that one thread can have under way at once: one, and more only when a call
// comes in while its thread pumps messages waiting for a start.
constexpr unsigned MaxStartsUnderWay = 4;

struct ThreadData {
    std::wstring pendingMessage;  // empty at first
    ExceptionState exceptions;    // used by the DLL's exception runtime only
    // The records the library writes a start's outcome into, after CeRapiInitEx has
    // returned: here, not on a stack frame that returns, each in use until its wait
    // has ended or, after a timeout, until CeRapiUninit has returned.
    RAPIINIT startRecords[MaxStartsUnderWay] = {};
    unsigned startsUnderWay = 0;
    // A start of the thread's current outermost bracket that was waited for and failed:
    // nested openings then fail at once with its code, without a second wait.
    bool waitedStartFailed = false;
    HRESULT waitedStartCode = S_OK;
};

// Constant-initialised: usable before and after the module's static constructors run.
ThreadRecords<ThreadData> threads;

}  // namespace

void SetPendingMessage(const std::wstring& text) {
    ThreadData* mine = threads.Mine();
    if (!mine) throw std::bad_alloc();
    mine->pendingMessage = text;
}

std::wstring GetPendingMessage() {
    const ThreadData* mine = threads.Existing();
    return mine ? mine->pendingMessage : std::wstring();
}

bool ReserveThreadData() { return threads.Reserve(); }
void ReleaseThreadData() { threads.ThreadEnded(); }
void ReleaseAllThreadData() {
    threads.ReleaseAll();
    ReleaseOwnedSession();
    ReleaseDeviceLock();  // unloading: the lock's wake-up event too
}

ExceptionState* ThreadExceptionState() {
    ThreadData* mine = threads.Mine();
    return mine ? &mine->exceptions : nullptr;
}

void ForgetFailedStart() {
    if (ThreadData* mine = threads.Existing()) mine->waitedStartFailed = false;
}

namespace {

// Long enough for a docked device to come up over USB, which takes a few seconds, and
// short enough that a host whose device is not docked gets its answer while a user
// still waits for it (see docs/reference.md, "ConnectTimeout").
constexpr DWORD DefaultConnectTimeout = 10000;

void StoreStartFailure(HRESULT code) {
    SetPendingMessage(L"Failed to initialise RAPI with device with error " +
                      std::to_wstring(static_cast<long>(code)));
}

}  // namespace

DWORD ConnectTimeout() {
    DWORD milliseconds = 0;
    if (ReadDwordSetting(L"ConnectTimeout", milliseconds) && milliseconds != 0) return milliseconds;
    return DefaultConnectTimeout;
}

LinkStart StartLink(RAPIINIT& record, DWORD timeoutMs) {
    record.cbSize = sizeof(record);
    record.heRapiInit = nullptr;
    record.hrRapiInit = S_OK;
    LinkStart start;
    start.answer = CeRapiInitEx(&record);
    start.outcome = start.answer;
    // No event: the start is complete. Else the library sets the event once the link is up
    // or has failed, and writes the outcome into the record then. The event is the
    // library's: it is never closed here.
    if (start.answer == S_OK && record.heRapiInit) {
        start.waited = true;
        start.timedOut = WaitPumpingMessages(record.heRapiInit, timeoutMs) != WAIT_OBJECT_0;
        start.outcome = start.timedOut ? HRESULT_FROM_WIN32(ERROR_TIMEOUT) : record.hrRapiInit;
    }
    return start;
}

void ConnectDevice() {
    ThreadData* mine = threads.Mine();
    if (!mine) throw std::bad_alloc();
    // One public call waits for a start at most once: with no device, a nested opening
    // after the outer start timed out would only wait as long again.
    if (mine->waitedStartFailed && DeviceLockDepth() > 1) {
        StoreStartFailure(mine->waitedStartCode);
        return;
    }
    if (mine->startsUnderWay == MaxStartsUnderWay) {
        StoreStartFailure(HRESULT_FROM_WIN32(ERROR_BUSY));
        return;
    }
    RAPIINIT& init = mine->startRecords[mine->startsUnderWay];
    struct UnderWay {
        unsigned& count;
        explicit UnderWay(unsigned& starts) : count(starts) { ++count; }
        ~UnderWay() { --count; }
    } underWay(mine->startsUnderWay);

    const LinkStart started = StartLink(init, ConnectTimeout());
    // A library whose session is not counted refuses a nested start with this code; the
    // outer bracket is then still open, which is all a nested caller needs.
    if (started.answer == CERAPI_E_ALREADYINITIALIZED) return;
    if (started.Up()) return;

    // A failed start; CeRapiUninit also cancels a start still under way, and the record
    // stays in use until it has returned.
    struct CloseFailedStart {
        ~CloseFailedStart() { CeRapiUninit(); }
    } closeFailedStart;
    const HRESULT reported = CeRapiGetError();
    HRESULT code = reported;
    // A start still under way when the wait ends: a link error the library reports says
    // more than the timeout, but E_PENDING (which a library may keep from the opening)
    // says only that it is still under way.
    if (started.waited)
        code = started.timedOut ? (FAILED(reported) && reported != E_PENDING ? reported : started.outcome)
                                : started.outcome;
    if (started.waited) {
        mine->waitedStartFailed = true;
        mine->waitedStartCode = code;
    }
    StoreStartFailure(code);
}
