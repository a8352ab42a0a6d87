// The device Remote API of the stand-in: the device file system is a host folder,
// handles come from our own table, and every call is written to the journal.
#include "CallFaults.h"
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

namespace {

// The entry check under its older name, for device functions written against it. A caller
// that then reports kNotConnectedError itself sets CeGetLastError to 1167 where a dropped
// link leaves it stale: new functions use EnterDeviceCall and ReportDeviceError.
[[maybe_unused]] bool Connected() {
    DWORD error = ERROR_SUCCESS;
    return EnterDeviceCall(error);
}

// The path each open search was made for, so that its later entries get the object
// identifiers its first one got. Only searches with a next entry are kept.
CriticalSection g_searchLock;
std::map<HANDLE, std::wstring> g_searchFolders;

void RememberSearchFolder(HANDLE handle, LPCWSTR path) {
    SharedLock hold(g_searchLock);
    g_searchFolders[handle] = path;
}

std::wstring SearchFolder(HANDLE handle) {
    SharedLock hold(g_searchLock);
    const auto found = g_searchFolders.find(handle);
    return found == g_searchFolders.end() ? std::wstring(L"\\") : found->second;
}

void ForgetSearchFolder(HANDLE handle) {
    SharedLock hold(g_searchLock);
    g_searchFolders.erase(handle);
}

std::wstring HandleText(HANDLE handle) { return Hex(reinterpret_cast<ULONG_PTR>(handle)); }

bool Fail(DWORD& error, DWORD code) {
    error = code;
    return false;
}

// The call that crossed the link's limit: the link is down from now on.
bool LinkDropped(DWORD& error) {
    DropLink();
    SetRapiError(kLinkLostRapiError);
    return Fail(error, kLinkLost);
}

// The chosen-call faults (CallFaults.h) around the work of one device function: a failing
// call does nothing; a drop before the work does nothing either, a drop after it keeps
// what the work did and loses only its answer.
// A closing that fails lets its handle go all the same (`failed`), as callers' handle owners
// assume.
template <class Work, class Failed = void (*)()>
bool WithCallFault(const wchar_t* function, DWORD& error, Work&& work, Failed failed = [] {}) {
    switch (TakeCallFault(function, error)) {
    case CallFault::Fail:
        failed();
        SetRapiError(S_OK);
        return false;
    case CallFault::DropBefore:
        return LinkDropped(error);
    case CallFault::DropAfter:
        work();
        return LinkDropped(error);
    default:
        return work();
    }
}

std::wstring ErrorText(bool ok, DWORD error) {
    if (ok) return std::wstring();
    return error == kLinkLost ? std::wstring(L" link=down") : L" error=" + Dec(error);
}

// " -> 1", or " -> 0 error=N" for a failure.
std::wstring Outcome(bool ok, DWORD error) {
    return ok ? std::wstring(L" -> 1") : L" -> 0" + ErrorText(false, error);
}

bool IsDotEntry(const wchar_t* name) {
    return name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'));
}

// A stable identifier for a device path, independent of letter case as on the device.
DWORD ObjectId(LPCWSTR devicePath, const wchar_t* name) {
    const wchar_t* folderEnd = devicePath;
    for (const wchar_t* c = devicePath; *c; ++c)
        if (*c == L'\\') folderEnd = c + 1;
    DWORD hash = 2166136261u;  // FNV-1a
    auto add = [&hash](wchar_t c) {
        hash ^= static_cast<DWORD>(std::towupper(c));
        hash *= 16777619u;
    };
    for (const wchar_t* c = devicePath; c != folderEnd; ++c) add(*c);
    for (const wchar_t* c = name; *c; ++c) add(*c);
    return hash ? hash : 1;
}

bool WantsWrite(DWORD access) {
    return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}

// Answers a search for one name without the host search, which under Wine costs a
// directory handle (over 100 us a call): the attributes, and the name as stored from the
// host's own resolution of the path (Wine's wine_get_unix_file_name). Only when that is
// exactly what the host search would give; otherwise, and for every failure, false.
using UnixNameFn = char*(CDECL*)(LPCWSTR);

// Looked up at the first search, and kept at namespace scope rather than in a function's
// static: the guarded initialisation of one takes the C++ runtime's guard lock, a
// semaphore that no unload of the DLL gives back. Two first searches at once look it up
// twice, to the same answer.
std::atomic<UnixNameFn> wineUnixName{nullptr};
std::atomic<bool> wineUnixNameLookedUp{false};

UnixNameFn WineUnixName() {
    if (!wineUnixNameLookedUp.load()) {
        wineUnixName.store(reinterpret_cast<UnixNameFn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"))));
        wineUnixNameLookedUp.store(true);
    }
    return wineUnixName.load();
}

bool FindByName(const std::wstring& host, WIN32_FIND_DATAW& found) {
    const UnixNameFn unixName = WineUnixName();
    if (!unixName) return false;
    const wchar_t* name = host.c_str() + host.rfind(L'\\') + 1;
    // Patterns and an empty last component (a trailing separator) are the host search's.
    if (!*name || wcspbrk(name, L"*?")) return false;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(host.c_str(), GetFileExInfoStandard, &data)) return false;
    char* resolved = unixName(host.c_str());
    if (!resolved) return false;
    const char* stored = strrchr(resolved, '/');
    stored = stored ? stored + 1 : resolved;
    // Plain ASCII equal to the request but for case: anything else (trimmed dots, short
    // names, other encodings) is left to the host search.
    size_t i = 0;
    for (; stored[i] && name[i] && i + 1 < MAX_PATH; ++i) {
        const auto c = static_cast<unsigned char>(stored[i]);
        if (c >= 0x80 || name[i] >= 0x80 || std::towupper(c) != std::towupper(name[i])) break;
        found.cFileName[i] = static_cast<wchar_t>(c);
    }
    const bool exact = !stored[i] && !name[i];
    HeapFree(GetProcessHeap(), 0, resolved);
    if (!exact) return false;
    found.cFileName[i] = L'\0';
    found.dwFileAttributes = data.dwFileAttributes;
    found.ftCreationTime = data.ftCreationTime;
    found.ftLastAccessTime = data.ftLastAccessTime;
    found.ftLastWriteTime = data.ftLastWriteTime;
    found.nFileSizeHigh = data.nFileSizeHigh;
    found.nFileSizeLow = data.nFileSizeLow;
    return true;
}

bool FindFirst(LPCWSTR fileName, CE_FIND_DATA* record, HANDLE& answer, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    std::wstring host;
    if (!MapPath(fileName, host, error)) return false;
    if (!record) return Fail(error, ERROR_INVALID_PARAMETER);
    FaultHit fault;
    if (TakeFault(Op::Find, fault, fileName)) return Fail(error, fault.error);

    WIN32_FIND_DATAW found;
    HANDLE search = INVALID_HANDLE_VALUE;  // none for a name answered directly: no next entry to ask for
    if (!FindByName(host, found)) {
        search = FindFirstFileW(host.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) {
            error = GetLastError();
            if (error == ERROR_NO_MORE_FILES) error = ERROR_FILE_NOT_FOUND;
            return false;
        }
        while (IsDotEntry(found.cFileName)) {
            if (!FindNextFileW(search, &found)) {
                FindClose(search);
                return Fail(error, ERROR_FILE_NOT_FOUND);
            }
        }
    }
    *record = CE_FIND_DATA{};
    record->dwFileAttributes = found.dwFileAttributes;
    record->ftCreationTime = found.ftCreationTime;
    record->ftLastAccessTime = found.ftLastAccessTime;
    record->ftLastWriteTime = found.ftLastWriteTime;
    record->nFileSizeHigh = found.nFileSizeHigh;
    record->nFileSizeLow = found.nFileSizeLow;
    record->dwOID = ObjectId(fileName, found.cFileName);
    // Up to the terminator only: the rest of the host's buffer is not ours to pass on.
    for (size_t i = 0; i + 1 < MAX_PATH && found.cFileName[i]; ++i) record->cFileName[i] = found.cFileName[i];
    answer = AddHandle(Kind::Search, search);
    if (search != INVALID_HANDLE_VALUE) RememberSearchFolder(answer, fileName);
    return true;
}

bool Create(LPCWSTR fileName, DWORD access, DWORD share, DWORD disposition, DWORD flags,
            HANDLE& answer, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    std::wstring host;
    if (!MapPath(fileName, host, error)) return false;
    FaultHit fault;
    const bool creates = disposition == CREATE_ALWAYS || disposition == CREATE_NEW || disposition == OPEN_ALWAYS;
    if (disposition == OPEN_EXISTING && TakeFault(Op::OpenRead, fault, fileName)) return Fail(error, fault.error);
    if (creates && TakeFault(Op::OpenWrite, fault, fileName)) return Fail(error, fault.error);

    // The host ignores read-only for root, and would open a folder given the right flags.
    if (disposition != CREATE_NEW) {
        const DWORD attributes = GetFileAttributesW(host.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
                // Devices before CE 4.20 open a folder as a file that reads as empty.
                if (DirsOpenable() && disposition == OPEN_EXISTING && !WantsWrite(access)) {
                    answer = AddHandle(Kind::File, INVALID_HANDLE_VALUE);
                    return true;
                }
                return Fail(error, ERROR_ACCESS_DENIED);
            }
            if ((attributes & FILE_ATTRIBUTE_READONLY) &&
                (WantsWrite(access) || disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING))
                return Fail(error, ERROR_ACCESS_DENIED);
        }
    }
    // Reads and writes here are synchronous, whatever the caller asked for.
    HANDLE file = CreateFileW(host.c_str(), access, share, nullptr, disposition,
                              flags & ~static_cast<DWORD>(FILE_FLAG_OVERLAPPED), nullptr);
    if (file == INVALID_HANDLE_VALUE) return Fail(error, GetLastError());
    // As on Windows, these tell the caller whether the file was already there.
    if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
        SetDeviceError(GetLastError() == ERROR_ALREADY_EXISTS ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    answer = AddHandle(Kind::File, file, fileName);
    return true;
}

bool Read(HANDLE file, LPVOID buffer, DWORD request, DWORD& done, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    const auto object = FindHandle(file, Kind::File);
    if (!object) return Fail(error, ERROR_INVALID_HANDLE);
    const DWORD asked = request;
    FaultHit fault;
    if (TakeFault(Op::Read, fault, object->devicePath())) return Fail(error, fault.error);
    // A link that delivers a file in pieces: a success with fewer bytes than asked for.
    if (TakeFault(Op::ShortRead, fault) && fault.value < request) request = fault.value;
    done = 0;
    if (object->folder()) return true;
    // Ask the host only for what the file still holds: Wine touches every page of a read
    // buffer up to the request, which would make a small read from a large buffer slow.
    LARGE_INTEGER size, position, zero;
    zero.QuadPart = 0;
    if (GetFileSizeEx(object->host(), &size) && SetFilePointerEx(object->host(), zero, &position, FILE_CURRENT)) {
        const LONGLONG left = size.QuadPart > position.QuadPart ? size.QuadPart - position.QuadPart : 0;
        if (left < request) request = static_cast<DWORD>(left);
    }
    // The link may drop within this read: then only what crossed before it arrives.
    const bool linkHolds = CrossLink(request);
    if (request != 0 && !ReadFile(object->host(), buffer, request, &done, nullptr) && linkHolds)
        return Fail(error, GetLastError());
    if (!linkHolds) return LinkDropped(error);
    // A link that reports more bytes than it was asked for (and delivered).
    if (TakeFault(Op::OverRead, fault)) done = asked + fault.value;
    return true;
}

bool Write(HANDLE file, LPCVOID buffer, DWORD request, DWORD& done, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    const auto object = FindHandle(file, Kind::File);
    if (!object) return Fail(error, ERROR_INVALID_HANDLE);
    if (object->folder()) return Fail(error, ERROR_ACCESS_DENIED);
    FaultHit fault;
    if (TakeFault(Op::Write, fault, object->devicePath())) return Fail(error, fault.error);
    object->MarkWritten();
    if (TakeFault(Op::ShortWrite, fault)) {
        // Reported as a success, like a host write that ran out of room.
        const DWORD part = fault.value < request ? fault.value : request;
        if (!WriteFile(object->host(), buffer, part, &done, nullptr)) return Fail(error, GetLastError());
        return true;
    }
    // The link may drop within this write: then only what crossed before it is written.
    DWORD crossing = request;
    if (!CrossLink(crossing)) {
        if (crossing) WriteFile(object->host(), buffer, crossing, &done, nullptr);
        return LinkDropped(error);
    }
    if (!WriteFile(object->host(), buffer, request, &done, nullptr)) return Fail(error, GetLastError());
    // A full host disk may accept part of a write and still report success.
    if (done < request) return Fail(error, ERROR_DISK_FULL);
    return true;
}

bool Delete(LPCWSTR fileName, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    std::wstring host;
    if (!MapPath(fileName, host, error)) return false;
    FaultHit fault;
    if (TakeFault(Op::Delete, fault, fileName)) return Fail(error, fault.error);
    const DWORD attributes = GetFileAttributesW(host.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)))
        return Fail(error, ERROR_ACCESS_DENIED);
    if (!DeleteFileW(host.c_str())) return Fail(error, GetLastError());
    return true;
}

