// MoveFromPPC and MoveToPPC: a copy, then the removal of the source, inside the move's own
// bracket; each step a procedure that answers what happened (BufferedCopies.h).
#include "BufferedCopies.h"
#include "DesktopProcedures.h"
#include "DeviceHandles.h"
#include "Vantrel.h"

HRESULT Vantrel::MoveFromPPC(BSTR* fileDeskTop, BSTR* filePPC, VARIANT_BOOL* Answer) {
    trace::Call call("Vantrel.MoveFromPPC");
    automation::TraceArguments(call, {fileDeskTop, filePPC});
    return AnswerDeviceMethod(call, Answer, {fileDeskTop, filePPC},
                              [&] { return MoveFromPPCBody(PathText(*fileDeskTop), PathText(*filePPC)); });
}

HRESULT Vantrel::MoveToPPC(BSTR* fileDeskTop, BSTR* filePPC, VARIANT_BOOL* Answer) {
    trace::Call call("Vantrel.MoveToPPC");
    automation::TraceArguments(call, {fileDeskTop, filePPC});
    return AnswerDeviceMethod(call, Answer, {fileDeskTop, filePPC},
                              [&] { return MoveToPPCBody(PathText(*fileDeskTop), PathText(*filePPC)); });
}

bool Vantrel::MoveFromPPCBody(const PathText& desktopPath, const PathText& devicePath) {
    CE_FIND_DATA found{};
    ConnectionBracket bracket;
    {
        // The move's own device call comes before any nested bracket opens.
        DeviceSearch search(FindDeviceFile(devicePath, found));
        if (!search) {
            StoreLastError(devicePath + L" Was Not Found. Move Aborted.");
            return false;
        }
    }
    const CopyOutcome copy = BufferedCopyFromDevice(devicePath, desktopPath);
    if (!copy.answer) {
        // A desktop replace that could not be undone: the move's message says where each content is.
        StoreLastError(L"Copying " + devicePath + L" Failed. Move Aborted" +
                       (copy.desktopNote.empty() ? L"" : L"\r\n" + copy.desktopNote));
        return false;
    }
    if (!DeleteInBracket(devicePath)) {
        StoreLastError(L"Error in Deleting " + devicePath + L" Move Aborted.");
        return false;
    }
    StoreLastError(L"");
    return true;
}

bool Vantrel::MoveToPPCBody(const PathText& desktopPath, const PathText& devicePath) {
    bool answer = false;
    CopyOutcome copied;
    std::wstring message;
    {
        ConnectionBracket bracket;
        copied = BufferedCopyToDevice(desktopPath, devicePath);
        if (!copied.answer) {
            message = L"Error in Copying " + devicePath + L". \r\nMove Aborted.";
        } else if (!ConfirmDeviceFileSize(devicePath, copied.bytesSent)) {
            // The desktop original is the only whole copy until the device shows the size
            // that was sent: it is kept.
            message = L"Error in Copying " + devicePath + L". \r\nMove Aborted.";
        } else if (!DeleteDesktopFile(desktopPath)) {
            message = L"Error in Deleting " + desktopPath + L". \r\nMove Aborted.";
        } else {
            answer = true;
        }
    }
    // The copy's half-written file, once the move's own bracket has closed.
    if (copied.deviceFileLeft) RemoveLeftDeviceFile(devicePath, message);
    StoreLastError(message);
    return answer;
}

bool Vantrel::ConfirmDeviceFileSize(const PathText& devicePath, long long expected) {
    // In a bracket of its own: the copy's has closed, and with a library that keeps one
    // session per process that closing ended the move's session too.
    ConnectionBracket bracket;
    unsigned long long size = 0;
    return expected >= 0 && DeviceFileSize(devicePath, size) && size == static_cast<unsigned long long>(expected);
}
