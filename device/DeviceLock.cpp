#include "DeviceLock.h"

#include <objbase.h>

#include <atomic>

namespace {

// Constant-initialised, so usable from any static constructor. The owner's thread ID is
// the lock word (no thread has ID 0); the depth is touched by the owner only. An
// uncontended entry is one compare-exchange: no kernel object is touched.
struct Lock {
    std::atomic<DWORD> owner{0};
    long depth = 0;
    std::atomic<long> waiters{0};
    std::atomic<HANDLE> wake{nullptr};  // auto-reset, made at the first contention
};
Lock lock;

bool TryTake(DWORD me) {
    DWORD free = 0;
    return lock.owner.compare_exchange_strong(free, me);
}

HANDLE WakeEvent() {
    HANDLE event = lock.wake.load();
    if (event) return event;
    HANDLE made = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!made) return nullptr;
    if (lock.wake.compare_exchange_strong(event, made)) return made;
    CloseHandle(made);  // another thread made one first
    return event;
}

void WaitForLock(DWORD me) {
    // Counted as a waiter before the last try, so that a release after that try sees it
    // and wakes a waiter; the bounded wait covers a wake-up event that could not be made.
    lock.waiters.fetch_add(1);
    while (!TryTake(me)) {
        HANDLE event = WakeEvent();
        if (event)
            WaitPumpingMessages(event, 100);
        else
            Sleep(1);
    }
    lock.waiters.fetch_sub(1);
}

}  // namespace

long EnterDeviceLock() {
    const DWORD me = GetCurrentThreadId();
    if (lock.owner.load(std::memory_order_relaxed) == me) return ++lock.depth;
    if (!TryTake(me)) WaitForLock(me);
    lock.depth = 1;
    return 1;
}

void LeaveDeviceLock() {
    if (lock.owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) return;
    if (--lock.depth > 0) return;
    lock.owner.store(0);
    if (lock.waiters.load() > 0) {
        if (HANDLE event = lock.wake.load()) SetEvent(event);
    }
}

long DeviceLockDepth() {
    return lock.owner.load(std::memory_order_relaxed) == GetCurrentThreadId() ? lock.depth : 0;
}

DWORD WaitPumpingMessages(HANDLE event, DWORD milliseconds) {
    // In a single-threaded apartment COM's modal loop dispatches window messages and
    // incoming calls while it waits; in the multithreaded apartment it simply waits.
    DWORD index = 0;
    const HRESULT waited = CoWaitForMultipleHandles(0, milliseconds, 1, &event, &index);
    if (waited == S_OK) return WAIT_OBJECT_0;
    if (waited == RPC_S_CALLPENDING) return WAIT_TIMEOUT;
    // COM is not initialised on this thread: there are no calls to take, a plain wait.
    return WaitForSingleObject(event, milliseconds);
}

void ReleaseDeviceLock() {
    if (HANDLE event = lock.wake.exchange(nullptr)) CloseHandle(event);
}
