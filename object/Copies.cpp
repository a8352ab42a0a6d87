// CopyFileFromPocketPC and CopyFileToPocketPC: the buffered copies (BufferedCopies.h).
#include "BufferedCopies.h"
#include "Vantrel.h"

HRESULT Vantrel::CopyFileFromPocketPC(BSTR* PocketPCFile, BSTR* DeskTopPCFile, VARIANT_BOOL* Answer) {
    trace::Call call("Vantrel.CopyFileFromPocketPC");
    automation::TraceArguments(call, {PocketPCFile, DeskTopPCFile});
    return AnswerDeviceMethod(call, Answer, {PocketPCFile, DeskTopPCFile}, [&] {
        const CopyOutcome outcome = BufferedCopyFromDevice(PathText(*PocketPCFile), PathText(*DeskTopPCFile));
        StoreLastError(outcome.message);
        return outcome.answer;
    });
}

HRESULT Vantrel::CopyFileToPocketPC(BSTR* DeskTopPCFile, BSTR* PocketPCFile, VARIANT_BOOL* Answer) {
    trace::Call call("Vantrel.CopyFileToPocketPC");
    automation::TraceArguments(call, {DeskTopPCFile, PocketPCFile});
    return AnswerDeviceMethod(call, Answer, {DeskTopPCFile, PocketPCFile}, [&] {
        const PathText devicePath(*PocketPCFile);
        CopyOutcome outcome = BufferedCopyToDevice(PathText(*DeskTopPCFile), devicePath);
        // The copy's bracket has closed: a half-written file it left can go now.
        if (outcome.deviceFileLeft) RemoveLeftDeviceFile(devicePath, outcome.message);
        StoreLastError(outcome.message);
        return outcome.answer;
    });
}
