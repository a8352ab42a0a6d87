// The C++ runtime's per-thread exception state, kept in the DLL's own thread records.
// The runtime's own definition (libstdc++'s eh_globals.o) keeps it in an emulated
// thread-local variable, which takes a TLS slot at the first throw after each load of the
// DLL and never gives it back. Linked into each DLL as an object of its own, so that the
// linker takes these definitions before it searches libstdc++.
#include "ThreadRecords.h"

#include <cxxabi.h>

namespace {

// Only when no record can be had: no memory or TLS slot left, or the DLL is unloading
// (then one thread alone runs its code).
ExceptionState lastResort;

__cxxabiv1::__cxa_eh_globals* Globals() {
    ExceptionState* state = ThreadExceptionState();
    return reinterpret_cast<__cxxabiv1::__cxa_eh_globals*>(state ? state : &lastResort);
}

}  // namespace

// libstdc++'s hook that frees its emergency pool for exception objects (about 19 KB on
// 32-bit, taken with malloc when the DLL starts): without it every unload leaves the pool.
namespace __gnu_cxx {
void __freeres() noexcept;
}

void ReleaseExceptionRuntime() { __gnu_cxx::__freeres(); }

namespace __cxxabiv1 {
extern "C" {
__cxa_eh_globals* __cxa_get_globals() noexcept { return Globals(); }
__cxa_eh_globals* __cxa_get_globals_fast() noexcept { return Globals(); }
}
}  // namespace __cxxabiv1
