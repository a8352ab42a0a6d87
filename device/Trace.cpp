/*
 * Writes one text line per traced call or event. ReadSettings settles whether tracing is on and
 * fixes the two file paths, then publishes them through the shared state word. A Call builds its
 * line in its own buffer: the constructor writes the time, process, thread and name, the argument
 * methods follow, then the answer methods, and the destructor adds the duration and hands the line
 * to WriteLine. Arguments must come before the first answer or detail, because that closes the
 * parenthesis.
 */
#include "Trace.h"

#include "Settings.h"
#include "VersionInfo.h"

#include <cwchar>

namespace trace {

// Goes from Unread through Reading to On or Off. Only the thread that moves it to Reading writes
// the paths and the tick rate.
std::atomic<State> state{State::Unread};

namespace {

constexpr DWORD kPathCapacity = 1024;
wchar_t tracePath[kPathCapacity];
// Four characters longer for the suffix: a path of 1023 characters, ".old" and the terminator fill
// all 1028.
wchar_t oldPath[kPathCapacity + 4];
std::atomic<unsigned long> capBytes{1024ul * 1024ul};
LARGE_INTEGER ticksPerSecond{};

// The trace file named by VANTREL_TRACE, else by the settings; false when tracing is off.
bool ChoosePath(wchar_t* path, DWORD capacity) {
    DWORD length = GetEnvironmentVariableW(L"VANTREL_TRACE", path, capacity);
    // A value that does not fit is reported as the size it needs, terminator included, so only a
    // length below the capacity means the path was copied. An empty or too long variable leaves
    // the choice to the settings.
    if (length > 0 && length < capacity) return true;
    DWORD enabled = 0;
    if (!ReadDwordSetting(L"Trace", enabled) || enabled == 0) return false;
    if (ReadTextSetting(L"TracePath", path, capacity) && path[0] != L'\0') return true;
    length = GetTempPathW(capacity, path);
    constexpr wchar_t kName[] = L"Pelbrook_Vantrel.trace.txt";
    const size_t nameLength = sizeof(kName) / sizeof(kName[0]);  // with its terminator
    // The temporary path's length leaves out its terminator while nameLength, 27, includes one:
    // with a capacity of 1024 a folder of up to 997 characters fits.
    if (length == 0 || length + nameLength > capacity) return false;
    std::wmemcpy(path + length, kName, nameLength);
    return true;
}

// Appends one line to the file, and sets the file aside once it has reached the cap. Every
// opening is its own: no handle stays open between calls (nor across an unload), other
// processes may write the same file, and a file that cannot be opened costs only the line.
void WriteLine(const char* line, DWORD length) {
    const DWORD keptError = GetLastError();
    // Append access without general write access puts each write at the file's current end, so
    // lines of several processes do not overwrite one another. Sharing delete lets one of them
    // rename the file while another has it open.
    HANDLE file = CreateFileW(tracePath, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, line, length, &written, nullptr);
        LARGE_INTEGER size{};
        // Measured after the write, so the file may pass the cap by part of its last line.
        const bool full = GetFileSizeEx(file, &size) && size.QuadPart >= static_cast<LONGLONG>(capBytes.load());
        CloseHandle(file);
        // The rename replaces the previous old file, so at most two files remain; the next line
        // creates a new one.
        if (full) MoveFileExW(tracePath, oldPath, MOVEFILE_REPLACE_EXISTING);
    }
    SetLastError(keptError);
}

// The module that holds this code, for the first line.
HMODULE OwnModule() {
    HMODULE self = nullptr;
    // The function's own address finds the module, and no reference is taken, so tracing never
    // keeps the DLL loaded.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OwnModule), &self);
    return self;
}

}  // namespace

State ReadSettings() noexcept {
    State expected = State::Unread;
    // When the exchange fails, expected holds the state found: On or Off skips the loop and is
    // returned as it is.
    if (!state.compare_exchange_strong(expected, State::Reading)) {
        // Another thread reads them: the answer takes it microseconds.
        while ((expected = state.load(std::memory_order_acquire)) == State::Reading) Sleep(1);
        return expected;
    }
    const DWORD keptError = GetLastError();
    wchar_t path[kPathCapacity];
    const bool on = ChoosePath(path, kPathCapacity);
    if (on) {
        std::wmemcpy(tracePath, path, kPathCapacity);
        const size_t length = std::wcslen(tracePath);
        std::wmemcpy(oldPath, tracePath, length);
        std::wmemcpy(oldPath + length, L".old", 5);
        // A zero rate makes the destructor leave out the duration.
        if (!QueryPerformanceFrequency(&ticksPerSecond)) ticksPerSecond.QuadPart = 0;
    } else {
        tracePath[0] = L'\0';
    }
    // Release order makes the paths visible to a thread that acquires On. It must also come before
    // the Event below: under Reading, a call of ReadSettings from this thread would wait for
    // itself forever.
    state.store(on ? State::On : State::Off, std::memory_order_release);
    if (on) {
        wchar_t module[MAX_PATH] = L"";
        const DWORD length = GetModuleFileNameW(OwnModule(), module, MAX_PATH);
        // A length of MAX_PATH means the name was cut; an empty one is shown instead.
        if (length == 0 || length >= MAX_PATH) module[0] = L'\0';
        Event("trace on: Pelbrook_Vantrel " VANTREL_VERSION_TEXT
#ifdef _WIN64
              " 64-bit"
#else
              " 32-bit"
#endif
              ", module",
              module, ERROR_SUCCESS);
    }
    SetLastError(keptError);
    return on ? State::On : State::Off;
}

