// A failure that a facility raises instead of returning as a result (a desktop file that
// cannot be measured, opened, read or written; exhausted memory). Inside a guarded stretch
// it becomes the operation's failure message; anywhere else it fails the call.
#pragma once

#include <windows.h>

#include <new>
#include <string>
#include <utility>

// The system's text for an error code, without its trailing line break.
std::wstring DescribeError(DWORD code);

class RuntimeFailure {
public:
    explicit RuntimeFailure(std::wstring description) : description_(std::move(description)) {}
    static RuntimeFailure FromCode(DWORD code) { return RuntimeFailure(DescribeError(code)); }
    static RuntimeFailure FromLastError() { return FromCode(GetLastError()); }
    const std::wstring& Description() const { return description_; }

private:
    std::wstring description_;
};

// Runs body; a run-time failure raised in it ends the body and runs handler with the
// failure's description instead. The handler itself runs outside the guard.
template <class Body, class Handler>
auto GuardedStretch(Body&& body, Handler&& handler) -> decltype(body()) {
    std::wstring description;
    try {
        return body();
    } catch (const RuntimeFailure& failure) {
        description = failure.Description();
    } catch (const std::bad_alloc&) {
        description = DescribeError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return handler(description);
}
