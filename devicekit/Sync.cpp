// SyncFromDevice, SyncToDevice: copy what is missing or differs on the target side, with
// the streamed copies (times kept), and answer what was done. Nothing is deleted. A file
// that fails is listed and the run goes on; what stops the whole run (no device, a source
// folder that does not exist, the link failing, a cancel) is raised.
#include "VantrelDevice.h"
#include "OwnedSession.h"

#include "AnsweredObjects.h"
#include "DeviceFailure.h"
#include "DeviceListing.h"
#include "RapiApi.h"
#include "SharedLink.h"
#include "StreamedCopy.h"

#include <cstdint>
#include <cwctype>
#include <map>

using namespace devicekit;

namespace {

// File systems that keep times to 2 s (FAT) must not make every file look changed.
constexpr std::uint64_t kTimeSlack = 2ull * 10000000ull;

// One file's failure as a COM object. Path, message and code are fixed at construction, so the
// getters need no lock and answer the same each time.
class SyncFailure final : public AnsweredObject<IVantrelSyncFailure, IID_IVantrelSyncFailure> {
public:
    SyncFailure(std::wstring path, std::wstring message, HRESULT code)
        : path_(std::move(path)), message_(std::move(message)), code_(code) {}
    HRESULT STDMETHODCALLTYPE get_Path(BSTR* path) override { return TextOut(path_, path); }
    HRESULT STDMETHODCALLTYPE get_Message(BSTR* text) override { return TextOut(message_, text); }
    HRESULT STDMETHODCALLTYPE get_Code(LONG* code) override {
        if (!code) return E_POINTER;
        *code = static_cast<LONG>(code_);
        return S_OK;
    }

private:
    std::wstring path_, message_;
    HRESULT code_;
};

using FailureCollection = ItemCollection<IVantrelSyncFailures, IID_IVantrelSyncFailures, IVantrelSyncFailure>;

// The counts and the failure list of a finished run. Nothing changes after construction, and the
// list stays alive as long as this object holds its reference.
class SyncResult final : public AnsweredObject<IVantrelSyncResult, IID_IVantrelSyncResult> {
public:
    // Takes over the caller's reference to `failures`: there is no AddRef here, and the destructor
    // releases it. Passing a pointer that the caller also releases would free the list too early.
    SyncResult(LONG copied, LONG skipped, LONG failed, IVantrelSyncFailures* failures)
        : copied_(copied), skipped_(skipped), failed_(failed), failures_(failures) {}
    HRESULT STDMETHODCALLTYPE get_Copied(LONG* count) override { return Give(copied_, count); }
    HRESULT STDMETHODCALLTYPE get_Skipped(LONG* count) override { return Give(skipped_, count); }
    HRESULT STDMETHODCALLTYPE get_Failed(LONG* count) override { return Give(failed_, count); }
    HRESULT STDMETHODCALLTYPE get_Failures(IVantrelSyncFailures** failures) override {
        if (!failures) return E_POINTER;
        *failures = failures_;
        // The caller gets a reference of its own and must release it, so the list may outlive this
        // result.
        failures_->AddRef();
        return S_OK;
    }

private:
    ~SyncResult() override { failures_->Release(); }
    static HRESULT Give(LONG value, LONG* out) {
        if (!out) return E_POINTER;
        *out = value;
        return S_OK;
    }
    LONG copied_, skipped_, failed_;
    IVantrelSyncFailures* failures_;
};

// A FILETIME as one number of 100 ns units, so that two times can be subtracted. High part 1 with
// low part 0 gives 4294967296.
std::uint64_t Ticks(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Decides whether a file is skipped, by size and last write time alone; contents are not read.
// With equal sizes, times exactly 2 s apart (20,000,000 ticks) still count as the same, while 3 s
// apart (30,000,000) means a copy.
bool SameFile(std::uint64_t sourceSize, const FILETIME& sourceTime, std::uint64_t targetSize,
              const FILETIME& targetTime) {
    if (sourceSize != targetSize) return false;
    const std::uint64_t a = Ticks(sourceTime), b = Ticks(targetTime);
    // The smaller is taken from the larger because the values are unsigned: 10 - 30 would wrap to
    // a huge number and make the file look changed.
    return (a > b ? a - b : b - a) <= kTimeSlack;
}

// A folder argument without its trailing backslash ("\" stays the root, as "").
std::wstring FolderText(const std::wstring& folder) {
    // Examples: "\Docs\" becomes "\Docs", "C:\" becomes "C:", and "\" becomes "". Join and
    // MakeDeviceFolder rely on this form.
    std::wstring text = folder;
    while (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    return text;
}

// Expects `folder` without a trailing separator. An empty folder stands for the root: "" and
// "a.txt" give "\a.txt".
std::wstring Join(const std::wstring& folder, const std::wstring& relative) { return folder + L"\\" + relative; }

// The part before the last separator, without it: "\Docs\a.txt" gives "\Docs". Both "\a.txt" and a
// bare name give "", which ends the recursion of the two folder makers.
std::wstring ParentOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

void CheckDeviceFolder(const PathText& folder, const std::wstring& what) {
    const std::wstring& text = folder.ToString();
    if (text.find_first_of(L"*?") != std::wstring::npos)
        ThrowFailure(E_INVALIDARG, what + L" failed: a wildcard names no folder.");
    // Windows CE has no drive letters and no current directory, so a full device path starts with
    // a backslash. A leading forward slash is refused as well.
    if (folder.HasEmbeddedNul() || text.empty() || text[0] != L'\\') ThrowDeviceError(what, ERROR_PATH_NOT_FOUND);
}

// The pattern is matched against bare file names, so one with a separator in it could not match a
// file. It is refused here instead of giving an empty run that looks like success.
void CheckPattern(const PathText& pattern, const std::wstring& what) {
    const std::wstring& text = pattern.ToString();
    if (pattern.HasEmbeddedNul() || text.empty() || text.find_first_of(L"\\/") != std::wstring::npos)
        ThrowFailure(E_INVALIDARG, what + L" failed: the pattern is a name with * and ?, not a path.");
}

// The desktop folder and its missing parents; false with the error when it cannot be made.
bool MakeDesktopFolder(const std::wstring& folder, DWORD& error) {
    // Mostly there already; a drive's root ("C:") is looked at as "C:\".
    const DWORD present = GetFileAttributesW((folder.size() == 2 && folder[1] == L':' ? folder + L"\\" : folder).c_str());
    if (present != INVALID_FILE_ATTRIBUTES && (present & FILE_ATTRIBUTE_DIRECTORY)) return true;
    if (CreateDirectoryW(folder.c_str(), nullptr)) return true;
    error = GetLastError();
    // Something has the name already: a folder that appeared since the first look is fine, while a
    // file in its place returns false with ERROR_ALREADY_EXISTS left in `error`.
    if (error == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = GetFileAttributesW(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
        return false;
    }
    // A missing parent is the one failure that recursion can cure; any other is final, and its
    // code is already in `error`.
    if (error != ERROR_PATH_NOT_FOUND) return false;
    const std::wstring parent = ParentOf(folder);
    // With only "C:\" present, "C:\a\b" fails first, this call makes "C:\a", and the second try
    // below makes "C:\a\b". An empty parent ends the recursion; when the parent fails, `error`
    // holds the parent's code.
    if (parent.empty() || parent == folder || !MakeDesktopFolder(parent, error)) return false;
    if (CreateDirectoryW(folder.c_str(), nullptr)) return true;
    error = GetLastError();
    return false;
}

// The device folder and its missing parents (the link held by the caller).
void MakeDeviceFolder(const std::wstring& folder, const std::wstring& what) {
    if (folder.empty()) return;  // the root
    if (CeCreateDirectory(folder.c_str(), nullptr)) return;
    // Both codes are read at once, before LinkConfirmedDown makes another device call that could
    // replace them.
    const HRESULT link = CeRapiGetError();
    const DWORD error = CeGetLastError();
    // A failure the link reports counts once one cheap call confirms it.
    const bool up = SUCCEEDED(link) || !LinkConfirmedDown();
    // Already existing is a success only when it is a folder. A file of that name is reported
    // here, since no file could be placed below it.
    if (up && error == ERROR_ALREADY_EXISTS) {
        const DWORD attributes = CeGetFileAttributes(folder.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
        ThrowDeviceError(what + L": creating the folder " + folder, ERROR_ALREADY_EXISTS);
    }
    // Makes the parents first, then tries this folder once more. For "\A\B" with neither present,
    // the inner call makes "\A"; the recursion ends at the latest at the empty path of the root.
    if (up && error == ERROR_PATH_NOT_FOUND) {
        MakeDeviceFolder(ParentOf(folder), what);
        if (CeCreateDirectory(folder.c_str(), nullptr)) return;
    }
    // Reached when the link is down, when the first error was of another kind, or when the second
    // try failed too.
    ThrowDeviceCallFailure(what + L": creating the folder " + folder);
}

// One file to copy or to skip, with full paths on both sides. The size is the source's and feeds
// the run's progress figures.
struct Planned {
    std::wstring source, target;
    std::uint64_t size;
};

// The run itself, the same both ways: each file skipped is reported, then each one to
// copy is copied in turn. `copy` copies one file and throws DeviceFailure.
template <class Copy>
IVantrelSyncResult* RunSync(VantrelDevice& owner, const std::wstring& what, const std::vector<Planned>& skipped,
                            const std::vector<Planned>& planned, Copy&& copy) {
    // The sink tells three cases apart by flag and code: false with S_OK is skipped, false with a
    // failure code is failed, true is copied.
    for (const Planned& file : skipped) owner.RaiseFileDone(file.source, file.target, false, S_OK);
    double total = 0;
    // Skipped files are left out, so the total covers just the bytes this run sets out to copy.
    for (const Planned& file : planned) total += static_cast<double>(file.size);

    // Sets the device object's run figures for the length of the run. The destructor clears them
    // on the way out by return or by exception, so a cancelled run leaves no old figures behind
    // for a later copy.
    struct RunFigures {
        explicit RunFigures(VantrelDevice& device, double total) : figures(device.RunFigures()) {
            figures = VantrelDevice::RunProgress{true, 0, total};
        }
        ~RunFigures() { figures = VantrelDevice::RunProgress{}; }
        // A reference, not a copy: the additions to `done` below must reach the device object
        // itself.
        VantrelDevice::RunProgress& figures;
    } figures(owner, total);

    NewItems<IVantrelSyncFailure> failures;
    // At most one failure per planned file, so the room is made up front. Adding one then needs no
    // reallocation, which could throw and lose the object just created.
    failures.items.reserve(planned.size());
    LONG copied = 0;
    for (const Planned& file : planned) {
        try {
            copy(file);
        } catch (const DeviceFailure& failure) {
            // A cancel ends the whole run and is not listed as this file's failure. Files copied
            // before it stay on the target side.
            if (failure.code == E_ABORT)
                ThrowFailure(E_ABORT, what + L" was cancelled while copying " + file.source + L"; its target is as it was (" +
                                          std::to_wstring(copied) + L" files copied before).");
            // Without the link the remaining files would fail the same way, so the run stops here
            // instead of listing them all.
            if (failure.source == FailureSource::Link) {
                // The caught failure is const, so a copy gets the longer text and keeps the code
                // and the source. A later run passes over the files already copied, because their
                // sizes and times now match.
                DeviceFailure stopped = failure;
                stopped.text = what + L" stopped at " + file.source + L" (" + std::to_wstring(copied) +
                               L" files copied before): " + failure.text + L" Run it again to finish.";
                throw stopped;
            }
            // Any other DeviceFailure concerns this file alone: it is recorded and the loop goes
            // on.
            failures.items.push_back(new SyncFailure(file.source, failure.text, failure.code));
            owner.RaiseFileDone(file.source, file.target, false, failure.code);
            // A failed file counts with its full size, so the figures still reach the total. With
            // files of 100 and 300 bytes where the second fails, `done` ends at 400 of 400.
            figures.figures.done += static_cast<double>(file.size);
            continue;
        }
        ++copied;
        owner.RaiseFileDone(file.source, file.target, true, S_OK);
        figures.figures.done += static_cast<double>(file.size);
    }
    // Counted before Take() hands the items over to the collection.
    const LONG failed = static_cast<LONG>(failures.items.size());
    // The new list's reference passes to SyncResult, which releases it, so it is not released
    // here.
    IVantrelSyncFailures* list = new FailureCollection(failures.Take());
    return new SyncResult(copied, static_cast<LONG>(skipped.size()), failed, list);
}

// The desktop files below a folder that match the pattern, with their folders (relative).
struct DesktopFile {
    // Path below the walk's starting folder, file name included, such as "Sub\a.txt".
    std::wstring relative;
    std::uint64_t size;
    FILETIME modified;
};

// `host` is the folder's full path and `relative` the same folder below the start, "" for the
// start itself. Both grow together through the recursion, so `relative` can later be joined to the
// device folder.
void WalkDesktop(const std::wstring& host, const std::wstring& relative, const std::wstring& pattern,
                 bool recursive, std::vector<std::wstring>& folders, std::map<std::wstring, std::vector<DesktopFile>>& files) {
    // Entered whether or not a file matches, and before its subfolders, so parents come first in
    // the list.
    folders.push_back(relative);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((host + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    struct Closer {
        // Ends the search when an allocation below throws, too.
        ~Closer() { FindClose(handle); }
        HANDLE handle;
    } closer{search};
    std::vector<std::wstring> subfolders;
    do {
        const std::wstring name = found.cFileName;
        // These two name the folder itself and its parent; following them would recurse without
        // end.
        if (name == L"." || name == L"..") continue;
        const std::wstring below = relative.empty() ? name : relative + L"\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            if (recursive) subfolders.push_back(name);
            continue;
        }
        // The pattern applies to files alone: with "*.txt" a subfolder "Photos" is still walked.
        if (!NameMatches(name, pattern)) continue;
        // The map gets an entry for a folder only with its first matching file, so a missing key
        // means there is nothing to compare.
        files[relative].push_back(
            DesktopFile{below, (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow,
                        found.ftLastWriteTime});
    } while (FindNextFileW(search, &found));
    for (const std::wstring& name : subfolders)
        WalkDesktop(host + L"\\" + name, relative.empty() ? name : relative + L"\\" + name, pattern, recursive,
                    folders, files);
}

// Folds names for use as map keys, since device names ignore case: "Readme.txt" and "README.TXT"
// become the same key.
std::wstring Upper(const std::wstring& text) {
    std::wstring upper = text;
    for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    return upper;
}

}  // namespace

HRESULT VantrelDevice::SyncFromDevice(BSTR deviceFolder, BSTR desktopFolder, BSTR pattern, VARIANT_BOOL recursive,
                                      IVantrelSyncResult** result) {
    trace::Call call("VantrelDevice.SyncFromDevice");
    call.ArgumentString(deviceFolder);
    call.ArgumentString(desktopFolder);
    call.ArgumentString(pattern);
    call.Argument(static_cast<DWORD>(recursive != VARIANT_FALSE));
    if (!result) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    *result = nullptr;
    // `*result` is null by now and is set only from RunSync's return, so it stays null when the
    // work throws.
    return Traced(call, Run([&] {
        const PathText device(deviceFolder), desktop(desktopFolder), names(pattern);
        const std::wstring what = L"Syncing " + device.ToString() + L" from the device to " + desktop.ToString();
        // Arguments are checked before LinkUse, so a bad one does not cost a start of the link.
        CheckDeviceFolder(device, what);
        CheckPattern(names, what);
        if (desktop.HasEmbeddedNul() || desktop.Length() == 0) ThrowDesktopError(what, ERROR_PATH_NOT_FOUND);
        const std::wstring source = FolderText(device.ToString());
        const std::wstring target = FolderText(desktop.ToString());
        RequireDeviceFunction("CeSetFileTime");

        // The device side is listed once, one round trip per folder; the desktop side is
        // looked at locally, so an unchanged file costs no device call.
        LinkUse use;
        ListingOptions options;
        options.recursive = recursive != VARIANT_FALSE;
        const std::vector<ListedEntry> listed = ListDevice({source, names.ToString()}, options, what);
        DWORD error = 0;
        // Made after the listing, so a listing that fails leaves no new desktop folder. A target
        // of nothing but separators was cut to "", and the text as given is used instead.
        if (!MakeDesktopFolder(target.empty() ? desktop.ToString() : target, error)) ThrowDesktopError(what, error);

        std::vector<Planned> skipped, planned;
        for (const ListedEntry& entry : listed) {
            // Folders are not copied for themselves; one is made on the desktop when a file goes
            // into it, so an empty one does not appear there.
            if (entry.IsFolder()) continue;
            Planned file{entry.path, Join(target, entry.relative), entry.size};
            // Skipped needs all of it: the target is there, is a file, and matches. Anything else
            // is planned, also a folder in the target's place, which StreamFromDevice then
            // refuses.
            WIN32_FILE_ATTRIBUTE_DATA there;
            if (GetFileAttributesExW(file.target.c_str(), GetFileExInfoStandard, &there) &&
                !(there.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                SameFile(entry.size, entry.modified,
                         (static_cast<std::uint64_t>(there.nFileSizeHigh) << 32) | there.nFileSizeLow,
                         there.ftLastWriteTime))
                skipped.push_back(std::move(file));
            else
                planned.push_back(std::move(file));
        }
        *result = RunSync(*this, what, skipped, planned, [&](const Planned& file) {
            // Done inside the copy step, so a folder that cannot be made reaches RunSync's handler
            // like a failed copy. A folder already there costs one local look.
            DWORD folderError = 0;
            const std::wstring folder = ParentOf(file.target);
            if (!MakeDesktopFolder(folder, folderError))
                ThrowDesktopError(L"Creating the folder " + folder, folderError);
            StreamFromDevice(*this, PathText(file.source), PathText(file.target), true, Afterwards::KeepSource);
        });
    }));
}

HRESULT VantrelDevice::SyncToDevice(BSTR desktopFolder, BSTR deviceFolder, BSTR pattern, VARIANT_BOOL recursive,
                                    IVantrelSyncResult** result) {
    trace::Call call("VantrelDevice.SyncToDevice");
    call.ArgumentString(desktopFolder);
    call.ArgumentString(deviceFolder);
    call.ArgumentString(pattern);
    call.Argument(static_cast<DWORD>(recursive != VARIANT_FALSE));
    if (!result) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    *result = nullptr;
    // The order differs from SyncFromDevice: the desktop is walked in full before the link is
    // taken, so local work does not wait on the device.
    return Traced(call, Run([&] {
        const PathText desktop(desktopFolder), device(deviceFolder), names(pattern);
        const std::wstring what = L"Syncing " + desktop.ToString() + L" to the device as " + device.ToString();
        CheckDeviceFolder(device, what);
        CheckPattern(names, what);
        if (desktop.HasEmbeddedNul() || desktop.Length() == 0) ThrowDesktopError(what, ERROR_PATH_NOT_FOUND);
        const std::wstring source = FolderText(desktop.ToString());
        const std::wstring target = FolderText(device.ToString());
        const std::wstring sourceHost = source.empty() ? desktop.ToString() : source;
        // A missing source folder must stop the run here: WalkDesktop would just find no files,
        // and the caller would get a result with nothing copied and nothing failed.
        const DWORD attributes = GetFileAttributesW(sourceHost.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) ThrowDesktopError(what, GetLastError());
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) ThrowDesktopError(what, ERROR_DIRECTORY);
        // StreamToDevice sets the source's time with this function. A device file without that
        // time would look changed and be copied again in the next run.
        RequireDeviceFunction("CeSetFileTime");
        RequireDeviceFunction("CeCreateDirectory");

        std::vector<std::wstring> folders;
        std::map<std::wstring, std::vector<DesktopFile>> files;
        WalkDesktop(sourceHost, std::wstring(), names.ToString(), recursive != VARIANT_FALSE, folders, files);

        // Each device folder that has files to compare is listed once; a missing one is
        // made when a file goes into it.
        LinkUse use;
        std::vector<Planned> skipped, planned;
        std::map<std::wstring, bool> missingFolders;  // device folder -> still to be made
        for (const std::wstring& relative : folders) {
            const auto inFolder = files.find(relative);
            // No matching file in this folder, so it is neither listed nor made on the device.
            if (inFolder == files.end()) continue;
            const std::wstring deviceFolderPath = relative.empty() ? target : Join(target, relative);
            ListingOptions options;
            // A target folder that is not there yet is normal: the listing comes back empty,
            // `missing` is set, and its files are all planned.
            options.missingIsEmpty = true;
            bool missing = false;
            // Lists every name, not the caller's pattern: the walk has already filtered the
            // desktop files, and they are looked up here by name.
            const std::vector<ListedEntry> listed = ListDevice({deviceFolderPath, L"*"}, options, what, &missing);
            // Points into `listed`, which must stay unchanged while the map is in use; both last
            // for one folder.
            std::map<std::wstring, const ListedEntry*> byName;
            for (const ListedEntry& entry : listed) byName[Upper(entry.name)] = &entry;
            if (missing) missingFolders[deviceFolderPath] = true;
            for (const DesktopFile& file : inFolder->second) {
                // For a file directly in the source folder there is no backslash: npos + 1 wraps
                // to 0, and the whole text is the name.
                const std::wstring name = file.relative.substr(file.relative.find_last_of(L'\\') + 1);
                Planned copy{Join(source, file.relative), Join(target, file.relative), file.size};
                const auto there = byName.find(Upper(name));
                // A device folder with the file's name does not count as the same file. The file
                // is planned, and StreamToDevice refuses it.
                if (there != byName.end() && !there->second->IsFolder() &&
                    SameFile(file.size, file.modified, there->second->size, there->second->modified))
                    skipped.push_back(std::move(copy));
                else
                    planned.push_back(std::move(copy));
            }
        }
        *result = RunSync(*this, what, skipped, planned, [&](const Planned& file) {
            // Gives the same text that was used as the key above: target "\Docs" with "Sub\a.txt"
            // yields "\Docs\Sub", and a file in the root yields "".
            const std::wstring folder = ParentOf(file.target);
            const auto missing = missingFolders.find(folder);
            if (missing != missingFolders.end() && missing->second) {
                MakeDeviceFolder(folder, what);
                // Cleared only once the folder is made. If making it throws, the mark stays, and
                // the next file for that folder tries again.
                missing->second = false;
            }
            StreamToDevice(*this, PathText(file.source), PathText(file.target), true, Afterwards::KeepSource);
        });
    }));
}
