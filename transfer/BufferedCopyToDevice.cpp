// A desktop file to a new device file, in one write.
#include "BufferedCopies.h"

#include "DesktopProcedures.h"
#include "DeviceHandles.h"
#include "RuntimeFailure.h"
#include "TransferBuffer.h"
#include "VantrelModule.h"

#include <cstdint>

CopyOutcome BufferedCopyToDevice(const PathText& desktopPath, const PathText& devicePath) {
    CopyOutcome outcome;
    TransferBuffer buffer;
    CE_FIND_DATA found{};
    std::int32_t loadedLength = 0;
    ConnectionBracket bracket;
    // Held only once this call has created the device file.
    DeviceFile deviceFile;
    bool created = false;
    const auto removeCreated = [&] {
        created = false;
        if (!DeleteDeviceFile(devicePath)) outcome.deviceFileLeft = true;
    };

    outcome.answer = GuardedStretch(
        [&] {
            {
                DeviceSearch search(FindDeviceFile(devicePath, found));
                if (search) {
                    outcome.message = devicePath + L" already exists. Operation Cancelled.";
                    return false;
                }
            }
            // Only a file that is not there is created: a search that failed although the
            // file exists, or a file that appeared since, must not be replaced (and later,
            // on a failure, deleted) by this copy.
            deviceFile.Reset(CreateDeviceFile(devicePath, GENERIC_READ | GENERIC_WRITE, CREATE_NEW));
            if (!deviceFile) {
                outcome.message = devicePath + L" was not created;" + L" CopyFileToPocketPC aborted.";
                return false;
            }
            created = true;
            if (!LoadDesktopFile(desktopPath, loadedLength, buffer)) {
                // The load's own text, left in the thread's pending message.
                outcome.message = GetPendingMessage();
                deviceFile.Close();
                removeCreated();
                return false;
            }
            DWORD written = 0;
            // A device that takes only part of the file has not taken the file: the move
            // to the device would otherwise delete the desktop original after a True answer.
            const DWORD length = static_cast<DWORD>(loadedLength);
            if (!CeWriteFile(deviceFile.Get(), buffer.Data(), length, &written, nullptr) || written != length)
                throw RuntimeFailure(L"");
            // The device may fail to put the file's tail on its storage only at the close.
            if (!deviceFile.Close()) throw RuntimeFailure(L"");
            outcome.bytesSent = loadedLength;
            return true;
        },
        [&](const std::wstring& description) {
            outcome.message = L"Error Occurred When Copying File " + desktopPath +
                              L" To CE Device.\r\nError Description: " + description;
            if (created) {
                deviceFile.Close();
                removeCreated();
            }
            return false;
        });
    return outcome;
}

void RemoveLeftDeviceFile(const PathText& devicePath, std::wstring& message) {
    if (!RemoveDeviceFileInFreshBracket(devicePath))
        message += L"\r\nA partial file " + devicePath + L" was left on the device.";
}
