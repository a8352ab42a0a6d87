// The process-wide device lock. The device library keeps one session per process, and any
// thread's closing ends it for all: two threads' brackets must never overlap. The
// outermost connection bracket of a thread takes this lock and its nested brackets pass
// through; a thread that has to wait for it in a single-threaded apartment keeps pumping
// its messages.
#pragma once

#include <windows.h>

// Takes the lock, or passes through when this thread holds it already; answers the
// thread's bracket depth afterwards (1: the outermost bracket).
long EnterDeviceLock();
// Gives back one level; the outermost level releases the lock.
void LeaveDeviceLock();
// How many brackets of the calling thread hold the lock now (0: it does not hold it).
long DeviceLockDepth();

// Waits for an event; a thread that is not in the multithreaded apartment pumps its
// messages and takes incoming calls meanwhile. Answers WAIT_OBJECT_0, WAIT_TIMEOUT or
// WAIT_FAILED.
DWORD WaitPumpingMessages(HANDLE event, DWORD milliseconds);

// The module is unloading: gives back the lock's wake-up event.
void ReleaseDeviceLock();
