#include "DeviceListing.h"

#include "DeviceFailure.h"
#include "DeviceHandles.h"
#include "OwnedSession.h"
#include "RapiApi.h"

#include <oleauto.h>

#include <cwctype>

namespace devicekit {

namespace {

volatile LONG wholeFolderListing = 1;

constexpr DWORD kFields = FAF_ATTRIBUTES | FAF_LASTWRITE_TIME | FAF_SIZE_HIGH | FAF_SIZE_LOW | FAF_NAME;

// The array CeFindAllFiles hands over, given back on every way out.
struct FoundArray {
    FoundArray() = default;
    FoundArray(const FoundArray&) = delete;
    FoundArray& operator=(const FoundArray&) = delete;
    ~FoundArray() {
        if (data) CeRapiFreeBuffer(data);
    }
    CE_FIND_DATA* data = nullptr;
    DWORD count = 0;
};

ListedEntry Entry(const CE_FIND_DATA& record, const std::wstring& folder, const std::wstring& relativeFolder) {
    ListedEntry entry;
    entry.name.assign(record.cFileName, wcsnlen(record.cFileName, MAX_PATH));
    entry.path = folder + L"\\" + entry.name;
    entry.relative = relativeFolder.empty() ? entry.name : relativeFolder + L"\\" + entry.name;
    entry.attributes = record.dwFileAttributes;
    entry.size = entry.IsFolder() ? 0 : (static_cast<std::uint64_t>(record.nFileSizeHigh) << 32) | record.nFileSizeLow;
    entry.modified = record.ftLastWriteTime;
    return entry;
}

bool FolderExists(const std::wstring& folder) {
    if (folder.empty()) return true;  // the root
    if (!DeviceFunctionAvailable("CeGetFileAttributes")) return true;  // cannot tell: as found
    const DWORD attributes = CeGetFileAttributes(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The records of one search text, in one round trip when the library can. False: the
// folder does not exist (only answered when the caller allows it).
bool Records(const std::wstring& folder, const std::wstring& search, bool missingIsEmpty, const std::wstring& what,
             std::vector<CE_FIND_DATA>& records) {
    records.clear();
    if (InterlockedCompareExchange(&wholeFolderListing, 0, 0) && DeviceFunctionAvailable("CeFindAllFiles") &&
        DeviceFunctionAvailable("CeRapiFreeBuffer")) {
        FoundArray found;
        if (!CeFindAllFiles(search.c_str(), kFields, &found.count, &found.data)) {
            const HRESULT link = CeRapiGetError();
            const DWORD error = CeGetLastError();
            const bool up = SUCCEEDED(link) || !LinkConfirmedDown();
            if (missingIsEmpty && up && error == ERROR_PATH_NOT_FOUND) return false;
            ThrowDeviceCallFailure(what, error);
        }
        if (found.count != 0 && !found.data) ThrowDeviceError(what, ERROR_INVALID_DATA);
        records.assign(found.data, found.data + found.count);
    } else {
        RequireDeviceFunction("CeFindNextFile");
        CE_FIND_DATA record{};
        DeviceSearch searching(CeFindFirstFile(search.c_str(), &record));
        if (!searching) {
            const HRESULT link = CeRapiGetError();
            const DWORD error = CeGetLastError();
            const bool up = SUCCEEDED(link) || !LinkConfirmedDown();
            if (up && error == ERROR_PATH_NOT_FOUND && missingIsEmpty) return false;
            if (!up || (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES))
                ThrowDeviceCallFailure(what, error);
        } else {
            for (;;) {
                records.push_back(record);
                if (CeFindNextFile(searching.Get(), &record)) continue;
                const DWORD error = CeGetLastError();
                if (error != ERROR_NO_MORE_FILES || LinkFailed()) ThrowDeviceCallFailure(what, error);
                break;
            }
        }
    }
    // Nothing found says nothing of the folder (a library may answer so for a missing one).
    if (records.empty() && !FolderExists(folder)) {
        if (LinkFailed()) ThrowDeviceCallFailure(what);
        if (missingIsEmpty) return false;
        ThrowDeviceError(what, ERROR_PATH_NOT_FOUND);
    }
    return true;
}

void Walk(const std::wstring& folder, const std::wstring& relativeFolder, const std::wstring& namePattern,
          const ListingOptions& options, const std::wstring& what, std::vector<ListedEntry>& entries, bool* missing) {
    std::vector<CE_FIND_DATA> records;
    const std::wstring search = folder + L"\\" + (options.recursive ? std::wstring(L"*") : namePattern);
    if (!Records(folder, search, options.missingIsEmpty, what, records)) {
        if (missing) *missing = true;
        return;
    }
    std::vector<std::pair<std::wstring, std::wstring>> folders;  // path, relative
    for (const CE_FIND_DATA& record : records) {
        ListedEntry entry = Entry(record, folder, relativeFolder);
        if (options.recursive && entry.IsFolder()) folders.emplace_back(entry.path, entry.relative);
        if (!options.recursive || NameMatches(entry.name, namePattern)) entries.push_back(std::move(entry));
    }
    // A sub-folder that went away meanwhile is no failure of the listing.
    ListingOptions inner = options;
    inner.missingIsEmpty = true;
    for (const auto& sub : folders) Walk(sub.first, sub.second, namePattern, inner, what, entries, nullptr);
}

bool Matches(const wchar_t* name, const wchar_t* pattern) {
    // Iterative * matching with one backtrack point, as the file systems match.
    const wchar_t* star = nullptr;
    const wchar_t* resume = nullptr;
    while (*name) {
        if (*pattern == L'*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == L'?' || std::towupper(*pattern) == std::towupper(*name)) {
            ++pattern;
            ++name;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == L'*') ++pattern;
    return *pattern == L'\0';
}

}  // namespace

void SetWholeFolderListing(bool allowed) { InterlockedExchange(&wholeFolderListing, allowed ? 1 : 0); }

DATE LocalDate(const FILETIME& utc, const std::wstring& what) {
    // The device keeps universal time; the desktop's file objects answer local time.
    FILETIME local;
    SYSTEMTIME parts;
    DATE date = 0;
    if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &parts) ||
        !SystemTimeToVariantTime(&parts, &date))
        ThrowFailure(E_FAIL, what + L" failed: the device's time cannot be read as a date.", FailureSource::Device);
    return date;
}

std::wstring InsideFolder(const std::wstring& pattern) {
    if (!pattern.empty() && pattern.back() == L'\\') return pattern + L"*";
    return pattern;
}

DevicePattern SplitPattern(const std::wstring& pattern) {
    const std::wstring full = InsideFolder(pattern);
    const size_t slash = full.rfind(L'\\');
    if (slash == std::wstring::npos) return {std::wstring(), full};
    return {full.substr(0, slash), full.substr(slash + 1)};
}

bool NameMatches(const std::wstring& name, const std::wstring& pattern) {
    if (pattern == L"*" || pattern == L"*.*") return true;
    return Matches(name.c_str(), pattern.c_str());
}

std::vector<ListedEntry> ListDevice(const DevicePattern& pattern, const ListingOptions& options,
                                    const std::wstring& what, bool* missing) {
    if (missing) *missing = false;
    std::vector<ListedEntry> entries;
    Walk(pattern.folder, std::wstring(), pattern.name, options, what, entries, missing);
    return entries;
}

}  // namespace devicekit
