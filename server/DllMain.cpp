// The DLL's entry point. It serves the server machinery only: it takes the per-thread
// store's TLS slot when the DLL loads, and gives back the memory of the per-thread store (a
// thread's pending message when the thread ends; every thread's and the store's TLS slot
// when the DLL is unloaded), of the C++ runtime's exception pool, and the device library
// rapi.dll if a device call loaded it. It does none of the component's work.
#include "RapiApi.h"
#include "ThreadRecords.h"
#include "VantrelModule.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            // A host whose TLS slots are used up gets a DLL that fails to load, not one
            // whose threads share one exception state and whose calls fail for want of
            // memory. (The runtime then calls the detach below, which gives back all.)
            return ReserveThreadData() ? TRUE : FALSE;
        case DLL_THREAD_DETACH:
            ReleaseThreadData();
            break;
        case DLL_PROCESS_DETACH:
            // At process exit (reserved set) the other threads are gone and the system
            // takes everything back; only an unload must give back what it took.
            if (!reserved) {
                ReleaseDeviceLibrary();  // each load of this DLL takes one reference of it
                ReleaseAllThreadData();
                ReleaseExceptionRuntime();
            }
            break;
        default:
            break;
    }
    return TRUE;
}
