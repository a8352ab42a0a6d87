// linkcheck: measures how the device library (rapi.dll) on this desktop behaves with the
// handheld that is docked, and prints a report to send with a support request.
//
//   linkcheck.exe [<path of rapi.dll>] [--brackets <n>] [--starts <n>] [--timeout <ms>]
//
// Without a path it loads rapi.dll from the system folder. On the device it works only in
// a scratch folder of its own (\linkcheck-<number>), which it removes afterwards.
// Exit code: 0 when it ran (the report is complete), 1 when the device never connected,
// 2 when the library could not be loaded or lacks a function, 3 for a usage error.
#include "RapiApi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The functions every version of the library has, with the product's own declarations.
struct Library {
    HMODULE module = nullptr;
    decltype(&::CeRapiInitEx) CeRapiInitEx = nullptr;
    decltype(&::CeRapiUninit) CeRapiUninit = nullptr;
    decltype(&::CeRapiGetError) CeRapiGetError = nullptr;
    decltype(&::CeGetLastError) CeGetLastError = nullptr;
    decltype(&::CeFindFirstFile) CeFindFirstFile = nullptr;
    decltype(&::CeFindClose) CeFindClose = nullptr;
    decltype(&::CeCreateFile) CeCreateFile = nullptr;
    decltype(&::CeReadFile) CeReadFile = nullptr;
    decltype(&::CeWriteFile) CeWriteFile = nullptr;
    decltype(&::CeCloseHandle) CeCloseHandle = nullptr;
    decltype(&::CeDeleteFile) CeDeleteFile = nullptr;
    // Functions the genuine library has and a stand-in may lack: used when present.
    BOOL(WINAPI* CeCreateDirectory)(LPCWSTR path, LPSECURITY_ATTRIBUTES security) = nullptr;
    BOOL(WINAPI* CeRemoveDirectory)(LPCWSTR path) = nullptr;
    BOOL(WINAPI* CeFindNextFile)(HANDLE search, CE_FIND_DATA* found) = nullptr;
    BOOL(WINAPI* CeMoveFile)(LPCWSTR from, LPCWSTR to) = nullptr;
    DWORD(WINAPI* CeGetFileAttributes)(LPCWSTR path) = nullptr;
    DWORD(WINAPI* CeSetFilePointer)(HANDLE file, LONG distance, PLONG distanceHigh, DWORD method) = nullptr;

    template <class Function>
    void Bind(Function& function, const char* name) {
        function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
    }

    // Empty when every required function is there; else the first one missing.
    std::string Load(const std::wstring& path) {
        module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module) return "(the library itself, error " + std::to_string(GetLastError()) + ")";
#define REQUIRE(name)       \
    Bind(name, #name);      \
    if (!name) return #name;
        REQUIRE(CeRapiInitEx)
        REQUIRE(CeRapiUninit)
        REQUIRE(CeRapiGetError)
        REQUIRE(CeGetLastError)
        REQUIRE(CeFindFirstFile)
        REQUIRE(CeFindClose)
        REQUIRE(CeCreateFile)
        REQUIRE(CeReadFile)
        REQUIRE(CeWriteFile)
        REQUIRE(CeCloseHandle)
        REQUIRE(CeDeleteFile)
#undef REQUIRE
        Bind(CeCreateDirectory, "CeCreateDirectory");
        Bind(CeRemoveDirectory, "CeRemoveDirectory");
        Bind(CeFindNextFile, "CeFindNextFile");
        Bind(CeMoveFile, "CeMoveFile");
        Bind(CeGetFileAttributes, "CeGetFileAttributes");
        Bind(CeSetFilePointer, "CeSetFilePointer");
        return std::string();
    }
};

Library rapi;
DWORD g_timeout = 15000;  // ms a start may take

double Now() {
    LARGE_INTEGER counter, frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int size = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string narrow(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &narrow[0], size, nullptr, nullptr);
    return narrow;
}

std::string Hex(DWORD value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
    return text;
}

