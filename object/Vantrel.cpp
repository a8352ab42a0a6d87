#include "Vantrel.h"

#include "ComCall.h"
#include "TypeLibrary.h"
#include "VersionInfo.h"

#include <array>
#include <vector>

HRESULT ReportFailure(HRESULT result, const wchar_t* description) {
    ICreateErrorInfo* created = nullptr;
    if (SUCCEEDED(CreateErrorInfo(&created))) {
        created->SetGUID(IID__Vantrel);
        created->SetSource(const_cast<LPOLESTR>(L"Pelbrook_Vantrel.Vantrel"));
        created->SetDescription(const_cast<LPOLESTR>(description));
        IErrorInfo* info = nullptr;
        if (SUCCEEDED(created->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)))) {
            SetErrorInfo(0, info);
            info->Release();
        }
        created->Release();
    }
    return result;
}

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
    HRESULT hr = typelibrary::VantrelTypeInfo(typeInfo);
    if (SUCCEEDED(hr)) (*typeInfo)->AddRef();
    return hr;
}

HRESULT Vantrel::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* typeInfo = nullptr;
    HRESULT hr = typelibrary::VantrelTypeInfo(&typeInfo);
    if (FAILED(hr)) return hr;
    return typeInfo->GetIDsOfNames(names, count, ids);
}

namespace {

// Plain values that own nothing, which standard dispatch converts to text.
bool IsPlainValue(VARTYPE type) {
    switch (type) {
        case VT_EMPTY: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_I8: case VT_UI8:
        case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BOOL:
            return true;
        default:
            return false;
    }
}

// Script clients pass a variable as a VARIANT by reference. Standard dispatch accepts a
// string in that form only for a by-value parameter, so a string is handed on as a
// reference to the caller's own BSTR, which no member changes, and a number or Empty by
// value, as if it were written in place. (Null, arrays and objects never get here.)
void UnwrapVariableReference(VARIANTARG& argument) {
    if (V_VT(&argument) != (VT_BYREF | VT_VARIANT) || !V_VARIANTREF(&argument)) return;
    VARIANT* inner = V_VARIANTREF(&argument);
    if (V_VT(inner) == VT_BSTR) {
        V_VT(&argument) = VT_BYREF | VT_BSTR;
        V_BSTRREF(&argument) = &V_BSTR(inner);
    } else if (V_VT(inner) == (VT_BYREF | VT_BSTR) || IsPlainValue(V_VT(inner))) {
        argument = *inner;
    }
}

// Every parameter of every member is a string. Standard dispatch would read an object's
// default value (a script's array or object has one) and run the member with it, so an
// object, an array or Null is refused before any member runs, in place or in a variable.
bool IsNoString(const VARIANTARG& argument) {
    const VARIANT* value = &argument;
    if (V_VT(value) == (VT_BYREF | VT_VARIANT)) value = V_VARIANTREF(value);
    if (!value) return false;
    const VARTYPE base = V_VT(value) & VT_TYPEMASK;
    return (V_VT(value) & VT_ARRAY) || base == VT_NULL || base == VT_DISPATCH || base == VT_UNKNOWN;
}

}  // namespace

HRESULT Vantrel::Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                        EXCEPINFO* exception, UINT* argumentError) {
    if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    if (!params) return E_INVALIDARG;
    ITypeInfo* typeInfo = nullptr;
    HRESULT hr = typelibrary::VantrelTypeInfo(&typeInfo);
    if (FAILED(hr)) return hr;

    // Shallow copies of the caller's arguments: nothing here owns or frees them.
    std::array<VARIANTARG, 4> fewArguments;
    std::vector<VARIANTARG> manyArguments;
    VARIANTARG* arguments = fewArguments.data();
    if (params->cArgs > fewArguments.size()) {
        try {
            manyArguments.resize(params->cArgs);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        arguments = manyArguments.data();
    }
    for (UINT i = 0; i < params->cArgs; ++i) {
        if (IsNoString(params->rgvarg[i])) {
            if (argumentError) *argumentError = i;
            return DISP_E_TYPEMISMATCH;
        }
        arguments[i] = params->rgvarg[i];
        UnwrapVariableReference(arguments[i]);
    }
    DISPPARAMS unwrapped = *params;
    unwrapped.rgvarg = params->cArgs ? arguments : nullptr;
    return typeInfo->Invoke(static_cast<_Vantrel*>(this), id, flags, &unwrapped, result, exception,
                            argumentError);
}

// ISupportErrorInfo

HRESULT Vantrel::InterfaceSupportsErrorInfo(REFIID riid) {
    return IsEqualIID(riid, IID__Vantrel) ? S_OK : S_FALSE;
}

// LastError and the informational members

HRESULT Vantrel::get_LastError(BSTR* LastError) {
    return AnswerText(LastError, [&] { return CopyText(lastError_); });
}

HRESULT Vantrel::put_LastError(BSTR LastError) {
    return GuardBoundary([&] {
        BSTR replacement = CopyText(LastError);
        SysFreeString(lastError_);
        lastError_ = replacement;
    });
}

HRESULT Vantrel::Get_LastError(BSTR* Answer) {
    return AnswerText(Answer, [&] { return CopyText(lastError_); });
}

HRESULT Vantrel::GetDLLVersion(BSTR* Answer) {
    return AnswerText(Answer, [] {
        return AllocateText(std::to_wstring(VANTREL_VERSION_MAJOR) + L"." + std::to_wstring(VANTREL_VERSION_MINOR) +
                            L"." + std::to_wstring(VANTREL_VERSION_REVISION));
    });
}
