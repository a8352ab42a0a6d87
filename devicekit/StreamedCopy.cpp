#include "StreamedCopy.h"

#include "DeviceFailure.h"
#include "DeviceHandles.h"
#include "RapiApi.h"
#include "SharedLink.h"
#include "VantrelDevice.h"

#include <cstdint>
#include <new>
#include <string>

namespace devicekit {

namespace {

volatile LONG pieceSize = 256 * 1024;
volatile LONG progressInterval = 100;

constexpr std::uint64_t kLargestDeviceFile = 0xFFFFFFFFull;

std::wstring Number(std::uint64_t value) { return std::to_wstring(value); }

// The one buffer of a copy.
class Piece {
public:
    explicit Piece(DWORD size)
        : size_(size), data_(static_cast<BYTE*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {
        if (!data_) throw std::bad_alloc();
    }
    ~Piece() { VirtualFree(data_, 0, MEM_RELEASE); }
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;
    BYTE* Data() const { return data_; }
    DWORD Size() const { return size_; }

private:
    DWORD size_;
    BYTE* data_;
};

// Progress at most every interval, and once at the end; a cancel ends the copy with E_ABORT.
class Pacer {
public:
    Pacer(VantrelDevice& owner, std::uint64_t total, const std::wstring& what)
        : owner_(owner), total_(static_cast<double>(total)), what_(what), last_(GetTickCount()),
          interval_(static_cast<DWORD>(progressInterval)) {}
    void Step(std::uint64_t done) {
        if (!owner_.HasProgressSinks()) return;
        const DWORD now = GetTickCount();
        if (now - last_ < interval_) return;
        last_ = now;
        Raise(done);
    }
    void End(std::uint64_t done) {
        if (owner_.HasProgressSinks()) Raise(done);
    }

private:
    void Raise(std::uint64_t done) {
        if (owner_.RaiseProgress(static_cast<double>(done), total_))
            ThrowFailure(E_ABORT, what_ + L" was cancelled; the target is as it was.");
    }
    VantrelDevice& owner_;
    double total_;
    const std::wstring& what_;
    DWORD last_;
    DWORD interval_;
};

// A desktop file handle whose close result counts, in the same owner as device handles.
struct DesktopCloser {
    static BOOL Close(HANDLE file) { return CloseHandle(file); }
};
using DesktopHandle = UniqueDeviceHandle<DesktopCloser>;

// A small file takes a buffer of its own size, not a whole piece.
DWORD PieceFor(std::uint64_t total) {
    const DWORD piece = static_cast<DWORD>(pieceSize);
    return total < piece ? static_cast<DWORD>(total ? total : 1) : piece;
}

std::wstring ParentOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

bool FindOnDevice(const std::wstring& path, CE_FIND_DATA& found) {
    const HANDLE search = CeFindFirstFile(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    CeFindClose(search);
    return true;
}

std::uint64_t SizeOf(const CE_FIND_DATA& found) {
    return (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
}

// Whether the device path is gone for certain (not found, in a working link).
bool GoneFromDevice(const std::wstring& path) {
    if (CeGetFileAttributes(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = CeGetLastError();
    if (LinkFailed()) return false;
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Removes the device's temporary file after a failure; after a dropped link in a fresh
// bracket. False when it may still be there.
bool RemoveDeviceTemporary(LinkUse& use, DeviceFile& file, const std::wstring& temporary) {
    file.Close();
    if (CeDeleteFile(temporary.c_str()) || GoneFromDevice(temporary)) return true;
    if (!LinkFailed()) return false;
    if (!use.Renew()) return false;
    CeDeleteFile(temporary.c_str());
    return GoneFromDevice(temporary);
}

// A device-namespace or otherwise non-file desktop name.
bool IsDesktopDeviceName(const std::wstring& path) {
    if (path.compare(0, 4, L"\\\\.\\") == 0) return true;
    if (path.size() >= 14 && CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, path.c_str(), 14,
                                             L"\\\\?\\GLOBALROOT", 14) == CSTR_EQUAL)
        return true;
    return false;
}

void CheckDesktopPath(const PathText& path, const std::wstring& what) {
    if (path.HasEmbeddedNul() || path.Length() == 0) ThrowDesktopError(what, ERROR_FILE_NOT_FOUND);
    if (IsDesktopDeviceName(path.ToString())) ThrowDesktopError(what, ERROR_INVALID_NAME);
}

}  // namespace

DWORD PieceSize() { return static_cast<DWORD>(pieceSize); }
void SetPieceSize(DWORD bytes) { InterlockedExchange(&pieceSize, static_cast<LONG>(bytes ? bytes : 1)); }
void SetProgressInterval(DWORD milliseconds) { InterlockedExchange(&progressInterval, static_cast<LONG>(milliseconds)); }

void StreamToDevice(VantrelDevice& owner, const PathText& desktop, const PathText& device, bool overwrite,
                    Afterwards afterwards) {
    const bool move = afterwards == Afterwards::DeleteSource;
    const std::wstring what = (move ? L"Moving " : L"Copying ") + desktop.ToString() + L" to the device as " +
                              device.ToString();
    CheckSingleDevicePath(device, what);
    CheckDesktopPath(desktop, what);
    RequireDeviceFunction("CeMoveFile");
    RequireDeviceFunction("CeGetFileAttributes");

    DesktopHandle source(CreateFileW(desktop.CStr(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source) ThrowDesktopError(what, GetLastError());
    if (GetFileType(source.Get()) != FILE_TYPE_DISK) ThrowDesktopError(what, ERROR_BAD_FILE_TYPE);
    LARGE_INTEGER length;
    if (!GetFileSizeEx(source.Get(), &length)) ThrowDesktopError(what, GetLastError());
    const std::uint64_t total = static_cast<std::uint64_t>(length.QuadPart);
    if (total > kLargestDeviceFile)
        ThrowFailure(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE),
                     what + L" failed: the device keeps files of at most 4 GiB - 1 bytes, and this one has " +
                         Number(total) + L".");

    LinkUse use;
    const std::wstring target = device.ToString();
    CE_FIND_DATA existing{};
    const bool replaces = FindOnDevice(target, existing);
    if (!replaces) {
        if (LinkFailed()) ThrowDeviceCallFailure(what);
    } else if (existing.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ThrowFailure(DeviceCode(ERROR_ACCESS_DENIED), what + L" failed: " + target + L" is a folder on the device.");
    } else if (!overwrite) {
        ThrowFailure(DeviceCode(ERROR_FILE_EXISTS),
                     what + L" failed: " + target + L" already exists on the device (overwrite is False).");
    }

    // A name of our own beside the target; one that happens to be taken is passed over.
    DeviceFile written;
    std::wstring temporary;
    const std::wstring folder = ParentOf(target);
    for (DWORD attempt = 0; !written && attempt < 8; ++attempt) {
        wchar_t name[32];
        swprintf(name, 32, L"\\~vt%08lX.tmp",
                 static_cast<unsigned long>(GetTickCount() ^ (GetCurrentThreadId() << 16) ^ (attempt * 0x9E3779B9u)));
        temporary = folder + name;
        written.Reset(CeCreateFile(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                   nullptr));
        if (!written) {
            const DWORD error = CeGetLastError();
            if (LinkFailed()) break;
            if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
        }
    }
    if (!written) ThrowDeviceCallFailure(what);

    try {
        Piece piece(PieceFor(total));
        Pacer pacer(owner, total, what);
        std::uint64_t done = 0;
        while (done < total) {
            const DWORD wanted = static_cast<DWORD>(total - done < piece.Size() ? total - done : piece.Size());
            DWORD got = 0;
            if (!ReadFile(source.Get(), piece.Data(), wanted, &got, nullptr)) ThrowDesktopError(what, GetLastError());
            // A desktop file that shrank since it was measured is no whole copy.
            if (got == 0) ThrowDesktopError(what, ERROR_HANDLE_EOF);
            DWORD sent = 0;
            if (!CeWriteFile(written.Get(), piece.Data(), got, &sent, nullptr)) ThrowDeviceCallFailure(what);
            if (sent != got) ThrowDeviceError(what, ERROR_DISK_FULL);
            done += got;
            pacer.Step(done);
        }
        pacer.End(done);
        if (!written.Close()) ThrowDeviceCallFailure(what);
        // The device must hold every byte before anything is replaced.
        CE_FIND_DATA arrived{};
        if (!FindOnDevice(temporary, arrived)) ThrowDeviceCallFailure(what);
        if (SizeOf(arrived) != total)
            ThrowFailure(DeviceCode(ERROR_DISK_FULL), what + L" failed: the device kept " + Number(SizeOf(arrived)) +
                                                          L" of " + Number(total) + L" bytes.");
        if (replaces && !CeDeleteFile(target.c_str())) ThrowDeviceCallFailure(what);
        if (!CeMoveFile(temporary.c_str(), target.c_str())) ThrowDeviceCallFailure(what);
    } catch (DeviceFailure& failure) {
        if (!RemoveDeviceTemporary(use, written, temporary))
            failure.text += L" A partial file was left on the device: " + temporary + L".";
        throw;
    } catch (...) {
        RemoveDeviceTemporary(use, written, temporary);
        throw;
    }
    if (!move) return;

    // The source goes only once the device's file is confirmed whole. The target has been
    // replaced by then: a failure here leaves the content on both sides, and says so.
    CE_FIND_DATA placed{};
    if (!FindOnDevice(target, placed)) {
        try {
            ThrowDeviceCallFailure(what);
        } catch (DeviceFailure& failure) {
            failure.text += L" " + target + L" on the device holds the new content, and " + desktop.ToString() +
                            L" is kept; both now exist.";
            throw;
        }
    }
    if (SizeOf(placed) != total)
        ThrowFailure(DeviceCode(ERROR_DISK_FULL), what + L" failed: the device holds " + Number(SizeOf(placed)) +
                                                      L" of " + Number(total) + L" bytes; " + desktop.ToString() +
                                                      L" is kept, and both now exist.");
    source.Close();
    if (!DeleteFileW(desktop.CStr())) {
        const DWORD error = GetLastError();
        ThrowFailure(HRESULT_FROM_WIN32(error), what + L" failed: the copy on the device is whole, but " +
                                                    desktop.ToString() + L" could not be deleted (" +
                                                    DescribeError(error) + L"); both now exist.");
    }
}

void StreamFromDevice(VantrelDevice& owner, const PathText& device, const PathText& desktop, bool overwrite,
                      Afterwards afterwards) {
    const bool move = afterwards == Afterwards::DeleteSource;
    const std::wstring what = (move ? L"Moving " : L"Copying ") + device.ToString() + L" from the device to " +
                              desktop.ToString();
    CheckSingleDevicePath(device, what);
    CheckDesktopPath(desktop, what);

    // The target as it stands: replaced only when that is allowed, never a folder.
    const DWORD targetAttributes = GetFileAttributesW(desktop.CStr());
    const bool replaces = targetAttributes != INVALID_FILE_ATTRIBUTES;
    if (replaces) {
        if (targetAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ThrowFailure(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
                         what + L" failed: " + desktop.ToString() + L" is a folder on the desktop.");
        if (!overwrite)
            ThrowFailure(HRESULT_FROM_WIN32(ERROR_FILE_EXISTS),
                         what + L" failed: " + desktop.ToString() + L" already exists (overwrite is False).");
        if (targetAttributes & FILE_ATTRIBUTE_READONLY)
            ThrowFailure(HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
                         what + L" failed on the desktop: " + desktop.ToString() + L" is read-only.");
        // As Vantrel's copy does: a target that another program holds open is refused
        // before anything is made beside it.
        DesktopHandle probe(CreateFileW(desktop.CStr(), GENERIC_WRITE | DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!probe) ThrowDesktopError(what, GetLastError());
    }
    wchar_t full[MAX_PATH];
    wchar_t* namePart = nullptr;
    const DWORD fullLength = GetFullPathNameW(desktop.CStr(), MAX_PATH, full, &namePart);
    if (fullLength == 0 || fullLength >= MAX_PATH || !namePart) ThrowDesktopError(what, ERROR_INVALID_NAME);
    const std::wstring folder(full, namePart - full);
    // A missing folder would otherwise be reported by the temporary file as an invalid name.
    // A file in the folder's place answers not-found or, with the trailing separator, an
    // invalid name: no such folder either way.
    const DWORD folderAttributes = GetFileAttributesW(folder.c_str());
    const DWORD folderError = folderAttributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : 0;
    if (folderError && folderError != ERROR_FILE_NOT_FOUND && folderError != ERROR_PATH_NOT_FOUND &&
        folderError != ERROR_INVALID_NAME && folderError != ERROR_DIRECTORY)
        ThrowDesktopError(what, folderError);
    if (folderError || !(folderAttributes & FILE_ATTRIBUTE_DIRECTORY))
        ThrowFailure(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
                     what + L" failed on the desktop: the folder " + folder.substr(0, folder.size() - 1) +
                         L" does not exist.");

    LinkUse use;
    CE_FIND_DATA found{};
    if (!FindOnDevice(device.ToString(), found)) ThrowDeviceCallFailure(what);
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        ThrowFailure(DeviceCode(ERROR_ACCESS_DENIED), what + L" failed: it is a folder on the device.");
    const std::uint64_t total = SizeOf(found);

    wchar_t temporary[MAX_PATH];
    if (!GetTempFileNameW(folder.c_str(), L"~vt", 0, temporary)) ThrowDesktopError(what, GetLastError());
    struct RemoveUnlessPlaced {
        ~RemoveUnlessPlaced() {
            if (!placed) DeleteFileW(path);
        }
        const wchar_t* path;
        bool placed;
    } temporaryFile{temporary, false};

    DesktopHandle written(CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!written) ThrowDesktopError(what, GetLastError());
    {
        DeviceFile source(CeCreateFile(device.CStr(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!source) ThrowDeviceCallFailure(what);
        Piece piece(PieceFor(total));
        Pacer pacer(owner, total, what);
        std::uint64_t done = 0;
        while (done < total) {
            const DWORD wanted = static_cast<DWORD>(total - done < piece.Size() ? total - done : piece.Size());
            DWORD got = 0;
            if (!CeReadFile(source.Get(), piece.Data(), wanted, &got, nullptr)) ThrowDeviceCallFailure(what);
            if (got > wanted) ThrowDeviceError(what, ERROR_INVALID_DATA);
            if (got == 0)
                ThrowFailure(DeviceCode(ERROR_HANDLE_EOF), what + L" failed: the device gave " + Number(done) +
                                                               L" of " + Number(total) + L" bytes.");
            DWORD put = 0;
            if (!WriteFile(written.Get(), piece.Data(), got, &put, nullptr)) ThrowDesktopError(what, GetLastError());
            if (put != got) ThrowDesktopError(what, ERROR_DISK_FULL);
            done += got;
            pacer.Step(done);
        }
        pacer.End(done);
    }
    if (!FlushFileBuffers(written.Get())) ThrowDesktopError(what, GetLastError());
    if (!written.Close()) ThrowDesktopError(what, GetLastError());
    const BOOL put = replaces ? ReplaceFileW(desktop.CStr(), temporary, nullptr, REPLACEFILE_WRITE_THROUGH, nullptr,
                                             nullptr)
                              : MoveFileExW(temporary, desktop.CStr(), MOVEFILE_WRITE_THROUGH);
    if (!put) ThrowDesktopError(what, GetLastError());
    temporaryFile.placed = true;
    if (!move) return;

    // The device's file goes only once the desktop holds all of it.
    WIN32_FILE_ATTRIBUTE_DATA placed;
    if (!GetFileAttributesExW(desktop.CStr(), GetFileExInfoStandard, &placed) ||
        ((static_cast<std::uint64_t>(placed.nFileSizeHigh) << 32) | placed.nFileSizeLow) != total)
        ThrowFailure(HRESULT_FROM_WIN32(ERROR_DISK_FULL),
                     what + L" failed: the desktop copy is not whole; " + device.ToString() + L" is kept.");
    if (!CeDeleteFile(device.CStr())) {
        try {
            ThrowDeviceCallFailure(what);
        } catch (DeviceFailure& failure) {
            failure.text += L" The desktop copy is whole, but " + device.ToString() +
                            L" could not be deleted on the device; both now exist.";
            throw;
        }
    }
}

}  // namespace devicekit
