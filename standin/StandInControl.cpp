// Test-control exports of the stand-in (declared as function types in StandInControl.h).
// The header's binding helper casts GetProcAddress results, as it must.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wcast-function-type"
#include "StandInControl.h"
#pragma GCC diagnostic pop
#include "StandInState.h"

#include <type_traits>

using namespace standin;

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

STANDIN_EXPORT void WINAPI StandInSetFault(LPCWSTR operation, DWORD skip, DWORD times, DWORD errorCode,
                                           DWORD value) {
    Op op;
    if (ParseOp(operation, op)) SetFault(op, skip, times, errorCode, value);
}

// Both read the environment first, so that its settings are the ones cleared back to and
// changed, never applied over a change made before the first device call.
STANDIN_EXPORT void WINAPI StandInClear() {
    EnsureStarted();
    ClearAll();
}

STANDIN_EXPORT void WINAPI StandInSetMode(LPCWSTR mode) {
    EnsureStarted();
    if (mode) ApplyMode(mode);
}

STANDIN_EXPORT void WINAPI StandInConfigure(LPCWSTR line) {
    EnsureStarted();
    if (line) ApplyLine(line);
}

STANDIN_EXPORT void WINAPI StandInSetRoot(LPCWSTR hostFolder) { SetRoot(hostFolder); }

STANDIN_EXPORT void WINAPI StandInSetDeviceName(LPCWSTR name) {
    EnsureStarted();
    SetDeviceName(name);
}

STANDIN_EXPORT void WINAPI StandInSetStore(ULONGLONG freeBytes, ULONGLONG totalBytes) {
    EnsureStarted();
    SetStore(freeBytes, totalBytes);
}
STANDIN_EXPORT LONG WINAPI StandInOpenHandles() { return OpenHandles(); }
STANDIN_EXPORT LONG WINAPI StandInOpenBrackets() { return OpenBrackets(); }
STANDIN_EXPORT LONG WINAPI StandInBracketDepth() { return BracketDepth(); }
STANDIN_EXPORT LONG WINAPI StandInMaxBracketDepth() { return MaxBracketDepth(); }
STANDIN_EXPORT DWORD WINAPI StandInJournal(LPWSTR buffer, DWORD capacity) { return JournalCopy(buffer, capacity); }

// The exports must have exactly the types the tests cast GetProcAddress to.
static_assert(std::is_same_v<decltype(&StandInSetFault), StandInSetFaultFn>, "StandInSetFault");
static_assert(std::is_same_v<decltype(&StandInClear), StandInClearFn>, "StandInClear");
static_assert(std::is_same_v<decltype(&StandInSetMode), StandInSetModeFn>, "StandInSetMode");
static_assert(std::is_same_v<decltype(&StandInSetRoot), StandInSetRootFn>, "StandInSetRoot");
static_assert(std::is_same_v<decltype(&StandInOpenHandles), StandInCountFn>, "StandInOpenHandles");
static_assert(std::is_same_v<decltype(&StandInOpenBrackets), StandInCountFn>, "StandInOpenBrackets");
static_assert(std::is_same_v<decltype(&StandInBracketDepth), StandInCountFn>, "StandInBracketDepth");
static_assert(std::is_same_v<decltype(&StandInMaxBracketDepth), StandInCountFn>, "StandInMaxBracketDepth");
static_assert(std::is_same_v<decltype(&StandInJournal), StandInJournalFn>, "StandInJournal");
static_assert(std::is_same_v<decltype(&StandInConfigure), StandInConfigureFn>, "StandInConfigure");
static_assert(std::is_same_v<decltype(&StandInSetDeviceName), StandInSetDeviceNameFn>, "StandInSetDeviceName");
static_assert(std::is_same_v<decltype(&StandInSetStore), StandInSetStoreFn>, "StandInSetStore");
