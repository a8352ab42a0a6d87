// Vantrel: LastError and the informational members.
#include "Vantrel.h"

#include "VersionInfo.h"

#include <new>

// Takes the length from the string, so embedded nulls survive. Empty text gives an allocated
// string of length 0, not null; the caller owns the result.
BSTR AllocateText(const std::wstring& text) {
    BSTR copy = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!copy) throw std::bad_alloc();
    return copy;
}

BSTR CopyText(BSTR text) {
    if (!text) return nullptr;
    // Byte for byte: a string of an odd byte length keeps its last byte.
    BSTR copy = SysAllocStringByteLen(reinterpret_cast<const char*>(text), SysStringByteLen(text));
    if (!copy) throw std::bad_alloc();
    return copy;
}

Vantrel::~Vantrel() { SysFreeString(lastError_); }

void Vantrel::StoreLastError(const std::wstring& text) {
    BSTR replacement = AllocateText(text);
    SysFreeString(lastError_);
    lastError_ = replacement;
}

void Vantrel::TraceLastError(trace::Call& call) const noexcept {
    call.Detail("LastError", lastError_, SysStringLen(lastError_));
}

HRESULT Vantrel::get_LastError(BSTR* LastError) {
    trace::Call call("Vantrel.LastError.get");
    return TracedText(call, AnswerText(LastError, [&] { return CopyText(lastError_); }), LastError);
}

HRESULT Vantrel::put_LastError(BSTR LastError) {
    trace::Call call("Vantrel.LastError.put");
    call.ArgumentString(LastError);
    const HRESULT result = GuardBoundary([&] {
        // A null string is stored as null, the state of a new object.
        BSTR replacement = CopyText(LastError);
        SysFreeString(lastError_);
        lastError_ = replacement;
    });
    call.Result(result);
    return result;
}

HRESULT Vantrel::Get_LastError(BSTR* Answer) {
    trace::Call call("Vantrel.Get_LastError");
    return TracedText(call, AnswerText(Answer, [&] { return CopyText(lastError_); }), Answer);
}

// Joins the numbers with dots and no padding: 2, 1 and 7 would read "2.1.7".
HRESULT Vantrel::GetDLLVersion(BSTR* Answer) {
    trace::Call call("Vantrel.GetDLLVersion");
    return TracedText(call, AnswerText(Answer, [] {
        return AllocateText(std::to_wstring(VANTREL_VERSION_MAJOR) + L"." + std::to_wstring(VANTREL_VERSION_MINOR) +
                            L"." + std::to_wstring(VANTREL_VERSION_REVISION));
    }), Answer);
}
