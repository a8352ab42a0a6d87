#include "VantrelTestSupport.h"

#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vt {

std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) {
        if (c == L'\r') narrow += "\\r";
        else if (c == L'\n') narrow += "\\n";
        else if (c >= 32 && c < 127) narrow += static_cast<char>(c);
        else {
            char escaped[12];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(c));
            narrow += escaped;
        }
    }
    return narrow;
}

// Names are prefix, process id and a counter, such as vantrel-device-4120-1. The interlocked
// counter keeps threads of one process apart. A folder left by an earlier process with the same id
// only costs another turn of the loop; other failures give an empty string, which callers test
// for.
std::wstring MakeScratchFolder(const wchar_t* prefix) {
    static LONG counter = 0;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    for (;;) {
        std::wstring folder = std::wstring(temp) + prefix + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(InterlockedIncrement(&counter));
        if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return std::wstring();
    }
}

void RemoveTree(const std::wstring& folder) {
    // An empty name would turn the search below into "\*", the root of the current drive.
    // MakeScratchFolder answers an empty name when it fails, so TearDown can pass one here.
    if (folder.empty()) return;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            // In a do-while, continue still evaluates the condition, so the search moves on.
            // Following "." would recurse into the same folder without end.
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            // DeleteFileW refuses a read-only file, so the attributes are reset first. The folder
            // test below uses the attributes the search had already recorded, which this call does
            // not alter.
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(path);
            else DeleteFileW(path.c_str());
        } while (FindNextFileW(search, &entry));
        // The search handle has to be closed before RemoveDirectoryW, because an open one keeps
        // the folder in use.
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

bool WriteWholeFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // CREATE_ALWAYS has already left a file of length zero, so empty input needs no write.
    // Otherwise a short write counts as failure, even if WriteFile itself reports success.
    const bool ok = bytes.empty() ||
                    (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                     written == bytes.size());
    CloseHandle(file);
    return ok;
}

bool ReadWholeFile(const std::wstring& path, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    // Sharing read, write and delete lets a test look at a file that other code still holds open,
    // provided that code shares reading in turn.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    bool ok = GetFileSizeEx(file, &size) != FALSE;
    if (ok) {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        DWORD read = 0;
        ok = bytes.empty() ||
             (ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) && read == bytes.size());
    }
    CloseHandle(file);
    return ok;
}

// True for folders as well as files, since both have attributes.
bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The same count and seed give the same bytes, and a longer run begins with the shorter one.
// Taking the top byte avoids the low bits, which repeat quickly in a generator of this kind. With
// seed 0 the state starts at 1, becomes 1015568748, and the first byte is 60.
std::vector<std::uint8_t> PatternBytes(std::size_t count, unsigned seed) {
    std::vector<std::uint8_t> bytes(count);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// A final newline adds no empty line: "a\nb\n" gives a and b, because start reaches 4, the size,
// and the loop ends. An empty line in the middle is kept.
std::vector<std::wstring> JournalLines(const std::wstring& journal) {
    std::vector<std::wstring> lines;
    std::size_t start = 0;
    while (start < journal.size()) {
        std::size_t end = journal.find(L'\n', start);
        if (end == std::wstring::npos) end = journal.size();
        lines.push_back(journal.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::wstring> JournalCalls(const std::wstring& journal) {
    std::vector<std::wstring> calls;
    // Without a space, find answers npos and substr keeps the whole line.
    for (const auto& line : JournalLines(journal)) calls.push_back(line.substr(0, line.find(L' ')));
    return calls;
}

_Vantrel* NewVantrel() { return new Vantrel(); }

namespace {

// The slot of `function` among the module's imports from `dll`, or nullptr.
void** ImportSlot(HMODULE module, const char* dll, const char* function) {
    BYTE* base = reinterpret_cast<BYTE*>(module ? module : GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!imports.VirtualAddress) return nullptr;
    // Offsets in the image are relative to its base address, and the descriptor array ends at an
    // entry whose Name is zero.
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name;
         ++entry) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
        // Once a module is loaded, FirstThunk holds resolved addresses, so the names are looked up
        // through OriginalFirstThunk when there is one.
        const DWORD namesAt = entry->OriginalFirstThunk ? entry->OriginalFirstThunk : entry->FirstThunk;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + namesAt);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        // The two tables run in parallel: the third name belongs to the third slot, so both
        // pointers must advance together, also past entries that are skipped.
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal carries no name to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0)
                return reinterpret_cast<void**>(&slots->u1.Function);
        }
    }
    return nullptr;
}

