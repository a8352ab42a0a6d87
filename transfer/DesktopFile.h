// An open desktop file, read or written by byte position with no translation. Every
// failure is a run-time failure; the file is closed on every way out.
#pragma once

#include "PathText.h"

#include <windows.h>

#include <cstdint>

class DesktopFile {
public:
    DesktopFile() = default;
    ~DesktopFile();
    DesktopFile(const DesktopFile&) = delete;
    DesktopFile& operator=(const DesktopFile&) = delete;

    // The length in bytes of the named file, 64 bits wide.
    static std::uint64_t Measure(const PathText& path);

    void OpenForReading(const PathText& path);
    // Creates the file, or empties the one that is there (keeping its attributes);
    // anything but a disk file is refused before it is changed.
    void OpenForWriting(const PathText& path);

    // Reads up to count bytes from the current position; answers how many arrived.
    DWORD Read(void* buffer, DWORD count);
    // Writes all count bytes, or fails: a full disk may accept fewer and report success.
    void WriteAll(const void* buffer, DWORD count);
    // Puts what was written on stable storage (the file's data and its length).
    void Flush();
    // Closes the file; a failure to close is a run-time failure too.
    void Close();

    bool IsOpen() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    void Open(const PathText& path, DWORD access, DWORD share, DWORD disposition);
    HANDLE handle_ = INVALID_HANDLE_VALUE;
};
