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
    bytesSentByCopy_ = -1;
    std::wstring failure;          // the message of a failed copy, as stored
    bool partialFileLeft = false;  // this call created the device file and could not delete it
    bool answer = false;
    {
        TransferBuffer buffer;
        CE_FIND_DATA found{};
        std::int32_t loadedLength = 0;
        ConnectionBracket bracket;
        // Held only once this call has created the device file.
        DeviceFile deviceFile;
        bool created = false;
        const auto removeCreated = [&] {
            created = false;
            if (!DeleteDeviceFile(devicePath)) partialFileLeft = true;
        };

        answer = GuardedStretch(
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
                created = true;
                if (!LoadDesktopFile(desktopPath, loadedLength, buffer)) {
                    failure = GetPendingMessage();
                    StoreLastError(failure);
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
                StoreLastError(L"");
                bytesSentByCopy_ = loadedLength;
                return true;
            },
            [&](const std::wstring& description) {
                failure = L"Error Occurred When Copying File " + desktopPath + L" To CE Device.\r\nError Description: " +
                          description;
                StoreLastError(failure);
                if (created) {
                    deviceFile.Close();
                    removeCreated();
                }
                return false;
            });
    }
    // A half-written file left under its final name would make a retry "already exist".
    // A dropped link works again only in a new session: the file is deleted once the
    // bracket in which deleting it failed has closed; inside a move, once the move's has.
    if (partialFileLeft) {
        if (movingToDevice_) {
            partialDeviceFileLeft_ = true;
        } else if (!RemoveDeviceFileInFreshBracket(devicePath)) {
            StoreLastError(failure + PartialFileNote(devicePath));
        }
    }
    return answer;
}

std::wstring Vantrel::PartialFileNote(const PathText& devicePath) {
    return L"\r\nA partial file " + devicePath + L" was left on the device.";
}