void WriteSlot(void** slot, void* value) {
    DWORD protection = 0;
    // The loader may leave the import table read-only, so the page is opened for the write and
    // then given its earlier protection back.
    VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection);
    *slot = value;
    VirtualProtect(slot, sizeof *slot, protection, &protection);
}

DWORD g_flushError = 0;
BOOL WINAPI FlushThatFails(HANDLE) {
    SetLastError(g_flushError);
    return FALSE;
}

using CreateFileWFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
using SetEndOfFileFn = BOOL(WINAPI*)(HANDLE);
using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
CreateFileWFn g_createFile = nullptr;
SetEndOfFileFn g_setEndOfFile = nullptr;
WriteFileFn g_writeFile = nullptr;
volatile LONG g_bytesToDevices = 0;

// Example: over a hidden file (2) with flags FILE_ATTRIBUTE_NORMAL (0x80), 2 & 6 & ~0x80 leaves 2
// and the call is denied. With the hidden flag passed again nothing is left, and the call goes
// through. Folders, missing files and other dispositions go straight to the real function.
HANDLE WINAPI CreateFileAsOnWindows(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                    DWORD disposition, DWORD flags, HANDLE model) {
    if (disposition == CREATE_ALWAYS && name) {
        const DWORD existing = GetFileAttributesW(name);
        const DWORD guarded = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
        if (existing != INVALID_FILE_ATTRIBUTES && !(existing & FILE_ATTRIBUTE_DIRECTORY) &&
            (existing & guarded & ~flags) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
    }
    // Goes through the saved pointer: calling CreateFileW by name would use the patched slot and
    // come back here.
    return g_createFile(name, access, share, security, disposition, flags, model);
}

BOOL WINAPI SetEndOfFileAsOnWindows(HANDLE file) {
    if (GetFileType(file) == FILE_TYPE_CHAR) return TRUE;
    return g_setEndOfFile(file);
}

BOOL WINAPI WriteFileCounted(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
    // Adds the bytes asked for, before the write and whatever its outcome. Pipes and handles of
    // unknown type count too, not just character devices.
    if (GetFileType(file) != FILE_TYPE_DISK) InterlockedExchangeAdd(&g_bytesToDevices, static_cast<LONG>(count));
    return g_writeFile(file, buffer, count, written, overlapped);
}

using MoveFileExWFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
MoveFileExWFn g_moveFileEx = nullptr;
DWORD g_replaceError = 0;
volatile LONG g_movesToFail = 0;

BOOL WINAPI MoveThatFails(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (InterlockedDecrement(&g_movesToFail) >= 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return g_moveFileEx(from, to, flags);
}

BOOL WINAPI ReplaceThatFails(LPCWSTR replaced, LPCWSTR, LPCWSTR backup, DWORD, LPVOID, LPVOID) {
    if (g_replaceError == ERROR_UNABLE_TO_MOVE_REPLACEMENT && !backup) {
        DeleteFileW(replaced);
    } else if (g_replaceError == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
        const std::wstring aside = backup ? std::wstring(backup) : std::wstring(replaced) + L".old";
        DeleteFileW(aside.c_str());
        g_moveFileEx(replaced, aside.c_str(), 0);
    }
    SetLastError(g_replaceError);
    return FALSE;
}

template <class Function>
Function As(void* address) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

}  // namespace

ImportPatch::ImportPatch(const char* dll, const char* function, void* replacement, HMODULE module)
    : slot_(ImportSlot(module, dll, function)) {
    if (!slot_) return;
    // The old pointer must be read before the slot is overwritten, since the destructor and the
    // forwarding replacements depend on it.
    original_ = *slot_;
    WriteSlot(slot_, replacement);
}

ImportPatch::~ImportPatch() {
    if (slot_) WriteSlot(slot_, original_);
}

FailingFlush::FailingFlush(DWORD error)
    : patch_("kernel32.dll", "FlushFileBuffers", reinterpret_cast<void*>(&FlushThatFails)) {
    g_flushError = error;
}

// Where SetEndOfFile is not imported, its saved pointer stays null. That is harmless because no
// slot then leads to the replacement that would call it. The byte count starts again with each
// object.
WindowsFileRules::WindowsFileRules()
    : create_("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&CreateFileAsOnWindows)),
      endOfFile_("kernel32.dll", "SetEndOfFile", reinterpret_cast<void*>(&SetEndOfFileAsOnWindows)),
      write_("kernel32.dll", "WriteFile", reinterpret_cast<void*>(&WriteFileCounted)) {
    g_createFile = As<CreateFileWFn>(create_.Original());
    g_setEndOfFile = As<SetEndOfFileFn>(endOfFile_.Original());
    g_writeFile = As<WriteFileFn>(write_.Original());
    InterlockedExchange(&g_bytesToDevices, 0);
}

FailingReplace::FailingReplace(DWORD error, int failingMoves)
    : replace_("kernel32.dll", "ReplaceFileW", reinterpret_cast<void*>(&ReplaceThatFails)),
      move_("kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(&MoveThatFails)) {
    g_moveFileEx = As<MoveFileExWFn>(move_.Original());
    g_replaceError = error;
    InterlockedExchange(&g_movesToFail, failingMoves);
}

// Exchanging 0 for 0 changes nothing and serves as an atomic read.
LONG WindowsFileRules::BytesWrittenToDevices() { return InterlockedCompareExchange(&g_bytesToDevices, 0, 0); }

void DeviceTest::SetUp() {
    // S_FALSE, for a thread already initialised, also counts as success and needs its own
    // CoUninitialize.
    comInitialised_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ASSERT_TRUE(standIn.Bind()) << "the device stand-in rapi.dll lacks its control exports";
    standIn.Clear();
    deviceRoot = MakeScratchFolder(L"vantrel-device");
    desktopRoot = MakeScratchFolder(L"vantrel-desktop");
    ASSERT_FALSE(deviceRoot.empty());
    ASSERT_FALSE(desktopRoot.empty());
    standIn.SetRoot(deviceRoot.c_str());
    SetPendingMessage(L"");
    object = NewVantrel();
}

void DeviceTest::TearDown() {
    // Checked before Release, so a handle that only the object's destruction would close still
    // counts as left open. After a failed assertion in SetUp this method still runs, hence the
    // null test on the object.
    ExpectNothingOpen("at the end of the test");
    if (object) object->Release();
    object = nullptr;
    standIn.Clear();
    RemoveTree(deviceRoot);
    RemoveTree(desktopRoot);
    if (comInitialised_) CoUninitialize();
}

// Joins without a separator, so the device path must begin with a backslash.
std::wstring DeviceTest::DeviceHostPath(const std::wstring& devicePath) const { return deviceRoot + devicePath; }

void DeviceTest::PutDeviceFile(const std::wstring& devicePath, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(WriteWholeFile(DeviceHostPath(devicePath), bytes)) << Narrow(devicePath);
}

std::vector<std::uint8_t> DeviceTest::DeviceFileBytes(const std::wstring& devicePath) const {
    std::vector<std::uint8_t> bytes;
    // The result is dropped: a missing file and an empty one both give no bytes. DeviceFileExists
    // tells them apart.
    ReadWholeFile(DeviceHostPath(devicePath), bytes);
    return bytes;
}

bool DeviceTest::DeviceFileExists(const std::wstring& devicePath) const {
    return FileExists(DeviceHostPath(devicePath));
}

std::wstring DeviceTest::LastError() {
    Bstr text;
    const HRESULT hr = object->get_LastError(text.Out());
    EXPECT_EQ(hr, S_OK);
    return text.Str();
}

std::wstring DeviceTest::Journal() const {
    // The first call only asks for the length, which leaves out the terminator. The buffer has one
    // more character for it, and resize cuts it off again.
    const DWORD needed = standIn.Journal(nullptr, 0);
    std::wstring text(needed + 1, L'\0');
    standIn.Journal(&text[0], needed + 1);
    text.resize(needed);
    return text;
}

void DeviceTest::ExpectNothingOpen(const char* where) {
    EXPECT_EQ(standIn.OpenHandles(), 0) << "device handles left open " << where;
    EXPECT_EQ(standIn.OpenBrackets(), 0) << "connection brackets left open " << where;
}

unsigned FromEnvironment(const char* name, unsigned fallback) {
    const char* text = std::getenv(name);
    // Base 0 reads "0x10" as 16 and "010" as octal 8. Text that is no number gives 0, not the
    // fallback.
    return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 0)) : fallback;
}