// Keeps the first `bytes` of a file, as a storage card that could not take its tail.
void KeepOnly(HANDLE host, DWORD bytes) {
    LARGE_INTEGER size, keep;
    keep.QuadPart = bytes;
    if (GetFileSizeEx(host, &size) && size.QuadPart > keep.QuadPart &&
        SetFilePointerEx(host, keep, nullptr, FILE_BEGIN))
        SetEndOfFile(host);
}

bool Close(HANDLE handle, Kind kind, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    if (kind == Kind::File) {
        const auto object = FindHandle(handle, Kind::File);
        FaultHit fault;
        // The handle is gone all the same: the file is closed, only its tail is lost.
        if (object && object->written() && TakeFault(Op::Close, fault)) {
            KeepOnly(object->host(), fault.value);
            RemoveHandle(handle, kind);
            return Fail(error, fault.error);
        }
        // A store that took every write and the closing, and kept less all the same.
        if (object && object->written() && TakeFault(Op::LossyClose, fault)) KeepOnly(object->host(), fault.value);
    }
    // CeCloseHandle closes a started process's handles too.
    if (!RemoveHandle(handle, kind) && !(kind == Kind::File && RemoveHandle(handle, Kind::Process)))
        return Fail(error, ERROR_INVALID_HANDLE);
    if (kind == Kind::Search) ForgetSearchFolder(handle);
    return true;
}

