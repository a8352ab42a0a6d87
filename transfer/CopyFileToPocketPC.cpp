// CopyFileToPocketPC: a desktop file to a new device file, in one write.
#include "ComCall.h"
#include "DeviceHandles.h"
#include "RuntimeFailure.h"
#include "TransferBuffer.h"
#include "Vantrel.h"
#include "VantrelModule.h"

#include <cstdint>

HRESULT Vantrel::CopyFileToPocketPC(BSTR* DeskTopPCFile, BSTR* PocketPCFile, VARIANT_BOOL* Answer) {
    trace::Call call("Vantrel.CopyFileToPocketPC");
    TraceArguments(call, {DeskTopPCFile, PocketPCFile});
    return AnswerDeviceMethod(call, Answer, {DeskTopPCFile, PocketPCFile},
                              [&] { return CopyToDevice(DeskTopPCFile, PocketPCFile); });
}

bool Vantrel::CopyToDevice(BSTR* DeskTopPCFile, BSTR* PocketPCFile) {
    const PathText desktopPath(*DeskTopPCFile);
    const PathText devicePath(*PocketPCFile);
    TransferBuffer buffer;
    CE_FIND_DATA found{};
    std::int32_t loadedLength = 0;
    ConnectionBracket bracket;
    // Held only once this call has created the device file.
    DeviceFile deviceFile;

    return GuardedStretch(
        [&] {
            {
                DeviceSearch search(FindDeviceFile(devicePath, found));
                if (search) {
                    StoreLastError(devicePath + L" already exists. Operation Cancelled.");
                    return false;
                }
            }
            // Only a file that is not there is created: a search that failed although the
            // file exists, or a file that appeared since, must not be replaced (and later,
            // on a failure, deleted) by this copy.
            deviceFile.Reset(CreateDeviceFile(devicePath, GENERIC_READ | GENERIC_WRITE, CREATE_NEW));
            if (!deviceFile) {
                StoreLastError(devicePath + L" was not created;" + L" CopyFileToPocketPC aborted.");
                return false;
            }
            if (!LoadDesktopFile(desktopPath, loadedLength, buffer)) {
                StoreLastError(GetPendingMessage());
                deviceFile.Close();
                DeleteDeviceFile(devicePath);
                return false;
            }
            DWORD written = 0;
            // A device that takes only part of the file has not taken the file: the move
            // to the device would otherwise delete the desktop original after a True answer.
            const DWORD length = static_cast<DWORD>(loadedLength);
            if (!CeWriteFile(deviceFile.Get(), buffer.Data(), length, &written, nullptr) || written != length)
                throw RuntimeFailure(L"");
            deviceFile.Close();
            StoreLastError(L"");
            return true;
        },
        [&](const std::wstring& description) {
            StoreLastError(L"Error Occurred When Copying File " + desktopPath + L" To CE Device.\r\nError Description: " +
                           description);
            if (deviceFile) {
                deviceFile.Close();
                DeleteDeviceFile(devicePath);
            }
            return false;
        });
}
