// CopyFileFromPocketPC: a device file to a desktop file, through one TransferBuffer.
#include "ComCall.h"
#include "DesktopFile.h"
#include "DeviceHandles.h"
#include "RuntimeFailure.h"
#include "TransferBuffer.h"
#include "Vantrel.h"

#include <cstdint>

HRESULT Vantrel::CopyFileFromPocketPC(BSTR* PocketPCFile, BSTR* DeskTopPCFile, VARIANT_BOOL* Answer) {
    return AnswerBoolean(Answer, {PocketPCFile, DeskTopPCFile}, [&] { return CopyFromDevice(PocketPCFile, DeskTopPCFile); });
}

bool Vantrel::CopyFromDevice(BSTR* PocketPCFile, BSTR* DeskTopPCFile) {
    const PathText devicePath(*PocketPCFile);
    const PathText desktopPath(*DeskTopPCFile);
    TransferBuffer buffer;
    CE_FIND_DATA found{};
    ConnectionBracket bracket;
    {
        DeviceSearch search(FindDeviceFile(devicePath, found));
        if (!search) {
            StoreLastError(L"File " + devicePath + L" Not Found. Operation Aborted.");
            return false;
        }
    }
    const std::uint64_t deviceSize = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;

    return GuardedStretch(
        [&] {
            DeviceFile deviceFile(CreateDeviceFile(devicePath, GENERIC_READ, OPEN_EXISTING));
            if (!deviceFile) {
                StoreLastError(L"Failed to open file " + devicePath);
                return false;
            }
            DWORD count = 0;
            // A failed read closes the device file (on the way out of this scope) and
            // goes to the failure handler like a run-time failure.
            if (!CeReadFile(deviceFile.Get(), buffer.Data(), TransferLimit, &count, nullptr))
                throw RuntimeFailure(L"");

            // Declared after the device file, so a failure closes the desktop file first.
            DesktopFile desktopFile;
            desktopFile.OpenForWriting(desktopPath);
            desktopFile.WriteAll(buffer.Data(), count);

            // A file longer than one transfer comes across whole, in further requests
            // through the same buffer, or the copy fails: a True answer always means the
            // desktop file holds all of the device file.
            std::uint64_t copied = count;
            while (count == TransferLimit && copied < deviceSize) {
                if (!CeReadFile(deviceFile.Get(), buffer.Data(), TransferLimit, &count, nullptr))
                    throw RuntimeFailure(L"");
                desktopFile.WriteAll(buffer.Data(), count);
                copied += count;
            }

            desktopFile.Close();
            deviceFile.Close();
            StoreLastError(L"");
            return true;
        },
        [&](const std::wstring&) {
            // The device's last error code, whichever side failed.
            const long code = static_cast<long>(CeGetLastError());
            StoreLastError(L"Error# " + std::to_wstring(code) + L" Occurred When Copying File " + devicePath +
                           L" From CE Device.");
            return false;
        });
}
