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

namespace {

// Whether the calling thread pumps while it waits: every thread but one of the
// multithreaded apartment, which has no messages to take (a thread without COM may own a
// host's window all the same). XP has no query of the apartment: an initialisation that
// asks for a single-threaded one tells, and is given back at once.
bool PumpsMessages() {
    const HRESULT joined = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    if (joined == RPC_E_CHANGED_MODE) return false;
    if (SUCCEEDED(joined)) CoUninitialize();
    return true;
}

}  // namespace

DWORD WaitPumpingMessages(HANDLE event, DWORD milliseconds) {
    if (!PumpsMessages()) return WaitForSingleObject(event, milliseconds);
    // Every message is dispatched: a host's windows, the calls that COM delivers to an
    // apartment through its window, and older device software that completes its start
    // through the calling thread's messages.
    const DWORD began = GetTickCount();
    for (;;) {
        const DWORD elapsed = GetTickCount() - began;
        const DWORD left = milliseconds == INFINITE ? INFINITE : (elapsed >= milliseconds ? 0 : milliseconds - elapsed);
        const DWORD woke = MsgWaitForMultipleObjects(1, &event, FALSE, left, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) return WAIT_OBJECT_0;
        if (woke != WAIT_OBJECT_0 + 1) return woke == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_FAILED;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // The host's loop is ending: the quit is left for it, and the rest of the
                // wait takes no more messages.
                PostQuitMessage(static_cast<int>(message.wParam));
                const DWORD now = GetTickCount() - began;
                return WaitForSingleObject(event, milliseconds == INFINITE
                                                      ? INFINITE
                                                      : (now >= milliseconds ? 0 : milliseconds - now));
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0) return WAIT_OBJECT_0;
    }
}

void ReleaseDeviceLock() {
    if (HANDLE event = lock.wake.exchange(nullptr)) CloseHandle(event);
}