// --- The functions of the second class ---------------------------------------------------

// The record of one host entry, as the device's search gives it.
void FillRecord(const WIN32_FIND_DATAW& found, const std::wstring& searchPath, CE_FIND_DATA& record) {
    record = CE_FIND_DATA{};
    record.dwFileAttributes = found.dwFileAttributes;
    record.ftCreationTime = found.ftCreationTime;
    record.ftLastAccessTime = found.ftLastAccessTime;
    record.ftLastWriteTime = found.ftLastWriteTime;
    record.nFileSizeHigh = found.nFileSizeHigh;
    record.nFileSizeLow = found.nFileSizeLow;
    record.dwOID = ObjectId(searchPath.c_str(), found.cFileName);
    for (size_t i = 0; i + 1 < MAX_PATH && found.cFileName[i]; ++i) record.cFileName[i] = found.cFileName[i];
}

bool FindNext(HANDLE handle, CE_FIND_DATA* record, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    const auto object = FindHandle(handle, Kind::Search);
    if (!object) return Fail(error, ERROR_INVALID_HANDLE);
    if (!record) return Fail(error, ERROR_INVALID_PARAMETER);
    // A search answered by name alone has no next entry.
    if (object->host() == INVALID_HANDLE_VALUE) return Fail(error, ERROR_NO_MORE_FILES);
    WIN32_FIND_DATAW found;
    do {
        if (!FindNextFileW(object->host(), &found)) return Fail(error, GetLastError());
    } while (IsDotEntry(found.cFileName));
    FillRecord(found, SearchFolder(handle), *record);
    return true;
}