const wchar_t* FilePath() noexcept { return On() ? tracePath : L""; }

void Restart(unsigned long cap) noexcept {
    // A cap of 0 becomes 1, which sets the file aside after every line.
    capBytes.store(cap ? cap : 1);
    state.store(State::Unread);
}

void Event(const char* what, const wchar_t* text, DWORD error) noexcept {
    // The line is written when this object goes out of scope, on return.
    Call line(what);
    if (!line) return;
    if (text) line.Argument(text);
    if (error != ERROR_SUCCESS) line.Detail("error", error);
}

// The answer is kept for the object's life, so a line once begun is also finished if the state
// changes meanwhile.
Call::Call(const char* member) noexcept : on_(On()) {
    if (!on_) return;
    const DWORD keptError = GetLastError();
    SYSTEMTIME now;
    GetLocalTime(&now);
    AppendPadded(now.wYear, 4);
    Append("-");
    AppendPadded(now.wMonth, 2);
    Append("-");
    AppendPadded(now.wDay, 2);
    Append(" ");
    AppendPadded(now.wHour, 2);
    Append(":");
    AppendPadded(now.wMinute, 2);
    Append(":");
    AppendPadded(now.wSecond, 2);
    Append(".");
    AppendPadded(now.wMilliseconds, 3);
    Append(" pid=");
    AppendNumber(GetCurrentProcessId());
    Append(" tid=");
    AppendNumber(GetCurrentThreadId());
    Append(" ");
    Append(member);
    Append("(");
    // Taken last, so that composing the heading is not counted in the duration.
    QueryPerformanceCounter(&started_);
    SetLastError(keptError);
}

Call::~Call() {
    if (!on_) return;
    const DWORD keptError = GetLastError();
    LARGE_INTEGER ended{};
    QueryPerformanceCounter(&ended);
    // With no answer or detail the argument list is still open.
    if (!answered_) Append(")");
    if (ticksPerSecond.QuadPart > 0) {
        // Microseconds, shown as milliseconds with three decimals.
        const unsigned long long micros =
            static_cast<unsigned long long>(ended.QuadPart - started_.QuadPart) * 1000000ull /
            static_cast<unsigned long long>(ticksPerSecond.QuadPart);
        Append(" ");
        AppendNumber(micros / 1000);
        Append(".");
        // The padding keeps the decimal places: 1005 microseconds read 1.005, not 1.5.
        AppendPadded(static_cast<unsigned>(micros % 1000), 3);
        Append(" ms");
    }
    // The line end always fits: Append keeps room for it.
    line_[length_++] = '\r';
    line_[length_++] = '\n';
    WriteLine(line_, static_cast<DWORD>(length_));
    SetLastError(keptError);
}

void Call::AppendSeparator() noexcept {
    if (arguments_++ > 0) Append(", ");
}

void Call::Argument(const wchar_t* text) noexcept {
    if (!on_) return;
    AppendSeparator();
    if (!text) {
        Append("null");
        return;
    }
    Append("\"");
    AppendText(text, std::wcslen(text));
    Append("\"");
}

// Goes by the BSTR's own count, so text after an embedded NUL is shown too, the NUL itself as
// \x00. A null BSTR shows as null, apart from an empty one.
void Call::ArgumentString(BSTR text) noexcept {
    if (!on_) return;
    AppendSeparator();
    if (!text) {
        Append("null");
        return;
    }
    Append("\"");
    AppendText(text, SysStringLen(text));
    Append("\"");
}

void Call::Argument(DWORD value) noexcept {
    if (!on_) return;
    AppendSeparator();
    AppendNumber(value);
}

void Call::Argument(HANDLE value) noexcept {
    if (!on_) return;
    AppendSeparator();
    AppendHex(reinterpret_cast<ULONG_PTR>(value), sizeof(value) * 2);
}

// Closes the argument list once. DeviceCall passes an empty text to get just the arrow, then
// appends its value.
void Call::Answer(const char* text) noexcept {
    if (!on_) return;
    if (!answered_) Append(")");
    answered_ = true;
    Append(" -> ");
    Append(text);
}

