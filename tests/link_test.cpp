// The device link as the genuine library keeps it, played by the stand-in: starts that
// complete later, fail later or never; one session per process shared by two apartments;
// a close that fails on the file just written; a link that drops mid-transfer; folders
// that open like files. Every case goes through the public members and checks the answer,
// the message and both folders whole afterwards.
#include "DesktopFile.h"
#include "RapiApi.h"
#include "VantrelTestSupport.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using vt::Bstr;
using vt::Narrow;
using Bytes = std::vector<std::uint8_t>;

const std::wstring kStartFailed = L"Failed to initialise RAPI with device with error ";
constexpr long kLinkAborted = static_cast<long>(0x800704D4);  // HRESULT_FROM_WIN32(ERROR_CONNECTION_ABORTED)
constexpr long kTimedOut = static_cast<long>(0x800705B4);     // HRESULT_FROM_WIN32(ERROR_TIMEOUT)
constexpr DWORD kLimit = 5242880;

// The names in a folder, sorted, joined by spaces; "" for an empty or missing folder.
std::string Listing(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name != L"." && name != L"..") names.push_back(name);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    std::sort(names.begin(), names.end());
    std::wstring text;
    for (const auto& name : names) text += (text.empty() ? L"" : L" ") + name;
    return Narrow(text);
}

// ConnectTimeout (HKCU) for the life of the object, in settings of this process alone.
class ConnectTimeoutSetting {
public:
    explicit ConnectTimeoutSetting(DWORD milliseconds) {
        set_ = settings_.Ready() && settings_.SetDword(HKEY_CURRENT_USER, L"ConnectTimeout", milliseconds);
    }
    bool Set() const { return set_; }

private:
    vt::PrivateSettings settings_;
    bool set_ = false;
};

enum class Method { Search, Destroy, CopyFrom, CopyTo, MoveFrom, MoveTo };
const char* Name(Method method) {
    static const char* const names[] = {"SearchForPocketPCFile", "DestroyPocketPCFile", "CopyFileFromPocketPC",
                                        "CopyFileToPocketPC",    "MoveFromPPC",         "MoveToPPC"};
    return names[static_cast<int>(method)];
}
const Method kMethods[] = {Method::Search, Method::Destroy, Method::CopyFrom,
                           Method::CopyTo, Method::MoveFrom, Method::MoveTo};

class LinkTest : public vt::DeviceTest {
protected:
    void Configure(const wchar_t* line) { standIn.Configure(line); }

    // One public member on the fixture's object, with the device file \dev.bin and the
    // desktop file dev.bin (source or target by direction). S_OK is checked here.
    bool Call(Method method, _Vantrel* on = nullptr, const std::wstring& device = L"\\dev.bin",
              const std::wstring& desktopName = L"dev.bin") {
        _Vantrel* target = on ? on : object;
        Bstr dev(device), desk(DesktopPath(desktopName));
        VARIANT_BOOL answer = VARIANT_FALSE;
        HRESULT hr = E_UNEXPECTED;
        switch (method) {
        case Method::Search: hr = target->SearchForPocketPCFile(dev.Ref(), &answer); break;
        case Method::Destroy: hr = target->DestroyPocketPCFile(dev.Get(), &answer); break;
        case Method::CopyFrom: hr = target->CopyFileFromPocketPC(dev.Ref(), desk.Ref(), &answer); break;
        case Method::CopyTo: hr = target->CopyFileToPocketPC(desk.Ref(), dev.Ref(), &answer); break;
        case Method::MoveFrom: hr = target->MoveFromPPC(desk.Ref(), dev.Ref(), &answer); break;
        case Method::MoveTo: hr = target->MoveToPPC(desk.Ref(), dev.Ref(), &answer); break;
        }
        EXPECT_EQ(hr, S_OK) << Name(method);
        return answer == VARIANT_TRUE;
    }

    long Count(const wchar_t* function) const {
        const auto calls = vt::JournalCalls(Journal());
        return static_cast<long>(std::count(calls.begin(), calls.end(), function));
    }
};

// --- Each method under each start mode ---------------------------------------------------

