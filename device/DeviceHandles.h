// Owners of what a call opens on the device: the connection bracket, search handles and
// file handles. Each closes on every way out; declare them in the order of opening so
// that the bracket, opened first, closes last.
#pragma once

#include "DeviceLock.h"
#include "OwnedSession.h"
#include "PathText.h"
#include "RapiApi.h"
#include "VantrelModule.h"

// One connection bracket: ConnectDevice now, CeRapiUninit when the scope ends. The
// outermost bracket of a thread holds the process-wide device lock from before its
// opening to after its closing, so no other thread's closing can fall inside it. While
// the device class holds a session that covers the whole process (OwnedSession.h), the
// bracket leaves it alone when it closes: its opening opened nothing of its own. A
// bracket after a failure of the link (Fresh) first ends that session when its link is
// down, so that the opening can start a new one. Throws DeviceBusy when the lock is
// refused (a call-out of another call under way).
class ConnectionBracket {
public:
    struct Fresh {};
    ConnectionBracket() { Open(false); }
    explicit ConnectionBracket(Fresh) { Open(true); }
    ~ConnectionBracket() {
        if (!keepShared_) CeRapiUninit();
        LeaveDeviceLock();
        owned::StopIfUnused();
    }
    ConnectionBracket(const ConnectionBracket&) = delete;
    ConnectionBracket& operator=(const ConnectionBracket&) = delete;

private:
    void Open(bool fresh) {
        std::wstring busy;
        const long depth = EnterDeviceLock(&busy, L"a call of Vantrel");
        if (depth == 0) throw DeviceBusy{busy};
        if (depth == 1) ForgetFailedStart();
        try {
            if (fresh) owned::EndIfLinkDown();
            keepShared_ = owned::CoversProcess();
            ConnectDevice();
        } catch (...) {
            LeaveDeviceLock();
            throw;
        }
    }
    bool keepShared_ = false;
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

    // Closes the handle; false when the device refused (the handle counts as closed
    // all the same). Where the result is not wanted it is simply dropped.
    bool Close() {
        if (handle_ == INVALID_HANDLE_VALUE) return true;
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return Closer::Close(handle) != FALSE;
    }

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

struct SearchCloser {
    static BOOL Close(HANDLE search) { return CeFindClose(search); }
};
struct FileCloser {
    static BOOL Close(HANDLE file) { return CeCloseHandle(file); }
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

// The code of a device failure just seen: the link's (CeRapiGetError) when it reports one
// and one cheap call confirms the link down, for once the link is gone CeGetLastError
// keeps a stale code; else the device's last error (read before the confirming call).
inline long DeviceFailureCode() {
    const HRESULT link = CeRapiGetError();
    if (FAILED(link)) {
        const DWORD device = CeGetLastError();
        if (!LinkConfirmedDown()) return static_cast<long>(device);
        return static_cast<long>(CeRapiGetError());
    }
    return static_cast<long>(CeGetLastError());
}

// Whether a device file is surely gone: a search finds nothing, the link reports no
// failure, and the device says the file or its folder does not exist.
inline bool DeviceFileGone(const PathText& path) {
    CE_FIND_DATA found{};
    DeviceSearch search(FindDeviceFile(path, found));
    if (search) return false;
    const HRESULT link = CeRapiGetError();
    const DWORD code = CeGetLastError();
    if (FAILED(link) && LinkConfirmedDown()) return false;
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_NO_MORE_FILES;
}

// Deletes a device file in a bracket of its own, opened after the one in which deleting it
// failed has closed (a dropped link works again only in a new session); true once it is
// surely gone.
inline bool RemoveDeviceFileInFreshBracket(const PathText& path) {
    ConnectionBracket bracket{ConnectionBracket::Fresh{}};
    DeleteDeviceFile(path);
    return DeviceFileGone(path);
}

// The size of a device file as a search reports it; false when nothing matches.
inline bool DeviceFileSize(const PathText& path, unsigned long long& size) {
    CE_FIND_DATA found{};
    DeviceSearch search(FindDeviceFile(path, found));
    if (!search) return false;
    size = (static_cast<unsigned long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    return true;
}

// An open key of the device's registry, closed with CeRegCloseKey; null means none is held.
class DeviceRegistryKey {
public:
    DeviceRegistryKey() = default;
    ~DeviceRegistryKey() { Close(); }
    DeviceRegistryKey(const DeviceRegistryKey&) = delete;
    DeviceRegistryKey& operator=(const DeviceRegistryKey&) = delete;

    HKEY Get() const { return key_; }
    // For the opening call to fill in; whatever was held is closed first.
    PHKEY Out() {
        Close();
        return &key_;
    }
    void Close() {
        if (!key_) return;
        HKEY key = key_;
        key_ = nullptr;
        CeRegCloseKey(key);
    }

private:
    HKEY key_ = nullptr;
};

// A process or thread handle the device answered (CeCreateProcess): closed as files are.
using DeviceObject = UniqueDeviceHandle<FileCloser>;
