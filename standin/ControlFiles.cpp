// Environment, control file and status file: how scripts, which cannot call the
// control exports, steer the stand-in and read its counters.
#include "CallFaults.h"
#include "StandInState.h"

#include <atomic>
#include <cwchar>
#include <cwctype>
#include <string>
#include <utility>
#include <vector>

namespace standin {
namespace {

// Owns one file handle and closes it at scope end, so every early return below releases it. It
// tests for INVALID_HANDLE_VALUE because that, not null, is what CreateFileW answers on failure.
// Copying is deleted, since two owners would close the same handle twice.
class UniqueFile {
public:
    explicit UniqueFile(HANDLE handle) : handle_(handle) {}
    ~UniqueFile() {
        if (valid()) CloseHandle(handle_);
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

std::wstring Environment(LPCWSTR name) {
    // The first call answers the size with the terminator, the second the length without it, so
    // the last resize cuts the terminator off. A variable set to nothing therefore reads like one
    // that is not set.
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::wstring();
    std::wstring value(size, L'\0');
    size = GetEnvironmentVariableW(name, &value[0], size);
    value.resize(size);
    return value;
}

CriticalSection g_startLock;
// Set only after Start() has finished, so a thread that sees it true without taking the lock also
// sees the complete setup.
std::atomic<bool> g_started{false};

CriticalSection g_statusLock;
std::wstring g_statusPath;
std::atomic<bool> g_statusEnabled{false};  // checked without the lock: no cost when unset

// Runs at the start and at every RefreshControl(), so a status path changed in the environment
// while the process runs takes effect. Flag and path change together under the lock.
void RefreshStatusPath() {
    std::wstring path = Environment(L"VANTREL_DEVICE_STATUS");
    ExclusiveLock lock(g_statusLock);
    g_statusEnabled.store(!path.empty());
    g_statusPath = std::move(path);
}

// False only for an unset or empty variable, and `number` then keeps its value. Text that is no
// number still counts as set and gives 0.
bool EnvironmentNumber(LPCWSTR name, DWORD& number) {
    const std::wstring text = Environment(name);
    if (text.empty()) return false;
    number = std::wcstoul(text.c_str(), nullptr, 0);
    return true;
}

// The link modes a new stand-in has: VANTREL_DEVICE_PROFILE first, then the single
// variables, which win over it.
LinkSettings SettingsFromEnvironment() {
    LinkSettings settings;
    if (_wcsicmp(Environment(L"VANTREL_DEVICE_PROFILE").c_str(), L"genuine") == 0) {
        settings.start = StartMode::Random;
        settings.session = SessionMode::Process;
    }
    // "<low>-<high>": a shorter span for the profile's starts, for runs that make many calls.
    const std::wstring span = Environment(L"VANTREL_DEVICE_START_SPAN");
    // "100-200" gives 100 to 200, and "300" alone gives 300 for both ends. "300-100" also gives
    // 300 for both, so that high is never below low.
    if (!span.empty()) {
        wchar_t* end = nullptr;
        const DWORD low = std::wcstoul(span.c_str(), &end, 0);
        const DWORD high = end && *end == L'-' ? std::wcstoul(end + 1, nullptr, 0) : low;
        settings.randomLow = low;
        settings.randomHigh = high < low ? low : high;
    }
    // Read after the profile, so that a start delay replaces the random start and a session word
    // replaces the profile's session. An unknown session word changes nothing.
    DWORD number = 0;
    if (EnvironmentNumber(L"VANTREL_DEVICE_START_DELAY", number)) {
        settings.start = StartMode::Delay;
        settings.startDelay = number;
    }
    const std::wstring session = Environment(L"VANTREL_DEVICE_SESSION");
    if (_wcsicmp(session.c_str(), L"process") == 0) settings.session = SessionMode::Process;
    else if (_wcsicmp(session.c_str(), L"process-ok") == 0) settings.session = SessionMode::ProcessAgainOk;
    else if (_wcsicmp(session.c_str(), L"thread") == 0) settings.session = SessionMode::CountedThread;
    if (EnvironmentNumber(L"VANTREL_DEVICE_CALL_DELAY", number)) settings.callDelay = number;
    if (_wcsicmp(Environment(L"VANTREL_DEVICE_RAPI_ERROR").c_str(), L"sticky") == 0) settings.stickyRapiError = true;
    return settings;
}

// Runs once, under g_startLock. It sets the baselines that a control file later goes back to, so
// it has to come before any control text is applied.
void Start() {
    SetDefaultRoot(Environment(L"VANTREL_DEVICE_ROOT").c_str());
    RefreshStatusPath();
    SetBaselineLinkSettings(SettingsFromEnvironment());
    ResetCallFaults();
    StartDeviceFacts();
}

// What the control file looked like when it was last applied.
struct ControlFileSeen {
    // False until a file has been applied, which makes the first look count as a change even when
    // the file is missing or empty.
    bool applied = false;
    std::wstring path;
    bool exists = false;
    FILETIME written{};
    ULONGLONG size = 0;
    std::wstring text;
};
// Held by RefreshControl() for the whole compare and apply, so two threads cannot apply the same
// change twice or mix their lines.
CriticalSection g_controlLock;
ControlFileSeen g_controlSeen;

constexpr DWORD kControlFileLimit = 64 * 1024;  // a control file is a few lines

// Scripts write ANSI or UTF-8, or UTF-16 with a byte-order mark (FileSystemObject unicode).
std::wstring ReadText(const std::wstring& path) {
    // Shares reading, writing and deleting, so that a script can rewrite or replace the file while
    // it is open here. A file that cannot be opened or read gives an empty text, the same as an
    // empty file.
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return std::wstring();
    std::vector<char> bytes(kControlFileLimit);
    DWORD count = 0;
    if (!ReadFile(file.get(), bytes.data(), kControlFileLimit, &count, nullptr)) return std::wstring();
    // Just the first kControlFileLimit bytes are read; what lies beyond them is not applied.
    bytes.resize(count);

    if (count >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        // Two bytes make one character, low byte first, after the two of the mark. A count of 7
        // gives (7 - 2) / 2 = 2 characters, and the odd last byte is dropped. The casts to
        // unsigned char keep bytes from 0x80 up from being sign-extended into the other half.
        std::wstring text((count - 2) / 2, L'\0');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                           static_cast<unsigned char>(bytes[3 + 2 * i]) << 8);
        return text;
    }
    size_t start = 0;
    if (count >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
        start = 3;
    const int length = static_cast<int>(count - start);
    // MultiByteToWideChar treats a length of 0 as an error, so an empty file, or one with just the
    // mark, ends here.
    if (length == 0) return std::wstring();
    // The first call only measures; the second fills a string of exactly that size. The length is
    // passed explicitly, so no terminator is counted.
    std::wstring text(MultiByteToWideChar(CP_UTF8, 0, bytes.data() + start, length, nullptr, 0), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data() + start, length, &text[0], static_cast<int>(text.size()));
    return text;
}

// A carriage return is white space too, so lines that end in CR LF need no extra care. The check
// before push_back drops the empty word that trailing blanks would give.
std::vector<std::wstring> Words(const std::wstring& line) {
    std::vector<std::wstring> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && std::iswspace(line[i])) ++i;
        const size_t start = i;
        while (i < line.size() && !std::iswspace(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// The number of `key=N` among the words after the first `from`; decimal or 0x hex.
bool Number(const std::vector<std::wstring>& words, size_t from, LPCWSTR key, DWORD& number) {
    // The first word with the key wins. Without one, `number` is left alone, so a caller can keep
    // its own default.
    for (size_t i = from; i < words.size(); ++i) {
        const size_t equals = words[i].find(L'=');
        if (equals != std::wstring::npos && _wcsicmp(words[i].substr(0, equals).c_str(), key) == 0) {
            number = std::wcstoul(words[i].c_str() + equals + 1, nullptr, 0);
            return true;
        }
    }
    return false;
}

// A word that is not there simply does not match, so callers need not check the count first.
bool Is(const std::vector<std::wstring>& words, size_t index, LPCWSTR word) {
    return index < words.size() && _wcsicmp(words[index].c_str(), word) == 0;
}

// start delay=<ms> | start fail delay=<ms> error=<E> | start never | start now
void ApplyStartLine(const std::vector<std::wstring>& words, LinkSettings& settings) {
    DWORD number = 0;
    if (Is(words, 1, L"now")) {
        settings.start = StartMode::Now;
    } else if (Is(words, 1, L"never")) {
        settings.start = StartMode::Never;
    } else if (Is(words, 1, L"fail")) {
        settings.start = StartMode::Fail;
        // `words[2]` on are the options here, as `fail` itself is the second word. A missing delay
        // is 0, so a delay from an earlier line does not linger.
        settings.startDelay = Number(words, 2, L"delay", number) ? number : 0;
        // Only a failure code is taken, that is, one with the high bit set: error=0x80004005 is
        // kept, while error=5 would read as success and becomes E_FAIL.
        settings.startError = Number(words, 2, L"error", number) && FAILED(static_cast<HRESULT>(number))
                                  ? static_cast<HRESULT>(number)
                                  : E_FAIL;
    } else if (Number(words, 1, L"delay", number)) {
        settings.start = StartMode::Delay;
        settings.startDelay = number;
    }
}

// fault <operation> [skip=N] [times=N] [error=N] [bytes=N | value=N] [path=<device path>];
// numbers decimal or 0x hex.
void ApplyFaultLine(const std::vector<std::wstring>& words) {
    Op op;
    // An operation that ParseOp does not know drops the whole line, and no fault is set.
    if (words.size() < 2 || !ParseOp(words[1].c_str(), op)) return;
    DWORD skip = 0, times = 0, error = 0, value = 0;
    std::wstring path;
    // Unlike Number(), the last word with a key wins here. `bytes` and `value` fill the same
    // variable, so the later of the two counts.
    for (size_t i = 2; i < words.size(); ++i) {
        const size_t equals = words[i].find(L'=');
        if (equals == std::wstring::npos) continue;
        const std::wstring key = words[i].substr(0, equals);
        // Taken before the conversion to a number, since its value is text. The line was split at
        // white space, so a path given here cannot hold a blank.
        if (_wcsicmp(key.c_str(), L"path") == 0) {
            path = words[i].substr(equals + 1);
            continue;
        }
        const DWORD number = std::wcstoul(words[i].c_str() + equals + 1, nullptr, 0);
        if (_wcsicmp(key.c_str(), L"skip") == 0) skip = number;
        else if (_wcsicmp(key.c_str(), L"times") == 0) times = number;
        else if (_wcsicmp(key.c_str(), L"error") == 0) error = number;
        else if (_wcsicmp(key.c_str(), L"bytes") == 0 || _wcsicmp(key.c_str(), L"value") == 0) value = number;
    }
    SetFault(op, skip, times, error, value, path);
}

}  // namespace

// `mode genuine` changes just the session, to UncountedThread. It is not `profile genuine`, which
// sets a random start and the Process session. Any other word leaves the settings alone.
void ApplyMode(LPCWSTR mode) {
    LinkSettings settings = CurrentLinkSettings();
    if (_wcsicmp(mode, L"genuine") == 0) settings.session = SessionMode::UncountedThread;
    else if (_wcsicmp(mode, L"counted") == 0) settings.session = SessionMode::CountedThread;
    else return;
    SetLinkSettings(settings);
}

// Commands are tried in turn, and the first that matches takes the line. The call faults come
// first and get the text after the command word: "  callfault X n=2" hands over " X n=2", because
// the search for the word skips leading blanks.
void ApplyLine(const std::wstring& line) {
    const std::vector<std::wstring> words = Words(line);
    if (words.empty()) return;
    const wchar_t* command = words[0].c_str();
    // callfault / calldrop (CallFaults.h)
    if (ApplyCallFaultLine(words[0], line.substr(line.find(words[0]) + words[0].size()))) return;
    if (_wcsicmp(command, L"fault") == 0) {
        ApplyFaultLine(words);
    } else if (_wcsicmp(command, L"mode") == 0 && words.size() >= 2) {
        ApplyMode(words[1].c_str());
    } else if (_wcsicmp(command, L"linkdrop") == 0) {
        DWORD bytes = 0;
        if (Number(words, 1, L"bytes", bytes)) ArmLinkDrop(bytes);
    } else if (_wcsicmp(command, L"start") == 0 || _wcsicmp(command, L"session") == 0 ||
               _wcsicmp(command, L"dirs") == 0 || _wcsicmp(command, L"delay") == 0 ||
               _wcsicmp(command, L"profile") == 0 || _wcsicmp(command, L"rapierror") == 0 ||
               _wcsicmp(command, L"findall") == 0) {
        // A copy is changed and set back as a whole, so a line touches just the fields it names.
        // With an unknown second word the copy goes back unchanged.
        LinkSettings settings = CurrentLinkSettings();
        DWORD number = 0;
        if (_wcsicmp(command, L"start") == 0) {
            ApplyStartLine(words, settings);
        } else if (Is(words, 0, L"session")) {
            if (Is(words, 1, L"process")) settings.session = SessionMode::Process;
            else if (Is(words, 1, L"process-ok")) settings.session = SessionMode::ProcessAgainOk;
            else if (Is(words, 1, L"thread")) settings.session = SessionMode::CountedThread;
        } else if (Is(words, 0, L"dirs")) {
            if (Is(words, 1, L"openable")) settings.dirsOpenable = true;
            else if (Is(words, 1, L"refused")) settings.dirsOpenable = false;
        } else if (Is(words, 0, L"rapierror")) {
            if (Is(words, 1, L"sticky")) settings.stickyRapiError = true;
            else if (Is(words, 1, L"fresh")) settings.stickyRapiError = false;
        } else if (Is(words, 0, L"delay")) {
            if (Number(words, 1, L"call", number)) settings.callDelay = number;
        } else if (Is(words, 0, L"findall")) {
            // How CeFindAllFiles answers for a folder that does not exist.
            if (Is(words, 1, L"missing=empty")) settings.findAllMissingEmpty = true;
            else if (Is(words, 1, L"missing=fail")) settings.findAllMissingEmpty = false;
        } else if (Is(words, 1, L"genuine")) {
            // Only `profile` gets this far, as each other command of the group has its branch
            // above. It replaces start and session; the random span, the delays and the rest stay
            // as they are.
            settings.start = StartMode::Random;
            settings.session = SessionMode::Process;
        }
        SetLinkSettings(settings);
    } else if (_wcsicmp(command, L"nodevice") == 0) {
        SetControlNoDevice(true);
    } else if (_wcsicmp(command, L"clear") == 0) {
        ClearAll();
    } else {
        // Gets the line itself instead of the words, because a device name or a folder path may
        // contain blanks.
        ApplyDeviceFactsLine(line);
    }
    // Anything else is ignored, so a newer file still works with an older stand-in.
}

namespace {

// The file describes the whole state: what it does not say is back to new.
void ApplyControlText(const std::wstring& text) {
    // The resets come before the first line is applied: a line removed from the file is undone
    // this way, and a later reset would wipe out what the lines have just set.
    ClearFaults();
    ResetLinkModes();
    ResetDeviceFacts();
    SetControlNoDevice(false);
    size_t start = 0;
    // The last line needs no line feed. "a\nb" gives two lines; a text that ends in a line feed
    // gives one more, empty line, which ApplyLine() ignores. An empty text thus leaves just the
    // resets.
    while (start <= text.size()) {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos) end = text.size();
        ApplyLine(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

void EnsureStarted() {
    if (g_started.load()) return;
    ExclusiveLock lock(g_startLock);
    // Asked again under the lock, since another thread may have finished Start() while this one
    // waited.
    if (g_started.load()) return;
    Start();
    g_started.store(true);
}

void RefreshControl() {
    // Must come first: the baselines set by Start() are what ApplyControlText() resets to.
    EnsureStarted();
    RefreshStatusPath();
    const std::wstring path = Environment(L"VANTREL_DEVICE_CONTROL");
    ExclusiveLock lock(g_controlLock);
    if (path.empty()) {
        SetControlNoDevice(false);  // no control file in effect
        // Forgets the file, so that naming it again applies it even if it has not changed since.
        g_controlSeen = ControlFileSeen{};
        return;
    }
    WIN32_FILE_ATTRIBUTE_DATA data{};
    // A folder of that name counts as a missing file.
    const bool exists = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) &&
                        !(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    const ULONGLONG size = exists ? (ULONGLONG{data.nFileSizeHigh} << 32 | data.nFileSizeLow) : 0;
    const FILETIME written = exists ? data.ftLastWriteTime : FILETIME{};
    // The text is compared too: a rewrite within one tick of the host clock keeps the time.
    std::wstring text = exists ? ReadText(path) : std::wstring();
    // Unchanged: keep the faults' progress through their skip and times.
    if (g_controlSeen.applied && g_controlSeen.path == path && g_controlSeen.exists == exists &&
        g_controlSeen.size == size && CompareFileTime(&g_controlSeen.written, &written) == 0 &&
        g_controlSeen.text == text)
        return;
    // A file that has gone arrives here as an empty text, so deleting it brings back the
    // baselines.
    ApplyControlText(text);
    // Time and size were read before the text. If a script writes in between, they differ at the
    // next call and the file is applied again.
    g_controlSeen = ControlFileSeen{true, path, exists, written, size, std::move(text)};
}

void WriteStatus() {
    EnsureStarted();
    if (!g_statusEnabled.load()) return;
    ExclusiveLock lock(g_statusLock);  // one writer at a time, so lines never interleave
    // The path is looked at again under the lock, because it may have been cleared after the flag
    // was read.
    if (g_statusPath.empty()) return;
    // With two handles and one bracket open the line reads "handles=2 brackets=1".
    const std::string line = "handles=" + std::to_string(OpenHandles()) +
                             " brackets=" + std::to_string(OpenBrackets()) + "\r\n";
    // CREATE_ALWAYS empties the file each time, so it holds the latest counts and no history. When
    // it cannot be opened the status is skipped, and the device call that led here is not
    // affected.
    UniqueFile file(CreateFileW(g_statusPath.c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return;
    DWORD written = 0;
    WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace standin