// After an Answer this adds only the hr field; otherwise it supplies the parenthesis and arrow
// itself.
void Call::Result(HRESULT result) noexcept {
    if (!on_) return;
    if (!answered_) {
        Append(") ->");
        answered_ = true;
    }
    Append(" hr=");
    AppendHex(static_cast<unsigned long>(result), 8);
}

void Call::Detail(const char* name, DWORD value) noexcept {
    if (!on_) return;
    if (!answered_) {
        Append(")");
        answered_ = true;
    }
    Append(" ");
    Append(name);
    Append("=");
    AppendNumber(value);
}

// The length is passed separately, so the text needs no terminator; null shows as empty quotes.
void Call::Detail(const char* name, const wchar_t* text, UINT length) noexcept {
    if (!on_) return;
    if (!answered_) {
        Append(")");
        answered_ = true;
    }
    Append(" ");
    Append(name);
    Append("=\"");
    if (text) AppendText(text, length);
    Append("\"");
}

// Room is kept for " ..." and the line end: a line too long is cut and says so.
void Call::Append(const char* text) noexcept {
    constexpr size_t kReserve = 8;
    for (; *text; ++text) {
        if (length_ + kReserve >= kCapacity) {
            // The mark takes length_ from kCapacity - 8 to kCapacity - 4, where this test fails:
            // later calls add nothing more, and four places remain for the line end.
            if (length_ + 4 < kCapacity && (length_ < 4 || line_[length_ - 1] != '.')) {
                line_[length_++] = ' ';
                for (int i = 0; i < 3; ++i) line_[length_++] = '.';
            }
            return;
        }
        line_[length_++] = *text;
    }
}

// UTF-8; a line break or other control character shows as \r, \n or \xNN, so that a line
// stays one line.
void Call::AppendText(const wchar_t* text, size_t length) noexcept {
    for (size_t i = 0; i < length; ++i) {
        const wchar_t c = text[i];
        char piece[8] = {};
        if (c == L'\r') {
            Append("\\r");
        } else if (c == L'\n') {
            Append("\\n");
        } else if (c < 0x20 || c == 0x7F) {
            Append("\\x");
            AppendHexDigits(static_cast<unsigned>(c), 2);
        } else if (c < 0x80) {
            piece[0] = static_cast<char>(c);
            Append(piece);
        } else {
            // A surrogate pair converts as one character; a lone surrogate as U+FFFD.
            const int units = (c >= 0xD800 && c <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 &&
                               text[i + 1] <= 0xDFFF)
                                  ? 2
                                  : 1;
            // A character takes at most four bytes in UTF-8; the limit of 7 leaves the last place
            // for the terminator.
            const int bytes = WideCharToMultiByte(CP_UTF8, 0, text + i, units, piece, 7, nullptr, nullptr);
            piece[bytes > 0 ? bytes : 0] = '\0';
            Append(piece);
            i += units - 1;
        }
    }
}

void Call::AppendNumber(unsigned long long value) noexcept {
    char digits[24];
    int at = 23;
    digits[at] = '\0';
    // Runs at least once, so that 0 gives a digit. The largest 64-bit value has 20 digits and
    // fits.
    do {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    Append(digits + at);
}

void Call::AppendPadded(unsigned value, int width) noexcept {
    char digits[12];
    int at = 11;
    digits[at] = '\0';
    // The width is a minimum: 7 at width 3 gives 007, while 2024 at width 2 keeps all four digits.
    while (at > 0 && (value != 0 || 11 - at < width)) {
        digits[--at] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    Append(digits + at);
}

void Call::AppendHexDigits(unsigned long long value, int width) noexcept {
    char digits[17];
    if (width > 16) width = 16;
    for (int i = 0; i < width; ++i) {
        // Filled from the right; digits beyond the width are dropped, so 0x123 at width 2 gives
        // 23.
        digits[width - 1 - i] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    }
    digits[width] = '\0';
    Append(digits);
}

void Call::AppendHex(unsigned long long value, int width) noexcept {
    Append("0x");
    AppendHexDigits(value, width);
}

// Like its siblings below, hands the value back unchanged, so a caller can record and return it in
// one expression.
HRESULT DeviceCall::Hresult(HRESULT result) noexcept {
    if (*this) {
        Answer("");
        AppendHex(static_cast<unsigned long>(result), 8);
    }
    return result;
}

DWORD DeviceCall::Number(DWORD value) noexcept {
    if (*this) {
        Answer("");
        AppendNumber(value);
    }
    return value;
}

HANDLE DeviceCall::Handle(HANDLE handle) noexcept {
    if (*this) {
        Answer("");
        AppendHex(reinterpret_cast<ULONG_PTR>(handle), sizeof(handle) * 2);
    }
    return handle;
}

BOOL DeviceCall::Boolean(BOOL value) noexcept {
    if (*this) {
        Answer("");
        // Shown as a number, not as true or false, so an unusual nonzero answer stays visible.
        AppendNumber(static_cast<unsigned long>(value));
    }
    return value;
}

}  // namespace trace
