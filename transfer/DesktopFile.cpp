#include "DesktopFile.h"
#include "DesktopProcedures.h"

#include "RuntimeFailure.h"
#include "TemporaryName.h"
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

bool DesktopFile::CreateNew(const std::wstring& path) {
    HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) return false;
        throw RuntimeFailure::FromCode(code);
    }
    handle_ = handle;
    return true;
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

void DesktopFile::SetLastWriteTime(const FILETIME& time) {
    if (!SetFileTime(handle_, nullptr, nullptr, &time)) throw RuntimeFailure::FromLastError();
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
            // One request for the whole file.
            // A file that has become shorter since it was measured would go out padded
            // with zeros: a short read fails the load.
            if (length != 0 && file.Read(fileBuffer.Data(), static_cast<DWORD>(length)) != length)
                throw RuntimeFailure::FromCode(ERROR_HANDLE_EOF);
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

bool StartsWithNoCase(const std::wstring& text, std::size_t at, const wchar_t* prefix) {
    for (std::size_t i = 0; prefix[i]; ++i) {
        if (at + i >= text.size() || towupper(text[at + i]) != towupper(prefix[i])) return false;
    }
    return true;
}

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

}  // namespace

bool IsDeviceNamespacePath(const PathText& path) {
    std::wstring text = path.ToString();
    for (wchar_t& c : text)
        if (c == L'/') c = L'\\';
    if (StartsWithNoCase(text, 0, L"\\\\.\\") || StartsWithNoCase(text, 0, L"\\??\\")) return true;
    if (!StartsWithNoCase(text, 0, L"\\\\?\\")) return false;
    // \\?\ before a path on a drive, a share or a volume names a file; anything else
    // (GLOBALROOT, a bare drive or volume, a device) does not.
    const std::size_t rest = 4;
    if (text.size() > rest + 2 && IsDriveLetter(text[rest]) && text[rest + 1] == L':' && text[rest + 2] == L'\\')
        return false;
    if (StartsWithNoCase(text, rest, L"UNC\\")) return false;
    if (StartsWithNoCase(text, rest, L"Volume{")) {
        const std::size_t close = text.find(L'}', rest);
        return !(close != std::wstring::npos && close + 2 < text.size() && text[close + 1] == L'\\');
    }
    return true;
}

DesktopReplacement::DesktopReplacement(const PathText& target) : target_(target.ToString()) {
    if (target.HasEmbeddedNul()) throw RuntimeFailure::FromCode(ERROR_FILE_NOT_FOUND);
    if (IsDeviceNamespacePath(target)) throw RuntimeFailure::FromCode(ERROR_BAD_FILE_TYPE);
    // The target as it is, opened for writing and deleting but not changed: a device
    // ("NUL", "CON") or a pipe keeps nothing, and a move deletes its source after a good
    // copy, so only a disk file is a copy; a read-only target, a folder, or one that another
    // program holds open without letting it be replaced is refused here as well.
    HANDLE probe = CreateFileW(target.CStr(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        const DWORD type = GetFileType(probe);
        CloseHandle(probe);
        if (type != FILE_TYPE_DISK) throw RuntimeFailure::FromCode(ERROR_BAD_FILE_TYPE);
        targetExists_ = true;
        targetAttributes_ = GetFileAttributesW(target.CStr());
    } else if (GetLastError() != ERROR_FILE_NOT_FOUND) {
        throw RuntimeFailure::FromLastError();
    }

    // In the target's own folder, so that putting it in place is a rename on one volume.
    const std::size_t slash = target_.find_last_of(L"\\/");
    std::wstring folder;
    if (slash != std::wstring::npos)
        folder = target_.substr(0, slash + 1);
    else if (target_.size() >= 2 && target_[1] == L':')
        folder = target_.substr(0, 2);  // "C:name": the drive's current folder
    // The limit applies to the full path, whatever form the target was given in.
    const DWORD needed = GetFullPathNameW(target.CStr(), 0, nullptr, nullptr);
    std::wstring full(needed ? needed : 1, L'\0');
    wchar_t* namePart = nullptr;
    const DWORD fullLength = needed ? GetFullPathNameW(target.CStr(), needed, &full[0], &namePart) : 0;
    const std::size_t fullFolder = fullLength && fullLength < needed && namePart
                                       ? static_cast<std::size_t>(namePart - full.c_str())
                                       : folder.size();
    const std::size_t limit = StartsWithNoCase(target_, 0, L"\\\\?\\") ? kLongPathLimit : kPathLimit;
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = TemporaryName(fullFolder, L'n', attempt, limit);
        if (name.empty())
            throw RuntimeFailure::FromCode(ERROR_FILENAME_EXCED_RANGE)
                .WithNote(L"The folder of " + target_ + L" leaves no room for a temporary file name within " +
                          std::to_wstring(limit) + L" characters.");
        temporary_ = folder + name;
        // A name that another program left behind is skipped.
        if (file_.CreateNew(temporary_)) return;
    }
    temporary_.clear();
    throw RuntimeFailure::FromCode(ERROR_FILE_EXISTS);
}