struct StartCase {
    const char* name;
    const wchar_t* start;  // the control line
    bool good;             // the start completes well
    long code;             // the code of a failed start in the pending message
};

const StartCase kStartCases[] = {
    {"plain", L"start now", true, 0},
    {"completes later", L"start delay=150", true, 0},
    {"fails later", L"start fail delay=100 error=0x80004005", false, static_cast<long>(0x80004005)},
    {"never completes", L"start never", false, kTimedOut},
};

// What a failed start leaves: each method's own message, and both folders as they were.
std::wstring FailedStartMessage(Method method) {
    switch (method) {
    case Method::Search: return L"\\dev.bin Not Found.";
    case Method::Destroy: return L"File \\dev.bin Not Found";
    case Method::CopyFrom: return L"File \\dev.bin Not Found. Operation Aborted.";
    case Method::CopyTo: return L"\\dev.bin was not created; CopyFileToPocketPC aborted.";
    case Method::MoveFrom: return L"\\dev.bin Was Not Found. Move Aborted.";
    case Method::MoveTo: return L"Error in Copying \\dev.bin. \r\nMove Aborted.";
    }
    return L"";
}

TEST_F(LinkTest, EveryMethodUnderEveryStartMode) {
    // "start never" ends in a timeout soon; the later starts (150 ms and less) complete well
    // within it even on a loaded machine.
    ConnectTimeoutSetting timeout(1000);
    ASSERT_TRUE(timeout.Set());
    const Bytes bytes = vt::PatternBytes(3000, 21);
    for (const wchar_t* session : {L"session thread", L"session process"}) {
        for (const StartCase& c : kStartCases) {
            for (Method method : kMethods) {
                SCOPED_TRACE(Narrow(session) + ", " + c.name + ", " + Name(method));
                standIn.Clear();
                Configure(session);
                Configure(c.start);
                const bool toDevice = method == Method::CopyTo || method == Method::MoveTo;
                if (toDevice)
                    ASSERT_TRUE(vt::WriteWholeFile(DesktopPath(L"dev.bin"), bytes));
                else
                    PutDeviceFile(L"\\dev.bin", bytes);
                SetPendingMessage(L"");

                const bool answer = Call(method);

                EXPECT_EQ(answer, c.good) << Narrow(LastError());
                const bool removesSource = method == Method::Destroy || method == Method::MoveFrom ||
                                           method == Method::MoveTo;
                const bool hasDesktop = toDevice ? !(c.good && method == Method::MoveTo)
                                                 : c.good && (method == Method::CopyFrom || method == Method::MoveFrom);
                const bool hasDevice = toDevice ? c.good : !(c.good && removesSource);
                EXPECT_EQ(Listing(desktopRoot), hasDesktop ? "dev.bin" : "");
                EXPECT_EQ(Listing(deviceRoot), hasDevice ? "dev.bin" : "");
                Bytes onDesktop;
                if (hasDesktop) {
                    EXPECT_TRUE(vt::ReadWholeFile(DesktopPath(L"dev.bin"), onDesktop));
                    EXPECT_EQ(onDesktop, bytes);
                }
                if (hasDevice) { EXPECT_EQ(DeviceFileBytes(L"\\dev.bin"), bytes); }
                if (c.good) {
                    EXPECT_EQ(Narrow(LastError()), "");
                    EXPECT_EQ(Narrow(GetPendingMessage()), "");
                } else {
                    EXPECT_EQ(Narrow(LastError()), Narrow(FailedStartMessage(method)));
                    EXPECT_EQ(Narrow(GetPendingMessage()), Narrow(kStartFailed + std::to_wstring(c.code)));
                    // One public call waits for a start at most once: the nested openings
                    // of a move fail at once.
                    EXPECT_EQ(Count(L"CeRapiInitEx"), 1) << Narrow(Journal());
                }
                ExpectNothingOpen("after the call");
                DeleteFileW(DesktopPath(L"dev.bin").c_str());
                DeleteFileW(DeviceHostPath(L"\\dev.bin").c_str());
            }
        }
    }
}

