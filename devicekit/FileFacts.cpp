// FileSize, FileModified, IsFolder: what the device says of one path.
#include "VantrelDevice.h"

#include "DeviceHandles.h"
#include "DeviceListing.h"
#include "SharedLink.h"

using namespace devicekit;

namespace {

// The device's record of one file or folder; a missing one fails with the device's
// not-found code (2, or 3 for a missing folder on the way).
CE_FIND_DATA FindOne(const PathText& path, const std::wstring& what) {
    CheckSingleDevicePath(path, what);
    LinkUse use;
    CE_FIND_DATA found{};
    DeviceSearch search(FindDeviceFile(path, found));
    if (!search) ThrowDeviceCallFailure(what);
    return found;
}

}  // namespace

HRESULT VantrelDevice::FileSize(BSTR path, double* bytes) {
    trace::Call call("VantrelDevice.FileSize");
    call.ArgumentString(path);
    if (!bytes) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    *bytes = 0;
    return Traced(call, Run([&] {
        const PathText device(path);
        const std::wstring what = L"Reading the size of " + device.ToString();
        const CE_FIND_DATA found = FindOne(device, what);
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            ThrowFailure(DeviceCode(ERROR_ACCESS_DENIED), what + L" failed: it is a folder, not a file.");
        *bytes = static_cast<double>((static_cast<unsigned long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
    }));
}

HRESULT VantrelDevice::FileModified(BSTR path, DATE* modified) {
    trace::Call call("VantrelDevice.FileModified");
    call.ArgumentString(path);
    if (!modified) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    *modified = 0;
    return Traced(call, Run([&] {
        const PathText device(path);
        const std::wstring what = L"Reading when " + device.ToString() + L" was written";
        const CE_FIND_DATA found = FindOne(device, what);
        *modified = LocalDate(found.ftLastWriteTime, what);
    }));
}

HRESULT VantrelDevice::IsFolder(BSTR path, VARIANT_BOOL* answer) {
    trace::Call call("VantrelDevice.IsFolder");
    call.ArgumentString(path);
    if (!answer) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    *answer = VARIANT_FALSE;
    return Traced(call, Run([&] {
        const PathText device(path);
        const std::wstring what = L"Looking up " + device.ToString();
        CheckSingleDevicePath(device, what);
        RequireDeviceFunction("CeGetFileAttributes");
        LinkUse use;
        // By attributes rather than a search: the root folder "\" has no search entry.
        const DWORD attributes = CeGetFileAttributes(device.CStr());
        if (attributes == INVALID_FILE_ATTRIBUTES) ThrowDeviceCallFailure(what);
        *answer = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? VARIANT_TRUE : VARIANT_FALSE;
    }));
}
