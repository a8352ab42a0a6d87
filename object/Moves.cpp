// MoveFromPPC and MoveToPPC: a copy, then the removal of the source, built from the
// object's own members called through its interface inside the move's own bracket.
#include "ComCall.h"
#include "DeviceHandles.h"
#include "Vantrel.h"

HRESULT Vantrel::MoveFromPPC(BSTR* fileDeskTop, BSTR* filePPC, VARIANT_BOOL* Answer) {
    trace::Call call("Vantrel.MoveFromPPC");
    TraceArguments(call, {fileDeskTop, filePPC});
    return AnswerDeviceMethod(call, Answer, {fileDeskTop, filePPC}, [&] { return MoveFromDevice(fileDeskTop, filePPC); });
}

HRESULT Vantrel::MoveToPPC(BSTR* fileDeskTop, BSTR* filePPC, VARIANT_BOOL* Answer) {
    trace::Call call("Vantrel.MoveToPPC");
    TraceArguments(call, {fileDeskTop, filePPC});
    return AnswerDeviceMethod(call, Answer, {fileDeskTop, filePPC}, [&] { return MoveToDevice(fileDeskTop, filePPC); });
}

bool Vantrel::MoveFromDevice(BSTR* fileDeskTop, BSTR* filePPC) {
    const PathText devicePath(*filePPC);
    _Vantrel* self = this;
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
    VARIANT_BOOL copied = VARIANT_FALSE;
    PassOnIfFailed(self->CopyFileFromPocketPC(filePPC, fileDeskTop, &copied));
    if (copied == VARIANT_FALSE) {
        // A desktop replace that could not be undone: the move's message says where each content is.
        StoreLastError(L"Copying " + devicePath + L" Failed. Move Aborted" +
                       (desktopNoteOfCopy_.empty() ? L"" : L"\r\n" + desktopNoteOfCopy_));
        return false;
    }
    VARIANT_BOOL destroyed = VARIANT_FALSE;
    PassOnIfFailed(self->DestroyPocketPCFile(*filePPC, &destroyed));
    if (destroyed == VARIANT_FALSE) {
        StoreLastError(L"Error in Deleting " + devicePath + L" Move Aborted.");
        return false;
    }
    StoreLastError(L"");
    return true;
}

bool Vantrel::MoveToDevice(BSTR* fileDeskTop, BSTR* filePPC) {
    const PathText desktopPath(*fileDeskTop);
    const PathText devicePath(*filePPC);
    _Vantrel* self = this;
    partialDeviceFileLeft_ = false;
    bool answer = false;
    std::wstring message;
    {
        ConnectionBracket bracket;
        VARIANT_BOOL copied = VARIANT_FALSE;
        {
            struct Moving {
                bool& flag;
                explicit Moving(bool& moving) : flag(moving) { flag = true; }
                ~Moving() { flag = false; }
            } moving(movingToDevice_);
            PassOnIfFailed(self->CopyFileToPocketPC(fileDeskTop, filePPC, &copied));
        }
        if (copied == VARIANT_FALSE) {
            message = L"Error in Copying " + devicePath + L". \r\nMove Aborted.";
        } else if (!ConfirmDeviceFileSize(devicePath, bytesSentByCopy_)) {
            // The desktop original is the only whole copy until the device shows the size
            // that was sent: it is kept.
            message = L"Error in Copying " + devicePath + L". \r\nMove Aborted.";
        } else if (!DeleteDesktopFile(desktopPath)) {
            message = L"Error in Deleting " + desktopPath + L". \r\nMove Aborted.";
        } else {
            answer = true;
        }
        StoreLastError(message);
    }
    // The copy's half-written file, once the move's own bracket has closed.
    if (partialDeviceFileLeft_) {
        partialDeviceFileLeft_ = false;
        if (!RemoveDeviceFileInFreshBracket(devicePath)) StoreLastError(message + PartialFileNote(devicePath));
    }
    return answer;
}

bool Vantrel::ConfirmDeviceFileSize(const PathText& devicePath, long long expected) {
    // In a bracket of its own: the copy's has closed, and with a library that keeps one
    // session per process that closing ended the move's session too.
    ConnectionBracket bracket;
    unsigned long long size = 0;
    return expected >= 0 && DeviceFileSize(devicePath, size) && size == static_cast<unsigned long long>(expected);
}
