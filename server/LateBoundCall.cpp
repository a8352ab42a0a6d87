#include "LateBoundCall.h"

#include <new>

namespace {

// A script variable holds its value in a VARIANT that the caller passes by reference; a
// variable that holds a reference again (a VB ByRef Variant handed on) is one level
// more. Deeper chains come from no client and are refused, cycles included.
constexpr int kDeepestReference = 4;
constexpr VARTYPE kStringReference = VT_BYREF | VT_BSTR;

bool IsText(VARTYPE base) {
    switch (base) {
        case VT_EMPTY: case VT_BSTR: case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4:
        case VT_I8: case VT_UI8: case VT_INT: case VT_UINT: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
        case VT_BOOL: case VT_DECIMAL:
            return true;
        default:
            return false;
    }
}

// The value an argument stands for, following references; null when the chain holds a
// null pointer, is too deep, or ends in anything but a text value.
const VARIANT* Resolve(const VARIANTARG& argument) {
    const VARIANT* value = &argument;
    for (int level = 0; V_VT(value) == (VT_BYREF | VT_VARIANT); ++level) {
        if (level == kDeepestReference || !V_VARIANTREF(value)) return nullptr;
        value = V_VARIANTREF(value);
    }
    const VARTYPE type = V_VT(value);
    if ((type & VT_BYREF) && !V_BYREF(value)) return nullptr;
    if ((type & ~(VT_BYREF | VT_TYPEMASK)) != 0) return nullptr;  // arrays, vectors, reserved bits
    return IsText(type & VT_TYPEMASK) ? value : nullptr;
}

// The text of a resolved value, as standard dispatch converts it (a null string stays
// null: the empty text); throws std::bad_alloc.
HRESULT TextOf(const VARIANT& value, BSTR& text) {
    const VARTYPE type = V_VT(&value);
    if (type == VT_BSTR || type == kStringReference) {
        const BSTR source = type == VT_BSTR ? V_BSTR(&value) : *V_BSTRREF(&value);
        if (!source) return S_OK;
        // Byte for byte: a string of an odd byte length keeps its last byte.
        text = SysAllocStringByteLen(reinterpret_cast<const char*>(source), SysStringByteLen(source));
        if (!text) throw std::bad_alloc();
        return S_OK;
    }
    VARIANT converted;
    VariantInit(&converted);
    const HRESULT hr = VariantChangeType(&converted, const_cast<VARIANT*>(&value), 0, VT_BSTR);
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    if (FAILED(hr)) return hr;
    text = V_BSTR(&converted);  // taken over from `converted`
    return S_OK;
}

bool LeftOut(const VARIANTARG& argument) {
    return V_VT(&argument) == VT_ERROR && V_ERROR(&argument) == DISP_E_PARAMNOTFOUND;
}

void ReadDefault(const ELEMDESC& element, automation::Parameter& parameter) {
    if (!(element.paramdesc.wParamFlags & PARAMFLAG_FHASDEFAULT) || !element.paramdesc.pparamdescex) return;
    VARIANT& given = element.paramdesc.pparamdescex->varDefaultValue;
    if (parameter.type == VT_BSTR || parameter.type == kStringReference) {
        BSTR text = nullptr;
        if (SUCCEEDED(TextOf(given, text))) {
            parameter.fallbackText.assign(text ? text : L"", SysStringLen(text));
            parameter.hasDefault = true;
        }
        SysFreeString(text);
        return;
    }
    const HRESULT hr = VariantChangeType(&parameter.fallback, &given, 0, parameter.type);
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    parameter.hasDefault = SUCCEEDED(hr) && V_VT(&parameter.fallback) != VT_BSTR;
    if (!parameter.hasDefault) VariantClear(&parameter.fallback);
}

}  // namespace

