// Procedures shared by the class methods. They never touch an object's LastError:
// they leave their outcome text in the calling thread's pending message.
#pragma once

#include "PathText.h"
#include "RapiApi.h"

#include <cstdint>
#include <string>

// Opens a connection bracket. A start that the library completes later is waited for
// (ConnectTimeout, pumping messages in a single-threaded apartment). A failed start leaves
// its message in the pending message and is closed again at once; the caller cannot tell
// and closes its bracket as always. Called inside a ConnectionBracket, which holds the
// device lock: a nested opening after a start of the same outermost bracket was waited
// for and failed fails at once.
void ConnectDevice();
// The one wait for a start: the ConnectTimeout setting (milliseconds, HKCU then HKLM), else 10 s.
DWORD ConnectTimeout();

// One opening, waited for as the library documents it: S_OK with an event means the start
// goes on in the background; the event is set when it is done, and the outcome is in the
// record then (which must stay alive until the wait has ended or, after a timeout, until
// CeRapiUninit has returned). The wait pumps messages on a single-threaded apartment's
// thread. Nothing is closed here: a failed or timed-out start is the caller's to close.
struct LinkStart {
    HRESULT answer = S_OK;   // what CeRapiInitEx answered
    HRESULT outcome = S_OK;  // the start's outcome: the answer, the record's, or ERROR_TIMEOUT
    bool waited = false;
    bool timedOut = false;
    bool Up() const { return answer == S_OK && SUCCEEDED(outcome); }
};
LinkStart StartLink(RAPIINIT& record, DWORD timeoutMs);

// A new outermost bracket begins: the failed start of an earlier one no longer counts.
void ForgetFailedStart();

// The calling thread's pending message; every thread has its own, empty at first.
void SetPendingMessage(const std::wstring& text);
std::wstring GetPendingMessage();

// Housekeeping of the per-thread store, for the DLL's entry point: its TLS slot is taken
// when the DLL loads, a thread's text is freed when the thread ends, and every thread's text and the store's TLS slot when the
// DLL unloads. Programs that link the code directly do not call them; there a thread's
// text stays until the process ends.
bool ReserveThreadData();     // the DLL is loading: false when no TLS slot is left
void ReleaseThreadData();     // the calling thread is ending
void ReleaseAllThreadData();  // the module is unloading