std::string Ms(double value) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", value);
    return text;
}

void Line(const std::string& text) {
    printf("%s\r\n", text.c_str());
    fflush(stdout);
}

// Waits for the event, dispatching this thread's messages meanwhile: older desktop
// connection software completes its start through them.
bool WaitPumping(HANDLE event, DWORD timeout) {
    const double end = Now() + timeout;
    for (;;) {
        const double left = end - Now();
        if (left <= 0) return false;
        const DWORD waited = MsgWaitForMultipleObjects(1, &event, FALSE, static_cast<DWORD>(left) + 1, QS_ALLINPUT);
        if (waited == WAIT_OBJECT_0) return true;
        if (waited != WAIT_OBJECT_0 + 1) return false;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
}

// One opening, waited for as the documentation says.
struct Start {
    HRESULT answer = E_FAIL;  // of CeRapiInitEx
    HRESULT outcome = E_FAIL; // hrRapiInit once the start completed (or the answer)
    HANDLE event = nullptr;
    bool completed = false;
    double milliseconds = 0;
};

Start Open() {
    Start start;
    // Static: the library may write into the record after a timeout, until CeRapiUninit.
    static RAPIINIT record;
    record = RAPIINIT{sizeof(RAPIINIT), nullptr, E_PENDING};
    const double before = Now();
    start.answer = rapi.CeRapiInitEx(&record);
    start.event = record.heRapiInit;
    if (SUCCEEDED(start.answer) && start.event) {
        start.completed = WaitPumping(start.event, g_timeout);
        start.outcome = start.completed ? record.hrRapiInit : HRESULT_FROM_WIN32(ERROR_TIMEOUT);
    } else {
        start.completed = true;
        start.outcome = start.answer;
    }
    start.milliseconds = Now() - before;
    return start;
}

bool HandleIsOpen(HANDLE handle) {
    DWORD flags = 0;
    return handle && GetHandleInformation(handle, &flags) != 0;
}

// The process's handle count; 0 where the system cannot tell (Wine answers 0).
DWORD HandleCount() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? count : 0;
}

// The value a new handle gets: the lowest free one, which a leak pushes up where the
// count is not to be had.
ULONG_PTR NextHandleValue() {
    HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const ULONG_PTR value = reinterpret_cast<ULONG_PTR>(probe);
    if (probe) CloseHandle(probe);
    return value;
}

// The scratch folder on the device, and every file made in it. Without a folder (a library
// without CeCreateDirectory) each file is named after it in the root: <base>-<name>.
struct Scratch {
    std::wstring base;  // \linkcheck-<n>
    bool folderMade = false;
    std::vector<std::wstring> files;

    std::wstring Path(const wchar_t* name) {
        std::wstring path = base + (folderMade ? L"\\" : L"-") + name;
        if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
        return path;
    }
};

