// The device's own facts and programs in the stand-in: its version, its store's figures,
// its special folders, a small registry that holds its name (HKEY_LOCAL_MACHINE\Ident),
// and started programs, which run nothing: they are written to the journal and get fresh
// identifiers. Every function goes through the common entry check, so every link mode
// applies, and crosses the link with the bytes of its request and answer, so that a link
// drop can fall on it.
#include "RapiApi.h"
#include "StandInState.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <map>
#include <string>
#include <vector>

using namespace standin;

namespace standin {
namespace {

// What the device says about itself. A new object holds the defaults; StartDeviceFacts() lays the
// environment over them and control lines change them later.
struct Facts {
    bool hasName = true;
    std::wstring name = L"StandIn";
    DWORD nameType = REG_SZ;  // the Name value's type (its bytes stay the text's)
    DWORD major = 5, minor = 1, build = 1702;
    ULONGLONG freeBytes = 0, totalBytes = 0;  // both 0: the host folder's own figures
    ULONGLONG callerBytes = ~0ull;            // free to the caller, at most freeBytes (a quota)
    bool restricted = false;
    // Special folders: the documentation leaves open whether the answer counts the
    // terminator; and folders whose path is set by a control line.
    bool folderCountsTerminator = false;
    // Looked up before the built-in table, so an entry can replace a folder's path or add an id
    // that the table lacks.
    std::map<int, std::wstring> folderPaths;
};

CriticalSection g_factsLock;
Facts g_facts;
// The facts as the environment gave them at the start. ResetDeviceFacts() goes back to these and
// not to the defaults in Facts.
Facts g_baselineFacts;

// Answers a copy, so that one call works with one consistent set while a control line changes the
// facts, and pointers into the copy stay valid after the lock is released.
Facts CurrentFacts() {
    SharedLock lock(g_factsLock);
    return g_facts;
}

std::wstring Environment(LPCWSTR name) {
    // Measured with the terminator and filled without it, hence the second resize. Unset and empty
    // both give an empty text.
    DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size == 0) return std::wstring();
    std::wstring value(size, L'\0');
    size = GetEnvironmentVariableW(name, &value[0], size);
    value.resize(size);
    return value;
}

// Spaces and tabs (and a line's CR): the control file's separators.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

std::wstring Trimmed(const std::wstring& text) {
    // The second loop stops at `begin`, so a text of blanks alone gives an empty one.
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// A 64-bit figure, decimal or 0x hex, up to the first other character (0 for none).
// By hand: the runtime's 64-bit conversion would bring an import that Windows XP lacks.
ULONGLONG Figure64(const wchar_t* text) {
    // "0x1F" gives 1 * 16 + 15 = 31, and "10MB" gives 10, as the M ends the number. Nothing checks
    // for overflow: a figure beyond 64 bits wraps.
    ULONGLONG number = 0;
    if (text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
        for (text += 2;; ++text) {
            const wchar_t c = *text;
            const int digit = c >= L'0' && c <= L'9'   ? c - L'0'
                              : c >= L'a' && c <= L'f' ? c - L'a' + 10
                              : c >= L'A' && c <= L'F' ? c - L'A' + 10
                                                       : -1;
            if (digit < 0) return number;
            number = number * 16 + static_cast<unsigned>(digit);
        }
    }
    for (; *text >= L'0' && *text <= L'9'; ++text) number = number * 10 + static_cast<unsigned>(*text - L'0');
    return number;
}

// "5.1.1702": false unless all three numbers are there.
bool ParseVersion(const std::wstring& text, Facts& facts) {
    // The numbers are collected first and stored only when all three are there, so a text that
    // does not parse leaves the facts as they were. "5.1" fails at the second number, which has no
    // dot after it; text after the third number is ignored.
    DWORD numbers[3] = {};
    const wchar_t* at = text.c_str();
    for (int i = 0; i < 3; ++i) {
        wchar_t* end = nullptr;
        numbers[i] = std::wcstoul(at, &end, 10);
        if (end == at || (i < 2 && *end != L'.')) return false;
        at = end + (i < 2 ? 1 : 0);
    }
    facts.major = numbers[0];
    facts.minor = numbers[1];
    facts.build = numbers[2];
    return true;
}

// The number of `key=N` in the line (decimal or 0x hex, 64 bits).
bool Figure(const std::wstring& line, const wchar_t* key, ULONGLONG& number) {
    // The equals sign belongs to the compared word, so a key matches just as a whole. In "free=100
    // total=200" the search for `total` stops at the first sign, walks back to "free=" and goes
    // on, then finds "total=" at the second and reads 200. Blanks around the sign would split the
    // word, and it would not match.
    const std::wstring wanted = std::wstring(key) + L"=";
    for (size_t at = 0; (at = line.find(L'=', at)) != std::wstring::npos; ++at) {
        size_t start = at;
        while (start > 0 && !IsBlank(line[start - 1])) --start;
        if (_wcsicmp(line.substr(start, at + 1 - start).c_str(), wanted.c_str()) == 0) {
            number = Figure64(line.c_str() + at + 1);
            return true;
        }
    }
    return false;
}

// Any other word, an empty one included, means off.
bool IsOn(const std::wstring& word) {
    return _wcsicmp(word.c_str(), L"on") == 0 || _wcsicmp(word.c_str(), L"1") == 0 ||
           _wcsicmp(word.c_str(), L"yes") == 0 || _wcsicmp(word.c_str(), L"true") == 0;
}

// --- Registry: the keys the stand-in has, and the keys opened ----------------------------

struct RegistryValue {
    const wchar_t* name;
    DWORD type;
    std::wstring text;
};

// The root names of the predefined keys, as the desktop's values for them arrive.
const wchar_t* RootName(HKEY key) {
    // Predefined keys are constants that need no opening, so they are recognised by value. Null
    // means that the key must be one opened by OpenKey().
    if (key == HKEY_LOCAL_MACHINE) return L"HKLM";
    if (key == HKEY_CURRENT_USER) return L"HKCU";
    if (key == HKEY_CLASSES_ROOT) return L"HKCR";
    if (key == HKEY_USERS) return L"HKU";
    return nullptr;
}

// Registry names do not depend on case: paths are stored and compared in upper case, so
// KeyExists() and ValuesOf() expect them so.
std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

bool KeyExists(const std::wstring& path) {
    return path == L"HKLM" || path == L"HKCU" || path == L"HKCR" || path == L"HKU" || path == L"HKLM\\IDENT";
}

std::vector<RegistryValue> ValuesOf(const std::wstring& path) {
    if (path != L"HKLM\\IDENT") return {};
    // Built anew for each query, so a changed device name shows at the next one, even through a
    // key opened before. With no name the Name value is left out altogether, and a query for it
    // answers ERROR_FILE_NOT_FOUND.
    const Facts facts = CurrentFacts();
    std::vector<RegistryValue> values;
    if (facts.hasName) values.push_back({L"Name", facts.nameType, facts.name});
    values.push_back({L"Desc", REG_SZ, L"Device stand-in"});
    values.push_back({L"OrigName", REG_SZ, L"StandIn"});
    return values;
}

CriticalSection g_keyLock;
// Filled by OpenKey() and emptied by CloseKey() or ForgetRegistryKeys(). The handle itself also
// stands in the common handle table, so both have to be kept in step.
std::map<HANDLE, std::wstring> g_keys;  // the path of each open key, upper case

// Predefined keys are answered without the lock, as they never stand in g_keys. False means that
// the key is neither predefined nor open.
bool KeyPath(HKEY key, std::wstring& path) {
    if (const wchar_t* root = RootName(key)) {
        path = root;
        return true;
    }
    SharedLock hold(g_keyLock);
    const auto found = g_keys.find(reinterpret_cast<HANDLE>(key));
    if (found == g_keys.end()) return false;
    path = found->second;
    return true;
}

// --- Special folders -------------------------------------------------------------------

struct SpecialFolderEntry {
    int id;
    const wchar_t* path;
};
// The shell's folder ids (CSIDL) and where a Pocket PC keeps them.
const SpecialFolderEntry kSpecialFolders[] = {
    {0x02, L"\\Windows\\Start Menu\\Programs"},
    {0x05, L"\\My Documents"},
    {0x06, L"\\Windows\\Favorites"},
    {0x07, L"\\Windows\\StartUp"},
    {0x08, L"\\Windows\\Recent"},
    {0x0B, L"\\Windows\\Start Menu"},
    {0x10, L"\\Windows\\Desktop"},
    {0x14, L"\\Windows\\Fonts"},
    {0x1A, L"\\Application Data"},
    {0x24, L"\\Windows"},
    {0x26, L"\\Program Files"},
};

// --- Processes ---------------------------------------------------------------------------

// Device process ids use all 32 bits, as on the device: the first has the high bit set.
std::atomic<DWORD> g_nextProcessId{0xC1A50012u};

// --- Common pieces -------------------------------------------------------------------------

bool Fail(DWORD& error, DWORD code) {
    error = code;
    return false;
}

// The call's request and answer cross the link; false when the link dropped within it.
bool Cross(DWORD bytes, DWORD& error) {
    bytes += sizeof(DWORD);  // the call itself, whatever its arguments
    if (CrossLink(bytes)) return true;
    // The loss is recorded in three places: the link goes down for later calls, the RAPI error is
    // set, and `error` becomes kLinkLost, by which ErrorText() and RegistryAnswer() tell a loss
    // from an error of the device.
    DropLink();
    SetRapiError(kLinkLostRapiError);
    return Fail(error, kLinkLost);
}

std::wstring ErrorText(bool ok, DWORD error) {
    if (ok) return std::wstring();
    // The tail of a journal line: nothing after a success, " error=5" for a device error of 5, "
    // link=down" for a lost link.
    return error == kLinkLost ? std::wstring(L" link=down") : L" error=" + Dec(error);
}

// A registry function answers its code itself: the link's loss as ERROR_CONNECTION_ABORTED.
LONG RegistryAnswer(bool ok, DWORD error) {
    if (ok) return ERROR_SUCCESS;
    return static_cast<LONG>(error == kLinkLost ? ERROR_CONNECTION_ABORTED : error);
}

std::wstring RegistryOutcome(LONG answer, DWORD error) {
    // The lost link is spelled out because the code alone does not tell it from a function that
    // failed with ERROR_CONNECTION_ABORTED itself.
    return L" -> " + Dec(static_cast<DWORD>(answer)) + (error == kLinkLost ? L" link=down" : L"");
}

// --- The functions -------------------------------------------------------------------------

bool Version(CEOSVERSIONINFO* info, DWORD& error) {
    // The entry check comes first, then the arguments, the armed fault, the crossing and last the
    // work. A call refused for its arguments therefore takes no fault, and one that loses the link
    // leaves the caller's structure as it was.
    if (!EnterDeviceCall(error)) return false;
    // The caller has to fill in the size field before the call, as with the desktop's
    // GetVersionEx.
    if (!info || info->dwOSVersionInfoSize != sizeof(CEOSVERSIONINFO)) return Fail(error, ERROR_INVALID_PARAMETER);
    FaultHit fault;
    if (TakeFault(Op::Version, fault)) return Fail(error, fault.error);
    if (!Cross(sizeof(CEOSVERSIONINFO), error)) return false;
    const Facts facts = CurrentFacts();
    info->dwMajorVersion = facts.major;
    info->dwMinorVersion = facts.minor;
    info->dwBuildNumber = facts.build;
    info->dwPlatformId = 3;  // VER_PLATFORM_WIN32_CE
    info->szCSDVersion[0] = L'\0';
    return true;
}

bool Space(LPCWSTR path, ULARGE_INTEGER& available, ULARGE_INTEGER& total, ULARGE_INTEGER& totalFree,
           DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    std::wstring host;
    // Has to accept the path before wcslen below measures it.
    if (!MapPath(path, host, error)) return false;
    FaultHit fault;
    if (TakeFault(Op::Space, fault)) return Fail(error, fault.error);
    // The path and three 64-bit answers: "\Temp" gives 5 * 2 + 3 * 8 = 34 bytes, and Cross() adds
    // 4 for the call.
    if (!Cross(static_cast<DWORD>(std::wcslen(path) * sizeof(wchar_t) + 3 * sizeof(ULARGE_INTEGER)), error))
        return false;
    // A store is named by a folder on it.
    const DWORD attributes = GetFileAttributesW(host.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(error, GetLastError());
    // The path of a file is refused, even though the file lies on the store.
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return Fail(error, ERROR_DIRECTORY);
    const Facts facts = CurrentFacts();
    // Both figures 0 is the mark for the host's own; one of them alone is enough to count as a set
    // store.
    if (facts.freeBytes == 0 && facts.totalBytes == 0) {
        if (!GetDiskFreeSpaceExW((host + L"\\").c_str(), &available, &total, &totalFree))
            return Fail(error, GetLastError());
        return true;
    }
    // The quota can only lower the figure. With 1000 bytes free, caller=400 gives 400 available
    // and still 1000 free in total; without a quota callerBytes is the largest value and 1000 is
    // answered.
    available.QuadPart = facts.callerBytes < facts.freeBytes ? facts.callerBytes : facts.freeBytes;
    totalFree.QuadPart = facts.freeBytes;
    total.QuadPart = facts.totalBytes;
    return true;
}

bool Folder(int id, DWORD length, LPWSTR buffer, DWORD& answer, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    if (!buffer) return Fail(error, ERROR_INVALID_PARAMETER);
    FaultHit fault;
    if (TakeFault(Op::SpecialFolder, fault)) return Fail(error, fault.error);
    // The whole buffer counts as crossing, not just the part that the path will fill.
    if (!Cross(length * sizeof(wchar_t), error)) return false;
    // Has to live until the copy below, because `path` may point into its folderPaths.
    const Facts facts = CurrentFacts();
    const wchar_t* path = nullptr;
    const auto set = facts.folderPaths.find(id);
    if (set != facts.folderPaths.end()) {
        path = set->second.c_str();
    } else {
        for (const SpecialFolderEntry& entry : kSpecialFolders)
            if (entry.id == id) path = entry.path;
    }
    if (!path) return Fail(error, ERROR_INVALID_PARAMETER);
    const DWORD needed = static_cast<DWORD>(std::wcslen(path));
    // There must be room for the terminator as well: "\Windows" has 8 characters, so a length of 8
    // is refused and 9 is enough. The answer is then 8, or 9 when the terminator is counted.
    if (length <= needed) return Fail(error, ERROR_INSUFFICIENT_BUFFER);
    std::wmemcpy(buffer, path, needed + 1);
    // The characters copied, without the terminator (or with it, as some devices may answer).
    answer = needed + (facts.folderCountsTerminator ? 1 : 0);
    // A folder set to an empty path gives 0 characters, which the caller cannot tell from a
    // failure, so it is made one with an error of its own. When the terminator is counted the
    // answer is 1 and the call succeeds.
    return answer != 0 || Fail(error, ERROR_PATH_NOT_FOUND);
}

bool OpenKey(HKEY parent, LPCWSTR subKey, DWORD options, REGSAM sam, PHKEY result, HANDLE& opened, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    // Reserved and unsupported arguments must be 0, as documented.
    if (!result || options != 0 || sam != 0) return Fail(error, ERROR_INVALID_PARAMETER);
    std::wstring path;
    if (!KeyPath(parent, path)) return Fail(error, ERROR_INVALID_HANDLE);
    FaultHit fault;
    if (TakeFault(Op::RegOpen, fault)) return Fail(error, fault.error);
    const std::wstring sub = subKey ? subKey : L"";
    if (!Cross(static_cast<DWORD>(sub.size() * sizeof(wchar_t) + sizeof(HKEY)), error)) return false;
    // Without a subkey the parent's own path is opened again under a new handle.
    if (!sub.empty()) {
        // A subkey is relative to its parent, so a leading backslash names nothing. Trailing ones
        // are dropped below: "Ident\" under HKEY_LOCAL_MACHINE becomes "HKLM\IDENT".
        if (sub[0] == L'\\') return Fail(error, ERROR_FILE_NOT_FOUND);
        std::wstring tail = Upper(sub);
        while (!tail.empty() && tail.back() == L'\\') tail.pop_back();
        path += L"\\" + tail;
    }
    if (!KeyExists(path)) return Fail(error, ERROR_FILE_NOT_FOUND);
    // Added only after every check has passed, so a failed open leaves no handle behind. No host
    // handle stands behind a key, hence INVALID_HANDLE_VALUE.
    opened = AddHandle(Kind::Key, INVALID_HANDLE_VALUE);
    {
        ExclusiveLock hold(g_keyLock);
        g_keys[opened] = path;
    }
    *result = reinterpret_cast<HKEY>(opened);
    return true;
}

bool QueryValue(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    // A buffer without its size cannot be filled within bounds and is refused. The size without a
    // buffer is the usual question for the room needed.
    if (reserved || (data && !size)) return Fail(error, ERROR_INVALID_PARAMETER);
    std::wstring path;
    // The key must still stand in the handle table; a path left in g_keys is not enough.
    if (!FindHandle(reinterpret_cast<HANDLE>(key), Kind::Key) && !RootName(key)) return Fail(error, ERROR_INVALID_HANDLE);
    if (!KeyPath(key, path)) return Fail(error, ERROR_INVALID_HANDLE);
    FaultHit fault;
    if (TakeFault(Op::RegQuery, fault)) return Fail(error, fault.error);
    if (!Cross(size ? *size : 0, error)) return false;
    for (const RegistryValue& value : ValuesOf(path)) {
        // A null name asks for the unnamed value. No key here has one, so it ends in
        // ERROR_FILE_NOT_FOUND.
        if (_wcsicmp(value.name, name ? name : L"") != 0) continue;
        // Text is stored with its terminator, as the registry does.
        const DWORD needed = static_cast<DWORD>((value.text.size() + 1) * sizeof(wchar_t));
        // The type is set before the room is checked, so the caller gets it even with
        // ERROR_MORE_DATA.
        if (type) *type = value.type;
        if (!size) return true;
        // Kept before the needed size overwrites it. The caller then learns the needed size both
        // when it only asks for it and when its buffer is too small, and nothing is copied in
        // part.
        const DWORD room = *size;
        *size = needed;
        if (!data) return true;
        if (room < needed) return Fail(error, ERROR_MORE_DATA);
        std::memcpy(data, value.text.c_str(), needed);
        return true;
    }
    return Fail(error, ERROR_FILE_NOT_FOUND);
}

bool CloseKey(HKEY key, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    if (RootName(key)) return true;  // a predefined key stays open
    // Goes first and decides whether the key was open, so a second close of the same key fails
    // here before g_keys is touched. A close takes no fault and does not cross the link.
    if (!RemoveHandle(reinterpret_cast<HANDLE>(key), Kind::Key)) return Fail(error, ERROR_INVALID_HANDLE);
    ExclusiveLock hold(g_keyLock);
    g_keys.erase(reinterpret_cast<HANDLE>(key));
    return true;
}

bool Start(LPCWSTR application, CE_PROCESS_INFORMATION* information, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    if (!application || !information) return Fail(error, ERROR_INVALID_PARAMETER);
    std::wstring host;
    if (!MapPath(application, host, error)) return false;
    FaultHit fault;
    if (TakeFault(Op::CreateProcess, fault)) return Fail(error, fault.error);
    if (!Cross(static_cast<DWORD>(std::wcslen(application) * sizeof(wchar_t) + sizeof(*information)), error))
        return false;
    // A device in restricted mode starts nothing for the desktop.
    if (CurrentFacts().restricted) return Fail(error, ERROR_ACCESS_DENIED);
    const DWORD attributes = GetFileAttributesW(host.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Fail(error, GetLastError());
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Fail(error, ERROR_ACCESS_DENIED);
    // The step is atomic, so two threads never get the same id. The first start gets process
    // 0xC1A50012 with thread 0xC1A50016, the second gets process 0xC1A50032.
    const DWORD id = g_nextProcessId.fetch_add(0x20);
    // Two separate entries in the handle table with no host process behind them; each counts as
    // open until it is removed on its own.
    information->hProcess = AddHandle(Kind::Process, INVALID_HANDLE_VALUE);
    information->hThread = AddHandle(Kind::Process, INVALID_HANDLE_VALUE);
    information->dwProcessId = id;
    information->dwThreadId = id + 4;
    return true;
}

}  // namespace

// --- The facts' state -----------------------------------------------------------------

void StartDeviceFacts() {
    Facts facts;
    const std::wstring name = Environment(L"VANTREL_DEVICE_NAME");
    if (!name.empty()) facts.name = name;
    // An unset or incomplete version leaves the default one in place.
    ParseVersion(Environment(L"VANTREL_DEVICE_OSVERSION"), facts);
    const std::wstring freeText = Environment(L"VANTREL_DEVICE_FREE");
    const std::wstring totalText = Environment(L"VANTREL_DEVICE_TOTAL");
    // One variable is enough. A free figure alone is also the total; a total alone leaves 0 bytes
    // free, which is a full store and not the host's figures.
    if (!freeText.empty() || !totalText.empty()) {
        facts.freeBytes = Figure64(freeText.c_str());
        facts.totalBytes = totalText.empty() ? facts.freeBytes : Figure64(totalText.c_str());
    }
    facts.restricted = IsOn(Environment(L"VANTREL_DEVICE_RESTRICTED"));
    ExclusiveLock lock(g_factsLock);
    // Baseline and current facts are set together, so calls made before any control file already
    // see the environment's values.
    g_baselineFacts = facts;
    g_facts = facts;
}

void ResetDeviceFacts() {
    ExclusiveLock lock(g_factsLock);
    g_facts = g_baselineFacts;
}

// Null removes the Name value from the registry, while an empty text keeps the value with nothing
// in it.
void SetDeviceName(LPCWSTR name) {
    ExclusiveLock lock(g_factsLock);
    g_facts.hasName = name != nullptr;
    g_facts.name = name ? name : L"";
}

void SetStore(ULONGLONG freeBytes, ULONGLONG totalBytes) {
    ExclusiveLock lock(g_factsLock);
    g_facts.freeBytes = freeBytes;
    g_facts.totalBytes = totalBytes;
    // A new store begins without a quota, so a quota must be set after this call.
    g_facts.callerBytes = ~0ull;
}

// devicename <text> | devicename none | osversion <major.minor.build> |
// store free=<N> [total=<N>] [caller=<N>] | store host | restricted on|off | nametype <N> |
// specialfolder <id> <path> | specialfolder counting terminator|characters
bool ApplyDeviceFactsLine(const std::wstring& line) {
    const std::wstring text = Trimmed(line);
    // Only the first blank splits the line; the rest keeps its inner blanks, so "devicename My
    // Device" sets "My Device". SetDeviceName() and SetStore() take g_factsLock themselves, and
    // the lock is therefore taken within single branches and not once for the whole function.
    const size_t space = text.find_first_of(L" \t");
    const std::wstring command = text.substr(0, space);
    const std::wstring rest = space == std::wstring::npos ? std::wstring() : Trimmed(text.substr(space));
    if (_wcsicmp(command.c_str(), L"devicename") == 0) {
        SetDeviceName(_wcsicmp(rest.c_str(), L"none") == 0 ? nullptr : rest.c_str());
    } else if (_wcsicmp(command.c_str(), L"osversion") == 0) {
        ExclusiveLock lock(g_factsLock);
        ParseVersion(rest, g_facts);
    } else if (_wcsicmp(command.c_str(), L"store") == 0) {
        if (_wcsicmp(rest.c_str(), L"host") == 0) {
            SetStore(0, 0);
        } else {
            ULONGLONG freeBytes = 0, totalBytes = 0;
            // Without a free figure the line changes nothing. It still answers true, which says
            // that the command is known, not that it took effect.
            if (!Figure(rest, L"free", freeBytes)) return true;
            // A total that is missing or smaller than the free figure is raised to it, so a store
            // never has more free than it holds.
            if (!Figure(rest, L"total", totalBytes) || totalBytes < freeBytes) totalBytes = freeBytes;
            SetStore(freeBytes, totalBytes);
            ULONGLONG callerBytes = 0;
            if (Figure(rest, L"caller", callerBytes)) {
                ExclusiveLock lock(g_factsLock);
                g_facts.callerBytes = callerBytes;
            }
        }
    } else if (_wcsicmp(command.c_str(), L"nametype") == 0) {
        ExclusiveLock lock(g_factsLock);
        g_facts.nameType = std::wcstoul(rest.c_str(), nullptr, 10);
    } else if (_wcsicmp(command.c_str(), L"specialfolder") == 0) {
        ExclusiveLock lock(g_factsLock);
        if (_wcsicmp(rest.c_str(), L"counting terminator") == 0) {
            g_facts.folderCountsTerminator = true;
        } else if (_wcsicmp(rest.c_str(), L"counting characters") == 0) {
            g_facts.folderCountsTerminator = false;
        } else {
            wchar_t* end = nullptr;
            // The number's end is where the path begins: "0x05 \My Files" sets folder 5 to "\My
            // Files", inner blank included. Without a number the line is ignored.
            const unsigned long id = std::wcstoul(rest.c_str(), &end, 0);
            if (end == rest.c_str()) return true;
            g_facts.folderPaths[static_cast<int>(id)] = Trimmed(end);
        }
    } else if (_wcsicmp(command.c_str(), L"restricted") == 0) {
        ExclusiveLock lock(g_factsLock);
        g_facts.restricted = IsOn(rest);
    } else {
        return false;
    }
    return true;
}

void ForgetRegistryKeys() {
    // Empties just the paths. The handles of the keys belong to the common table and are not
    // removed here.
    ExclusiveLock hold(g_keyLock);
    g_keys.clear();
}

}  // namespace standin

// --- The exports ---------------------------------------------------------------------------

BOOL WINAPI CeGetVersionEx(CEOSVERSIONINFO* versionInformation) {
    // The exports share one pattern: an inner function does the work and gives its error,
    // ReportDeviceError() gets the outcome, and one journal line tells of the call whether it
    // succeeded or failed.
    DWORD error = ERROR_SUCCESS;
    const bool ok = Version(versionInformation, error);
    ReportDeviceError(ok, error);
    JournalAppend(L"CeGetVersionEx " +
                  (versionInformation ? L"size=" + Dec(versionInformation->dwOSVersionInfoSize) : std::wstring(L"(null)")) +
                  (ok ? L" -> 1" : L" -> 0" + ErrorText(false, error)));
    return ok;
}

BOOL WINAPI CeGetDiskFreeSpaceEx(LPCWSTR directoryName, PULARGE_INTEGER freeBytesAvailableToCaller,
                                 PULARGE_INTEGER totalNumberOfBytes, PULARGE_INTEGER totalNumberOfFreeBytes) {
    ULARGE_INTEGER available{}, total{}, totalFree{};
    DWORD error = ERROR_SUCCESS;
    const bool ok = Space(directoryName, available, total, totalFree, error);
    // The caller's variables are written on success only, and each may be null. The journal reads
    // the local copies, so it has the figures either way.
    if (ok) {
        if (freeBytesAvailableToCaller) *freeBytesAvailableToCaller = available;
        if (totalNumberOfBytes) *totalNumberOfBytes = total;
        if (totalNumberOfFreeBytes) *totalNumberOfFreeBytes = totalFree;
    }
    ReportDeviceError(ok, error);
    JournalAppend(L"CeGetDiskFreeSpaceEx " + PathText(directoryName) +
                  (ok ? L" -> 1 free=" + std::to_wstring(available.QuadPart) + L" total=" +
                            std::to_wstring(total.QuadPart)
                      : L" -> 0" + ErrorText(false, error)));
    return ok;
}

DWORD WINAPI CeGetSpecialFolderPath(int folder, DWORD bufferLength, LPWSTR buffer) {
    DWORD answer = 0;
    DWORD error = ERROR_SUCCESS;
    const bool ok = Folder(folder, bufferLength, buffer, answer, error);
    ReportDeviceError(ok, error);
    JournalAppend(L"CeGetSpecialFolderPath id=" + std::to_wstring(folder) + L" length=" + Dec(bufferLength) +
                  L" -> " + Dec(answer) + ErrorText(ok, error));
    return ok ? answer : 0;
}

LONG WINAPI CeRegOpenKeyEx(HKEY key, LPCWSTR subKey, DWORD options, REGSAM samDesired, PHKEY result) {
    HANDLE opened = nullptr;
    DWORD error = ERROR_SUCCESS;
    const bool ok = OpenKey(key, subKey, options, samDesired, result, opened, error);
    ReportDeviceError(ok, error);
    const LONG answer = RegistryAnswer(ok, error);
    // The new key is journaled from `opened`, not from `*result`, which may be a null pointer when
    // the call was refused.
    JournalAppend(L"CeRegOpenKeyEx " + Hex(reinterpret_cast<ULONG_PTR>(key)) + L" " + PathText(subKey) +
                  L" options=" + Dec(options) + L" sam=" + Hex(samDesired) + RegistryOutcome(answer, error) +
                  (ok ? L" key=" + Hex(reinterpret_cast<ULONG_PTR>(opened)) : L""));
    return answer;
}

LONG WINAPI CeRegQueryValueEx(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data,
                              LPDWORD dataBytes) {
    // Kept for the journal, because the query replaces it with the needed size.
    const DWORD room = dataBytes ? *dataBytes : 0;
    DWORD error = ERROR_SUCCESS;
    const bool ok = QueryValue(key, valueName, reserved, type, data, dataBytes, error);
    ReportDeviceError(ok, error);
    const LONG answer = RegistryAnswer(ok, error);
    JournalAppend(L"CeRegQueryValueEx " + Hex(reinterpret_cast<ULONG_PTR>(key)) + L" " + PathText(valueName) +
                  L" room=" + Dec(room) + RegistryOutcome(answer, error) +
                  (dataBytes && (ok || error == ERROR_MORE_DATA) ? L" size=" + Dec(*dataBytes) : L""));
    return answer;
}

LONG WINAPI CeRegCloseKey(HKEY key) {
    DWORD error = ERROR_SUCCESS;
    const bool ok = CloseKey(key, error);
    ReportDeviceError(ok, error);
    const LONG answer = RegistryAnswer(ok, error);
    JournalAppend(L"CeRegCloseKey " + Hex(reinterpret_cast<ULONG_PTR>(key)) + RegistryOutcome(answer, error));
    // A close changes the number of open handles, so the status file is written again.
    WriteStatus();
    return answer;
}

BOOL WINAPI CeCreateProcess(LPCWSTR applicationName, LPCWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                            LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                            LPVOID environment, LPWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                            CE_PROCESS_INFORMATION* processInformation) {
    DWORD error = ERROR_SUCCESS;
    // The device supports none of these: anything but NULL, FALSE and 0 is refused.
    const bool unsupported = processAttributes || threadAttributes || inheritHandles || creationFlags ||
                             environment || currentDirectory || startupInfo;
    // The entry check comes before the refusal, so with the link down the caller gets that error
    // and not the one for its arguments.
    const bool ok = unsupported ? (EnterDeviceCall(error) && Fail(error, ERROR_INVALID_PARAMETER))
                                : Start(applicationName, processInformation, error);
    ReportDeviceError(ok, error);
    // `processInformation` is read only on success, as Start() refuses a null one. The command
    // line is journaled and has no other effect.
    JournalAppend(L"CeCreateProcess " + PathText(applicationName) + L" args=" + PathText(commandLine) +
                  (ok ? L" -> 1 pid=" + Hex(processInformation->dwProcessId) + L" process=" +
                            Hex(reinterpret_cast<ULONG_PTR>(processInformation->hProcess)) + L" thread=" +
                            Hex(reinterpret_cast<ULONG_PTR>(processInformation->hThread))
                      : L" -> 0" + ErrorText(false, error)));
    return ok;
}
