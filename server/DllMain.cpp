// The DLL's entry point. It serves the server machinery only: it gives back the memory of
// the per-thread store (a thread's pending message when the thread ends; every thread's
// and the store's TLS slot when the DLL is unloaded) and of the C++ runtime's exception
// pool. It does none of the component's work.
#include "ThreadRecords.h"
#include "VantrelModule.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_THREAD_DETACH:
            ReleaseThreadData();
            break;
        case DLL_PROCESS_DETACH:
            // At process exit (reserved set) the other threads are gone and the system
            // takes everything back; only an unload must give back what it took.
            if (!reserved) {
                ReleaseAllThreadData();
                ReleaseExceptionRuntime();
            }
            break;
        default:
            break;
    }
    return TRUE;
}