// A name that no file or folder of the device has: \linkcheck-<tick>[-<n>].
std::wstring FreeName() {
    const std::wstring stem = L"\\linkcheck-" + std::to_wstring(GetTickCount());
    for (int i = 0; i < 100; ++i) {
        const std::wstring name = i ? stem + L"-" + std::to_wstring(i) : stem;
        CE_FIND_DATA found{};
        HANDLE search = rapi.CeFindFirstFile(name.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return name;
        rapi.CeFindClose(search);
    }
    return std::wstring();
}

HANDLE CreateDeviceFile(const std::wstring& path, DWORD access, DWORD disposition) {
    return rapi.CeCreateFile(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
}

std::string ErrorsAfter(BOOL answer) {
    // CeRapiGetError first, then CeGetLastError, as the documentation advises.
    const HRESULT link = rapi.CeRapiGetError();
    const DWORD last = rapi.CeGetLastError();
    return "answer=" + std::to_string(answer ? 1 : 0) + " lasterror=" + std::to_string(last) +
           " rapierror=" + Hex(static_cast<DWORD>(link));
}

struct Timing {
    const char* name;
    double milliseconds;
};

// The device calls of one session: times of one call each, a read past the end, a
// delete of an open file. Every file is in the scratch folder.
void CheckCalls(Scratch& scratch) {
    std::vector<Timing> timings;
    auto time = [&timings](const char* name, double before) { timings.push_back({name, Now() - before}); };
    std::string bytes(4096, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);

    const std::wstring file = scratch.Path(L"probe.bin");
    double before = Now();
    HANDLE handle = CreateDeviceFile(file, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
    time("CeCreateFile(create)", before);
    if (handle == INVALID_HANDLE_VALUE) {
        Line("calls: CeCreateFile failed, " + ErrorsAfter(FALSE));
        return;
    }
    DWORD count = 0;
    before = Now();
    BOOL ok = rapi.CeWriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &count, nullptr);
    time("CeWriteFile(4096)", before);
    if (!ok) Line("calls: CeWriteFile failed, " + ErrorsAfter(ok));
    if (rapi.CeSetFilePointer) {
        before = Now();
        rapi.CeSetFilePointer(handle, 0, nullptr, FILE_BEGIN);
        time("CeSetFilePointer", before);
    }
    before = Now();
    ok = rapi.CeCloseHandle(handle);
    time("CeCloseHandle(written)", before);
    if (!ok) Line("calls: CeCloseHandle failed, " + ErrorsAfter(ok));

    CE_FIND_DATA found{};
    before = Now();
    HANDLE search = rapi.CeFindFirstFile(file.c_str(), &found);
    time("CeFindFirstFile", before);
    if (search != INVALID_HANDLE_VALUE) {
        if (rapi.CeFindNextFile) {
            before = Now();
            rapi.CeFindNextFile(search, &found);
            time("CeFindNextFile", before);
        }
        before = Now();
        rapi.CeFindClose(search);
        time("CeFindClose", before);
    }
    if (rapi.CeGetFileAttributes) {
        before = Now();
        rapi.CeGetFileAttributes(file.c_str());
        time("CeGetFileAttributes", before);
    }

    // A read to the end, then one past it.
    handle = CreateDeviceFile(file, GENERIC_READ, OPEN_EXISTING);
    if (handle != INVALID_HANDLE_VALUE) {
        std::string buffer(8192, '\0');
        before = Now();
        ok = rapi.CeReadFile(handle, &buffer[0], static_cast<DWORD>(buffer.size()), &count, nullptr);
        time("CeReadFile(4096)", before);
        Line("read to the end: answer=" + std::to_string(ok ? 1 : 0) + " bytes=" + std::to_string(count) +
             (ok && count == bytes.size() && buffer.compare(0, count, bytes) == 0 ? " same" : " DIFFERENT"));
        count = 12345;
        ok = rapi.CeReadFile(handle, &buffer[0], static_cast<DWORD>(buffer.size()), &count, nullptr);
        Line("read past the end: " + ErrorsAfter(ok) + " bytes=" + std::to_string(count));

        // The file is still open: a delete of it.
        ok = rapi.CeDeleteFile(file.c_str());
        Line("delete of an open file: " + ErrorsAfter(ok));
        rapi.CeCloseHandle(handle);
    } else {
        Line("read: CeCreateFile failed, " + ErrorsAfter(FALSE));
    }

    before = Now();
    rapi.CeGetLastError();
    time("CeGetLastError", before);
    before = Now();
    rapi.CeRapiGetError();
    time("CeRapiGetError", before);

    if (rapi.CeMoveFile) {
        const std::wstring moved = scratch.Path(L"moved.bin");
        before = Now();
        rapi.CeMoveFile(file.c_str(), moved.c_str());
        time("CeMoveFile", before);
        rapi.CeMoveFile(moved.c_str(), file.c_str());
    }
    before = Now();
    ok = rapi.CeDeleteFile(file.c_str());
    time("CeDeleteFile", before);

    std::string text = "call times (ms):";
    for (const Timing& t : timings) text += std::string(" ") + t.name + "=" + Ms(t.milliseconds);
    Line(text);
}

// Another thread opens and closes while this one has a session open.
struct OtherThread {
    HRESULT opening = S_OK;
    HRESULT closing = S_OK;
};

DWORD WINAPI OpenAndCloseElsewhere(LPVOID parameter) {
    auto* result = static_cast<OtherThread*>(parameter);
    const Start start = Open();
    result->opening = start.answer;
    result->closing = rapi.CeRapiUninit();
    return 0;
}

// One search from a thread that opened nothing: what it answers tells whether a session
// belongs to the whole process.
struct Unopened {
    const std::wstring* path;
    std::string answer;
};

DWORD WINAPI CallWithoutOpening(LPVOID parameter) {
    auto* call = static_cast<Unopened*>(parameter);
    CE_FIND_DATA found{};
    HANDLE search = rapi.CeFindFirstFile(call->path->c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) rapi.CeFindClose(search);
    call->answer = ErrorsAfter(search != INVALID_HANDLE_VALUE ? TRUE : FALSE);
    return 0;
}

bool DeviceAnswers(const std::wstring& path) {
    CE_FIND_DATA found{};
    HANDLE search = rapi.CeFindFirstFile(path.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        rapi.CeFindClose(search);
        return true;
    }
    // A search that merely found nothing still reached the device.
    const DWORD error = rapi.CeGetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES || error == ERROR_PATH_NOT_FOUND;
}

void Usage() {
    Line("usage: linkcheck.exe [<path of rapi.dll>] [--brackets <n>] [--starts <n>] [--timeout <ms>]");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring path;
    long brackets = 1000;
    long starts = 10;
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        if ((argument == L"--brackets" || argument == L"--starts" || argument == L"--timeout") && i + 1 < argc) {
            const long value = wcstol(argv[++i], nullptr, 10);
            if (value <= 0) {
                Usage();
                return 3;
            }
            if (argument == L"--brackets") brackets = value;
            else if (argument == L"--starts") starts = value;
            else g_timeout = static_cast<DWORD>(value);
        } else if (argument.size() > 1 && argument[0] == L'-') {
            Usage();
            return 3;
        } else {
            path = argument;
        }
    }
    if (path.empty()) {
        // A 32-bit program on 64-bit Windows is given System32, which the loader redirects to
        // SysWOW64: named as the folder that counts, as the component names it.
        wchar_t system[MAX_PATH];
        BOOL wow64 = FALSE;
        UINT length = 0;
        if (IsWow64Process(GetCurrentProcess(), &wow64) && wow64) length = GetSystemWow64DirectoryW(system, MAX_PATH);
        if (length == 0 || length >= MAX_PATH) length = GetSystemDirectoryW(system, MAX_PATH);
        path = std::wstring(system, length < MAX_PATH ? length : 0) + L"\\rapi.dll";
    }

    Line(std::string("linkcheck report (") + (sizeof(void*) == 8 ? "64" : "32") + "-bit)");
    Line("library: " + Narrow(path));
    const std::string missing = rapi.Load(path);
    if (!missing.empty()) {
        Line("library: cannot be used: missing " + missing);
        return 2;
    }
    wchar_t loaded[MAX_PATH] = L"";
    GetModuleFileNameW(rapi.module, loaded, MAX_PATH);
    Line("library loaded: " + Narrow(loaded));
    std::string optional = "optional functions:";
    optional += rapi.CeCreateDirectory ? " CeCreateDirectory" : " -CeCreateDirectory";
    optional += rapi.CeRemoveDirectory ? " CeRemoveDirectory" : " -CeRemoveDirectory";
    optional += rapi.CeFindNextFile ? " CeFindNextFile" : " -CeFindNextFile";
    optional += rapi.CeMoveFile ? " CeMoveFile" : " -CeMoveFile";
    optional += rapi.CeGetFileAttributes ? " CeGetFileAttributes" : " -CeGetFileAttributes";
    optional += rapi.CeSetFilePointer ? " CeSetFilePointer" : " -CeSetFilePointer";
    Line(optional);
    if (optional.find(" -") != std::string::npos)
        Line("optional functions: a name with '-' is one this library lacks; the device class's members that "
             "need it fail with \"The device library rapi.dll has no function <name>.\", everything else works, "
             "and this check leaves out what needs it");

    // --- Starts: how long each takes, and what happens to the event afterwards -------------
    std::vector<double> times;
    bool withEvent = false, eventOpenAfter = false, eventsReused = false;
    HANDLE firstEvent = nullptr;
    for (long i = 0; i < starts; ++i) {
        const Start start = Open();
        if (!start.completed || FAILED(start.outcome)) {
            Line("start: failed, answer=" + Hex(static_cast<DWORD>(start.answer)) +
                 " result=" + Hex(static_cast<DWORD>(start.outcome)) + " rapierror=" +
                 Hex(static_cast<DWORD>(rapi.CeRapiGetError())) + (start.completed ? "" : " (timed out)"));
            rapi.CeRapiUninit();
            Line("result: no device connected; dock the handheld and run again");
            return 1;
        }
        times.push_back(start.milliseconds);
        if (start.event) {
            withEvent = true;
            if (i == 0) firstEvent = start.event;
            else if (start.event == firstEvent) eventsReused = true;
        }
        rapi.CeRapiUninit();
        if (start.event && HandleIsOpen(start.event)) eventOpenAfter = true;
    }
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    Line("start (ms): min=" + Ms(sorted.front()) + " median=" + Ms(sorted[sorted.size() / 2]) +
         " max=" + Ms(sorted.back()) + " starts=" + std::to_string(sorted.size()));
    Line(std::string("start event: ") + (withEvent ? "yes" : "no"));
    if (withEvent) {
        Line(std::string("event after CeRapiUninit: ") + (eventOpenAfter ? "open" : "closed"));
        // A closed event's value is free for the next one: only an open one can be reused.
        if (eventOpenAfter) Line(std::string("event reused between starts: ") + (eventsReused ? "yes" : "no"));
    }

    const DWORD handlesBefore = HandleCount();
    const ULONG_PTR nextBefore = NextHandleValue();
    const double bracketsStarted = Now();
    for (long i = 0; i < brackets; ++i) {
        const Start start = Open();
        rapi.CeRapiUninit();
        if (!start.completed || FAILED(start.outcome)) {
            Line("brackets: start " + std::to_string(i + 1) + " failed, result=" + Hex(static_cast<DWORD>(start.outcome)));
            break;
        }
    }
    const double bracketsTime = Now() - bracketsStarted;
    const DWORD handlesAfter = HandleCount();
    const ULONG_PTR nextAfter = NextHandleValue();
    Line("handles over " + std::to_string(brackets) + " brackets: before=" + std::to_string(handlesBefore) +
         " after=" + std::to_string(handlesAfter) + " growth=" +
         std::to_string(static_cast<long>(handlesAfter) - static_cast<long>(handlesBefore)) +
         (handlesBefore ? "" : " (count unavailable)") + " next handle before=" + Hex(static_cast<DWORD>(nextBefore)) +
         " after=" + Hex(static_cast<DWORD>(nextAfter)) + " time(ms)=" + Ms(bracketsTime));

    // --- One session: the scratch folder, nesting, another thread, the calls ---------------
    Start session = Open();
    if (!session.completed || FAILED(session.outcome)) {
        rapi.CeRapiUninit();
        Line("result: the device went away during the check");
        return 1;
    }
    Scratch scratch;
    scratch.base = FreeName();
    if (scratch.base.empty()) {
        Line("scratch: no free name");
        rapi.CeRapiUninit();
        return 1;
    }
    if (rapi.CeCreateDirectory) {
        scratch.folderMade = rapi.CeCreateDirectory(scratch.base.c_str(), nullptr) != 0;
        Line("scratch folder: " + Narrow(scratch.base) + (scratch.folderMade ? " made" : " NOT made, " + ErrorsAfter(FALSE)));
    }
    if (!scratch.folderMade) Line("scratch folder: none (no CeCreateDirectory); files named " + Narrow(scratch.base) + "-*");
    const std::wstring probe = scratch.Path(L"none");  // never made: a search for it reaches the device

    const Start nested = Open();
    // A second opening on the same thread: refused (one session), or S_OK, which a library
    // that counts openings and one that keeps a single session both answer; closing it
    // tells them apart.
    Line("nested opening: " + Hex(static_cast<DWORD>(nested.answer)) +
         (nested.answer == CERAPI_E_ALREADYINITIALIZED ? " (already initialized: one session)"
          : SUCCEEDED(nested.answer)                     ? " (S_OK)"
                                                          : " (failed)") +
         (nested.event ? " event=yes" : " event=no"));
    const bool nestedOpened = SUCCEEDED(nested.answer);
    if (nestedOpened) rapi.CeRapiUninit();
    const bool sessionKept = DeviceAnswers(probe);
    Line(std::string("session after closing the nested one: ") + (sessionKept ? "open" : "ended") +
         (!nestedOpened ? "" : sessionKept ? " (openings counted)" : " (one session: the S_OK opened nothing)"));
    if (!sessionKept) {
        rapi.CeRapiUninit();
        session = Open();
    }

    // A thread that opened nothing: does this thread's session serve it?
    {
        Unopened call{&probe, ""};
        HANDLE caller = CreateThread(nullptr, 0, CallWithoutOpening, &call, 0, nullptr);
        if (caller) {
            WaitForSingleObject(caller, INFINITE);
            CloseHandle(caller);
            Line("call from a thread that opened nothing: " + call.answer);
        }
    }

    CheckCalls(scratch);

    OtherThread other;
    HANDLE thread = CreateThread(nullptr, 0, OpenAndCloseElsewhere, &other, 0, nullptr);
    if (thread) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        CE_FIND_DATA found{};
        HANDLE search = rapi.CeFindFirstFile(probe.c_str(), &found);
        if (search != INVALID_HANDLE_VALUE) rapi.CeFindClose(search);
        const std::string after = ErrorsAfter(search != INVALID_HANDLE_VALUE ? TRUE : FALSE);
        const bool ended = !DeviceAnswers(probe);
        Line("other thread: opening=" + Hex(static_cast<DWORD>(other.opening)) +
             " closing=" + Hex(static_cast<DWORD>(other.closing)));
        Line("call after the other thread's closing: " + after);
        Line(std::string("other thread's closing ends this session: ") + (ended ? "yes" : "no") +
             (ended ? " (rapierror=" + Hex(static_cast<DWORD>(rapi.CeRapiGetError())) + ")" : ""));
        if (ended) {
            rapi.CeRapiUninit();
            session = Open();
        }
    }

    // --- Clean up: every file made, then the folder --------------------------------------
    int left = 0;
    for (const std::wstring& file : scratch.files) {
        CE_FIND_DATA found{};
        HANDLE search = rapi.CeFindFirstFile(file.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) continue;
        rapi.CeFindClose(search);
        if (!rapi.CeDeleteFile(file.c_str())) {
            ++left;
            Line("cleanup: could not delete " + Narrow(file) + ", " + ErrorsAfter(FALSE));
        }
    }
    if (scratch.folderMade && rapi.CeRemoveDirectory && !rapi.CeRemoveDirectory(scratch.base.c_str())) {
        ++left;
        Line("cleanup: could not remove " + Narrow(scratch.base) + ", " + ErrorsAfter(FALSE));
    }
    rapi.CeRapiUninit();
    Line(left ? "cleanup: " + std::to_string(left) + " left on the device" : std::string("cleanup: done"));
    Line("result: complete");
    return 0;
}
