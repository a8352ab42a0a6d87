// The per-thread records of a module (device/ThreadRecords.h) for threads that call in
// after their own thread-end notification, as a host's thread_local destructor does when
// it runs later in the thread's exit: each such thread gets a record that works for all
// its late calls, and the record is taken back once the thread has gone, so a host that
// runs many such threads does not pile them up until the module unloads.
#include "ProcessHandles.h"
#include "ThreadRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

namespace {

struct Counted {
    static std::atomic<int> live;  // records in existence: each holds one
    int value = 0;
    std::string text;
    Counted() { ++live; }
    ~Counted() { --live; }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
};
std::atomic<int> Counted::live{0};

using Records = ThreadRecords<Counted>;

struct LateThread {
    Records* records;
    bool usedBeforeItsEnd;
    HANDLE parked = nullptr;   // set: the thread has made its late calls and waits on `release`
    HANDLE release = nullptr;
    int value = 0;             // what it stores late
    bool ok = false;
};

// What DllMain and the host do to a thread, in the order the host's exit does it: maybe a
// use, the thread-end notification, then late calls.
DWORD WINAPI CallInLate(void* argument) {
    LateThread& t = *static_cast<LateThread*>(argument);
    bool ok = true;
    if (t.usedBeforeItsEnd) {
        Counted* early = t.records->Mine();
        ok = ok && early;
        if (early) early->value = -1;
    }
    t.records->ThreadEnded();
    ok = ok && t.records->Existing() == nullptr;
    Counted* late = t.records->Mine();
    ok = ok && late && late->value == 0 && late->text.empty() && t.records->Existing() == late;
    if (late) {
        late->value = t.value;
        late->text.assign(300, 'x');
    }
    if (t.parked) {
        SetEvent(t.parked);
        WaitForSingleObject(t.release, INFINITE);
    }
    Counted* again = t.records->Mine();
    ok = ok && again == late && again->value == t.value && again->text.size() == 300;
    t.ok = ok;
    return 0;
}

bool RunToItsEnd(LateThread& t) {
    HANDLE thread = CreateThread(nullptr, 0, CallInLate, &t, 0, nullptr);
    if (!thread) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return t.ok;
}

TEST(ThreadRecords, LateCallersGetARecordThatComesBackOnceTheirThreadHasGone) {
    constexpr int kThreads = 300;
    const DWORD handlesBefore = vt::OpenHandleCount();
    auto records = std::make_unique<Records>();
    ASSERT_TRUE(records->Reserve());
    const int liveBefore = Counted::live.load();
    int wrong = 0;
    for (int i = 0; i < kThreads; ++i) {
        LateThread t{records.get(), i % 2 == 0};
        t.value = i + 1;
        if (!RunToItsEnd(t)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    // One record for the thread running now, one kept by the last, whose end the next
    // claim would see: never one per thread.
    EXPECT_LE(Counted::live.load() - liveBefore, 2) << "records after " << kThreads << " late callers";
    records->ReleaseAll();
    EXPECT_EQ(Counted::live.load(), liveBefore);
    EXPECT_LE(vt::OpenHandleCount(), handlesBefore + 2) << "a handle kept per late caller would show as " << kThreads;
}

TEST(ThreadRecords, ALateCallerStillRunningKeepsItsRecordWhileOthersComeAndGo) {
    auto records = std::make_unique<Records>();
    ASSERT_TRUE(records->Reserve());
    LateThread parked{records.get(), true};
    parked.value = 4242;
    parked.parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    parked.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, CallInLate, &parked, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(parked.parked, 10000), WAIT_OBJECT_0);
    // Others claim records meanwhile, late ones and ones that end as usual.
    int wrong = 0;
    for (int i = 0; i < 40; ++i) {
        LateThread t{records.get(), i % 3 != 0};
        t.value = 7;
        if (!RunToItsEnd(t)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    SetEvent(parked.release);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_TRUE(parked.ok) << "the parked thread's record was given to another thread";
    CloseHandle(parked.parked);
    CloseHandle(parked.release);
    records->ReleaseAll();
}

}  // namespace
