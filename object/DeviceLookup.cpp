// SearchForPocketPCFile and DestroyPocketPCFile: one device operation in one bracket each.
#include "DeviceHandles.h"
#include "Vantrel.h"

HRESULT Vantrel::SearchForPocketPCFile(BSTR* fName, VARIANT_BOOL* Answer) {
    trace::Call call("Vantrel.SearchForPocketPCFile");
    automation::TraceArguments(call, {fName});
    return AnswerDeviceMethod(call, Answer, {fName}, [&] { return SearchBody(PathText(*fName)); });
}

HRESULT Vantrel::DestroyPocketPCFile(BSTR strFileName, VARIANT_BOOL* Answer) {
    trace::Call call("Vantrel.DestroyPocketPCFile");
    call.ArgumentString(strFileName);
    return AnswerDeviceMethod(call, Answer, {}, [&] { return DestroyBody(PathText(strFileName)); });
}

bool Vantrel::SearchBody(const PathText& path) {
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

bool Vantrel::DeleteInBracket(const PathText& path) {
    ConnectionBracket bracket;
    return DeleteDeviceFile(path);
}

bool Vantrel::DestroyBody(const PathText& path) {
    // Every cause of a refusal reads the same: the device's error code is not asked for.
    if (!DeleteInBracket(path)) {
        StoreLastError(L"File " + path + L" Not Found");
        return false;
    }
    StoreLastError(L"");
    return true;
}
