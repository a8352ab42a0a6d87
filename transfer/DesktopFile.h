// An open desktop file, read or written by byte position with no translation. Every
// failure is a run-time failure; the file is closed on every way out.
#pragma once

#include "PathText.h"

#include <windows.h>

#include <cstdint>
#include <string>

class DesktopFile {
public:
    DesktopFile() = default;
    ~DesktopFile();
    DesktopFile(const DesktopFile&) = delete;
    DesktopFile& operator=(const DesktopFile&) = delete;

    // The length in bytes of the named file, 64 bits wide.
    static std::uint64_t Measure(const PathText& path);

    void OpenForReading(const PathText& path);

    // Reads up to count bytes from the current position; answers how many arrived.
    DWORD Read(void* buffer, DWORD count);
    // Writes all count bytes, or fails: a full disk may accept fewer and report success.
    void WriteAll(const void* buffer, DWORD count);
    // Gives the file a last-write time of the caller's (a copy keeps its source's time);
    // set after the last write, which would otherwise stamp the time of the copy.
    void SetLastWriteTime(const FILETIME& time);
    // Puts what was written on stable storage (the file's data and its length).
    void Flush();
    // Closes the file; a failure to close is a run-time failure too.
    void Close();

    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

    // Opens a new file that must not exist yet (CREATE_NEW); false when it does.
    bool CreateNew(const std::wstring& path);

private:
    void Open(const PathText& path, DWORD access, DWORD share, DWORD disposition);
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A path in the device namespace ("\\.\C:", "\\.\PhysicalDrive0", "\\?\GLOBALROOT\...",
// "\\?\Volume{...}" without a file in it, "\??\..."): a volume, a disk or a device, never a
// file that a copy may write. The one rule of both classes for desktop paths.
bool IsDeviceNamespacePath(const PathText& path);

// A desktop file that is written under a temporary name in its target's folder and takes
// the target's place only when it is whole and on the disk, so that a copy that fails
// leaves the target as it was and no stray file. The desktop replace of both classes.
// The target's refusals come first: a path in the device namespace, anything but a disk
// file, a target that cannot be written (read-only, in use, a folder), a folder that leaves
// no room for a temporary name below the path limit (with a note saying so).
class DesktopReplacement {
public:
    explicit DesktopReplacement(const PathText& target);
    ~DesktopReplacement();  // removes the temporary file unless it holds the only copy of a content
    DesktopReplacement(const DesktopReplacement&) = delete;
    DesktopReplacement& operator=(const DesktopReplacement&) = delete;

    void WriteAll(const void* buffer, DWORD count) { file_.WriteAll(buffer, count); }
    void SetLastWriteTime(const FILETIME& time) { file_.SetLastWriteTime(time); }
    // Flushes and closes the temporary file and puts it in place of the target: where
    // there was none, MoveFileExW with MOVEFILE_WRITE_THROUGH (a file that appeared
    // meanwhile is not replaced); over an existing one, ReplaceFileW with a backup name and
    // REPLACEFILE_IGNORE_MERGE_ERRORS, the target's attributes carried over, then the
    // backup deleted. After any failure of ReplaceFileW it looks at what is where: the new
    // content is put in place where the old one is already gone, else the old one is
    // renamed back. Throws RuntimeFailure when the target does not hold the new content;
    // then the target is as it was, or the failure's note says which file holds which
    // content (neither is deleted).
    void Commit();
    const std::wstring& Temporary() const { return temporary_; }

private:
    void Settle(DWORD error);
    std::wstring target_;
    std::wstring temporary_;
    std::wstring backup_;
    bool targetExists_ = false;
    DWORD targetAttributes_ = INVALID_FILE_ATTRIBUTES;
    bool committed_ = false;
    bool keepTemporary_ = false;  // it holds the only copy of the new content under no other name
    DesktopFile file_;
};
