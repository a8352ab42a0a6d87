// One start for many calls: the link VantrelDevice objects share, read from the stand-in's
// journal. It stays up between calls and objects, goes with the last object and on
// Disconnect, and lives with Vantrel's per-call brackets in both of the stand-in's modes.
#include "DeviceClassSupport.h"
#include "RapiApi.h"

#include <cstdio>

namespace dk {
namespace {

class LinkTest : public DeviceClassTest {
protected:
    HRESULT Size(IVantrelDevice* device, const wchar_t* path) {
        double bytes = 0;
        return device->FileSize(Bstr(path).Get(), &bytes);
    }
    std::wstring Side() {
        Bstr side;
        EXPECT_EQ(object->get_LastErrorSource(side.Out()), S_OK);
        return side.Str();
    }
    std::wstring Text() {
        Bstr text;
        EXPECT_EQ(object->get_LastError(text.Out()), S_OK);
        return text.Str();
    }
};

const std::wstring kWhatToCheck = L" Check that the device is docked and switched on and that the desktop's device "
                                  L"connection software shows it connected; Connected() tells whether one answers.";

TEST_F(LinkTest, ManyCallsAndObjectsShareOneStart) {
    PutDevice(L"\\a", vt::PatternBytes(3));
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Size(object, L"\\a"), S_OK);
    VantrelDevice* second = new VantrelDevice();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(Size(second, L"\\a"), S_OK);
    const std::wstring journal = Journal();
    // One opening, never a second one to learn how the library counts, and no closing.
    EXPECT_EQ(Count(journal, L"CeRapiInitEx"), 1) << Narrow(journal.substr(0, 400));
    EXPECT_EQ(Count(journal, L"CeRapiUninit"), 0);
    EXPECT_EQ(standIn.OpenBrackets(), 1) << "the link stays up between calls";
    second->Release();
    EXPECT_EQ(standIn.OpenBrackets(), 1) << "another object still lives";
    object->Release();
    object = nullptr;
    EXPECT_EQ(standIn.OpenBrackets(), 0) << "the last object lets it go";
    EXPECT_EQ(Count(Journal(), L"CeRapiUninit"), 1);
    EXPECT_FALSE(devicekit::LinkHeld());
}

TEST_F(LinkTest, DisconnectLetsGoAndTheNextCallStartsAgain) {
    PutDevice(L"\\a", vt::PatternBytes(3));
    ASSERT_EQ(Size(object, L"\\a"), S_OK);
    ASSERT_EQ(object->Disconnect(), S_OK);
    EXPECT_EQ(standIn.OpenBrackets(), 0);
    standIn.Clear();
    ASSERT_EQ(Size(object, L"\\a"), S_OK);
    EXPECT_EQ(Count(Journal(), L"CeRapiInitEx"), 1);
    EXPECT_EQ(standIn.OpenBrackets(), 1);
}

// Every library kind that the documentation leaves open: openings counted per thread, one
// uncounted session per thread, one per process whose second opening is refused
// (0x80041001), and one per process whose second opening answers S_OK. The class's
// session is never ended beneath it: not by a count check of its own, and not by the
// closing of a Vantrel bracket, which leaves a session that covers the process alone.
TEST_F(LinkTest, LivesWithVantrelsBracketsUnderEveryLibraryKind) {
    struct Kind {
        const wchar_t* line;
        bool perProcess;
    };
    for (const Kind& kind : {Kind{L"session thread", false}, Kind{L"mode genuine", false},
                             Kind{L"session process", true}, Kind{L"session process-ok", true}}) {
        SCOPED_TRACE(Narrow(kind.line));
        ASSERT_EQ(object->Disconnect(), S_OK);
        standIn.Clear();
        standIn.Configure(L"session thread");
        standIn.Configure(kind.line);
        PutDevice(L"\\a", vt::PatternBytes(3));
        ASSERT_EQ(Size(object, L"\\a"), S_OK);
        _Vantrel* vantrel = vt::NewVantrel();
        Bstr path(L"\\a");
        VARIANT_BOOL found = VARIANT_FALSE;
        ASSERT_EQ(vantrel->SearchForPocketPCFile(path.Ref(), &found), S_OK);
        EXPECT_EQ(found, VARIANT_TRUE);
        vantrel->Release();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(Size(object, L"\\a"), S_OK) << "call " << i;
        const std::wstring journal = Journal();
        EXPECT_EQ(Count(journal, L"CeRapiInitEx"), 2) << "the class's start and Vantrel's opening, nothing again";
        EXPECT_EQ(Count(journal, L"CeRapiUninit"), kind.perProcess ? 0 : 1)
            << "Vantrel closes a bracket of its own only";
        EXPECT_EQ(standIn.OpenBrackets(), 1);
        size_t failed = 0;
        for (size_t at = journal.find(L"error="); at != std::wstring::npos; at = journal.find(L"error=", at + 1))
            ++failed;
        EXPECT_EQ(failed, kind.perProcess ? 0u : 1u)
            << "no failed call, but the one try from a thread without a bracket\n" << Narrow(journal);
        ASSERT_EQ(object->Disconnect(), S_OK);
        EXPECT_EQ(standIn.OpenBrackets(), 0);
    }
    standIn.Configure(L"session thread");
    standIn.Configure(L"mode counted");
}

// A start that fails is not held: each call tries again, and LastErrorCode has its code.
TEST_F(LinkTest, AFailedStartIsTriedAgainByTheNextCall) {
    PutDevice(L"\\a", vt::PatternBytes(3));
    standIn.SetFault(L"init", 0, 1, 0x80070015, 0);  // ERROR_NOT_READY, once
    EXPECT_EQ(Size(object, L"\\a"), static_cast<HRESULT>(0x80070015));
    LONG code = 0;
    ASSERT_EQ(object->get_LastErrorCode(&code), S_OK);
    EXPECT_EQ(code, static_cast<LONG>(0x80070015));
    EXPECT_EQ(Side(), L"link");
    EXPECT_EQ(Text(), L"The connection to the device could not be started: no device answered (0x80070015)." +
                          kWhatToCheck);
    EXPECT_EQ(standIn.OpenBrackets(), 0);
    EXPECT_EQ(Size(object, L"\\a"), S_OK);
    EXPECT_EQ(Side(), L"");
}

// Idle release: the session thread ends its own session, whatever the library counts.
TEST_F(LinkTest, ALinkIdleLongerThanTheReleaseTimeIsLetGo) {
    for (const wchar_t* mode : {L"counted", L"genuine"}) {
        SCOPED_TRACE(Narrow(mode));
        standIn.SetMode(mode);
        devicekit::SetIdleRelease(50);
        PutDevice(L"\\a", vt::PatternBytes(3));
        ASSERT_EQ(Size(object, L"\\a"), S_OK);
        EXPECT_TRUE(devicekit::LinkHeld());
        for (int i = 0; i < 100 && devicekit::LinkHeld(); ++i) Sleep(10);
        EXPECT_FALSE(devicekit::LinkHeld());
        EXPECT_EQ(standIn.OpenBrackets(), 0) << "closed on the thread that opened it";
        devicekit::SetIdleRelease(30000);
        EXPECT_EQ(Size(object, L"\\a"), S_OK) << "the next call starts again";
        ASSERT_EQ(object->Disconnect(), S_OK);
    }
    standIn.SetMode(L"counted");
}

// The idle time counts from the last call: a link used more recently than the release time
// is kept past the session thread's first look (at half of it). Loose on purpose: only a
// release seconds too early fails it.
TEST_F(LinkTest, ALinkUsedWithinTheReleaseTimeIsKept) {
    devicekit::SetIdleRelease(8000);
    PutDevice(L"\\a", vt::PatternBytes(3));
    ASSERT_EQ(Size(object, L"\\a"), S_OK);
    Sleep(5000);
    EXPECT_TRUE(devicekit::LinkHeld()) << "let go before the idle time";
    devicekit::SetIdleRelease(30000);
    ASSERT_EQ(object->Disconnect(), S_OK);
}

// One session per process: the idle release ends it from the timer's thread.
TEST_F(LinkTest, IdleReleaseEndsAProcessSession) {
    standIn.Configure(L"session process");
    devicekit::SetIdleRelease(50);
    PutDevice(L"\\a", vt::PatternBytes(3));
    ASSERT_EQ(Size(object, L"\\a"), S_OK);
    EXPECT_EQ(standIn.OpenBrackets(), 1);
    for (int i = 0; i < 200 && standIn.OpenBrackets() != 0; ++i) Sleep(10);
    EXPECT_EQ(standIn.OpenBrackets(), 0) << "let go after the idle time";
    devicekit::SetIdleRelease(30000);
    EXPECT_EQ(Size(object, L"\\a"), S_OK) << "the next call starts again";
    standIn.Configure(L"session thread");
}

// Starts that complete later: waited for, bounded by the timeout; a start that never
// completes makes Connected False with the timeout's code.
TEST_F(LinkTest, StartsThatCompleteLaterAreWaitedFor) {
    PutDevice(L"\\a", vt::PatternBytes(3));
    standIn.Configure(L"start delay=150");
    VARIANT_BOOL up = VARIANT_FALSE;
    ASSERT_EQ(object->Connected(5000, &up), S_OK);
    EXPECT_EQ(up, VARIANT_TRUE);
    EXPECT_EQ(Size(object, L"\\a"), S_OK);
    ASSERT_EQ(object->Disconnect(), S_OK);

    standIn.Configure(L"start fail delay=50 error=0x80070015");
    ASSERT_EQ(object->Connected(5000, &up), S_OK);
    EXPECT_EQ(up, VARIANT_FALSE);
    LONG code = 0;
    object->get_LastErrorCode(&code);
    EXPECT_EQ(code, static_cast<LONG>(0x80070015));
    EXPECT_EQ(Side(), L"link");

    standIn.Configure(L"start never");
    const DWORD began = GetTickCount();
    ASSERT_EQ(object->Connected(100, &up), S_OK);
    EXPECT_LT(GetTickCount() - began, 3000u) << "Connected(100) waits 100 ms, not 100 s";
    EXPECT_EQ(up, VARIANT_FALSE);
    object->get_LastErrorCode(&code);
    EXPECT_EQ(code, static_cast<LONG>(HRESULT_FROM_WIN32(ERROR_TIMEOUT)));
    EXPECT_EQ(Side(), L"link");
    EXPECT_EQ(Text(), L"No device answered within 100 ms (0x800705B4)." + kWhatToCheck);
    standIn.Configure(L"start now");
    EXPECT_EQ(standIn.OpenBrackets(), 0);
}

// Connected's wait and the ConnectTimeout setting in milliseconds, 0 (or none) meaning the
// default of 10 s, against a start that completes after 700 ms. Loose bounds: they tell
// milliseconds from seconds and a wait from none, nothing finer.
TEST_F(LinkTest, ConnectedWaitsItsTimeoutInMilliseconds) {
    const struct {
        const char* name;
        LONG timeoutMs;  // -1: left out, the setting's or the default
        bool set;
        DWORD setting;
        bool up;
        DWORD atLeast, below;
    } rows[] = {
        {"Connected(3000)", 3000, false, 0, true, 600, 2900},
        {"Connected(300)", 300, false, 0, false, 250, 2900},
        {"Connected(300) over a setting of 5000", 300, true, 5000, false, 250, 2900},
        {"left out, no setting", -1, false, 0, true, 600, 9000},
        {"left out, setting 0", -1, true, 0, true, 600, 9000},
        {"left out, setting 300", -1, true, 300, false, 250, 2900},
        {"left out, setting 3000", -1, true, 3000, true, 600, 2900},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(object->Disconnect(), S_OK);
        standIn.Clear();
        standIn.Configure(L"start delay=700");
        vt::PrivateSettings settings;
        ASSERT_TRUE(settings.Ready());
        if (row.set) settings.SetDword(HKEY_CURRENT_USER, L"ConnectTimeout", row.setting);
        Answer answer;
        const DWORD began = GetTickCount();
        Call(Binding::Early, L"Connected", row.timeoutMs < 0 ? std::vector<Arg>{} : std::vector<Arg>{L(row.timeoutMs)},
             answer);
        const DWORD took = GetTickCount() - began;
        EXPECT_EQ(answer.hr, S_OK);
        EXPECT_EQ(V_VT(&answer.value), VT_BOOL);
        EXPECT_EQ(V_BOOL(&answer.value) != VARIANT_FALSE, row.up) << Narrow(answer.lastError);
        EXPECT_GE(took, row.atLeast);
        EXPECT_LT(took, row.below);
    }
    ASSERT_EQ(object->Disconnect(), S_OK);
    standIn.Configure(L"start now");
}

// The link drops in mid-stream, at several points and both ways: the copy fails with the
// link's code, the target is as it was, no temporary file stays on either side (removed in
// a fresh bracket), and the next call works again.
TEST_F(LinkTest, ALinkThatDropsInMidStreamLeavesNothingBehind) {
    const std::vector<std::uint8_t> big = vt::PatternBytes(20000, 4);
    const std::vector<std::uint8_t> old = vt::PatternBytes(100, 8);
    devicekit::SetPieceSize(4096);
    for (const bool toDevice : {true, false}) {
        for (const bool move : {false, true}) {
            for (const DWORD limit : {0u, 100u, 4096u, 10000u}) {
                SCOPED_TRACE(std::string(toDevice ? "to device" : "from device") + (move ? " move" : " copy") +
                             " dropping after " + std::to_string(limit));
                standIn.Clear();
                vt::RemoveTree(deviceRoot);
                vt::RemoveTree(desktopRoot);
                ASSERT_TRUE(CreateDirectoryW(deviceRoot.c_str(), nullptr));
                ASSERT_TRUE(CreateDirectoryW(desktopRoot.c_str(), nullptr));
                PutDevice(L"\\t", toDevice ? old : big);
                PutDesktop(L"t", toDevice ? big : old);
                ASSERT_EQ(Size(object, L"\\t"), S_OK);  // the link is up before it drops
                standIn.Configure((L"linkdrop bytes=" + std::to_wstring(limit)).c_str());
                Bstr device(L"\\t"), desktop(Desktop(L"t"));
                const HRESULT hr = toDevice ? (move ? object->MoveToDevice(desktop.Get(), device.Get(), VARIANT_TRUE)
                                                    : object->CopyToDevice(desktop.Get(), device.Get(), VARIANT_TRUE))
                                            : (move ? object->MoveFromDevice(device.Get(), desktop.Get(), VARIANT_TRUE)
                                                    : object->CopyFromDevice(device.Get(), desktop.Get(), VARIANT_TRUE));
                EXPECT_EQ(hr, static_cast<HRESULT>(0x800704D4));
                EXPECT_EQ(Side(), L"link");
                const std::wstring text = Text();
                EXPECT_NE(text.find(L"failed: the link to the device failed (0x800704D4)."), std::wstring::npos)
                    << Narrow(text);
                EXPECT_EQ(text.find(L"partial"), std::wstring::npos) << Narrow(text);
                EXPECT_EQ(Tree(deviceRoot), std::vector<std::wstring>{L"t"});
                EXPECT_EQ(Tree(desktopRoot), std::vector<std::wstring>{L"t"});
                EXPECT_TRUE(Bytes(DeviceHost(L"\\t")) == (toDevice ? old : big));
                EXPECT_TRUE(Bytes(Desktop(L"t")) == (toDevice ? big : old));
                EXPECT_EQ(Size(object, L"\\t"), S_OK) << "the next call starts again";
            }
        }
    }
}

// Both classes on one thread, and the device class holding the link: a Vantrel copy meets
// a dropped link. Its clean-up ends the class's dead session too before it opens a fresh
// bracket, so the partial device file goes, and the device object's next call works.
TEST_F(LinkTest, AVantrelCopyThatMeetsADropEndsTheSharedSessionBeforeItsCleanUp) {
    for (const wchar_t* kind : {L"session thread", L"session process", L"session process-ok"}) {
        SCOPED_TRACE(Narrow(kind));
        standIn.Clear();
        standIn.Configure(L"session thread");
        standIn.Configure(kind);
        vt::RemoveTree(deviceRoot);
        ASSERT_TRUE(CreateDirectoryW(deviceRoot.c_str(), nullptr));
        PutDevice(L"\\a", vt::PatternBytes(3));
        PutDesktop(L"big", vt::PatternBytes(20000, 2));
        ASSERT_EQ(Size(object, L"\\a"), S_OK);
        standIn.Configure(L"linkdrop bytes=100");
        _Vantrel* vantrel = vt::NewVantrel();
        Bstr from(Desktop(L"big")), to(L"\\big");
        VARIANT_BOOL copied = VARIANT_TRUE;
        ASSERT_EQ(vantrel->CopyFileToPocketPC(from.Ref(), to.Ref(), &copied), S_OK);
        EXPECT_EQ(copied, VARIANT_FALSE);
        Bstr text;
        vantrel->get_LastError(text.Out());
        vantrel->Release();
        EXPECT_EQ(Tree(deviceRoot), std::vector<std::wstring>{L"a"}) << Narrow(text.Str());
        EXPECT_EQ(Size(object, L"\\a"), S_OK) << "the device object's next call";
        ASSERT_EQ(object->Disconnect(), S_OK);
    }
    standIn.Configure(L"session thread");
}

DWORD WINAPI RunOnApartment(void* work) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    (*static_cast<std::function<void()>*>(work))();
    CoUninitialize();
    return 0;
}

