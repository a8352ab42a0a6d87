// ConnectDevice and the per-thread pending message, called directly as the class
// methods call them, against the device stand-in.
#include "RapiApi.h"
#include "VantrelTestSupport.h"

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <string>
#include <vector>

namespace {

// The journal line of a start with the record's own size (12 bytes, 24 on 64-bit Windows).
const std::wstring kInitLine = L"CeRapiInitEx size=" + std::to_wstring(sizeof(RAPIINIT)) + L" ";

using vt::JournalCalls;
using vt::JournalLines;

std::string Joined(const std::vector<std::wstring>& calls) {
    std::wstring text;
    for (const auto& call : calls) text += (text.empty() ? L"" : L", ") + call;
    return vt::Narrow(text);
}

const std::wstring kStartFailed = L"Failed to initialise RAPI with device with error ";

class ConnectDeviceTest : public vt::DeviceTest {};

TEST_F(ConnectDeviceTest, GoodStartOpensOneBracketWithTheRecordAndKeepsThePendingMessage) {
    SetPendingMessage(L"text stored earlier");
    ConnectDevice();
    EXPECT_EQ(standIn.BracketDepth(), 1);
    EXPECT_EQ(GetPendingMessage(), L"text stored earlier");
    // The stand-in answers 0 only for a record whose size is that of RAPIINIT (12 bytes).
    const auto lines = JournalLines(Journal());
    ASSERT_EQ(lines.size(), 1u) << vt::Narrow(Journal());
    EXPECT_EQ(lines[0], kInitLine + L"-> 0x0");
    CeRapiUninit();
    EXPECT_EQ(standIn.BracketDepth(), 0);
}

// A failed start: the code in signed decimal, the bracket closed at once, nothing asked
// of the device but the error code.
TEST_F(ConnectDeviceTest, FailedStartStoresTheCodeInSignedDecimalAndClosesAtOnce) {
    struct Case {
        DWORD code;
        const wchar_t* decimal;
    };
    const Case cases[] = {
        {5, L"5"},
        {1, L"1"},
        {0x7FFFFFFF, L"2147483647"},
        {0x80004005, L"-2147467259"},
        {0x8007048F, L"-2147023729"},
        {0x80000000, L"-2147483648"},
        {0xFFFFFFFF, L"-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decimal);
        standIn.Clear();
        SetPendingMessage(L"an older, longer pending message that must go entirely");
        standIn.SetFault(L"init", 0, 1, c.code, 0);
        ConnectDevice();
        EXPECT_EQ(GetPendingMessage(), kStartFailed + c.decimal) << vt::Narrow(GetPendingMessage());
        EXPECT_EQ(standIn.BracketDepth(), 0);
        EXPECT_EQ(standIn.OpenBrackets(), 0);
        const std::vector<std::wstring> expected = {L"CeRapiInitEx", L"CeRapiGetError", L"CeRapiUninit"};
        EXPECT_EQ(JournalCalls(Journal()), expected) << Joined(JournalCalls(Journal()));
        // The method's own closing follows later and finds nothing open.
        CeRapiUninit();
        EXPECT_EQ(standIn.OpenBrackets(), 0);
    }
}

TEST_F(ConnectDeviceTest, NoDeviceConnectedIsAFailedStartWithTheLibrarysCode) {
    standIn.SetRoot(nullptr);
    SetPendingMessage(L"");
    ConnectDevice();
    EXPECT_EQ(standIn.OpenBrackets(), 0);
    const HRESULT code = CeRapiGetError();  // still the code of the failed start
    EXPECT_EQ(GetPendingMessage(), kStartFailed + std::to_wstring(static_cast<long>(code)))
        << vt::Narrow(GetPendingMessage());
    EXPECT_TRUE(FAILED(code)) << std::hex << code;
}

// Moves open a bracket inside another one: in both modes of the library the nested start
// is an open bracket with no message and no closing of its own.
TEST_F(ConnectDeviceTest, NestedStartIsAnOpenBracketInBothLibraryModes) {
    struct Case {
        const wchar_t* mode;
        std::wstring nestedAnswer;
        LONG depthAfterNested;
    };
    const Case cases[] = {
        {L"counted", kInitLine + L"-> 0x0", 2},
        {L"genuine", kInitLine + L"-> 0x80041001", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(vt::Narrow(c.mode));
        standIn.Clear();
        standIn.SetMode(c.mode);
        SetPendingMessage(L"kept");
        ConnectDevice();
        ConnectDevice();
        EXPECT_EQ(GetPendingMessage(), L"kept");
        EXPECT_EQ(standIn.BracketDepth(), c.depthAfterNested);
        const auto lines = JournalLines(Journal());
        ASSERT_EQ(lines.size(), 2u) << vt::Narrow(Journal());
        EXPECT_EQ(lines[1], c.nestedAnswer);
        // The inner method's closing, then the outer's.
        CeRapiUninit();
        CeRapiUninit();
        EXPECT_EQ(standIn.OpenBrackets(), 0);
    }
}

TEST(PendingMessage, EachStoreReplacesTheWholeText) {
    const wchar_t* texts[] = {L"a long first text\r\nwith two lines", L"short", L"", L"x\r\n", L""};
    for (const wchar_t* text : texts) {
        SetPendingMessage(text);
        EXPECT_EQ(GetPendingMessage(), text) << vt::Narrow(text);
        EXPECT_EQ(GetPendingMessage(), text) << "reading must leave the text as it was";
    }
}

// What a worker thread saw and did, for the main thread to check.
struct WorkerReport {
    StandIn* standIn = nullptr;
    bool failStart = false;
    std::wstring first;
    std::wstring afterStart;
    std::wstring afterStore;
    LONG bracketsAfter = -1;
};

DWORD WINAPI Worker(void* parameter) {
    auto& report = *static_cast<WorkerReport*>(parameter);
    report.first = GetPendingMessage();
    if (report.failStart) {
        ConnectDevice();
        report.afterStart = GetPendingMessage();
        CeRapiUninit();
        report.bracketsAfter = report.standIn->BracketDepth();
    }
    SetPendingMessage(L"worker's own text");
    report.afterStore = GetPendingMessage();
    return 0;
}

void RunWorker(WorkerReport& report) {
    HANDLE thread = CreateThread(nullptr, 0, Worker, &report, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    CloseHandle(thread);
}

class PendingMessageThreads : public vt::DeviceTest {};

TEST_F(PendingMessageThreads, EveryThreadHasItsOwnTextEmptyAtFirst) {
    SetPendingMessage(L"main thread's text");

    WorkerReport failing;
    failing.standIn = &standIn;
    failing.failStart = true;
    standIn.SetFault(L"init", 0, 1, 0x80004005, 0);
    RunWorker(failing);
    EXPECT_EQ(failing.first, L"");
    EXPECT_EQ(failing.afterStart, kStartFailed + L"-2147467259") << vt::Narrow(failing.afterStart);
    EXPECT_EQ(failing.bracketsAfter, 0);
    EXPECT_EQ(failing.afterStore, L"worker's own text");

    // Neither the failed start nor the store on the worker reached this thread, and a
    // new thread does not see what the first one left.
    EXPECT_EQ(GetPendingMessage(), L"main thread's text");
    WorkerReport fresh;
    fresh.standIn = &standIn;
    RunWorker(fresh);
    EXPECT_EQ(fresh.first, L"");
    EXPECT_EQ(GetPendingMessage(), L"main thread's text");
}

// The C++ runtime's exception state (this program links the DLL's own definition of it)
// is kept in the thread records: there for every thread, the same for the life of a
// thread, and one of its own for each live thread. Shared, two threads handling an
// exception at once would corrupt each other's.
struct ExceptionStateReport {
    void* state = nullptr;
    void* afterCatch = nullptr;
    HANDLE stored = nullptr;
    HANDLE release = nullptr;
};

void* ExceptionStateAfterACatch() {
    try {
        throw std::wstring(L"thrown here");
    } catch (const std::wstring&) {
    }
    return abi::__cxa_get_globals();
}

DWORD WINAPI ReportExceptionState(void* parameter) {
    auto* report = static_cast<ExceptionStateReport*>(parameter);
    report->state = abi::__cxa_get_globals();
    report->afterCatch = ExceptionStateAfterACatch();
    SetEvent(report->stored);
    WaitForSingleObject(report->release, INFINITE);  // alive while the main thread compares
    return 0;
}

TEST(ExceptionState, EachLiveThreadHasItsOwn) {
    void* const mine = abi::__cxa_get_globals();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(ExceptionStateAfterACatch(), mine);
    ExceptionStateReport report;
    report.stored = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    report.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, ReportExceptionState, &report, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(report.stored, 30000), WAIT_OBJECT_0);
    EXPECT_NE(report.state, nullptr);
    EXPECT_EQ(report.afterCatch, report.state);
    EXPECT_NE(report.state, mine) << "two live threads share one exception state";
    SetEvent(report.release);
    WaitForSingleObject(thread, 30000);
    CloseHandle(thread);
    CloseHandle(report.stored);
    CloseHandle(report.release);
    EXPECT_EQ(abi::__cxa_get_globals(), mine);
}

}  // namespace
