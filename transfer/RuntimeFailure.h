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
    explicit RuntimeFailure(std::wstring description, DWORD code = 0)
        : description_(std::move(description)), code_(code) {}
    static RuntimeFailure FromCode(DWORD code) { return RuntimeFailure(DescribeError(code), code); }
    static RuntimeFailure FromLastError() { return FromCode(GetLastError()); }
    const std::wstring& Description() const { return description_; }
    DWORD Code() const { return code_; }  // the Win32 error, 0 when the failure has none
    // A sentence for the caller's message beyond the error: where a replace that could not
    // be undone left each content, say. Empty for most failures.
    RuntimeFailure& WithNote(std::wstring note) {
        note_ = std::move(note);
        return *this;
    }
    const std::wstring& Note() const { return note_; }

private:
    std::wstring description_;
    DWORD code_;
    std::wstring note_;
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