// The path calls: connection, then the path, then the host.
bool CreateFolder(LPCWSTR path, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    std::wstring host;
    if (!MapPath(path, host, error)) return false;
    if (!CreateDirectoryW(host.c_str(), nullptr)) return Fail(error, GetLastError());
    return true;
}

bool RemoveFolder(LPCWSTR path, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    std::wstring host;
    if (!MapPath(path, host, error)) return false;
    // The root is no folder one can remove.
    if (path[wcsspn(path, L"\\")] == L'\0') return Fail(error, ERROR_ACCESS_DENIED);
    const DWORD attributes = GetFileAttributesW(host.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Fail(error, ERROR_DIRECTORY);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        return Fail(error, ERROR_ACCESS_DENIED);
    if (!RemoveDirectoryW(host.c_str())) return Fail(error, GetLastError());
    return true;
}

bool Rename(LPCWSTR existing, LPCWSTR replacement, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    std::wstring from, to;
    if (!MapPath(existing, from, error) || !MapPath(replacement, to, error)) return false;
    // As on the device: an existing target is never replaced.
    if (!MoveFileW(from.c_str(), to.c_str())) return Fail(error, GetLastError());
    return true;
}

bool Attributes(LPCWSTR path, DWORD& answer, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    std::wstring host;
    if (!MapPath(path, host, error)) return false;
    answer = GetFileAttributesW(host.c_str());
    if (answer == INVALID_FILE_ATTRIBUTES) return Fail(error, GetLastError());
    return true;
}

// CeFindAllFiles: every entry that matches, dot entries skipped, with the fields the
// flags name; in one array of ours (AddBuffer) that CeRapiFreeBuffer gives back.
bool FindAll(LPCWSTR path, DWORD flags, LPDWORD count, CE_FIND_DATA** array, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    std::wstring host;
    if (!MapPath(path, host, error)) return false;
    if (!count || !array) return Fail(error, ERROR_INVALID_PARAMETER);
    FaultHit fault;
    if (TakeFault(Op::FindAll, fault, path)) return Fail(error, fault.error);
    *count = 0;
    *array = nullptr;
    std::vector<CE_FIND_DATA> records;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(host.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES) return true;
        if (code == ERROR_PATH_NOT_FOUND && CurrentLinkSettings().findAllMissingEmpty) return true;
        return Fail(error, code);
    }
    do {
        if (IsDotEntry(found.cFileName)) continue;
        CE_FIND_DATA full;
        FillRecord(found, path, full);
        CE_FIND_DATA record{};
        if (flags & FAF_ATTRIBUTES) record.dwFileAttributes = full.dwFileAttributes;
        // The object store keeps one time: the three read the same.
        if (flags & FAF_CREATION_TIME) record.ftCreationTime = full.ftLastWriteTime;
        if (flags & FAF_LASTACCESS_TIME) record.ftLastAccessTime = full.ftLastWriteTime;
        if (flags & FAF_LASTWRITE_TIME) record.ftLastWriteTime = full.ftLastWriteTime;
        if (flags & FAF_SIZE_HIGH) record.nFileSizeHigh = full.nFileSizeHigh;
        if (flags & FAF_SIZE_LOW) record.nFileSizeLow = full.nFileSizeLow;
        if (flags & FAF_OID) record.dwOID = full.dwOID;
        if (flags & FAF_NAME) std::memcpy(record.cFileName, full.cFileName, sizeof record.cFileName);
        records.push_back(record);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    if (records.empty()) return true;
    void* buffer = AddBuffer(records.size() * sizeof(CE_FIND_DATA));
    if (!buffer) return Fail(error, ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(buffer, records.data(), records.size() * sizeof(CE_FIND_DATA));
    *array = static_cast<CE_FIND_DATA*>(buffer);
    *count = static_cast<DWORD>(records.size());
    return true;
}

bool GetTimes(HANDLE file, LPFILETIME creation, LPFILETIME access, LPFILETIME write, DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    const auto object = FindHandle(file, Kind::File);
    if (!object || object->folder()) return Fail(error, ERROR_INVALID_HANDLE);
    FaultHit fault;
    if (TakeFault(Op::GetTime, fault, object->devicePath())) return Fail(error, fault.error);
    FILETIME one;
    if (!GetFileTime(object->host(), nullptr, nullptr, &one)) return Fail(error, GetLastError());
    if (creation) *creation = one;
    if (access) *access = one;
    if (write) *write = one;
    return true;
}

bool SetTimes(HANDLE file, const FILETIME* creation, const FILETIME* access, const FILETIME* write,
              DWORD& error) {
    if (!EnterDeviceCall(error)) return false;
    const auto object = FindHandle(file, Kind::File);
    if (!object || object->folder()) return Fail(error, ERROR_INVALID_HANDLE);
    FaultHit fault;
    if (TakeFault(Op::SetTime, fault, object->devicePath())) return Fail(error, fault.error);
    // One time per file: the last-write time given wins, else whichever is given.
    const FILETIME* one = write ? write : access ? access : creation;
    if (!one) return true;
    if (!SetFileTime(object->host(), one, one, one)) return Fail(error, GetLastError());
    return true;
}

std::wstring TimeText(const FILETIME* time) {
    if (!time) return L"0";
    wchar_t text[24];
    swprintf(text, 24, L"0x%08lX%08lX", static_cast<unsigned long>(time->dwHighDateTime),
             static_cast<unsigned long>(time->dwLowDateTime));
    return text;
}

}  // namespace

// The start of a new session by the start mode: null when it is complete at once.
static std::shared_ptr<PendingStart> PlanStart(RAPIINIT* init) {
    const LinkSettings settings = CurrentLinkSettings();
    switch (settings.start) {
    case StartMode::Delay: return PendingStart::Make(init, settings.startDelay, S_OK);
    case StartMode::Fail: return PendingStart::Make(init, settings.startDelay, settings.startError);
    case StartMode::Random:
        return PendingStart::Make(init, RandomStartDelay(settings.randomLow, settings.randomHigh), S_OK);
    case StartMode::Never: return PendingStart::Make(init, INFINITE, S_OK);
    default: return nullptr;
    }
}

HRESULT WINAPI CeRapiInitEx(RAPIINIT* init) {
    RefreshControl();
    SleepCallDelay();
    HRESULT answer = S_OK;
    HRESULT rapiError = S_OK;
    const bool validRecord = init && init->cbSize == sizeof(RAPIINIT);
    FaultHit fault;
    std::shared_ptr<PendingStart> start;
    if (!validRecord) {
        answer = rapiError = E_INVALIDARG;
    } else if (LinkDown()) {
        answer = rapiError = kLinkLostRapiError;
    } else if (OpeningRefused()) {
        answer = rapiError = CERAPI_E_ALREADYINITIALIZED;
    } else if (!DeviceConnected()) {
        answer = kInitFailed;
        rapiError = kNotConnectedRapiError;
    } else if (TakeFault(Op::Init, fault)) {
        rapiError = static_cast<HRESULT>(fault.error);
        answer = FAILED(rapiError) ? rapiError : E_FAIL;
    } else {
        start = PlanStart(init);
        const Opening opening = OpenBracket(start);
        if (opening == Opening::Refused) answer = rapiError = CERAPI_E_ALREADYINITIALIZED;
        if (opening != Opening::Outermost) start = nullptr;
    }
    // A library that keeps the last opening's code: a start that completes later leaves
    // E_PENDING behind.
    if (start && StickyRapiError() && rapiError == S_OK) rapiError = E_PENDING;
    SetRapiError(rapiError);
    // A start that completes later writes the outcome itself, when it completes.
    if (start)
        init->heRapiInit = start->event();
    else if (validRecord)
        init->hrRapiInit = answer;
    JournalAppend(L"CeRapiInitEx " + (init ? L"size=" + Dec(init->cbSize) : std::wstring(L"(null)")) +
                  L" -> " + Hex(static_cast<DWORD>(answer)) + (start ? L" event=" + Ptr(init->heRapiInit) : L""));
    return answer;
}

HRESULT WINAPI CeRapiUninit() {
    EnsureStarted();
    SleepCallDelay();
    const bool closed = CloseBracket();
    const HRESULT answer = closed ? S_OK : E_FAIL;
    JournalAppend(closed ? std::wstring(L"CeRapiUninit") : L"CeRapiUninit -> " + Hex(static_cast<DWORD>(answer)));
    WriteStatus();
    return answer;
}

HRESULT WINAPI CeRapiGetError() {
    const HRESULT answer = CurrentRapiError();
    JournalAppend(L"CeRapiGetError -> " + Hex(static_cast<DWORD>(answer)));
    return answer;
}

DWORD WINAPI CeGetLastError() {
    const DWORD answer = DeviceError();
    JournalAppend(L"CeGetLastError -> " + Dec(answer));
    return answer;
}

HANDLE WINAPI CeFindFirstFile(LPCWSTR fileName, CE_FIND_DATA* findData) {
    HANDLE answer = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_SUCCESS;
    const bool ok = WithCallFault(L"CeFindFirstFile", error, [&] { return FindFirst(fileName, findData, answer, error); });
    if (!ok) answer = INVALID_HANDLE_VALUE;
    ReportDeviceError(ok, error);
    JournalAppend(L"CeFindFirstFile " + PathText(fileName) + L" -> " + HandleText(answer) + ErrorText(ok, error));
    return answer;
}

BOOL WINAPI CeFindClose(HANDLE findHandle) {
    DWORD error = ERROR_SUCCESS;
    const bool ok = WithCallFault(
        L"CeFindClose", error, [&] { return Close(findHandle, Kind::Search, error); },
        [&] { RemoveHandle(findHandle, Kind::Search); });
    ReportDeviceError(ok, error);
    // A closing shows its answer only when it fails.
    JournalAppend(L"CeFindClose " + HandleText(findHandle) + (ok ? std::wstring() : Outcome(ok, error)));
    WriteStatus();
    return ok;
}

HANDLE WINAPI CeCreateFile(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                           LPSECURITY_ATTRIBUTES securityAttributes, DWORD creationDisposition,
                           DWORD flagsAndAttributes, HANDLE templateFile) {
    HANDLE answer = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_SUCCESS;
    const bool ok = WithCallFault(L"CeCreateFile", error, [&] {
        return Create(fileName, desiredAccess, shareMode, creationDisposition, flagsAndAttributes, answer, error);
    });
    if (!ok) answer = INVALID_HANDLE_VALUE;
    ReportDeviceError(ok, error);
    JournalAppend(L"CeCreateFile " + PathText(fileName) + L" access=" + Hex(desiredAccess) +
                  L" share=" + Dec(shareMode) + L" sec=" + Ptr(securityAttributes) +
                  L" disp=" + Dec(creationDisposition) + L" attr=" + Hex(flagsAndAttributes) +
                  L" tmpl=" + Ptr(templateFile) + L" -> " + HandleText(answer) + ErrorText(ok, error));
    return answer;
}

BOOL WINAPI CeReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED) {
    DWORD done = 0;
    DWORD error = ERROR_SUCCESS;
    const bool ok = WithCallFault(L"CeReadFile", error, [&] { return Read(file, buffer, bytesToRead, done, error); });
    if (bytesRead) *bytesRead = done;
    ReportDeviceError(ok, error);
    JournalAppend(L"CeReadFile " + HandleText(file) + L" request=" + Dec(bytesToRead) + L" -> " +
                  (ok ? L"1" : L"0") + L" read=" + Dec(done) + ErrorText(ok, error));
    return ok;
}

