// A device file to a desktop file, through one TransferBuffer.
#include "BufferedCopies.h"

#include "DesktopFile.h"
#include "DeviceHandles.h"
#include "RuntimeFailure.h"
#include "TransferBuffer.h"

#include <cstdint>
#include <memory>
#include <utility>

CopyOutcome BufferedCopyFromDevice(const PathText& devicePath, const PathText& desktopPath) {
    CopyOutcome outcome;
    const auto fail = [&](std::wstring message) {
        outcome.message = std::move(message);
        return false;
    };
    TransferBuffer buffer;
    CE_FIND_DATA found{};
    ConnectionBracket bracket;
    {
        DeviceSearch search(FindDeviceFile(devicePath, found));
        if (!search) {
            fail(L"File " + devicePath + L" Not Found. Operation Aborted.");
            return outcome;
        }
    }
    // A folder opens like a file on older devices and reads as empty: it is no file to copy.
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        fail(L"Failed to open file " + devicePath);
        return outcome;
    }
    const std::uint64_t deviceSize = (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;

    const auto copy = [&] {
        DeviceFile deviceFile(CreateDeviceFile(devicePath, GENERIC_READ, OPEN_EXISTING));
        if (!deviceFile) return fail(L"Failed to open file " + devicePath);
        // A link may deliver the file in pieces: any read may bring fewer bytes than
        // asked for before the end. Reading goes on until the size that the existence
        // test found has arrived or a read brings nothing; a True answer always means
        // that the desktop file holds all of the device file (the move from the device
        // deletes the original after it). A file that arrives whole in the first read
        // takes exactly that one read.
        std::uint64_t copied = 0;
        bool ended = false;
        // Written under a temporary name and put in place of the target only when
        // whole: a failure leaves the target as it was. After the device file, so that
        // a failure closes it (and removes the temporary file) first.
        std::unique_ptr<DesktopReplacement> desktopFile;
        do {
            // Fill the buffer, then write it out; a failed read closes the device file
            // (on the way out of this scope) and goes to the failure handler like a
            // run-time failure.
            DWORD filled = 0;
            do {
                const DWORD request = TransferLimit - filled;
                DWORD count = 0;
                if (!CeReadFile(deviceFile.Get(), buffer.Data() + filled, request, &count, nullptr))
                    throw RuntimeFailure(L"");
                // More than asked for cannot be in the buffer: never count it as read.
                if (count > request) throw RuntimeFailure(L"");
                ended = count == 0;
                filled += count;
            } while (!ended && filled < TransferLimit && copied + filled < deviceSize);
            copied += filled;
            if (ended && copied < deviceSize) throw RuntimeFailure(L"");  // the file came short
            if (!desktopFile) desktopFile.reset(new DesktopReplacement(desktopPath));
            desktopFile->WriteAll(buffer.Data(), filled);
        } while (!ended && copied < deviceSize);

        // On stable storage before True: a move deletes the device original next, and a
        // power loss must not then lose the file on both sides.
        desktopFile->Commit();
        deviceFile.Close();
        return true;
    };
    outcome.answer = GuardedStretch(
        [&] {
            try {
                return copy();
            } catch (const RuntimeFailure& failure) {
                // Where a replace that could not be undone left each content.
                outcome.desktopNote = failure.Note();
                throw;
            }
        },
        [&](const std::wstring&) {
            // The device's code, whichever side failed: the link's own when it reports a
            // failure (CeGetLastError keeps a stale code once the link is gone), else the
            // device's last error.
            const long code = DeviceFailureCode();
            return fail(L"Error# " + std::to_wstring(code) + L" Occurred When Copying File " + devicePath +
                        L" From CE Device." + (outcome.desktopNote.empty() ? L"" : L"\r\n" + outcome.desktopNote));
        });
    return outcome;
}
