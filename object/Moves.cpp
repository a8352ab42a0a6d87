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
        StoreLastError(L"Copying " + devicePath + L" Failed. Move Aborted");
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
    ConnectionBracket bracket;
    VARIANT_BOOL copied = VARIANT_FALSE;
    PassOnIfFailed(self->CopyFileToPocketPC(fileDeskTop, filePPC, &copied));
    if (copied == VARIANT_FALSE) {
        StoreLastError(L"Error in Copying " + devicePath + L". \r\nMove Aborted.");
        return false;
    }
    if (!DeleteDesktopFile(desktopPath)) {
        StoreLastError(L"Error in Deleting " + desktopPath + L". \r\nMove Aborted.");
        return false;
    }
    StoreLastError(L"");
    return true;
}