BOOL WINAPI CeWriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                        LPOVERLAPPED) {
    DWORD done = 0;
    DWORD error = ERROR_SUCCESS;
    const bool ok = WithCallFault(L"CeWriteFile", error, [&] { return Write(file, buffer, bytesToWrite, done, error); });
    if (bytesWritten) *bytesWritten = done;
    ReportDeviceError(ok, error);
    JournalAppend(L"CeWriteFile " + HandleText(file) + L" request=" + Dec(bytesToWrite) + L" -> " +
                  (ok ? L"1" : L"0") + L" written=" + Dec(done) + ErrorText(ok, error));
    return ok;
}

BOOL WINAPI CeCloseHandle(HANDLE object) {
    DWORD error = ERROR_SUCCESS;
    const bool ok = WithCallFault(
        L"CeCloseHandle", error, [&] { return Close(object, Kind::File, error); },
        [&] { RemoveHandle(object, Kind::File); });
    ReportDeviceError(ok, error);
    JournalAppend(L"CeCloseHandle " + HandleText(object) + (ok ? std::wstring() : Outcome(ok, error)));
    WriteStatus();
    return ok;
}

BOOL WINAPI CeDeleteFile(LPCWSTR fileName) {
    DWORD error = ERROR_SUCCESS;
    const bool ok = WithCallFault(L"CeDeleteFile", error, [&] { return Delete(fileName, error); });
    ReportDeviceError(ok, error);
    JournalAppend(L"CeDeleteFile " + PathText(fileName) + Outcome(ok, error));
    return ok;
}

