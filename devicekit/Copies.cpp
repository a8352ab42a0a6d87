// CopyToDevice, CopyFromDevice, MoveToDevice, MoveFromDevice: streamed (StreamedCopy.h).
#include "VantrelDevice.h"

#include "StreamedCopy.h"

using namespace devicekit;

HRESULT VantrelDevice::CopyToDevice(BSTR desktopPath, BSTR devicePath, VARIANT_BOOL overwrite) {
    trace::Call call("VantrelDevice.CopyToDevice");
    call.ArgumentString(desktopPath);
    call.ArgumentString(devicePath);
    call.Argument(static_cast<DWORD>(overwrite != VARIANT_FALSE));
    return Traced(call, Run([&] {
        StreamToDevice(*this, PathText(desktopPath), PathText(devicePath), overwrite != VARIANT_FALSE,
                       Afterwards::KeepSource);
    }));
}

HRESULT VantrelDevice::CopyFromDevice(BSTR devicePath, BSTR desktopPath, VARIANT_BOOL overwrite) {
    trace::Call call("VantrelDevice.CopyFromDevice");
    call.ArgumentString(devicePath);
    call.ArgumentString(desktopPath);
    call.Argument(static_cast<DWORD>(overwrite != VARIANT_FALSE));
    return Traced(call, Run([&] {
        StreamFromDevice(*this, PathText(devicePath), PathText(desktopPath), overwrite != VARIANT_FALSE,
                         Afterwards::KeepSource);
    }));
}

HRESULT VantrelDevice::MoveToDevice(BSTR desktopPath, BSTR devicePath, VARIANT_BOOL overwrite) {
    trace::Call call("VantrelDevice.MoveToDevice");
    call.ArgumentString(desktopPath);
    call.ArgumentString(devicePath);
    call.Argument(static_cast<DWORD>(overwrite != VARIANT_FALSE));
    return Traced(call, Run([&] {
        StreamToDevice(*this, PathText(desktopPath), PathText(devicePath), overwrite != VARIANT_FALSE,
                       Afterwards::DeleteSource);
    }));
}

HRESULT VantrelDevice::MoveFromDevice(BSTR devicePath, BSTR desktopPath, VARIANT_BOOL overwrite) {
    trace::Call call("VantrelDevice.MoveFromDevice");
    call.ArgumentString(devicePath);
    call.ArgumentString(desktopPath);
    call.Argument(static_cast<DWORD>(overwrite != VARIANT_FALSE));
    return Traced(call, Run([&] {
        StreamFromDevice(*this, PathText(devicePath), PathText(desktopPath), overwrite != VARIANT_FALSE,
                         Afterwards::DeleteSource);
    }));
}
