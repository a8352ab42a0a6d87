#include "VantrelTestSupport.h"

#include <shellapi.h>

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
    if (folder.empty()) return;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = entry.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(path);
            else DeleteFileW(path.c_str());
        } while (FindNextFileW(search, &entry));
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

bool WriteWholeFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = bytes.empty() ||
                    (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                     written == bytes.size());
    CloseHandle(file);
    return ok;
}

bool ReadWholeFile(const std::wstring& path, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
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

bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::vector<std::uint8_t> PatternBytes(std::size_t count, unsigned seed) {
    std::vector<std::uint8_t> bytes(count);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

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
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name;
         ++entry) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
        const DWORD namesAt = entry->OriginalFirstThunk ? entry->OriginalFirstThunk : entry->FirstThunk;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + namesAt);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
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
    return g_createFile(name, access, share, security, disposition, flags, model);
}

BOOL WINAPI SetEndOfFileAsOnWindows(HANDLE file) {
    if (GetFileType(file) == FILE_TYPE_CHAR) return TRUE;
    return g_setEndOfFile(file);
}

BOOL WINAPI WriteFileCounted(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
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

LONG WindowsFileRules::BytesWrittenToDevices() { return InterlockedCompareExchange(&g_bytesToDevices, 0, 0); }

void DeviceTest::SetUp() {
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
    ExpectNothingOpen("at the end of the test");
    if (object) object->Release();
    object = nullptr;
    standIn.Clear();
    RemoveTree(deviceRoot);
    RemoveTree(desktopRoot);
    if (comInitialised_) CoUninitialize();
}

std::wstring DeviceTest::DeviceHostPath(const std::wstring& devicePath) const { return deviceRoot + devicePath; }

void DeviceTest::PutDeviceFile(const std::wstring& devicePath, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(WriteWholeFile(DeviceHostPath(devicePath), bytes)) << Narrow(devicePath);
}

std::vector<std::uint8_t> DeviceTest::DeviceFileBytes(const std::wstring& devicePath) const {
    std::vector<std::uint8_t> bytes;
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
    ++invoked;
    if (!defaultValue_) return DISP_E_MEMBERNOTFOUND;
    if (result) {
        V_VT(result) = VT_BSTR;
        V_BSTR(result) = SysAllocString(defaultValue_);
    }
    return S_OK;
}

}  // namespace vt
