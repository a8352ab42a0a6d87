// The process-wide device lock. The device library keeps one session per process, and any
// thread's closing ends it for all: two threads' brackets must never overlap. The
// outermost connection bracket of a thread (and every VantrelDevice call) takes this lock
// and its nested brackets pass through; a thread that has to wait for it in a
// single-threaded apartment keeps pumping its messages.
//
// While the holder runs a client's code (an event handler, or a message that its pumping
// wait dispatched: a "call-out"), that code may wait for a call that waits for this lock.
// So a wait is bounded then: a waiter gives up as busy once the holder has been calling
// out for the patience (1 s), and a call that arrives on the holder's own thread during a
// call-out is refused at once. Only our own nested brackets pass through.
#pragma once

#include <windows.h>

#include <string>

// A call refused because another call of the component is under way.
struct DeviceBusy {
    std::wstring text;
};

// Takes the lock, or passes through when this thread holds it already; answers the
// thread's bracket depth afterwards (1: the outermost bracket). Answers 0 when the lock is
// refused as busy (see above): `busy` then receives the message; the lock is not held.
// `work` names the call for other waiters' busy message (the outermost entry's counts).
long EnterDeviceLock(std::wstring* busy = nullptr, const wchar_t* work = nullptr);
// Takes the lock only when it is free (never waits); true when taken (depth 1).
bool TryEnterDeviceLock();
// Gives back one level; the outermost level releases the lock.
void LeaveDeviceLock();
// How many brackets of the calling thread hold the lock now (0: it does not hold it).
long DeviceLockDepth();

// The calling thread holds the lock and is calling out now: a public call arriving here
// must not run inside the call under way. `busy` receives the message.
bool DeviceCallReentered(std::wstring* busy = nullptr);

// Marks a call-out of the lock's holder for its scope (nothing when the caller does not
// hold the lock). Nests.
class DeviceCallOut {
public:
    DeviceCallOut();
    ~DeviceCallOut();
    DeviceCallOut(const DeviceCallOut&) = delete;
    DeviceCallOut& operator=(const DeviceCallOut&) = delete;

private:
    bool marked_;
};

// For tests: how long a waiter waits while the holder calls out (default 1000 ms).
void SetDeviceLockPatience(DWORD milliseconds);

// Waits for an event; a thread that is not in the multithreaded apartment pumps its
// messages and takes incoming calls meanwhile (each dispatch a call-out of a holder).
// Answers WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitPumpingMessages(HANDLE event, DWORD milliseconds);
// The same for two events: WAIT_OBJECT_0 + 0 or + 1, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitPumpingMessages(HANDLE first, HANDLE second, DWORD milliseconds);
// Whether the calling thread pumps while it waits (not in the multithreaded apartment).
bool PumpsMessages();

// The module is unloading: gives back the lock's wake-up event.
void ReleaseDeviceLock();
