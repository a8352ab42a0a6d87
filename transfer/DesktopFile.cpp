#include "DesktopFile.h"

#include "RuntimeFailure.h"
#include "TransferBuffer.h"
#include "VantrelModule.h"

#include <climits>
#include <string>

DesktopFile::~DesktopFile() {
    if (IsOpen()) CloseHandle(handle_);
}

std::uint64_t DesktopFile::Measure(const PathText& path) {
    if (path.HasEmbeddedNul()) throw RuntimeFailure::FromCode(ERROR_FILE_NOT_FOUND);
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.CStr(), GetFileExInfoStandard, &data)) throw RuntimeFailure::FromLastError();
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void DesktopFile::Open(const PathText& path, DWORD access, DWORD share, DWORD disposition) {
    if (path.HasEmbeddedNul()) throw RuntimeFailure::FromCode(ERROR_FILE_NOT_FOUND);
    HANDLE handle = CreateFileW(path.CStr(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) throw RuntimeFailure::FromLastError();
    handle_ = handle;
}

void DesktopFile::OpenForReading(const PathText& path) {
    Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
}

void DesktopFile::OpenForWriting(const PathText& path) {
    // Opened as it is and emptied afterwards, not with CREATE_ALWAYS: Windows refuses that
    // for an existing hidden or system file unless its attributes are repeated, and an
    // emptied file keeps its attributes.
    Open(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS);
    // A device ("NUL", "CON", "nul.txt") or a pipe keeps nothing that is written to it, and
    // a move deletes its source after a good copy: only a disk file is a copy. Refused
    // before a byte is written or the file is emptied.
    if (GetFileType(handle_) != FILE_TYPE_DISK) throw RuntimeFailure::FromCode(ERROR_BAD_FILE_TYPE);
    if (!SetEndOfFile(handle_)) throw RuntimeFailure::FromLastError();
}

DWORD DesktopFile::Read(void* buffer, DWORD count) {
    DWORD read = 0;
    if (!ReadFile(handle_, buffer, count, &read, nullptr)) throw RuntimeFailure::FromLastError();
    return read;
}

void DesktopFile::WriteAll(const void* buffer, DWORD count) {
    DWORD written = 0;
    if (!WriteFile(handle_, buffer, count, &written, nullptr)) throw RuntimeFailure::FromLastError();
    if (written != count) throw RuntimeFailure::FromCode(ERROR_DISK_FULL);
}

void DesktopFile::Flush() {
    if (!FlushFileBuffers(handle_)) throw RuntimeFailure::FromLastError();
}

void DesktopFile::Close() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) throw RuntimeFailure::FromLastError();
}

bool LoadDesktopFile(const PathText& deskTopFile, std::int32_t& fileLength, TransferBuffer& fileBuffer) {
    return GuardedStretch(
        [&] {
            const std::uint64_t length = DesktopFile::Measure(deskTopFile);
            fileLength = length > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(length);
            if (length > TransferLimit) {
                SetPendingMessage(L"File " + deskTopFile + L" exceeds size limit.");
                return false;
            }
            DesktopFile file;
            file.OpenForReading(deskTopFile);
            // One request for the whole file; a file that has become shorter since it was
            // measured leaves the rest of the buffer as it was (zero).
            if (length != 0) file.Read(fileBuffer.Data(), static_cast<DWORD>(length));
            file.Close();
            SetPendingMessage(L"");
            return true;
        },
        [&](const std::wstring& description) {
            SetPendingMessage(L"Error cccurred while reading " + deskTopFile + L"\r\nError Description: " +
                              description);
            return false;
        });
}

namespace {

// The narrow form of a path in a code page (ANSI, or OEM after SetFileApisToOEM), and
// whether every character has an exact form in it. Best-fit mapping is off: it could turn
// a character into a look-alike that names another file.
struct AnsiPath {
    std::string text;
    bool exact = false;
};

// A Vista flag, hidden by the XP headers; it is passed only where the code page is UTF-8,
// which no XP system has.
#ifndef WC_ERR_INVALID_CHARS
#define WC_ERR_INVALID_CHARS 0x00000080
#endif

AnsiPath ToAnsi(const PathText& path, UINT codePage) {
    AnsiPath ansi;
    if (path.Length() == 0) {
        ansi.exact = true;
        return ansi;
    }
    const int length = static_cast<int>(path.Length());
    const bool utf8 = codePage == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL usedDefault = FALSE;
    BOOL* usedDefaultOut = utf8 ? nullptr : &usedDefault;
    int size = WideCharToMultiByte(codePage, flags, path.CStr(), length, nullptr, 0, nullptr, usedDefaultOut);
    if (size == 0) {
        // Only a UTF-8 code page refuses outright (a lone surrogate): take the lossy form.
        size = WideCharToMultiByte(codePage, 0, path.CStr(), length, nullptr, 0, nullptr, nullptr);
        ansi.text.resize(size);
        WideCharToMultiByte(codePage, 0, path.CStr(), length, &ansi.text[0], size, nullptr, nullptr);
        return ansi;
    }
    ansi.text.resize(size);
    WideCharToMultiByte(codePage, flags, path.CStr(), length, &ansi.text[0], size, nullptr, usedDefaultOut);
    ansi.exact = !usedDefault && !path.HasEmbeddedNul();
    return ansi;
}

std::wstring FromAnsi(const std::string& text, UINT codePage) {
    if (text.empty()) return std::wstring();
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(codePage, 0, text.data(), length, nullptr, 0);
    std::wstring wide(size, L'\0');
    MultiByteToWideChar(codePage, 0, text.data(), length, &wide[0], size);
    return wide;
}

}  // namespace

bool DeleteDesktopFile(const PathText& deskTopFile) {
    // DeleteFileA reads its name in the code page of the process's file functions, which
    // SetFileApisToOEM switches from ANSI to OEM: the name is converted in the same one.
    const UINT codePage = AreFileApisANSI() ? GetACP() : GetOEMCP();
    const AnsiPath ansi = ToAnsi(deskTopFile, codePage);
    // A path that does not convert exactly would name some other file: never delete it.
    if (ansi.exact && DeleteFileA(ansi.text.c_str())) {
        SetPendingMessage(L"");
        return true;
    }
    SetPendingMessage(L"File: " + FromAnsi(ansi.text, codePage) + L" Was Not Found");
    return false;
}