BOOL WINAPI CeFindNextFile(HANDLE findHandle, CE_FIND_DATA* findData) {
    DWORD error = ERROR_SUCCESS;
    const bool ok = WithCallFault(L"CeFindNextFile", error, [&] { return FindNext(findHandle, findData, error); });
    ReportDeviceError(ok, error);
    JournalAppend(L"CeFindNextFile " + HandleText(findHandle) + Outcome(ok, error));
    return ok;
}

BOOL WINAPI CeCreateDirectory(LPCWSTR pathName, LPSECURITY_ATTRIBUTES securityAttributes) {
    DWORD error = ERROR_SUCCESS;
    const bool ok = WithCallFault(L"CeCreateDirectory", error, [&] { return CreateFolder(pathName, error); });
    ReportDeviceError(ok, error);
    JournalAppend(L"CeCreateDirectory " + PathText(pathName) + L" sec=" + Ptr(securityAttributes) + Outcome(ok, error));
    return ok;
}

BOOL WINAPI CeRemoveDirectory(LPCWSTR pathName) {
    DWORD error = ERROR_SUCCESS;
    const bool ok = WithCallFault(L"CeRemoveDirectory", error, [&] { return RemoveFolder(pathName, error); });
    ReportDeviceError(ok, error);
    JournalAppend(L"CeRemoveDirectory " + PathText(pathName) + Outcome(ok, error));
    return ok;
}