// The setting is read, in milliseconds, and 0 means the default (10 s): a start that
// completes after 700 ms is waited for unless the setting is shorter. The elapsed times are
// loose bounds, only wide enough to tell milliseconds from seconds and a wait from none.
TEST_F(LinkTest, ConnectTimeoutBoundsTheWait) {
    PutDeviceFile(L"\\dev.bin", vt::PatternBytes(10, 1));
    const struct {
        const char* name;
        bool set;
        DWORD milliseconds;
        bool found;
        DWORD atLeast, below;  // ms the call takes
    } rows[] = {
        {"no setting: the default", false, 0, true, 600, 9000},
        {"0: the default", true, 0, true, 600, 9000},
        {"3000 ms", true, 3000, true, 600, 2900},
        {"200 ms", true, 200, false, 150, 2900},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        standIn.Clear();
        Configure(L"start delay=700");
        std::unique_ptr<ConnectTimeoutSetting> timeout;
        if (row.set) {
            timeout.reset(new ConnectTimeoutSetting(row.milliseconds));
            ASSERT_TRUE(timeout->Set());
        }
        SetPendingMessage(L"");
        const DWORD began = GetTickCount();
        EXPECT_EQ(Call(Method::Search), row.found) << Narrow(LastError());
        const DWORD took = GetTickCount() - began;
        EXPECT_GE(took, row.atLeast);
        EXPECT_LT(took, row.below);
        if (!row.found) {
            // The start was still under way: the library reports no failure of its own.
            const std::wstring pending = GetPendingMessage();
            EXPECT_EQ(pending.compare(0, kStartFailed.size(), kStartFailed), 0) << Narrow(pending);
        }
        ExpectNothingOpen("after the call");
    }
}

// --- The thread pumps its messages while it waits ----------------------------------------

struct Pumped {
    static std::atomic<int> messages;
    static LRESULT CALLBACK Procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
        if (message == WM_APP) ++messages;
        return DefWindowProcW(window, message, w, l);
    }
};
std::atomic<int> Pumped::messages{0};

