// Faults that hit one chosen call: the Nth call of a named device function fails with
// access denied and changes nothing (`callfault`), or the link drops at it (`calldrop`),
// before the call does its work or after it (the work done, the answer lost). For tests
// that walk every call of an operation. Internal to rapi.dll.
#pragma once

#include <windows.h>

#include <string>

namespace standin {

enum class CallFault { None, Fail, DropBefore, DropAfter };

// `callfault <Function> n=<N> [error=<E>]` and `calldrop <Function> n=<N> [after]`: the
// words after the command. False when the line is not one of them.
bool ApplyCallFaultLine(const std::wstring& command, const std::wstring& rest);
// Disarms both, then arms again what VANTREL_DEVICE_CALL_FAULT and VANTREL_DEVICE_CALL_DROP
// say (their values are the words after the command).
void ResetCallFaults();

// Counts one call of `function` that passes the entry check (link up, session ready) and
// answers what must happen to it. A Fail has set `error` (the device's last error).
CallFault TakeCallFault(const wchar_t* function, DWORD& error);

}  // namespace standin