BOOL WINAPI CeMoveFile(LPCWSTR existingFileName, LPCWSTR newFileName) {
    DWORD error = ERROR_SUCCESS;
    const bool ok = WithCallFault(L"CeMoveFile", error, [&] { return Rename(existingFileName, newFileName, error); });
    ReportDeviceError(ok, error);
    JournalAppend(L"CeMoveFile " + PathText(existingFileName) + L" " + PathText(newFileName) + Outcome(ok, error));
    return ok;
}

DWORD WINAPI CeGetFileAttributes(LPCWSTR fileName) {
    DWORD answer = INVALID_FILE_ATTRIBUTES;
    DWORD error = ERROR_SUCCESS;
    const bool ok = WithCallFault(L"CeGetFileAttributes", error, [&] { return Attributes(fileName, answer, error); });
    if (!ok) answer = INVALID_FILE_ATTRIBUTES;
    ReportDeviceError(ok, error);
    JournalAppend(L"CeGetFileAttributes " + PathText(fileName) + L" -> " + Hex(answer) + ErrorText(ok, error));
    return answer;
}

BOOL WINAPI CeFindAllFiles(LPCWSTR path, DWORD flags, LPDWORD foundCount, CE_FIND_DATA** findDataArray) {
    DWORD error = ERROR_SUCCESS;
    const bool ok = FindAll(path, flags, foundCount, findDataArray, error);
    ReportDeviceError(ok, error);
    JournalAppend(L"CeFindAllFiles " + PathText(path) + L" flags=" + Hex(flags) + Outcome(ok, error) +
                  (ok ? L" count=" + Dec(*foundCount) : std::wstring()));
    return ok;
}

