// The test judge's own check (tests/run_checked.sh): ways a test program can die that its
// exit status hides. Under Wine 8 a process that crashes after any of its threads has
// ended exits with status 0 (both bitnesses; without the earlier thread the same crash
// exits with 5): run by hand,
//   wine harness_crash_check.exe --gtest_also_run_disabled_tests --gtest_filter=*ThenCrashes
// prints Wine's crash report and `echo $?` says 0. Each disabled test below is run alone by
// a test registered WILL_FAIL, so the judge must fail it; the enabled one must pass.
// GoogleTest built with MinGW catches no structured exceptions, so a crash in a test
// ends the process as it would in a product test.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>

namespace {

DWORD WINAPI ReturnAtOnce(LPVOID) { return 0; }

// One thread started and ended: from then on a crash exits with status 0 under Wine.
void EndAThread() {
    HANDLE thread = CreateThread(nullptr, 0, ReturnAtOnce, nullptr, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

void WriteThroughNull() { *static_cast<volatile int*>(nullptr) = 1; }

}  // namespace

TEST(HarnessCrashCheck, PassesWhenNothingGoesWrong) {
    EndAThread();
    SUCCEED();
}

TEST(HarnessCrashCheck, DISABLED_EndsAThreadThenCrashes) {
    EndAThread();
    WriteThroughNull();
}

// No crash report at all: the process just ends, with status 0, before the summary.
TEST(HarnessCrashCheck, DISABLED_EndsQuietlyBeforeTheSummary) {
    EndAThread();
    ExitProcess(0);
}

// Every test passes and the summary is printed; the crash comes at exit.
TEST(HarnessCrashCheck, DISABLED_CrashesAfterTheSummary) {
    EndAThread();
    std::atexit(WriteThroughNull);
}
