// CopyToDevice, CopyFromDevice, MoveToDevice, MoveFromDevice: streamed (StreamedCopy.h).
#include "VantrelDevice.h"

#include "StreamedCopy.h"

using namespace devicekit;

// The paths are converted inside the lambda, so that whatever PathText throws is raised within
// Run. Any nonzero overwrite counts as true: a caller that passes 1 instead of VARIANT_TRUE (-1)
// still overwrites.
HRESULT VantrelDevice::CopyToDevice(BSTR desktopPath, BSTR devicePath, VARIANT_BOOL overwrite) {
    return Run([&] {
        StreamToDevice(*this, PathText(desktopPath), PathText(devicePath), overwrite != VARIANT_FALSE,
                       Afterwards::KeepSource);
    });
}

HRESULT VantrelDevice::CopyFromDevice(BSTR devicePath, BSTR desktopPath, VARIANT_BOOL overwrite) {
    return Run([&] {
        // The device path comes first here, the reverse of CopyToDevice. Both arguments are
        // PathText, so the compiler would not notice a swap.
        StreamFromDevice(*this, PathText(devicePath), PathText(desktopPath), overwrite != VARIANT_FALSE,
                         Afterwards::KeepSource);
    });
}

HRESULT VantrelDevice::MoveToDevice(BSTR desktopPath, BSTR devicePath, VARIANT_BOOL overwrite) {
    return Run([&] {
        // The same stream as CopyToDevice; only this last argument makes it a move.
        StreamToDevice(*this, PathText(desktopPath), PathText(devicePath), overwrite != VARIANT_FALSE,
                       Afterwards::DeleteSource);
    });
}

HRESULT VantrelDevice::MoveFromDevice(BSTR devicePath, BSTR desktopPath, VARIANT_BOOL overwrite) {
    return Run([&] {
        StreamFromDevice(*this, PathText(devicePath), PathText(desktopPath), overwrite != VARIANT_FALSE,
                         Afterwards::DeleteSource);
    });
}
