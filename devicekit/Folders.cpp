// CreateFolder, RemoveFolder, DeleteFile: one device change each.
#include "VantrelDevice.h"

#include "DeviceHandles.h"
#include "OwnedSession.h"
#include "SharedLink.h"

using namespace devicekit;

HRESULT VantrelDevice::CreateFolder(BSTR path) {
    trace::Call call("VantrelDevice.CreateFolder");
    call.ArgumentString(path);
    return Traced(call, Run([&] {
        const PathText device(path);
        const std::wstring what = L"Creating the folder " + device.ToString();
        CheckSingleDevicePath(device, what);
        RequireDeviceFunction("CeCreateDirectory");
        RequireDeviceFunction("CeGetFileAttributes");
        LinkUse use;
        if (CeCreateDirectory(device.CStr(), nullptr)) return;
        // An existing folder is what was asked for; an existing file is not. The error
        // code is read before the look that follows could change it.
        const HRESULT link = CeRapiGetError();
        const DWORD error = CeGetLastError();
        if (error == ERROR_ALREADY_EXISTS && !(FAILED(link) && LinkConfirmedDown())) {
            const DWORD attributes = CeGetFileAttributes(device.CStr());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
            ThrowDeviceError(what, ERROR_ALREADY_EXISTS);
        }
        ThrowDeviceCallFailure(what, error);
    }));
}

HRESULT VantrelDevice::RemoveFolder(BSTR path) {
    trace::Call call("VantrelDevice.RemoveFolder");
    call.ArgumentString(path);
    return Traced(call, Run([&] {
        const PathText device(path);
        const std::wstring what = L"Removing the folder " + device.ToString();
        CheckSingleDevicePath(device, what);
        RequireDeviceFunction("CeRemoveDirectory");
        LinkUse use;
        if (!CeRemoveDirectory(device.CStr())) ThrowDeviceCallFailure(what);
    }));
}

HRESULT VantrelDevice::DeleteFile(BSTR path) {
    trace::Call call("VantrelDevice.DeleteFile");
    call.ArgumentString(path);
    return Traced(call, Run([&] {
        const PathText device(path);
        const std::wstring what = L"Deleting " + device.ToString();
        CheckSingleDevicePath(device, what);
        LinkUse use;
        if (CeDeleteFile(device.CStr())) return;
        // A folder is refused with "access denied"; it says what it is, as FileSize does.
        // The codes are read before the look that follows could change them.
        const HRESULT link = CeRapiGetError();
        const DWORD error = CeGetLastError();
        if (error == ERROR_ACCESS_DENIED && !(FAILED(link) && LinkConfirmedDown())) {
            CE_FIND_DATA found{};
            DeviceSearch search(FindDeviceFile(device, found));
            if (search && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                ThrowFailure(DeviceCode(ERROR_ACCESS_DENIED), what + L" failed: it is a folder, not a file.");
            ThrowDeviceError(what, ERROR_ACCESS_DENIED);
        }
        ThrowDeviceCallFailure(what, error);
    }));
}
