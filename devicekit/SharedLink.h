// One start for many calls: the link that VantrelDevice objects share.
//
// Starting the device link is expensive (the device library's documentation advises once
// per session), so the first VantrelDevice call starts it and later calls find it up. The
// session belongs to one thread of its own (device/OwnedSession.h), which makes every
// device call of the class: a member's caller takes the process-wide device lock and
// hands its work over (VantrelDevice::Run). It is let go when the last live VantrelDevice
// object is released, after an idle time (30 s; SetIdleRelease below), on Disconnect(),
// and after a confirmed link failure (the next call starts it again). A start is waited
// for as ConnectDevice waits, with the same timeout setting.
#pragma once

#include "DeviceFailure.h"

#include <windows.h>

#include <string>

namespace devicekit {

// The default wait for a start: the ConnectTimeout setting, else 10 s (ConnectTimeout()).
DWORD DefaultStartTimeout();

// The device work of one member call, on the session thread: the link up.
class LinkUse {
public:
    // Throws DeviceFailure when the link cannot be started.
    explicit LinkUse(DWORD startTimeoutMs);
    LinkUse() : LinkUse(DefaultStartTimeout()) {}
    // Reports instead of throwing (Connected): Up() false, with the start's code and text.
    struct Quiet {};
    LinkUse(DWORD startTimeoutMs, Quiet);
    LinkUse(const LinkUse&) = delete;
    LinkUse& operator=(const LinkUse&) = delete;

    bool Up() const { return up_; }
    HRESULT StartCode() const { return startCode_; }
    const std::wstring& StartText() const { return startText_; }
    FailureSource StartSource() const { return startSource_; }

    // A fresh session after a failure of the link: ends the session and starts it again
    // (for removing what a dropped link left behind). False when it does not come up.
    bool Renew();

private:
    void Acquire(DWORD startTimeoutMs);
    bool up_ = false;
    HRESULT startCode_ = S_OK;
    std::wstring startText_;
    FailureSource startSource_ = FailureSource::Link;  // the desktop's when rapi.dll is missing
};

// A device call failed and one cheap call confirmed the link down: the session is ended
// once the member's work is done.
void NoteLinkFailed();

// Live VantrelDevice objects: the link goes with the last one.
void ObjectCreated();
void ObjectReleased();
// Disconnect(): lets the link go now.
void Release();

// For tests: the idle time after which the link is let go (default 30 s), and whether it
// is held.
void SetIdleRelease(DWORD milliseconds);
bool LinkHeld();

}  // namespace devicekit
