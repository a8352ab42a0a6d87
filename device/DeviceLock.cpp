#include "DeviceLock.h"

#include <objbase.h>

#include <atomic>

namespace {

// Constant-initialised, so usable from any static constructor. The owner's thread ID is
// the lock word (no thread has ID 0); the depth and the call-out count are touched by the
// owner only. An uncontended entry is one compare-exchange: no kernel object is touched.
struct Lock {
    std::atomic<DWORD> owner{0};
    long depth = 0;
    long callOuts = 0;
    std::atomic<DWORD> callOutSince{0};  // tick when the owner's call-out began, 0: none
    std::atomic<const wchar_t*> work{nullptr};  // the call under way, for busy messages
    std::atomic<long> waiters{0};
    std::atomic<HANDLE> wake{nullptr};  // auto-reset, made at the first contention
    std::atomic<DWORD> patience{1000};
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

std::wstring WorkName() {
    const wchar_t* work = lock.work.load();
    return work ? std::wstring(work) : std::wstring(L"another call of Pelbrook_Vantrel");
}

// Whether the holder has been calling out for longer than a waiter waits.
bool HolderStuckInCallOut() {
    const DWORD since = lock.callOutSince.load();
    if (since == 0) return false;
    const LONG elapsed = static_cast<LONG>(GetTickCount() - since);  // a tick read before `since` was set: < 0
    return elapsed >= static_cast<LONG>(lock.patience.load());
}

bool WaitForLock(DWORD me, std::wstring* busy) {
    // Counted as a waiter before the last try, so that a release after that try sees it
    // and wakes a waiter; the bounded wait covers a wake-up event that could not be made.
    lock.waiters.fetch_add(1);
    bool taken = true;
    while (!TryTake(me)) {
        if (HolderStuckInCallOut()) {
            if (busy)
                *busy = L"The device is busy: " + WorkName() +
                        L" is under way and is calling out to its client; call again once it has returned.";
            taken = false;
            break;
        }
        HANDLE event = WakeEvent();
        if (event)
            WaitPumpingMessages(event, 20);
        else
            Sleep(1);
    }
    lock.waiters.fetch_sub(1);
    return taken;
}

}  // namespace

bool DeviceCallReentered(std::wstring* busy) {
    if (lock.owner.load(std::memory_order_relaxed) != GetCurrentThreadId() || lock.callOuts == 0) return false;
    if (busy)
        *busy = L"The device is busy: " + WorkName() +
                L" is under way on this thread (this call came from its event handler or while it waited); "
                L"call again once it has returned.";
    return true;
}

long EnterDeviceLock(std::wstring* busy, const wchar_t* work) {
    const DWORD me = GetCurrentThreadId();
    if (lock.owner.load(std::memory_order_relaxed) == me) {
        if (DeviceCallReentered(busy)) return 0;
        return ++lock.depth;
    }
    if (!TryTake(me) && !WaitForLock(me, busy)) return 0;
    lock.depth = 1;
    lock.callOuts = 0;
    lock.callOutSince.store(0);
    lock.work.store(work);
    return 1;
}

bool TryEnterDeviceLock() {
    if (!TryTake(GetCurrentThreadId())) return false;
    lock.depth = 1;
    lock.callOuts = 0;
    lock.callOutSince.store(0);
    lock.work.store(nullptr);
    return true;
}

void LeaveDeviceLock() {
    if (lock.owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) return;
    if (--lock.depth > 0) return;
    lock.work.store(nullptr);
    lock.owner.store(0);
    if (lock.waiters.load() > 0) {
        if (HANDLE event = lock.wake.load()) SetEvent(event);
    }
}

long DeviceLockDepth() {
    return lock.owner.load(std::memory_order_relaxed) == GetCurrentThreadId() ? lock.depth : 0;
}

DeviceCallOut::DeviceCallOut() : marked_(DeviceLockDepth() > 0) {
    if (!marked_) return;
    if (lock.callOuts++ == 0) {
        const DWORD now = GetTickCount();
        lock.callOutSince.store(now ? now : 1);  // 0 stands for none
    }
}

DeviceCallOut::~DeviceCallOut() {
    if (!marked_) return;
    if (--lock.callOuts == 0) lock.callOutSince.store(0);
}

void SetDeviceLockPatience(DWORD milliseconds) { lock.patience.store(milliseconds); }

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

namespace {

DWORD Left(DWORD began, DWORD milliseconds) {
    if (milliseconds == INFINITE) return INFINITE;
    const DWORD elapsed = GetTickCount() - began;
    return elapsed >= milliseconds ? 0 : milliseconds - elapsed;
}

DWORD WaitPumping(DWORD count, const HANDLE* events, DWORD milliseconds) {
    if (!PumpsMessages()) return WaitForMultipleObjects(count, events, FALSE, milliseconds);
    // Every message is dispatched: a host's windows, the calls that COM delivers to an
    // apartment through its window, and older device software that completes its start
    // through the calling thread's messages.
    const DWORD began = GetTickCount();
    for (;;) {
        const DWORD woke = MsgWaitForMultipleObjects(count, events, FALSE, Left(began, milliseconds), QS_ALLINPUT);
        if (woke < WAIT_OBJECT_0 + count) return woke;
        if (woke != WAIT_OBJECT_0 + count) return woke == WAIT_TIMEOUT ? WAIT_TIMEOUT : WAIT_FAILED;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                // The host's loop is ending: the quit is left for it, and the rest of the
                // wait takes no more messages.
                PostQuitMessage(static_cast<int>(message.wParam));
                return WaitForMultipleObjects(count, events, FALSE, Left(began, milliseconds));
            }
            // A message runs the client's code: a call arriving meanwhile must not nest
            // inside the device work of this thread, and others' waits stay bounded.
            DeviceCallOut callOut;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        const DWORD now = WaitForMultipleObjects(count, events, FALSE, 0);
        if (now < WAIT_OBJECT_0 + count) return now;
    }
}

}  // namespace

DWORD WaitPumpingMessages(HANDLE event, DWORD milliseconds) { return WaitPumping(1, &event, milliseconds); }

DWORD WaitPumpingMessages(HANDLE first, HANDLE second, DWORD milliseconds) {
    const HANDLE events[2] = {first, second};
    return WaitPumping(2, events, milliseconds);
}

void ReleaseDeviceLock() {
    if (HANDLE event = lock.wake.exchange(nullptr)) CloseHandle(event);
}
