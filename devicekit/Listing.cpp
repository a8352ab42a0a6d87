// Files: the names that a device search answers, as a Variant array of strings.
#include "VantrelDevice.h"

#include "DeviceHandles.h"
#include "DeviceListing.h"
#include "SharedLink.h"

#include <vector>

using namespace devicekit;

namespace {

struct OwnedArray {
    ~OwnedArray() {
        if (array) SafeArrayDestroy(array);
    }
    SAFEARRAY* array = nullptr;
};

// A one-dimensional array of VARIANTs holding BSTRs, lower bound 0: the form that
// VBScript (UBound, For Each), JScript (new VBArray(x).toArray()), VBA, PowerShell and
// .NET (object[]) all read. No names: an empty array, UBound -1.
SAFEARRAY* NameArray(const std::vector<std::wstring>& names) {
    OwnedArray owned;
    owned.array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(names.size()));
    if (!owned.array) throw std::bad_alloc();
    VARIANT* items = nullptr;
    if (FAILED(SafeArrayAccessData(owned.array, reinterpret_cast<void**>(&items)))) throw std::bad_alloc();
    bool complete = true;
    for (size_t i = 0; i < names.size(); ++i) {
        V_VT(&items[i]) = VT_BSTR;
        V_BSTR(&items[i]) = SysAllocStringLen(names[i].data(), static_cast<UINT>(names[i].size()));
        if (!V_BSTR(&items[i])) {
            V_VT(&items[i]) = VT_EMPTY;
            complete = false;
        }
    }
    SafeArrayUnaccessData(owned.array);
    if (!complete) throw std::bad_alloc();
    SAFEARRAY* answer = owned.array;
    owned.array = nullptr;
    return answer;
}

}  // namespace

HRESULT VantrelDevice::Files(BSTR pattern, VARIANT* names) {
    trace::Call call("VantrelDevice.Files");
    call.ArgumentString(pattern);
    if (!names) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    VariantInit(names);
    return Traced(call, Run([&] {
        const PathText given(pattern);
        const std::wstring what = L"Listing " + given.ToString();
        // A folder path with a trailing backslash names what is inside it.
        const PathText path(InsideFolder(given.ToString()));
        RequireDeviceFunction("CeFindNextFile");
        std::vector<std::wstring> found;
        if (!path.HasEmbeddedNul() && path.Length() != 0) {
            LinkUse use;
            CE_FIND_DATA entry{};
            DeviceSearch search(FindDeviceFile(path, entry));
            if (!search) {
                // No match is an empty answer; a folder that is not there is a failure.
                const DWORD error = CeGetLastError();
                if ((error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES) || LinkFailed())
                    ThrowDeviceCallFailure(what, error);
            } else {
                for (;;) {
                    found.emplace_back(entry.cFileName, wcsnlen(entry.cFileName, MAX_PATH));
                    if (CeFindNextFile(search.Get(), &entry)) continue;
                    const DWORD error = CeGetLastError();
                    if (error != ERROR_NO_MORE_FILES || LinkFailed()) ThrowDeviceCallFailure(what, error);
                    break;
                }
            }
        }
        V_ARRAY(names) = NameArray(found);
        V_VT(names) = VT_ARRAY | VT_VARIANT;
    }));
}