HRESULT CountedDispatch::QueryInterface(REFIID riid, void** out) {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
        *out = this;
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT CountedDispatch::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO*, UINT*) {
    // Counted before the default value is looked at, so refused calls show up too. The text handed
    // out is a fresh BSTR which the caller frees, usually with VariantClear.
    ++invoked;
    if (!defaultValue_) return DISP_E_MEMBERNOTFOUND;
    if (result) {
        V_VT(result) = VT_BSTR;
        V_BSTR(result) = SysAllocString(defaultValue_);
    }
    return S_OK;
}

}  // namespace vt

namespace vt {

namespace {

constexpr const wchar_t* kComponentKey = L"Software\\Pelbrook_Vantrel";

HKEY CreateKey(HKEY parent, const std::wstring& path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return nullptr;
    return key;
}

void CloseKey(HKEY& key) {
    if (key) RegCloseKey(key);
    key = nullptr;
}

}  // namespace

PrivateSettings::PrivateSettings(bool machineToo) : machineToo_(machineToo) {
    static LONG made = 0;
    base_ = L"Software\\Pelbrook_Vantrel_Tests\\" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(InterlockedIncrement(&made));
    userRoot_ = CreateKey(HKEY_CURRENT_USER, base_ + L"\\user");
    machineRoot_ = CreateKey(HKEY_CURRENT_USER, base_ + L"\\machine");
    if (!userRoot_ || !machineRoot_) return;
    user_ = CreateKey(userRoot_, kComponentKey);
    machine_ = CreateKey(machineRoot_, kComponentKey);
    if (!user_ || !machine_) return;
    if (RegOverridePredefKey(HKEY_CURRENT_USER, userRoot_) != ERROR_SUCCESS) return;
    if (machineToo_ && RegOverridePredefKey(HKEY_LOCAL_MACHINE, machineRoot_) != ERROR_SUCCESS) {
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        return;
    }
    ready_ = true;
}

PrivateSettings::~PrivateSettings() {
    if (ready_) {
        RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
        if (machineToo_) RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
    }
    CloseKey(user_);
    CloseKey(machine_);
    CloseKey(userRoot_);
    CloseKey(machineRoot_);
    // Leaf first: RegDeleteKeyW takes keys without subkeys only.
    for (const wchar_t* side : {L"\\user", L"\\machine"}) {
        RegDeleteKeyW(HKEY_CURRENT_USER, (base_ + side + L"\\" + kComponentKey).c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, (base_ + side + L"\\Software").c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, (base_ + side).c_str());
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, base_.c_str());
    // The common parent stays: Wine creates a path one key at a time, so deleting it could
    // pull it from under another process that is creating its own keys in it.
}

bool PrivateSettings::SetDword(HKEY root, const wchar_t* name, DWORD value) {
    HKEY key = Settings(root);
    return key && RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
                      ERROR_SUCCESS;
}

bool PrivateSettings::SetText(HKEY root, const wchar_t* name, const std::wstring& text, bool terminated) {
    HKEY key = Settings(root);
    const DWORD bytes = static_cast<DWORD>((text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t));
    return key && RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), bytes) ==
                      ERROR_SUCCESS;
}

