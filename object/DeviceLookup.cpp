// SearchForPocketPCFile and DestroyPocketPCFile: one device operation in one bracket each.
#include "ComCall.h"
#include "DeviceHandles.h"
#include "Vantrel.h"

HRESULT Vantrel::SearchForPocketPCFile(BSTR* fName, VARIANT_BOOL* Answer) {
    trace::Call call("Vantrel.SearchForPocketPCFile");
    TraceArguments(call, {fName});
    return AnswerDeviceMethod(call, Answer, {fName}, [&] { return Search(fName); });
}

HRESULT Vantrel::DestroyPocketPCFile(BSTR strFileName, VARIANT_BOOL* Answer) {
    trace::Call call("Vantrel.DestroyPocketPCFile");
    call.ArgumentString(strFileName);
    return AnswerDeviceMethod(call, Answer, {}, [&] { return Destroy(strFileName); });
}

bool Vantrel::Search(BSTR* fName) {
    const PathText path(*fName);
    CE_FIND_DATA found{};
    ConnectionBracket bracket;
    // Only whether something matches counts: a directory or a pattern that matches is found.
    DeviceSearch search(FindDeviceFile(path, found));
    if (!search) {
        StoreLastError(path + L" Not Found.");
        return false;
    }
    StoreLastError(L"");
    return true;
}

bool Vantrel::Destroy(BSTR strFileName) {
    const PathText path(strFileName);
    ConnectionBracket bracket;
    // Every cause of a refusal reads the same: the device's error code is not asked for.
    if (!DeleteDeviceFile(path)) {
        StoreLastError(L"File " + path + L" Not Found");
        return false;
    }
    StoreLastError(L"");
    return true;
}
