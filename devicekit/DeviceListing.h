// The device listings behind Entries and the syncs: one device round trip per folder where
// the library has CeFindAllFiles (its array given back with CeRapiFreeBuffer), otherwise a
// search (CeFindFirstFile, then CeFindNextFile per entry). The caller holds the link.
#pragma once

#include "PathText.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace devicekit {

struct ListedEntry {
    std::wstring name;      // as the device stores it
    std::wstring path;      // the full device path
    std::wstring relative;  // below the folder listed: "a.txt", "sub\\a.txt"
    DWORD attributes = 0;
    std::uint64_t size = 0;
    FILETIME modified{};  // UTC, as the device keeps it
    bool IsFolder() const { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
};

// A pattern split into its folder ("" for the root) and its last part. A pattern that
// ends with a backslash names what is inside that folder: "\Docs\" is "\Docs\*", "\" is "\*".
struct DevicePattern {
    std::wstring folder;
    std::wstring name;
};
DevicePattern SplitPattern(const std::wstring& pattern);
std::wstring InsideFolder(const std::wstring& pattern);  // the trailing-backslash rule alone

// A device time (UTC) as a date in this desktop's local time, as FileModified answers it.
DATE LocalDate(const FILETIME& utc, const std::wstring& what);

// Whether a name matches a pattern's last part (* and ?, letter case ignored; *.* is *).
bool NameMatches(const std::wstring& name, const std::wstring& pattern);

struct ListingOptions {
    bool recursive = false;       // the sub-folders too, matching the pattern's last part in each
    bool missingIsEmpty = false;  // a folder that does not exist lists as empty (sets `missing`)
};

// What matches the pattern: each folder's entries before those of its sub-folders. A folder
// that does not exist fails with the device's code (3), unless missingIsEmpty. Throws
// DeviceFailure; `what` names the work for the messages.
std::vector<ListedEntry> ListDevice(const DevicePattern& pattern, const ListingOptions& options,
                                    const std::wstring& what, bool* missing = nullptr);

// For tests and the bench: false makes every listing a search, as with a library that lacks
// CeFindAllFiles (default true).
void SetWholeFolderListing(bool allowed);

}  // namespace devicekit
