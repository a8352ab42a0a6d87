// The support trace: one line per public call of a class of this component and one per
// device call, written to a text file, when it is turned on:
//   - the environment variable VANTREL_TRACE names the file, or
//   - the DWORD setting Trace is nonzero (HKCU\Software\Pelbrook_Vantrel, else HKLM), with
//     the file in the string setting TracePath, else %TEMP%\Pelbrook_Vantrel.trace.txt.
// The settings are read once, at the first call after the module loads. A line holds the
// local time, the process and thread, the member and its arguments, the answer, the error
// codes and the time taken. The file is capped: past 1 MiB it becomes <file>.old (replacing
// the one before) and a new file starts, so the newest lines are kept.
//
// When tracing is off a call costs one test of a flag. Nothing here throws, allocates or
// changes the thread's last-error code, and a line that cannot be written is dropped: the
// trace never fails a call.
//
// Use (one object per call, on the stack; each writes its line when it goes out of scope):
//   trace::Call call("Vantrel.SearchForPocketPCFile");
//   if (call) call.Argument(path);
//   ... call.Answer(...);
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <atomic>
#include <cstddef>

namespace trace {

enum class State : int { Unread, Reading, Off, On };
extern std::atomic<State> state;

State ReadSettings() noexcept;

// Whether tracing is on (the settings are read at the first call).
inline bool On() noexcept {
    State now = state.load(std::memory_order_acquire);
    if (now != State::On && now != State::Off) now = ReadSettings();
    return now == State::On;
}

// The trace file in use, or an empty string while tracing is off.
const wchar_t* FilePath() noexcept;

// Forgets the settings read, so that the next call reads them again, with the size at which
// the file is set aside (tests use a small one). No call may be tracing meanwhile.
void Restart(unsigned long capBytes = 1024ul * 1024ul) noexcept;

// A line of its own: something that happened, a text (a path) and a system error code.
void Event(const char* what, const wchar_t* text, DWORD error) noexcept;

// One call: the member and its arguments when made, the answer before it ends, and the
// time taken between the two. Does nothing while tracing is off.
class Call {
public:
    explicit Call(const char* member) noexcept;
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    explicit operator bool() const noexcept { return on_; }

    // Arguments, in order: a path or other text (nullptr shows as null), a number.
    void Argument(const wchar_t* text) noexcept;
    void ArgumentString(BSTR text) noexcept;  // a BSTR, by its own length
    void Argument(DWORD value) noexcept;
    void Argument(HANDLE value) noexcept;

    // The outcome: any of these, once or more, after the call.
    void Answer(const char* text) noexcept;                          // -> text
    void Result(HRESULT result) noexcept;                            // hr=0x...
    void Detail(const char* name, DWORD value) noexcept;             // name=value
    void Detail(const char* name, const wchar_t* text, UINT length) noexcept;  // name="text"

protected:
    void Append(const char* text) noexcept;
    void AppendText(const wchar_t* text, size_t length) noexcept;
    void AppendNumber(unsigned long long value) noexcept;
    void AppendHex(unsigned long long value, int digits) noexcept;  // 0x and the digits
    void AppendHexDigits(unsigned long long value, int digits) noexcept;
    void AppendPadded(unsigned value, int width) noexcept;  // decimal, zeros in front
    void AppendSeparator() noexcept;

private:
    static constexpr size_t kCapacity = 2048;
    bool on_;
    bool answered_ = false;
    int arguments_ = 0;
    size_t length_ = 0;
    LARGE_INTEGER started_{};
    char line_[kCapacity];
};

// A device function's call, with its answer in the form the function gives it.
class DeviceCall : public Call {
public:
    explicit DeviceCall(const char* function) noexcept : Call(function) {}
    DeviceCall(const char* function, const wchar_t* path) noexcept : Call(function) { Argument(path); }
    DeviceCall(const char* function, HANDLE handle) noexcept : Call(function) { Argument(handle); }

    HRESULT Hresult(HRESULT result) noexcept;
    DWORD Number(DWORD value) noexcept;
    HANDLE Handle(HANDLE handle) noexcept;
    BOOL Boolean(BOOL value) noexcept;
    void Count(DWORD bytes) noexcept { Detail("count", bytes); }
};

}  // namespace trace