// One session per process, three apartments at once: a streamed copy in pieces with a
// delay per call, listings of another VantrelDevice, and Vantrel's searches, whose
// closings end the session. The device lock keeps every closing out of the copy, and
// each VantrelDevice call that follows a closing starts the session again.
TEST_F(LinkTest, ThreeApartmentsShareOneProcessSession) {
    standIn.Configure(L"session process");
    devicekit::SetPieceSize(64 * 1024);
    const std::vector<std::uint8_t> data = vt::PatternBytes(1 << 20, 6);
    PutDesktop(L"big", data);
    PutDevice(L"\\seen.txt", vt::PatternBytes(3));
    standIn.Configure(L"delay call=2");
    HRESULT copied = E_UNEXPECTED;
    int listed = 0, listFailures = 0, found = 0, searchFailures = 0;
    volatile LONG copying = 1;
    std::function<void()> copy = [&] {
        VantrelDevice* mine = new VantrelDevice();
        copied = mine->CopyToDevice(Bstr(Desktop(L"big")).Get(), Bstr(L"\\big").Get(), VARIANT_FALSE);
        mine->Release();
        InterlockedExchange(&copying, 0);
    };
    std::function<void()> list = [&] {
        VantrelDevice* mine = new VantrelDevice();
        while (InterlockedCompareExchange(&copying, 0, 0)) {
            VARIANT names;
            VariantInit(&names);
            (mine->Files(Bstr(L"\\*.txt").Get(), &names) == S_OK ? listed : listFailures)++;
            VariantClear(&names);
        }
        mine->Release();
    };
    std::function<void()> search = [&] {
        _Vantrel* vantrel = vt::NewVantrel();
        while (InterlockedCompareExchange(&copying, 0, 0)) {
            Bstr path(L"\\seen.txt");
            VARIANT_BOOL answer = VARIANT_FALSE;
            vantrel->SearchForPocketPCFile(path.Ref(), &answer);
            (answer == VARIANT_TRUE ? found : searchFailures)++;
        }
        vantrel->Release();
    };
    HANDLE threads[] = {CreateThread(nullptr, 0, RunOnApartment, &copy, 0, nullptr),
                        CreateThread(nullptr, 0, RunOnApartment, &list, 0, nullptr),
                        CreateThread(nullptr, 0, RunOnApartment, &search, 0, nullptr)};
    ASSERT_EQ(WaitForMultipleObjects(3, threads, TRUE, 120000), WAIT_OBJECT_0);
    for (HANDLE thread : threads) CloseHandle(thread);
    standIn.Configure(L"delay call=0");
    EXPECT_EQ(copied, S_OK);
    EXPECT_TRUE(Bytes(DeviceHost(L"\\big")) == data);
    EXPECT_EQ(listFailures, 0) << listed << " listings";
    EXPECT_EQ(searchFailures, 0) << found << " searches";
    EXPECT_GT(listed + found, 0);
    standIn.Configure(L"session thread");
}

}  // namespace
}  // namespace dk
