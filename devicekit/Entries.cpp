// Entries: a device listing with each entry's details, as a collection of entry objects.
#include "VantrelDevice.h"

#include "AnsweredObjects.h"
#include "DeviceListing.h"
#include "SharedLink.h"

using namespace devicekit;

namespace {

// One entry, as the device described it when it was listed.
class Entry final : public AnsweredObject<IVantrelEntry, IID_IVantrelEntry> {
public:
    explicit Entry(ListedEntry entry, DATE modified) : entry_(std::move(entry)), modified_(modified) {}

    HRESULT STDMETHODCALLTYPE get_Name(BSTR* name) override { return TextOut(entry_.name, name); }
    HRESULT STDMETHODCALLTYPE get_Path(BSTR* path) override { return TextOut(entry_.path, path); }
    HRESULT STDMETHODCALLTYPE get_Size(double* bytes) override {
        if (!bytes) return E_POINTER;
        *bytes = static_cast<double>(entry_.size);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Modified(DATE* modified) override {
        if (!modified) return E_POINTER;
        *modified = modified_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_IsFolder(VARIANT_BOOL* answer) override {
        if (!answer) return E_POINTER;
        *answer = entry_.IsFolder() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_Attributes(LONG* attributes) override {
        if (!attributes) return E_POINTER;
        *attributes = static_cast<LONG>(entry_.attributes);
        return S_OK;
    }

private:
    ListedEntry entry_;
    DATE modified_;
};

using EntryCollection = ItemCollection<IVantrelEntries, IID_IVantrelEntries, IVantrelEntry>;

}  // namespace

HRESULT VantrelDevice::Entries(BSTR pattern, VARIANT_BOOL recursive, IVantrelEntries** entries) {
    trace::Call call("VantrelDevice.Entries");
    call.ArgumentString(pattern);
    call.Argument(static_cast<DWORD>(recursive != VARIANT_FALSE));
    if (!entries) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    *entries = nullptr;
    return Traced(call, Run([&] {
        const PathText path(pattern);
        const std::wstring what = L"Listing " + path.ToString();
        RequireDeviceLibrary();
        NewItems<IVantrelEntry> items;
        // As Files: an empty pattern, or one with an embedded NUL, matches nothing.
        if (!path.HasEmbeddedNul() && path.Length() != 0) {
            if (path.ToString()[0] != L'\\') ThrowDeviceError(what, ERROR_PATH_NOT_FOUND);
            ListingOptions options;
            options.recursive = recursive != VARIANT_FALSE;
            std::vector<ListedEntry> listed;
            {
                LinkUse use;
                listed = ListDevice(SplitPattern(path.ToString()), options, what);
            }
            items.items.reserve(listed.size());
            for (ListedEntry& entry : listed) {
                const DATE modified = LocalDate(entry.modified, what);
                items.items.push_back(new Entry(std::move(entry), modified));
            }
        }
        *entries = new EntryCollection(items.Take());
    }));
}
