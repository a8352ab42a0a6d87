/* The start file of our 32-bit DLLs, built as crtbegin.o and linked in place of GCC's
 * (the -B option of the link, cmake/FrameRegistration.cmake). It registers the DLL's
 * DWARF-2 unwind tables with the unwinder linked into the DLL, and with nothing else.
 *
 * GCC's own crtbegin.o asks at start whether libgcc_s_dw2-1.dll is in the process and, if
 * so, registers the tables with that DLL (taking a reference to it) instead of with the
 * static unwinder our throws use. That unwinder then finds no handler for the first C++
 * exception thrown inside the DLL and aborts the host. Our DLLs link the runtime
 * statically, so the static unwinder is always the one to register with.
 *
 * The static unwinder creates a semaphore for its registration lock at the first
 * registration and never closes it: one handle lost per load and unload. The first
 * registration is ours, made here before any other code of the DLL runs, so the
 * semaphore made during it is the lock's; it is closed after the last deregistration.
 *
 * crtend.o (GCC's, unchanged) calls __gcc_register_frame from the DLL's first constructor
 * and ends the unwind tables with a zero word. */
#include <windows.h>

#include <stdlib.h>

#if !defined(__i386__) || defined(__SEH__) || defined(__USING_SJLJ_EXCEPTIONS__)
#error "FrameRegistration.c is the start file of the 32-bit DWARF-2 build only"
#endif

/* The unwinder's registration functions (libgcc_eh.a, unwind-dw2-fde.o). The object is
 * the unwinder's own record of one table; 6 pointers in GCC 12, room for more here. */
void __register_frame_info(const void* begin, void* object);
void* __deregister_frame_info(const void* begin);

/* The first bytes of the DLL's unwind tables: this file comes first after the C runtime's
 * start-up object in the link, so every frame of the DLL's own code and of the runtime
 * libraries lies between here and crtend.o's end marker. */
static const char frameTablesBegin[] __attribute__((used, section(".eh_frame"), aligned(4))) = {};
static void* unwinderRecord[16];

/* The lock's semaphore: made by the unwinder during the first registration, through the
 * import below. */
static volatile LONG registering = 0;
static HANDLE registrationLockSemaphore = NULL;

typedef HANDLE(WINAPI* CreateSemaphoreWFn)(LPSECURITY_ATTRIBUTES, LONG, LONG, LPCWSTR);

static HANDLE WINAPI CreateSemaphoreWNoted(LPSECURITY_ATTRIBUTES attributes, LONG initial, LONG maximum,
                                           LPCWSTR name) {
    const CreateSemaphoreWFn system = (CreateSemaphoreWFn)(void (*)(void))GetProcAddress(
        GetModuleHandleW(L"kernel32.dll"), "CreateSemaphoreW");
    if (!system) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return NULL;
    }
    const HANDLE semaphore = system(attributes, initial, maximum, name);
    if (registering && semaphore && !registrationLockSemaphore) registrationLockSemaphore = semaphore;
    return semaphore;
}

/* Every call of CreateSemaphoreW in the DLL (today only the runtime libraries' locks make
 * one) goes through this pointer in place of the import-table entry of kernel32's: the
 * linker takes the definition given here and so never adds that import. */
CreateSemaphoreWFn importedCreateSemaphoreW __asm__("__imp__CreateSemaphoreW@16") = CreateSemaphoreWNoted;

void __gcc_deregister_frame(void);

void __gcc_register_frame(void) {
    registering = 1;
    __register_frame_info(frameTablesBegin, unwinderRecord);
    registering = 0;
    /* The first exit function of the DLL, so the last to run at unload: no C++ code of
     * the DLL runs after it. */
    atexit(__gcc_deregister_frame);
}

void __gcc_deregister_frame(void) {
    __deregister_frame_info(frameTablesBegin);
    /* Nobody takes the lock again: the DLL is going away. */
    if (registrationLockSemaphore) {
        CloseHandle(registrationLockSemaphore);
        registrationLockSemaphore = NULL;
    }
}
