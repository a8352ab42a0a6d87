// Owners of what a call opens on the device: the connection bracket, search handles and
// file handles. Each closes on every way out; declare them in the order of opening so
// that the bracket, opened first, closes last.
#pragma once

#include "PathText.h"
#include "RapiApi.h"
#include "VantrelModule.h"

// Counts the closings of brackets, which may end a session that VantrelDevice objects
// share (devicekit/SharedLink.h).
void NoteConnectionClosed();

// One connection bracket: ConnectDevice now, CeRapiUninit when the scope ends.
class ConnectionBracket {
public:
    ConnectionBracket() { ConnectDevice(); }
    ~ConnectionBracket() {
        CeRapiUninit();
        NoteConnectionClosed();
    }
    ConnectionBracket(const ConnectionBracket&) = delete;
    ConnectionBracket& operator=(const ConnectionBracket&) = delete;
};

// A device handle with its close function; INVALID_HANDLE_VALUE means none is held.
template <class Closer>
class UniqueDeviceHandle {
public:
    UniqueDeviceHandle() = default;
    explicit UniqueDeviceHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueDeviceHandle() { Close(); }
    UniqueDeviceHandle(const UniqueDeviceHandle&) = delete;
    UniqueDeviceHandle& operator=(const UniqueDeviceHandle&) = delete;

    explicit operator bool() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return handle_; }

    void Reset(HANDLE handle) {
        Close();
        handle_ = handle;
    }

    // The result of a device close is never examined.
    void Close() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            Closer::Close(handle_);
            handle_ = INVALID_HANDLE_VALUE;
        }
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

struct SearchCloser {
    static void Close(HANDLE search) { CeFindClose(search); }
};
struct FileCloser {
    static void Close(HANDLE file) { CeCloseHandle(file); }
};
using DeviceSearch = UniqueDeviceHandle<SearchCloser>;
using DeviceFile = UniqueDeviceHandle<FileCloser>;

// The device calls that take a path. A path with an embedded NUL names nothing, so it
// never reaches the device truncated: the call fails as for a missing file.
inline HANDLE FindDeviceFile(const PathText& path, CE_FIND_DATA& found) {
    if (path.HasEmbeddedNul()) return INVALID_HANDLE_VALUE;
    return CeFindFirstFile(path.CStr(), &found);
}

inline HANDLE CreateDeviceFile(const PathText& path, DWORD access, DWORD disposition) {
    if (path.HasEmbeddedNul()) return INVALID_HANDLE_VALUE;
    return CeCreateFile(path.CStr(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
}

inline bool DeleteDeviceFile(const PathText& path) {
    if (path.HasEmbeddedNul()) return false;
    return CeDeleteFile(path.CStr()) != FALSE;
}
