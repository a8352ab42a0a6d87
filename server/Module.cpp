/*
 * Keeps the lock count with interlocked operations, so threads can change it concurrently, and
 * finds the module from a code address.
 */
#include "Module.h"

namespace {
volatile LONG lockCount = 0;
}

namespace module {

void Lock() { InterlockedIncrement(&lockCount); }
void Unlock() { InterlockedDecrement(&lockCount); }
LONG LockCount() { return InterlockedCompareExchange(&lockCount, 0, 0); }

HMODULE Handle() {
    HMODULE self = nullptr;
    // The reference count stays unchanged, so callers must not free the handle.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&Handle), &self);
    return self;
}

}  // namespace module
