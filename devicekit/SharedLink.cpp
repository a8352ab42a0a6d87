#include "SharedLink.h"

#include "DeviceFailure.h"
#include "OwnedSession.h"
#include "RapiApi.h"
#include "VantrelModule.h"

namespace devicekit {

DWORD DefaultStartTimeout() { return ConnectTimeout(); }

LinkUse::LinkUse(DWORD startTimeoutMs) {
    Acquire(startTimeoutMs);
    if (!up_) throw DeviceFailure{startCode_, startText_, startSource_};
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
        return;
    }
    const LinkStart start = owned::Ensure(startTimeoutMs);
    // Refused as already open: a session of an uncounted library that is not ours, used
    // and never ended by us.
    up_ = owned::Held() || start.answer == CERAPI_E_ALREADYINITIALIZED;
    if (up_) return;
    const DeviceFailure failure = StartFailure(start.outcome, start.timedOut, startTimeoutMs);
    startCode_ = failure.code;
    startText_ = failure.text;
    startSource_ = failure.source;
}

bool LinkUse::Renew() {
    owned::End();
    up_ = false;
    const LinkStart start = owned::Ensure(DefaultStartTimeout());
    up_ = owned::Held() || start.answer == CERAPI_E_ALREADYINITIALIZED;
    return up_;
}

void NoteLinkFailed() { owned::NoteLinkDown(); }

void ObjectCreated() { owned::AddUser(); }

void ObjectReleased() { owned::RemoveUser(); }

void Release() { owned::EndNow(); }

void SetIdleRelease(DWORD milliseconds) { owned::SetIdleRelease(milliseconds); }

bool LinkHeld() { return owned::HeldNow(); }

}  // namespace devicekit