bool PrivateSettings::SetTextBytes(HKEY root, const wchar_t* name, const void* bytes, DWORD size) {
    HKEY key = Settings(root);
    return key && RegSetValueExW(key, name, 0, REG_SZ, static_cast<const BYTE*>(bytes), size) == ERROR_SUCCESS;
}

void PrivateSettings::Remove(HKEY root, const wchar_t* name) {
    if (HKEY key = Settings(root)) RegDeleteValueW(key, name);
}

}  // namespace vt

namespace vt {

namespace {

using FlushFn = BOOL(WINAPI*)(HANDLE);
using CloseFn = BOOL(WINAPI*)(HANDLE);
using MoveFileExFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, DWORD);
using ReplaceFileFn = BOOL(WINAPI*)(LPCWSTR, LPCWSTR, LPCWSTR, DWORD, LPVOID, LPVOID);

// The disk as a cut would find it, kept by the patched calls below.
struct DiskCache {
    CRITICAL_SECTION lock;
    std::vector<std::pair<HANDLE, std::wstring>> open;           // file handles and their full paths
    std::vector<std::wstring> unflushed;                         // paths with writes not flushed
    std::vector<std::pair<std::wstring, std::wstring>> renames;  // (from, to), not written through
    CreateFileWFn create = nullptr;
    WriteFileFn write = nullptr;
    FlushFn flush = nullptr;
    CloseFn close = nullptr;
    MoveFileExFn move = nullptr;
    ReplaceFileFn replace = nullptr;
};
DiskCache g_disk;

std::wstring FullName(LPCWSTR path) {
    wchar_t full[MAX_PATH];
    const DWORD length = path ? GetFullPathNameW(path, MAX_PATH, full, nullptr) : 0;
    std::wstring name(full, length > 0 && length < MAX_PATH ? length : 0);
    if (!name.empty()) CharLowerBuffW(&name[0], static_cast<DWORD>(name.size()));
    return name;
}

const std::wstring* PathOf(HANDLE file) {
    for (const auto& entry : g_disk.open)
        if (entry.first == file) return &entry.second;
    return nullptr;
}

void MarkUnflushed(const std::wstring& path, bool unflushed) {
    auto& list = g_disk.unflushed;
    list.erase(std::remove(list.begin(), list.end(), path), list.end());
    if (unflushed) list.push_back(path);
}

bool IsUnflushed(const std::wstring& path) {
    return std::find(g_disk.unflushed.begin(), g_disk.unflushed.end(), path) != g_disk.unflushed.end();
}

// Each keeps the caller's last error as the real call left it.
HANDLE WINAPI CachedCreate(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                           DWORD flags, HANDLE model) {
    const HANDLE file = g_disk.create(name, access, share, security, disposition, flags, model);
    const DWORD kept = GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
        EnterCriticalSection(&g_disk.lock);
        g_disk.open.emplace_back(file, FullName(name));
        LeaveCriticalSection(&g_disk.lock);
    }
    SetLastError(kept);
    return file;
}