DesktopReplacement::~DesktopReplacement() {
    if (committed_ || temporary_.empty() || keepTemporary_) return;
    if (file_.IsOpen()) {
        try {
            file_.Close();
        } catch (const RuntimeFailure&) {
        }
    }
    DeleteFileW(temporary_.c_str());
}

namespace {

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A free name for the backup beside the temporary file: ReplaceFileW writes over a file of
// that name, so one that exists is passed over.
std::wstring BackupName(const std::wstring& temporary) {
    const std::size_t slash = temporary.find_last_of(L"\\/:");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : temporary.substr(0, slash + 1);
    const std::size_t room = temporary.size() - folder.size();  // the temporary name fitted: so does one as long
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = TemporaryName(kPathLimit - room, L'b', attempt);
        if (!name.empty() && !Exists(folder + name)) return folder + name;
    }
    return std::wstring();
}

}  // namespace

void DesktopReplacement::Commit() {
    file_.Flush();
    file_.Close();
    if (!targetExists_) {
        // A file that appeared meanwhile is not replaced: the copy fails instead.
        if (!MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH))
            throw RuntimeFailure::FromLastError();
        committed_ = true;
        return;
    }
    // The replacement takes the target's attributes (a hidden or system file stays
    // one); ReplaceFileW does not carry them over everywhere.
    const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                       FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (targetAttributes_ != INVALID_FILE_ATTRIBUTES && (targetAttributes_ & kept))
        SetFileAttributesW(temporary_.c_str(), targetAttributes_ & kept);
    // With a backup name every documented failure leaves the old content under a name we
    // know (without one, ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 leaves it under one we do not).
    backup_ = BackupName(temporary_);
    if (backup_.empty()) throw RuntimeFailure::FromCode(ERROR_FILE_EXISTS);
    if (ReplaceFileW(target_.c_str(), temporary_.c_str(), backup_.c_str(), REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                     nullptr)) {
        committed_ = true;
        DeleteFileW(backup_.c_str());
        return;
    }
    Settle(GetLastError());
}

// After a failed ReplaceFileW: which of the target, the replacement and the backup are
// there says where each content is.
void DesktopReplacement::Settle(DWORD error) {
    const bool target = Exists(target_), replacement = Exists(temporary_), backup = Exists(backup_);
    if (target && !replacement) {
        // The new content reached the target all the same.
        committed_ = true;
        if (backup) DeleteFileW(backup_.c_str());
        return;
    }
    if (target) {
        // Nothing moved (ERROR_UNABLE_TO_REMOVE_REPLACED, or the replacement kept its name):
        // the target holds the old content, a backup is a spare copy of it.
        if (backup) DeleteFileW(backup_.c_str());
        throw RuntimeFailure::FromCode(error);
    }
    if (replacement) {
        // The old content is in the backup, or gone: the new one takes the target's place.
        if (MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH)) {
            committed_ = true;
            if (backup) DeleteFileW(backup_.c_str());
            return;
        }
        const DWORD moveError = GetLastError();
        if (backup && MoveFileExW(backup_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH))
            throw RuntimeFailure::FromCode(error);  // as it was; the temporary file goes
        keepTemporary_ = true;
        throw RuntimeFailure::FromCode(moveError)
            .WithNote(backup ? L"The old content of " + target_ + L" is in " + backup_ + L", the new content in " +
                                   temporary_ + L"."
                             : L"The new content of " + target_ + L" is in " + temporary_ + L".");
    }
    // Neither the target nor the replacement: the old content can only be in the backup.
    if (backup && !MoveFileExW(backup_.c_str(), target_.c_str(), MOVEFILE_WRITE_THROUGH))
        throw RuntimeFailure::FromCode(error).WithNote(L"The old content of " + target_ + L" is in " + backup_ + L".");
    throw RuntimeFailure::FromCode(error);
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
