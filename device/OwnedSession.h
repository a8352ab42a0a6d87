// The device session that VantrelDevice objects share, owned by one thread of its own.
//
// The documentation has an application call the device functions from its own thread, and
// a second opening may answer S_OK, 0x80041001 or nest, as the library likes; a closing on
// a thread that did not open is undocumented. So one thread (the session thread) makes the
// opening, every device call of the device class, and the closing: after an idle time, on
// Disconnect, with the last user, or after a confirmed link failure. It never opens twice,
// so how a library answers a second opening does not matter to it.
//
// A caller holds the device lock (DeviceLock.h) while its work runs on the session thread
// and waits for it, pumping messages in a single-threaded apartment (each dispatch a
// call-out). Work may call back to the waiting caller (an event raised to the caller's
// sinks); that call-back runs on the caller's thread as a call-out.
//
// Vantrel's brackets stay on their callers' threads. While the session is held and covers
// the whole process (a device call of another thread works in it: the library keeps one
// session per process), a Vantrel bracket leaves it alone when it closes (CoversProcess).
#pragma once

#include "VantrelModule.h"

#include <windows.h>

namespace owned {

// --- For the holder of the device lock ------------------------------------------------
// Runs work(context) on the session thread and waits for it. False when no session thread
// can be had (no thread, no memory): then the work did not run.
bool Run(void (*work)(void*), void* context);
template <class Work>
bool RunWork(Work& work) {
    return Run([](void* context) { (*static_cast<Work*>(context))(); }, &work);
}

// Whether the session is held and other threads' device calls work in it (tried once per
// session, at the first ask, from a thread that opened nothing: with a library that counts
// per thread that one call fails, harmlessly).
bool CoversProcess();
// A Vantrel bracket met a failure of the link: the session is ended too when one cheap
// call on the session thread confirms that its link is down, so that a fresh bracket can
// start a new one.
void EndIfLinkDown();

// --- On the session thread, inside work ----------------------------------------------
bool OnSessionThread();
// Runs fn(context) on the thread that waits for the work, as its call-out; at once when
// called on any other thread.
void CallBack(void (*fn)(void*), void* context);
template <class Fn>
void CallBackWith(Fn& fn) {
    CallBack([](void* context) { (*static_cast<Fn*>(context))(); }, &fn);
}
// The session up: starts it when not held (a failed start is closed again at once).
LinkStart Ensure(DWORD timeoutMs);
bool Held();
// Ends the held session (CeRapiUninit on this thread).
void End();
// A link failure was confirmed: the session ends when the work is done.
void NoteLinkDown();

// --- Users: the session and its thread go with the last -------------------------------
void AddUser();
void RemoveUser();
// The device lock has been given back: a last user's release that came while this thread
// held it stops the session now.
void StopIfUnused();
// Disconnect(): ends the session now.
void EndNow();

// For tests: the idle time after which the session is ended (default 30 s), and whether
// it is held.
void SetIdleRelease(DWORD milliseconds);
bool HeldNow();
// The session thread's ID (0: none runs).
DWORD SessionThreadId();

}  // namespace owned

// The module is unloading: gives back the session thread's events (it ended with its last user).
void ReleaseOwnedSession();

// After a failed device call whose CeRapiGetError reported a failure: whether the link is
// really down. A library may keep an older code there (its answer to an opening, E_PENDING
// of a start that completed later), so one cheap call that works shows the link up.
bool LinkConfirmedDown();