BOOL WINAPI CachedWrite(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
    const BOOL done = g_disk.write(file, buffer, count, written, overlapped);
    const DWORD kept = GetLastError();
    EnterCriticalSection(&g_disk.lock);
    if (const std::wstring* path = PathOf(file)) MarkUnflushed(*path, true);
    LeaveCriticalSection(&g_disk.lock);
    SetLastError(kept);
    return done;
}

BOOL WINAPI CachedFlush(HANDLE file) {
    const BOOL done = g_disk.flush(file);
    const DWORD kept = GetLastError();
    EnterCriticalSection(&g_disk.lock);
    const std::wstring* path = PathOf(file);
    if (path && done) MarkUnflushed(*path, false);
    LeaveCriticalSection(&g_disk.lock);
    SetLastError(kept);
    return done;
}

BOOL WINAPI CachedClose(HANDLE object) {
    EnterCriticalSection(&g_disk.lock);
    auto& open = g_disk.open;
    open.erase(std::remove_if(open.begin(), open.end(),
                              [&](const std::pair<HANDLE, std::wstring>& entry) { return entry.first == object; }),
               open.end());
    LeaveCriticalSection(&g_disk.lock);
    return g_disk.close(object);
}

// The name that took a file takes its unflushed state with it.
void Renamed(LPCWSTR from, LPCWSTR to, bool writtenThrough) {
    EnterCriticalSection(&g_disk.lock);
    const std::wstring source = FullName(from), target = FullName(to);
    const bool unflushed = IsUnflushed(source);
    MarkUnflushed(source, false);
    MarkUnflushed(target, unflushed);
    if (!writtenThrough) g_disk.renames.emplace_back(source, target);
    LeaveCriticalSection(&g_disk.lock);
}

