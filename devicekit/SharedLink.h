// One start for many calls: the link that VantrelDevice objects share.
//
// Starting the device link is expensive (the device library's documentation advises once
// per session), so the first VantrelDevice call starts it and later calls find it up. It
// is let go when the last live VantrelDevice object is released, after an idle time
// (30 s; SetIdleRelease below), on Disconnect(), and after a link failure (the next call starts it
// again). Every member's device work runs under the process-wide device lock of every
// bracket (DeviceLock.h), and a start is waited for as ConnectDevice waits.
//
// It lives with the per-call brackets of Vantrel: the genuine library keeps one
// uncounted session per process, so a Vantrel closing ends it for everyone. Every closing
// of a ConnectionBracket is counted (NoteConnectionClosed); when one happened since the
// link was last seen, the next call opens again, which answers
// CERAPI_E_ALREADYINITIALIZED at no cost while the session stands, and starts it anew
// when it ended. Whether the library counts nested openings (the stand-in's default, per
// thread) is found out at each start by a second opening: counted, the link belongs to
// the thread that started it, other threads bracket each call of their own, and a Vantrel
// closing never ends it.
#pragma once

#include "DeviceFailure.h"

#include <windows.h>

#include <string>

namespace devicekit {

// The default wait for a start: the ConnectTimeout setting, else 10 s.
DWORD DefaultStartTimeout();

// The device work of one member call: the process-wide lock, and the link up.
class LinkUse {
public:
    // Throws DeviceFailure when the link cannot be started.
    explicit LinkUse(DWORD startTimeoutMs);
    LinkUse() : LinkUse(DefaultStartTimeout()) {}
    // Reports instead of throwing (Connected): Up() false, with the start's code and text.
    struct Quiet {};
    LinkUse(DWORD startTimeoutMs, Quiet);
    ~LinkUse();
    LinkUse(const LinkUse&) = delete;
    LinkUse& operator=(const LinkUse&) = delete;

    bool Up() const { return up_; }
    HRESULT StartCode() const { return startCode_; }
    const std::wstring& StartText() const { return startText_; }
    FailureSource StartSource() const { return startSource_; }

    // A fresh bracket after a failure of the link: ends the session and starts it again
    // (for removing what a dropped link left behind). False when it does not come up.
    bool Renew();

private:
    void Acquire(DWORD startTimeoutMs);
    bool up_ = false;
    bool ownBracket_ = false;  // a bracket of this call alone (a counted library, another thread)
    HRESULT startCode_ = S_OK;
    std::wstring startText_;
    FailureSource startSource_ = FailureSource::Link;  // the desktop's when rapi.dll is missing
};

// A device call failed with a link error: the session is ended when the call's use ends.
void NoteLinkFailed();

// Live VantrelDevice objects: the link goes with the last one.
void ObjectCreated();
void ObjectReleased();
// Disconnect(): lets the link go now.
void Release();

// For tests: the idle time after which the link is let go (default 30 s), and the
// process-wide device lock taken by hand.
void SetIdleRelease(DWORD milliseconds);
bool LinkHeld();

}  // namespace devicekit