// Gives back memory on the desktop: no device call, so it works with the link down too.
HRESULT WINAPI CeRapiFreeBuffer(LPVOID buffer) {
    const HRESULT answer = !buffer || FreeBuffer(buffer) ? S_OK : E_INVALIDARG;
    JournalAppend(L"CeRapiFreeBuffer " + Ptr(buffer) + L" -> " + Hex(static_cast<DWORD>(answer)));
    return answer;
}

BOOL WINAPI CeGetFileTime(HANDLE file, LPFILETIME creationTime, LPFILETIME lastAccessTime, LPFILETIME lastWriteTime) {
    DWORD error = ERROR_SUCCESS;
    const bool ok = GetTimes(file, creationTime, lastAccessTime, lastWriteTime, error);
    ReportDeviceError(ok, error);
    JournalAppend(L"CeGetFileTime " + HandleText(file) + Outcome(ok, error));
    return ok;
}

BOOL WINAPI CeSetFileTime(HANDLE file, const FILETIME* creationTime, const FILETIME* lastAccessTime,
                          const FILETIME* lastWriteTime) {
    DWORD error = ERROR_SUCCESS;
    const bool ok = SetTimes(file, creationTime, lastAccessTime, lastWriteTime, error);
    ReportDeviceError(ok, error);
    JournalAppend(L"CeSetFileTime " + HandleText(file) + L" create=" + TimeText(creationTime) + L" access=" +
                  TimeText(lastAccessTime) + L" write=" + TimeText(lastWriteTime) + Outcome(ok, error));
    return ok;
}
