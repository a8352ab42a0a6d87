// GoogleTest's place for local settings, found before the one in its own sources.
//
// GCC 12 for MinGW with the win32 thread model has no std::mutex or
// std::condition_variable, which gtest's Notification is made of; gtest's other Windows
// threading is its own. This Notification uses a Win32 event instead.
#ifndef VANTREL_GTEST_CUSTOM_PORT_H_
#define VANTREL_GTEST_CUSTOM_PORT_H_

#ifdef _WIN32
#include <windows.h>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
public:
    Notification() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Notification() { CloseHandle(event_); }
    Notification(const Notification&) = delete;
    Notification& operator=(const Notification&) = delete;

    void Notify() { SetEvent(event_); }
    void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

private:
    HANDLE event_;
};

}  // namespace internal
}  // namespace testing
#endif  // _WIN32

#endif  // VANTREL_GTEST_CUSTOM_PORT_H_
