#include "AutomationObject.h"

namespace automation {

void SetErrorInformation(REFIID iid, const wchar_t* source, const wchar_t* description) noexcept {
    ICreateErrorInfo* created = nullptr;
    if (FAILED(CreateErrorInfo(&created))) return;
    created->SetGUID(iid);
    created->SetSource(const_cast<LPOLESTR>(source));
    created->SetDescription(const_cast<LPOLESTR>(description));
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(created->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
        SetErrorInfo(0, info);
        info->Release();
    }
    created->Release();
}

}  // namespace automation
