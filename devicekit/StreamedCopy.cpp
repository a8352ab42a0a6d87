#include "StreamedCopy.h"

#include "DesktopFile.h"
#include "DeviceFailure.h"
#include "DeviceHandles.h"
#include "RapiApi.h"
#include "RuntimeFailure.h"
#include "SharedLink.h"
#include "TemporaryName.h"
#include "TransferBuffer.h"
#include "VantrelDevice.h"

#include <cstdint>
#include <memory>
#include <new>
#include <string>

namespace devicekit {

namespace {

// Bytes per read and write. Kept as LONG for InterlockedExchange; each copy reads it once, when
// its buffer is made.
volatile LONG pieceSize = 256 * 1024;
// Milliseconds between progress calls; a running copy keeps the value it started with.
volatile LONG progressInterval = 100;

// 4,294,967,295 bytes, the largest size that fits in 32 bits.
constexpr std::uint64_t kLargestDeviceFile = 0xFFFFFFFFull;

std::wstring Number(std::uint64_t value) { return std::to_wstring(value); }

// Progress at most every interval, and once at the end; a cancel ends the copy with E_ABORT.
class Pacer {
public:
    // Only a reference to the message text is kept, so `what` must outlive the Pacer. The clock
    // starts here, so the first Step can raise only after a full interval.
    Pacer(VantrelDevice& owner, std::uint64_t total, const std::wstring& what)
        : owner_(owner), total_(static_cast<double>(total)), what_(what), last_(GetTickCount()),
          interval_(static_cast<DWORD>(progressInterval)) {}
    void Step(std::uint64_t done) {
        if (!owner_.HasProgressSinks()) return;
        const DWORD now = GetTickCount();
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to
        // 0x00000040 is 80 ms, still under an interval of 100.
        if (now - last_ < interval_) return;
        last_ = now;
        Raise(done);
    }
    void End(std::uint64_t done) {
        // Ignores the interval, so even a quick or empty copy reports its final count. This call
        // can still cancel.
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
std::size_t PieceFor(std::uint64_t total) {
    const DWORD piece = static_cast<DWORD>(pieceSize);
    return total < piece ? static_cast<std::size_t>(total ? total : 1) : piece;
}

// The folder of a device path, with its trailing separator ("\" for the root).
std::wstring FolderOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L"\\") : path.substr(0, slash + 1);
}

std::uint64_t SizeOf(const CE_FIND_DATA& found) {
    return (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
}

bool FindOnDevice(const std::wstring& path, CE_FIND_DATA& found) {
    return static_cast<bool>(DeviceSearch(FindDeviceFile(PathText(path), found)));
}

bool IsExistsError(DWORD error) { return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS; }

// What a look at a device path finds: there (with its size), surely gone, or unknown (the
// search failed for another reason twice).
struct Seen {
    enum State { Present, Absent, Unknown } state = Unknown;
    std::uint64_t size = 0;
};

Seen LookAt(const std::wstring& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        CE_FIND_DATA found{};
        if (FindOnDevice(path, found)) return {Seen::Present, SizeOf(found)};
        if (DeviceFileGone(PathText(path))) return {Seen::Absent, 0};
    }
    return {};
}

// A device call of the recovery, tried once more after a failure (in a fresh bracket
// when the link failed): a single refusal or drop does not strand a content.
template <class Call>
bool Twice(LinkUse& use, Call call) {
    if (call()) return true;
    if (LinkFailed() && !use.Renew()) return false;
    return call();
}

bool RemoveFromDevice(LinkUse& use, const std::wstring& path) {
    Twice(use, [&] { return CeDeleteFile(path.c_str()) != FALSE; });
    return LookAt(path).state == Seen::Absent;
}

// The steps of a copy to the device, in order. Target T, the new content's temporary
// file N, the old content's backup B:
//   Writing     N is written and confirmed whole (T untouched)
//   BackingUp   T is renamed to B (a replace only)
//   Placing     N is renamed to T
//   Placed      T holds the new content; B is deleted
// One whole copy of each content stands at every step.
enum class Step { Writing, BackingUp, Placing, Placed };

struct DeviceReplace {
    std::wstring target, temporary, backup;  // temporary and backup empty until named
    std::uint64_t total = 0;
    Step step = Step::Writing;
};

struct Settled {
    bool placed = false;   // the target holds the new content after all
    std::wstring note;     // for the message: which file holds which content
};

// After a failure: looks at what is where (after a dropped link in a fresh bracket, for
// either rename may have happened before its answer was lost), puts the old content back
// under the target's name where it left it, and removes the temporary file unless it holds
// the only copy of a content. Never deletes the only whole copy of either content.
Settled Settle(LinkUse& use, const DeviceReplace& replace) {
    Settled settled;
    const std::wstring& T = replace.target;
    const std::wstring& N = replace.temporary;
    const std::wstring& B = replace.backup;
    if (N.empty()) return settled;  // nothing was made
    if (LinkFailed() && !use.Renew()) {
        settled.note = L" The device could not be reached again: the old content is in " + T +
                       (B.empty() ? L"" : L" or " + B) + L", the new content in " + N + L" or " + T + L".";
        return settled;
    }
    const Seen t = LookAt(T);
    const Seen n = LookAt(N);
    const Seen b = B.empty() ? Seen{Seen::Absent, 0} : LookAt(B);
    if (t.state == Seen::Unknown || n.state == Seen::Unknown || b.state == Seen::Unknown) {
        settled.note = L" The device could not be checked: the old content is in " + T +
                       (B.empty() ? L"" : L" or " + B) + L", the new content in " + N + L" or " + T + L".";
        return settled;
    }
    // The temporary file moved onto the target: the replace is done.
    if (replace.step >= Step::Placing && n.state == Seen::Absent && t.state == Seen::Present &&
        t.size == replace.total) {
        if (b.state == Seen::Present) RemoveFromDevice(use, B);
        settled.placed = true;
        return settled;
    }
    if (t.state == Seen::Absent && b.state == Seen::Present) {
        // The old content is only in the backup: back under its own name.
        Twice(use, [&] { return CeMoveFile(B.c_str(), T.c_str()) != FALSE; });
        if (LookAt(T).state != Seen::Present || LookAt(B).state != Seen::Absent) {
            settled.note = L" The old content of " + T + L" is in " + B +
                           (n.state == Seen::Present ? L", the new content in " + N : std::wstring()) + L".";
            return settled;
        }
    }
    if (n.state == Seen::Present && !RemoveFromDevice(use, N))
        settled.note = replace.step >= Step::BackingUp ? L" The new content was left on the device in " + N + L"."
                                                       : L" A partial file was left on the device: " + N + L".";
    return settled;
}

// The desktop side's failures (DesktopReplacement, in transfer/) as this class reports them.
template <class Work>
void OnDesktop(const std::wstring& what, Work work) {
    try {
        work();
    } catch (const RuntimeFailure& failure) {
        const DWORD code = failure.Code() ? failure.Code() : ERROR_GEN_FAILURE;
        ThrowFailure(HRESULT_FROM_WIN32(code), what + L" failed on the desktop: " + failure.Description() +
                                                   L" (error " + std::to_wstring(code) + L")." +
                                                   (failure.Note().empty() ? L"" : L" " + failure.Note()));
    }
}

void CheckDesktopPath(const PathText& path, const std::wstring& what) {
    if (path.HasEmbeddedNul() || path.Length() == 0) ThrowDesktopError(what, ERROR_FILE_NOT_FOUND);
    if (IsDeviceNamespacePath(path)) ThrowDesktopError(what, ERROR_INVALID_NAME);
}

}  // namespace

DWORD PieceSize() { return static_cast<DWORD>(pieceSize); }
// 0 becomes 1, since a piece without bytes could never move a copy forward.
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
    RequireDeviceFunction("CeSetFileTime");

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
    DeviceReplace replace;
    replace.target = device.ToString();
    replace.total = total;
    CE_FIND_DATA existing{};
    const bool replaces = FindOnDevice(replace.target, existing);
    if (!replaces) {
        // Only a target that is surely not there is taken for a new file.
        const DWORD error = CeGetLastError();  // read before the link's confirming call
        if (LinkFailed()) ThrowDeviceCallFailure(what, error);
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_NO_MORE_FILES)
            ThrowDeviceError(what, error);
    } else if (existing.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        ThrowFailure(DeviceCode(ERROR_ACCESS_DENIED),
                     what + L" failed: " + replace.target + L" is a folder on the device.");
    } else if (!overwrite) {
        ThrowFailure(DeviceCode(ERROR_FILE_EXISTS),
                     what + L" failed: " + replace.target + L" already exists on the device (overwrite is False).");
    } else if (existing.dwFileAttributes & FILE_ATTRIBUTE_READONLY) {
        // A rename would move it aside where a deletion is refused: it is not replaced.
        ThrowFailure(DeviceCode(ERROR_ACCESS_DENIED),
                     what + L" failed: " + replace.target + L" is read-only on the device.");
    }
    const std::wstring folder = FolderOf(replace.target);
    // A name for the `attempt`th try beside the target, or the failure that none fits.
    const auto nameBeside = [&](wchar_t role, unsigned attempt) {
        const std::wstring name = TemporaryName(folder.size(), role, attempt);
        if (name.empty())
            ThrowFailure(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE),
                         what + L" failed: the folder " + folder + L" leaves no room for a temporary file name within " +
                             Number(kPathLimit) + L" characters.");
        return folder + name;
    };

    DeviceFile written;
    const auto place = [&] {
        // The new content under a name of our own; one that happens to be taken is passed over.
        for (unsigned attempt = 0; !written && attempt < 8; ++attempt) {
            replace.temporary = nameBeside(L'n', attempt);
            written.Reset(CeCreateFile(replace.temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
            if (written) break;
            const DWORD error = CeGetLastError();
            if (LinkFailed()) break;
            replace.temporary.clear();  // someone else's file, or none was made
            if (!IsExistsError(error)) break;
        }
        if (!written) ThrowDeviceCallFailure(what);

        TransferBuffer piece(PieceFor(total));
        Pacer pacer(owner, total, what);
        std::uint64_t done = 0;
        while (done < total) {
            const DWORD wanted = static_cast<DWORD>(total - done < piece.Bytes() ? total - done : piece.Bytes());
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
        // The target keeps the source's time: set on the open file, before it is closed.
        FILETIME modified;
        if (!GetFileTime(source.Get(), nullptr, nullptr, &modified)) ThrowDesktopError(what, GetLastError());
        if (!CeSetFileTime(written.Get(), nullptr, nullptr, &modified)) ThrowDeviceCallFailure(what);
        if (!written.Close()) ThrowDeviceCallFailure(what);
        // The device must hold every byte before anything is replaced.
        CE_FIND_DATA arrived{};
        if (!FindOnDevice(replace.temporary, arrived)) ThrowDeviceCallFailure(what);
        if (SizeOf(arrived) != total)
            ThrowFailure(DeviceCode(ERROR_DISK_FULL), what + L" failed: the device kept " + Number(SizeOf(arrived)) +
                                                          L" of " + Number(total) + L" bytes.");
        if (replaces) {
            // The old content steps aside under a name of our own (a new name must not exist).
            replace.step = Step::BackingUp;
            for (unsigned attempt = 0;; ++attempt) {
                if (attempt == 16) ThrowDeviceError(what, ERROR_FILE_EXISTS);
                // A short name may be the target's own or the new file's (names ignore case).
                const std::wstring name = nameBeside(L'b', attempt);
                if (_wcsicmp(name.c_str(), replace.target.c_str()) == 0 ||
                    _wcsicmp(name.c_str(), replace.temporary.c_str()) == 0)
                    continue;
                replace.backup = name;
                if (CeMoveFile(replace.target.c_str(), replace.backup.c_str())) break;
                const DWORD error = CeGetLastError();
                if (LinkFailed() || !IsExistsError(error)) ThrowDeviceCallFailure(what, error);
                replace.backup.clear();  // someone else's file, not the old content
            }
        }
        replace.step = Step::Placing;
        if (!CeMoveFile(replace.temporary.c_str(), replace.target.c_str())) ThrowDeviceCallFailure(what);
        replace.step = Step::Placed;
    };
    try {
        place();
        // Only now does the old content go; a backup that stays is a spare copy, not a failure.
        if (replaces && !CeDeleteFile(replace.backup.c_str())) RemoveFromDevice(use, replace.backup);
    } catch (DeviceFailure& failure) {
        written.Close();
        const Settled settled = Settle(use, replace);
        if (!settled.placed) {
            failure.text += settled.note;
            throw;
        }
    } catch (...) {
        written.Close();
        Settle(use, replace);
        throw;
    }
    if (!move) return;

    // The source goes only once the device's file is confirmed whole.
    const std::wstring both = L" The device holds the new content as " + replace.target + L", and " +
                              desktop.ToString() + L" is kept: both now exist.";
    CE_FIND_DATA placed{};
    if (!FindOnDevice(replace.target, placed)) {
        try {
            ThrowDeviceCallFailure(what);
        } catch (DeviceFailure& failure) {
            failure.text += both;
            throw;
        }
    }
    if (SizeOf(placed) != total)
        ThrowFailure(DeviceCode(ERROR_DISK_FULL), what + L" failed: the device holds " + Number(SizeOf(placed)) +
                                                      L" of " + Number(total) + L" bytes as " + replace.target +
                                                      L"; " + desktop.ToString() + L" is kept.");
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
    if (targetAttributes != INVALID_FILE_ATTRIBUTES) {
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

    // The desktop replace of both classes: a temporary file beside the target, put in its
    // place only when whole (it goes on every way out unless it holds a content's only copy).
    std::unique_ptr<DesktopReplacement> written;
    OnDesktop(what, [&] { written.reset(new DesktopReplacement(desktop)); });
    {
        DeviceFile source(CeCreateFile(device.CStr(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!source) ThrowDeviceCallFailure(what);
        TransferBuffer piece(PieceFor(total));
        Pacer pacer(owner, total, what);
        std::uint64_t done = 0;
        while (done < total) {
            const DWORD wanted = static_cast<DWORD>(total - done < piece.Bytes() ? total - done : piece.Bytes());
            DWORD got = 0;
            if (!CeReadFile(source.Get(), piece.Data(), wanted, &got, nullptr)) ThrowDeviceCallFailure(what);
            if (got > wanted) ThrowDeviceError(what, ERROR_INVALID_DATA);
            if (got == 0)
                ThrowFailure(DeviceCode(ERROR_HANDLE_EOF), what + L" failed: the device gave " + Number(done) +
                                                               L" of " + Number(total) + L" bytes.");
            OnDesktop(what, [&] { written->WriteAll(piece.Data(), got); });
            done += got;
            pacer.Step(done);
        }
        pacer.End(done);
    }
    // The target keeps the device file's time (UTC on both sides), set before the replace.
    OnDesktop(what, [&] {
        written->SetLastWriteTime(found.ftLastWriteTime);
        written->Commit();
    });
    if (!move) return;

    // The device's file goes only once the desktop holds all of it.
    WIN32_FILE_ATTRIBUTE_DATA placed;
    if (!GetFileAttributesExW(desktop.CStr(), GetFileExInfoStandard, &placed) ||
        ((static_cast<std::uint64_t>(placed.nFileSizeHigh) << 32) | placed.nFileSizeLow) != total)
        ThrowFailure(HRESULT_FROM_WIN32(ERROR_DISK_FULL),
                     what + L" failed: the desktop copy is not whole; " + device.ToString() + L" is kept.");
    if (!CeDeleteFile(device.CStr())) {
        // A dropped link may have lost only the answer: a fresh bracket tells.
        if (LinkFailed() && use.Renew() && DeviceFileGone(device)) return;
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