namespace automation {

HRESULT CheckFrame(const DISPPARAMS* params) {
    if (!params) return E_INVALIDARG;
    if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
    if (params->cNamedArgs && !params->rgdispidNamedArgs) return E_INVALIDARG;
    if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
    return S_OK;
}

HRESULT ReadMembers(ITypeInfo* typeInfo, std::vector<Member>& members) {
    TYPEATTR* type = nullptr;
    HRESULT hr = typeInfo->GetTypeAttr(&type);
    if (FAILED(hr)) return hr;
    const WORD functions = type->cFuncs;
    typeInfo->ReleaseTypeAttr(type);
    members.clear();
    members.reserve(functions);
    // Every function by its index: Wine's GetFuncIndexOfMemId counts a dual interface's
    // functions differently from its GetFuncDesc.
    for (UINT index = 0; index < functions; ++index) {
        FUNCDESC* function = nullptr;
        hr = typeInfo->GetFuncDesc(index, &function);
        if (FAILED(hr)) return hr;
        struct Released {
            ITypeInfo* owner;
            FUNCDESC* function;
            ~Released() { owner->ReleaseFuncDesc(function); }
        } released{typeInfo, function};
        // IUnknown's and IDispatch's own functions, which the dispatch view of a dual
        // interface lists as restricted, are no members: a caller must not reach Release
        // or QueryInterface through Invoke, whatever the standard dispatch would do.
        if (function->wFuncFlags & FUNCFLAG_FRESTRICTED) continue;
        members.emplace_back();
        Member& member = members.back();
        member.id = function->memid;
        member.kind = function->invkind;
        for (SHORT i = 0; i < function->cParams; ++i) {
            const ELEMDESC& element = function->lprgelemdescParam[i];
            if (element.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) continue;
            member.parameters.emplace_back();
            Parameter& parameter = member.parameters.back();
            const TYPEDESC& described = element.tdesc;
            parameter.type = described.vt == VT_PTR && described.lptdesc ? (VT_BYREF | described.lptdesc->vt)
                                                                           : described.vt;
            parameter.optional = (element.paramdesc.wParamFlags & (PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT)) != 0;
            ReadDefault(element, parameter);
            if (!parameter.optional) member.required = static_cast<UINT>(member.parameters.size());
        }
    }
    return S_OK;
}

HRESULT MemberCache::Find(ITypeInfo* typeInfo, DISPID id, WORD flags, std::vector<Member>& local,
                          const Member*& found) {
    found = nullptr;
    // The first caller to read the table shares it; one that comes while it is being
    // written reads its own rather than wait.
    const std::vector<Member>* table = &shared_;
    if (InterlockedCompareExchange(&state_, 0, 0) != 2) {
        const HRESULT hr = ReadMembers(typeInfo, local);
        if (FAILED(hr)) return hr;
        table = &local;
        if (InterlockedCompareExchange(&state_, 1, 0) == 0) {
            try {
                shared_ = local;
            } catch (...) {
                shared_.clear();
                InterlockedExchange(&state_, 0);
                throw;
            }
            InterlockedExchange(&state_, 2);
        }
    }
    // A script asks for a method or a property get at once: any kind the flags name will do.
    for (const Member& member : *table) {
        if (member.id == id && (member.kind & flags) != 0) {
            found = &member;
            return S_OK;
        }
    }
    return DISP_E_MEMBERNOTFOUND;
}

LateBoundCall::~LateBoundCall() {
    for (size_t i = 0; i < arguments_.size(); ++i) {
        if (converted_[i]) VariantClear(&arguments_[i]);
    }
    for (BSTR text : texts_) SysFreeString(text);
}

HRESULT LateBoundCall::Prepare(MemberCache& members, ITypeInfo* typeInfo, DISPID id, WORD flags,
                               const DISPPARAMS& given) {
    refused_ = kNoneRefused;
    const Member* member = nullptr;
    HRESULT hr = members.Find(typeInfo, id, flags, local_, member);
    if (FAILED(hr)) return hr;
    const UINT count = static_cast<UINT>(member->parameters.size());
    if (given.cArgs < member->required || given.cArgs > count) return DISP_E_BADPARAMCOUNT;

    // Where each parameter's argument stands in the caller's rgvarg (-1: not given). The
    // positional ones come last there, the last of them first; a named one names its
    // parameter by position, and a property's new value is its last parameter.
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    std::vector<long> source(count, -1);
    const UINT positional = given.cArgs - given.cNamedArgs;
    for (UINT p = 0; p < positional; ++p) source[p] = static_cast<long>(given.cArgs - 1 - p);
    bool namedValue = false;
    for (UINT n = 0; n < given.cNamedArgs; ++n) {
        const DISPID named = given.rgdispidNamedArgs[n];
        const bool value = named == DISPID_PROPERTYPUT && put && count;
        namedValue = namedValue || value;
        const long p = value ? static_cast<long>(count - 1) : named;
        if (p < 0 || p >= static_cast<long>(count) || source[p] != -1) {
            refused_ = n;
            return DISP_E_PARAMNOTFOUND;
        }
        source[p] = static_cast<long>(n);
    }

    arguments_.assign(count, VARIANTARG{});
    texts_.assign(count, nullptr);
    converted_.assign(count, false);
    params_ = DISPPARAMS{};
    params_.cArgs = count;
    params_.rgvarg = count ? arguments_.data() : nullptr;
    // The new value of a property goes on named, as the caller named it.
    if (namedValue) {
        params_.cNamedArgs = 1;
        params_.rgdispidNamedArgs = &propertyPut_;
    }
    // Ours holds the last parameter first too.
    for (UINT p = 0; p < count; ++p) {
        const Parameter& parameter = member->parameters[p];
        const size_t slot = count - 1 - p;
        VARIANTARG& handedOn = arguments_[slot];
        VariantInit(&handedOn);
        const bool missing = source[p] < 0 || (parameter.optional && LeftOut(given.rgvarg[source[p]]));
        if (!missing) {
            hr = HandOn(parameter, given.rgvarg[source[p]], slot);
            if (FAILED(hr)) {
                refused_ = static_cast<UINT>(source[p]);
                return hr;
            }
            continue;
        }
        if (!parameter.optional) return DISP_E_PARAMNOTFOUND;
        if (!parameter.hasDefault) {
            V_VT(&handedOn) = VT_ERROR;
            V_ERROR(&handedOn) = DISP_E_PARAMNOTFOUND;
        } else if (parameter.type == VT_BSTR || parameter.type == kStringReference) {
            texts_[slot] = SysAllocStringLen(parameter.fallbackText.data(),
                                             static_cast<UINT>(parameter.fallbackText.size()));
            if (!texts_[slot]) throw std::bad_alloc();
            V_VT(&handedOn) = parameter.type;
            if (parameter.type == VT_BSTR)
                V_BSTR(&handedOn) = texts_[slot];
            else
                V_BSTRREF(&handedOn) = &texts_[slot];
        } else {
            handedOn = parameter.fallback;  // a number or a Boolean: nothing to own
        }
    }
    return S_OK;
}

HRESULT LateBoundCall::HandOn(const Parameter& parameter, const VARIANTARG& argument, size_t slot) {
    VARIANTARG& handedOn = arguments_[slot];
    const bool text = parameter.type == VT_BSTR || parameter.type == kStringReference;
    if (text && V_VT(&argument) == parameter.type) {
        // The parameter's own type, null reference included: the member answers for it.
        handedOn = argument;
        return S_OK;
    }
    if (parameter.type == kStringReference && V_VT(&argument) == (VT_BYREF | VT_VARIANT) &&
        V_VARIANTREF(&argument) && V_VT(V_VARIANTREF(&argument)) == VT_BSTR) {
        // A script's string variable, which its caller handed over by reference: a
        // reference to the caller's own string, which no member changes.
        V_VT(&handedOn) = kStringReference;
        V_BSTRREF(&handedOn) = &V_BSTR(V_VARIANTREF(&argument));
        return S_OK;
    }
    const VARIANT* value = Resolve(argument);
    if (!value) return DISP_E_TYPEMISMATCH;
    const VARTYPE valueType = V_VT(value) & VT_TYPEMASK;
    // A VARIANT parameter takes a string as a string and anything else as its own value.
    const VARTYPE wanted = parameter.type != VT_VARIANT ? parameter.type : valueType == VT_BSTR ? VT_BSTR : valueType;
    if (text || (parameter.type == VT_VARIANT && wanted == VT_BSTR)) {
        const HRESULT hr = TextOf(*value, texts_[slot]);
        if (FAILED(hr)) return hr;
        // Standard dispatch given a string by value for a BSTR* parameter frees the
        // caller's string afterwards; a reference to a copy of our own it leaves alone.
        V_VT(&handedOn) = parameter.type == kStringReference ? kStringReference : VT_BSTR;
        if (V_VT(&handedOn) == VT_BSTR)
            V_BSTR(&handedOn) = texts_[slot];
        else
            V_BSTRREF(&handedOn) = &texts_[slot];
        return S_OK;
    }
    const HRESULT hr = VariantChangeType(&handedOn, const_cast<VARIANT*>(value), 0, wanted);
    if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
    converted_[slot] = SUCCEEDED(hr);
    return hr;
}

}  // namespace automation