// A window of this thread; a helper thread posts WM_APP to it after a while.
class PostLater {
public:
    PostLater(HWND window, DWORD afterMs) : window_(window), after_(afterMs) {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~PostLater() {
        WaitForSingleObject(thread_, 10000);
        CloseHandle(thread_);
    }

private:
    static DWORD WINAPI Run(void* self) {
        auto* me = static_cast<PostLater*>(self);
        Sleep(me->after_);
        PostMessageW(me->window_, WM_APP, 0, 0);
        return 0;
    }
    HWND window_;
    DWORD after_;
    HANDLE thread_ = nullptr;
};

HWND MakeWindow() {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = Pumped::Procedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"VantrelLinkTestWindow";
    RegisterClassW(&windowClass);
    return CreateWindowExW(0, L"VantrelLinkTestWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           windowClass.hInstance, nullptr);
}

TEST_F(LinkTest, AnApartmentThreadPumpsMessagesWhileTheStartIsUnderWay) {
    HWND window = MakeWindow();
    ASSERT_NE(window, nullptr);
    PutDeviceFile(L"\\dev.bin", vt::PatternBytes(10, 1));
    Configure(L"start delay=600");
    Pumped::messages = 0;
    {
        PostLater post(window, 100);
        EXPECT_TRUE(Call(Method::Search)) << Narrow(LastError());
        // Nothing pumps between the call's end and here.
        EXPECT_EQ(Pumped::messages.load(), 1) << "the message waited until the start had completed";
    }
    DestroyWindow(window);
}

// A helper thread that posts WM_APP to a window every few milliseconds until it is told to
// stop, or for at most 8 s.
class PostSteadily {
public:
    explicit PostSteadily(HWND window) : window_(window), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~PostSteadily() {
        SetEvent(stop_);
        WaitForSingleObject(thread_, 10000);
        CloseHandle(thread_);
        CloseHandle(stop_);
    }

private:
    static DWORD WINAPI Run(void* self) {
        auto* me = static_cast<PostSteadily*>(self);
        const DWORD began = GetTickCount();
        while (WaitForSingleObject(me->stop_, 5) == WAIT_TIMEOUT && GetTickCount() - began < 8000)
            PostMessageW(me->window_, WM_APP, 0, 0);
        return 0;
    }
    HWND window_;
    HANDLE stop_;
    HANDLE thread_ = nullptr;
};

// A window that gets a message every 5 ms while the start never completes: the wait still
// ends at the timeout, not only once the messages stop.
TEST_F(LinkTest, ASteadyStreamOfMessagesDoesNotProlongTheWait) {
    HWND window = MakeWindow();
    ASSERT_NE(window, nullptr);
    ConnectTimeoutSetting timeout(500);
    ASSERT_TRUE(timeout.Set());
    Configure(L"start never");
    Pumped::messages = 0;
    DWORD took = 0;
    {
        PostSteadily post(window);
        const DWORD began = GetTickCount();
        EXPECT_FALSE(Call(Method::Search));
        took = GetTickCount() - began;
    }
    EXPECT_GT(Pumped::messages.load(), 5) << "the messages were taken during the wait";
    EXPECT_GE(took, 450u);
    EXPECT_LT(took, 4000u) << "the wait went on while messages came";
    MSG left;
    while (PeekMessageW(&left, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&left);
    DestroyWindow(window);
    ExpectNothingOpen("after the timeout");
}

// WM_QUIT arrives while a call waits for the start: the call takes no message after it,
// and the quit (with its code) is there for the host's own loop once the call has returned.
TEST_F(LinkTest, AQuitPostedDuringTheWaitReachesTheHostsLoop) {
    HWND window = MakeWindow();
    ASSERT_NE(window, nullptr);
    ConnectTimeoutSetting timeout(500);
    ASSERT_TRUE(timeout.Set());
    PutDeviceFile(L"\\dev.bin", vt::PatternBytes(10, 1));
    for (const wchar_t* start : {L"start never", L"start delay=300"}) {
        SCOPED_TRACE(Narrow(start));
        standIn.Clear();
        Configure(start);
        Pumped::messages = 0;
        struct Quitter {
            DWORD thread;
            HWND window;
            static DWORD WINAPI Run(void* self) {
                auto* me = static_cast<Quitter*>(self);
                Sleep(100);
                PostThreadMessageW(me->thread, WM_QUIT, 7, 0);
                PostMessageW(me->window, WM_APP, 0, 0);  // after the quit: left for the host
                return 0;
            }
        } quitter{GetCurrentThreadId(), window};
        HANDLE helper = CreateThread(nullptr, 0, Quitter::Run, &quitter, 0, nullptr);
        const bool started = std::wcscmp(start, L"start never") != 0;
        EXPECT_EQ(Call(Method::Search), started) << Narrow(LastError());
        WaitForSingleObject(helper, 10000);
        CloseHandle(helper);
        EXPECT_EQ(Pumped::messages.load(), 0) << "a message after the quit was taken by the wait";
        MSG message;
        bool quit = false;
        WPARAM code = 0;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (message.message == WM_QUIT) {
                quit = true;
                code = message.wParam;
            } else {
                DispatchMessageW(&message);
            }
        }
        EXPECT_TRUE(quit) << "the quit was swallowed";
        EXPECT_EQ(code, 7u);
        ExpectNothingOpen("after the call");
    }
    DestroyWindow(window);
}

// --- Two apartments under the per-process session ----------------------------------------

struct Apartment {
    std::function<void(_Vantrel*)> work;
    HANDLE thread = nullptr;
    static DWORD WINAPI Run(void* self) {
        auto* me = static_cast<Apartment*>(self);
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        _Vantrel* object = vt::NewVantrel();
        me->work(object);
        object->Release();
        CoUninitialize();
        return 0;
    }
    void Start() { thread = CreateThread(nullptr, 0, Run, this, 0, nullptr); }
    bool Join() {
        const bool ended = WaitForSingleObject(thread, 120000) == WAIT_OBJECT_0;
        CloseHandle(thread);
        return ended;
    }
};

// One apartment copies a file in 16 KiB pieces, each call delayed; the other searches in
// a loop meanwhile. Without a process-wide lock the searcher's closing ends the copier's
// session in the middle of the file.
TEST_F(LinkTest, TwoApartmentsShareTheProcessSessionWithoutEndingEachOther) {
    const Bytes big = vt::PatternBytes(1024 * 1024, 5);
    PutDeviceFile(L"\\big.bin", big);
    PutDeviceFile(L"\\small.bin", vt::PatternBytes(10, 6));
    Configure(L"session process");
    Configure(L"delay call=3");
    standIn.SetFault(L"short_read", 0, 0, 0, 16384);

    std::atomic<bool> copying{true};
    bool copied = false;
    std::wstring copyError;
    std::atomic<int> searches{0}, foundAll{0};
    HANDLE searching = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Apartment copier, searcher;
    copier.work = [&](_Vantrel* on) {
        WaitForSingleObject(searching, 30000);  // the searcher is in its loop before the copy begins
        copied = Call(Method::CopyFrom, on, L"\\big.bin", L"big.bin");
        BSTR text = nullptr;
        on->get_LastError(&text);
        copyError = Bstr::Adopt(text).Str();
        copying = false;
    };
    searcher.work = [&](_Vantrel* on) {
        SetEvent(searching);
        while (copying) {
            ++searches;
            if (Call(Method::Search, on, L"\\small.bin")) ++foundAll;
        }
    };
    copier.Start();
    searcher.Start();
    ASSERT_TRUE(copier.Join());
    ASSERT_TRUE(searcher.Join());
    CloseHandle(searching);

    EXPECT_TRUE(copied) << Narrow(copyError);
    EXPECT_GT(searches.load(), 0);
    EXPECT_EQ(foundAll.load(), searches.load()) << "a search failed while the other apartment copied";
    Bytes onDesktop;
    vt::ReadWholeFile(DesktopPath(L"big.bin"), onDesktop);
    EXPECT_TRUE(onDesktop == big) << onDesktop.size() << " bytes";
    EXPECT_EQ(Listing(desktopRoot), "big.bin");
    EXPECT_EQ(Listing(deviceRoot), "big.bin small.bin");
}

// A thread waiting for another apartment's device work keeps pumping its messages.
TEST_F(LinkTest, AnApartmentThreadPumpsMessagesWhileItWaitsForTheDeviceLock) {
    HWND window = MakeWindow();
    ASSERT_NE(window, nullptr);
    PutDeviceFile(L"\\big.bin", vt::PatternBytes(256 * 1024, 5));
    PutDeviceFile(L"\\dev.bin", vt::PatternBytes(10, 6));
    Configure(L"delay call=3");
    standIn.SetFault(L"short_read", 0, 0, 0, 4096);  // 65 delayed reads: 200 ms or more

    Apartment copier;
    bool copied = false;
    copier.work = [&](_Vantrel* on) { copied = Call(Method::CopyFrom, on, L"\\big.bin", L"big.bin"); };
    Pumped::messages = 0;
    copier.Start();
    // Until the copier is inside its bracket.
    for (int i = 0; i < 10000 && standIn.OpenBrackets() == 0; ++i) Sleep(1);
    ASSERT_GT(standIn.OpenBrackets(), 0);
    {
        PostLater post(window, 10);
        EXPECT_TRUE(Call(Method::Search)) << Narrow(LastError());
        EXPECT_EQ(Pumped::messages.load(), 1) << "the message waited until the lock was free";
    }
    ASSERT_TRUE(copier.Join());
    EXPECT_TRUE(copied);
    DestroyWindow(window);
}

// --- A close that fails on the file just written -----------------------------------------

struct CloseCase {
    const char* name;
    Method method;
    const wchar_t* line;  // the stand-in's control line
    const wchar_t* message;
};

// A message of a table, with <desk> standing for the desktop file's path.
std::wstring Expand(std::wstring message, const std::wstring& desk) {
    const std::size_t at = message.find(L"<desk>");
    if (at != std::wstring::npos) message.replace(at, 6, desk);
    return message;
}

const CloseCase kCloseCases[] = {
    {"copy, the close keeps 4096 bytes", Method::CopyTo, L"fault close bytes=4096",
     L"Error Occurred When Copying File <desk> To CE Device.\r\nError Description: "},
    {"move, the close keeps 4096 bytes", Method::MoveTo, L"fault close bytes=4096",
     L"Error in Copying \\dev.bin. \r\nMove Aborted."},
    {"move, the close keeps nothing", Method::MoveTo, L"fault close bytes=0",
     L"Error in Copying \\dev.bin. \r\nMove Aborted."},
    // The search that confirms the size fails: the desktop original is not deleted.
    {"move, the size cannot be confirmed", Method::MoveTo, L"fault find skip=1 times=1 error=5",
     L"Error in Copying \\dev.bin. \r\nMove Aborted."},
    // Every write and the close answer success, and the device keeps less: only the size
    // read back tells.
    {"move, the device keeps less than it reported", Method::MoveTo, L"fault lossy_close bytes=4096",
     L"Error in Copying \\dev.bin. \r\nMove Aborted."},
};

TEST_F(LinkTest, AFailedCloseOrAnUnconfirmedSizeKeepsTheDesktopOriginal) {
    const Bytes source = vt::PatternBytes(100000, 8);
    for (const CloseCase& c : kCloseCases) {
        SCOPED_TRACE(c.name);
        standIn.Clear();
        ASSERT_TRUE(vt::WriteWholeFile(DesktopPath(L"dev.bin"), source));
        Configure(c.line);

        EXPECT_FALSE(Call(c.method));

        EXPECT_EQ(Narrow(LastError()), Narrow(Expand(c.message, DesktopPath(L"dev.bin"))));
        Bytes onDesktop;
        EXPECT_TRUE(vt::ReadWholeFile(DesktopPath(L"dev.bin"), onDesktop));
        EXPECT_TRUE(onDesktop == source) << onDesktop.size() << " bytes";
        EXPECT_EQ(Listing(desktopRoot), "dev.bin");
        // A failed close removes the device file; an unconfirmed one is left for the user.
        const bool closeFailed = std::wstring(c.line).find(L"fault close") != std::wstring::npos;
        EXPECT_EQ(Listing(deviceRoot), closeFailed ? "" : "dev.bin");
        ExpectNothingOpen("after the call");
        DeleteFileW(DesktopPath(L"dev.bin").c_str());
        DeleteFileW(DeviceHostPath(L"\\dev.bin").c_str());
    }
}

// --- A link that drops in the middle of a transfer ---------------------------------------

struct DropCase {
    const char* name;
    Method method;
    DWORD size;            // of the source file
    const wchar_t* line;   // linkdrop bytes=N
    const wchar_t* extra;  // another control line, or nullptr
    bool pieces;              // the device delivers 64 KiB a read
    const wchar_t* message;   // <desk> is the desktop path
};

const std::wstring kCopyToFailed = L"Error Occurred When Copying File <desk> To CE Device.\r\nError Description: ";
const std::wstring kCopyFromFailed =
    L"Error# " + std::to_wstring(kLinkAborted) + L" Occurred When Copying File \\dev.bin From CE Device.";
const std::wstring kPartialLeft = L"\r\nA partial file \\dev.bin was left on the device.";

const DropCase kDropCases[] = {
    {"to the device, at once", Method::CopyTo, 100000, L"linkdrop bytes=0", nullptr, false, kCopyToFailed.c_str()},
    {"to the device, inside the write", Method::CopyTo, 100000, L"linkdrop bytes=4000", nullptr, false,
     kCopyToFailed.c_str()},
    {"move to the device, inside the write", Method::MoveTo, 100000, L"linkdrop bytes=4000", nullptr, false,
     L"Error in Copying \\dev.bin. \r\nMove Aborted."},
    {"from the device, inside the first buffer", Method::CopyFrom, 100000, L"linkdrop bytes=4000", nullptr, false,
     kCopyFromFailed.c_str()},
    {"from the device, after the first buffer", Method::CopyFrom, kLimit + 5000, L"linkdrop bytes=5243000", nullptr,
     false, kCopyFromFailed.c_str()},
    {"from the device, in pieces", Method::CopyFrom, 1000000, L"linkdrop bytes=300000", nullptr, true,
     kCopyFromFailed.c_str()},
    {"move from the device, in pieces", Method::MoveFrom, 1000000, L"linkdrop bytes=300000", nullptr, true,
     L"Copying \\dev.bin Failed. Move Aborted"},
};

TEST_F(LinkTest, ALinkThatDropsLeavesBothSidesAsTheyWere) {
    const Bytes old = vt::PatternBytes(777, 30);  // a desktop target that is there already
    for (const DropCase& c : kDropCases) {
        SCOPED_TRACE(c.name);
        standIn.Clear();
        const bool toDevice = c.method == Method::CopyTo || c.method == Method::MoveTo;
        const Bytes source = vt::PatternBytes(c.size, 31);
        if (toDevice) {
            ASSERT_TRUE(vt::WriteWholeFile(DesktopPath(L"dev.bin"), source));
        } else {
            PutDeviceFile(L"\\dev.bin", source);
            ASSERT_TRUE(vt::WriteWholeFile(DesktopPath(L"dev.bin"), old));
        }
        if (c.pieces) standIn.SetFault(L"short_read", 0, 0, 0, 65536);
        Configure(c.line);
        if (c.extra) Configure(c.extra);

        EXPECT_FALSE(Call(c.method));

        EXPECT_EQ(Narrow(LastError()), Narrow(Expand(c.message, DesktopPath(L"dev.bin"))));
        // Both folders whole: the source where it was, no half-written file, no stray file.
        Bytes onDesktop;
        EXPECT_TRUE(vt::ReadWholeFile(DesktopPath(L"dev.bin"), onDesktop));
        EXPECT_TRUE(onDesktop == (toDevice ? source : old)) << onDesktop.size() << " bytes";
        EXPECT_EQ(Listing(desktopRoot), "dev.bin");
        EXPECT_EQ(Listing(deviceRoot), toDevice ? "" : "dev.bin");
        if (!toDevice) { EXPECT_TRUE(DeviceFileBytes(L"\\dev.bin") == source); }
        ExpectNothingOpen("after the call");

        // The link works again in the next session: a retry succeeds.
        standIn.Clear();
        EXPECT_TRUE(Call(c.method)) << Narrow(LastError());
        DeleteFileW(DesktopPath(L"dev.bin").c_str());
        DeleteFileW(DeviceHostPath(L"\\dev.bin").c_str());
    }
}

// When the half-written file cannot be deleted in a fresh session either, the message
// says so and names it.
TEST_F(LinkTest, AHalfWrittenFileThatCannotBeRemovedIsNamed) {
    const Bytes source = vt::PatternBytes(100000, 32);
    for (Method method : {Method::CopyTo, Method::MoveTo}) {
        SCOPED_TRACE(Name(method));
        standIn.Clear();
        ASSERT_TRUE(vt::WriteWholeFile(DesktopPath(L"dev.bin"), source));
        Configure(L"linkdrop bytes=4000");
        Configure(L"fault delete error=5");

        EXPECT_FALSE(Call(method));

        const std::wstring first = method == Method::CopyTo ? Expand(kCopyToFailed, DesktopPath(L"dev.bin"))
                                                            : L"Error in Copying \\dev.bin. \r\nMove Aborted.";
        EXPECT_EQ(Narrow(LastError()), Narrow(first + kPartialLeft));
        EXPECT_EQ(Listing(deviceRoot), "dev.bin");
        EXPECT_EQ(Listing(desktopRoot), "dev.bin");
        ExpectNothingOpen("after the call");
        DeleteFileW(DeviceHostPath(L"\\dev.bin").c_str());
    }
}

// --- Folders that open like files --------------------------------------------------------

TEST_F(LinkTest, AFolderIsNoFileToCopyFromTheDevice) {
    ASSERT_TRUE(CreateDirectoryW(DeviceHostPath(L"\\folder").c_str(), nullptr));
    PutDeviceFile(L"\\folder\\inside.bin", vt::PatternBytes(10, 3));
    for (const wchar_t* dirs : {L"dirs openable", L"dirs refused"}) {
        for (Method method : {Method::CopyFrom, Method::MoveFrom}) {
            SCOPED_TRACE(Narrow(dirs) + ", " + Name(method));
            standIn.Clear();
            Configure(dirs);
            EXPECT_FALSE(Call(method, nullptr, L"\\folder", L"folder.bin"));
            EXPECT_EQ(Narrow(LastError()), method == Method::CopyFrom ? "Failed to open file \\folder"
                                                                      : "Copying \\folder Failed. Move Aborted");
            EXPECT_EQ(Count(L"CeCreateFile"), 0) << "the folder was opened";
            EXPECT_EQ(Listing(desktopRoot), "");
            EXPECT_EQ(Listing(DeviceHostPath(L"\\folder")), "inside.bin");
        }
    }
}

// --- The desktop side ----------------------------------------------------------------------

// A file whose measured length is more than it holds (a kernel attribute file: 4,096 by
// its size, a few bytes to read) is not sent padded with zeros.
TEST_F(LinkTest, ADesktopFileShorterThanItsLengthFailsTheCopy) {
    const wchar_t* const candidates[] = {L"Z:\\sys\\kernel\\mm\\transparent_hugepage\\enabled",
                                         L"Z:\\sys\\kernel\\profiling", L"Z:\\sys\\power\\state"};
    std::wstring source;
    for (const wchar_t* candidate : candidates) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(candidate, GetFileExInfoStandard, &data) || data.nFileSizeLow == 0) continue;
        HANDLE file = CreateFileW(candidate, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) continue;
        std::vector<char> bytes(data.nFileSizeLow);
        DWORD read = 0;
        const bool shorter = ReadFile(file, bytes.data(), data.nFileSizeLow, &read, nullptr) && read < data.nFileSizeLow;
        CloseHandle(file);
        if (shorter) {
            source = candidate;
            break;
        }
    }
    if (source.empty()) {
        std::printf("[ SKIPPED  ] no file here reads shorter than its length\n");
        return;
    }
    Bstr desk(source), dev(L"\\short.bin");
    VARIANT_BOOL answer = VARIANT_TRUE;
    ASSERT_EQ(object->CopyFileToPocketPC(desk.Ref(), dev.Ref(), &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_FALSE);
    const std::wstring message = LastError();
    EXPECT_EQ(message.rfind(L"Error cccurred while reading " + source + L"\r\nError Description: ", 0), 0u)
        << Narrow(message);
    EXPECT_EQ(Listing(deviceRoot), "");
}

TEST(DeviceNamespacePath, VolumesDisksAndDevicesAreNoFiles) {
    struct Case {
        const wchar_t* path;
        bool device;
    };
    const Case cases[] = {
        {L"\\\\.\\C:", true},
        {L"\\\\.\\PhysicalDrive0", true},
        {L"//./PhysicalDrive0", true},
        {L"\\\\.\\pipe\\x", true},
        {L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolume1\\x.bin", true},
        {L"\\\\?\\globalroot\\Device\\Null", true},
        {L"\\\\?\\C:", true},
        {L"\\\\?\\Volume{0f1e2d3c-0000-0000-0000-000000000000}", true},
        {L"\\\\?\\Volume{0f1e2d3c-0000-0000-0000-000000000000}\\", true},
        {L"\\??\\C:\\x.bin", true},
        {L"\\\\?\\C:\\x.bin", false},
        {L"\\\\?\\UNC\\server\\share\\x.bin", false},
        {L"\\\\?\\Volume{0f1e2d3c-0000-0000-0000-000000000000}\\x.bin", false},
        {L"\\\\server\\share\\x.bin", false},
        {L"C:\\x.bin", false},
        {L"x.bin", false},
        {L"", false},
    };
    for (const Case& c : cases) {
        Bstr path(c.path);
        EXPECT_EQ(IsDeviceNamespacePath(PathText(path.Get())), c.device) << Narrow(c.path);
    }
}

}  // namespace
