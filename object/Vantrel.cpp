/*
 * Handles the object's identity and lifetime, late-bound dispatch, error reporting and the members
 * that answer text. A late-bound call enters through Invoke, which screens it and passes rebuilt
 * arguments to the type information; that in turn calls the same _Vantrel methods an early-bound
 * caller uses. The text members read or replace lastError_, which the device methods also write
 * through StoreLastError. A new text is allocated before the old one is freed, so a failed
 * allocation leaves the stored text as it was.
 */
#include "Vantrel.h"

#include "ComCall.h"
#include "LateBoundArguments.h"
#include "TypeLibrary.h"
#include "VersionInfo.h"

// Leaves an error object for the calling thread and returns `result` unchanged, so a caller can
// return this call directly. When the error object cannot be created, the failure code still goes
// out, only without a description.
HRESULT ReportFailure(HRESULT result, const wchar_t* description) {
    ICreateErrorInfo* created = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&created))) {
        created->SetGUID(IID__Vantrel);
        created->SetSource(const_cast<LPOLESTR>(L"Pelbrook_Vantrel.Vantrel"));
        created->SetDescription(const_cast<LPOLESTR>(description));
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(created->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
            // SetErrorInfo takes a reference of its own, so both local ones are released
            // afterwards.
            SetErrorInfo(0, info);
            info->Release();
        }
        created->Release();
    }
    return result;
}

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

// IUnknown

HRESULT Vantrel::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    // One pointer answers for all three: COM identity requires the same IUnknown on every query,
    // and this class has two bases that could each supply one.
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, IID__Vantrel)) {
        *object = static_cast<_Vantrel*>(this);
    } else if (IsEqualIID(riid, IID_ISupportErrorInfo)) {
        *object = static_cast<ISupportErrorInfo*>(this);
    } else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG Vantrel::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&references_)); }

ULONG Vantrel::Release() {
    // The new count is kept in a local because references_ is gone once the object deletes itself.
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

// IDispatch: a thin pass-through to the type information of _Vantrel.

HRESULT Vantrel::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT Vantrel::GetTypeInfo(UINT index, LCID, ITypeInfo** typeInfo) {
    if (!typeInfo) return E_POINTER;
    *typeInfo = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return GuardResult([&] { return typelibrary::VantrelTypeInfo(typeInfo); });
}

HRESULT Vantrel::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (!ids) return E_POINTER;
    // Standard dispatch reads the first name whatever the count.
    if (count == 0 || !names) return E_INVALIDARG;
    for (UINT i = 0; i < count; ++i) {
        if (!names[i]) return E_INVALIDARG;
    }
    return GuardResult([&] {
        SharedTypeInfo typeInfo;
        if (FAILED(typeInfo.Result())) return typeInfo.Result();
        return typeInfo->GetIDsOfNames(names, count, ids);
    });
}

// Nothing the caller passes reaches the standard dispatch unchecked: the frame, the
// member and its argument count, and every level of every argument come first.
HRESULT Vantrel::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, UINT* argumentError) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    HRESULT hr = CheckFrame(params);
    if (FAILED(hr)) return hr;
    return GuardResult([&] {
        SharedTypeInfo typeInfo;
        if (FAILED(typeInfo.Result())) return typeInfo.Result();
        MemberShape shape;
        HRESULT found = FindMember(typeInfo.Get(), id, flags, shape);
        if (FAILED(found)) return found;
        // The count must match exactly, so an omitted argument is refused here. MoveToPPC, for
        // example, takes 2: its two paths, without the Answer.
        if (params->cArgs != shape.arguments) return DISP_E_BADPARAMCOUNT;
        // Owns the converted strings, so it has to outlive the dispatch call below; they are freed
        // when the lambda returns.
        LateBoundArguments arguments;
        UINT refused = 0;
        const HRESULT prepared = arguments.Prepare(*params, shape, refused);
        if (FAILED(prepared)) {
            if (argumentError) *argumentError = refused;
            return prepared;
        }
        // The type information calls through the vtable of the interface it describes, hence the
        // cast to _Vantrel.
        return typeInfo->Invoke(static_cast<_Vantrel*>(this), id, flags, arguments.Params(), result, exception,
                                argumentError);
    });
}

// ISupportErrorInfo

HRESULT Vantrel::InterfaceSupportsErrorInfo(REFIID riid) {
    // S_FALSE also passes SUCCEEDED, so callers have to compare with S_OK.
    return IsEqualIID(riid, IID__Vantrel) ? S_OK : S_FALSE;
}

// LastError and the informational members

namespace {

// A member that answers text: its trace line gets the result and the text.
HRESULT TracedText(trace::Call& call, HRESULT result, BSTR* answer) noexcept {
    // AnswerText is evaluated as an argument of this call, so *answer is already filled when it is
    // read here.
    if (call) {
        call.Result(result);
        if (answer && *answer) call.Detail("text", *answer, SysStringLen(*answer));
    }
    return result;
}

}  // namespace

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