BOOL WINAPI CachedMove(LPCWSTR from, LPCWSTR to, DWORD flags) {
    const BOOL done = g_disk.move(from, to, flags);
    const DWORD kept = GetLastError();
    if (done && to) Renamed(from, to, (flags & MOVEFILE_WRITE_THROUGH) != 0);
    SetLastError(kept);
    return done;
}

BOOL WINAPI CachedReplace(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags, LPVOID exclude,
                          LPVOID reserved) {
    const BOOL done = g_disk.replace(replaced, replacement, backup, flags, exclude, reserved);
    const DWORD kept = GetLastError();
    if (done) Renamed(replacement, replaced, true);
    SetLastError(kept);
    return done;
}

}  // namespace

VolatileDisk::VolatileDisk()
    : create_("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&CachedCreate)),
      write_("kernel32.dll", "WriteFile", reinterpret_cast<void*>(&CachedWrite)),
      flush_("kernel32.dll", "FlushFileBuffers", reinterpret_cast<void*>(&CachedFlush)),
      close_("kernel32.dll", "CloseHandle", reinterpret_cast<void*>(&CachedClose)),
      move_("kernel32.dll", "MoveFileExW", reinterpret_cast<void*>(&CachedMove)),
      replace_("kernel32.dll", "ReplaceFileW", reinterpret_cast<void*>(&CachedReplace)) {
    InitializeCriticalSection(&g_disk.lock);
    g_disk.open.clear();
    g_disk.unflushed.clear();
    g_disk.renames.clear();
    // The originals, whichever of them this program imports.
    g_disk.create = create_.Applied() ? As<CreateFileWFn>(create_.Original()) : &CreateFileW;
    g_disk.write = write_.Applied() ? As<WriteFileFn>(write_.Original()) : &WriteFile;
    g_disk.flush = flush_.Applied() ? As<FlushFn>(flush_.Original()) : &FlushFileBuffers;
    g_disk.close = close_.Applied() ? As<CloseFn>(close_.Original()) : &CloseHandle;
    g_disk.move = move_.Applied() ? As<MoveFileExFn>(move_.Original()) : &MoveFileExW;
    g_disk.replace = replace_.Applied() ? As<ReplaceFileFn>(replace_.Original()) : &ReplaceFileW;
}

VolatileDisk::~VolatileDisk() { DeleteCriticalSection(&g_disk.lock); }

bool VolatileDisk::Applied() const {
    return create_.Applied() && write_.Applied() && flush_.Applied() && close_.Applied() && move_.Applied() &&
           replace_.Applied();
}

void VolatileDisk::Crash() {
    EnterCriticalSection(&g_disk.lock);
    for (const std::wstring& path : g_disk.unflushed) {
        const HANDLE file = g_disk.create(path.c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          TRUNCATE_EXISTING, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) g_disk.close(file);
    }
    for (auto rename = g_disk.renames.rbegin(); rename != g_disk.renames.rend(); ++rename)
        g_disk.move(rename->second.c_str(), rename->first.c_str(), MOVEFILE_REPLACE_EXISTING);
    g_disk.unflushed.clear();
    g_disk.renames.clear();
    LeaveCriticalSection(&g_disk.lock);
}

}  // namespace vt
