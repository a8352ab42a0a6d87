#include "LateBoundArguments.h"

#include <new>

namespace {

// A script variable holds its value in a VARIANT that the caller passes by reference; a
// variable that holds a reference again (a VB ByRef Variant handed on) is one level
// more. Deeper chains come from no client and are refused, cycles included.
constexpr int kDeepestReference = 4;

// The values taken as text: Empty, strings and numbers (Booleans and dates are numbers to
// the automation clients), held in place or by reference.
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
// null pointer, is too deep, or ends in anything but a text value. Null, arrays and
// objects are refused too: standard dispatch would run the member with an object's
// default value.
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

// The text of a resolved value, as standard dispatch converts it; throws std::bad_alloc.
HRESULT TextOf(const VARIANT& value, BSTR& text) {
    const VARTYPE type = V_VT(&value);
    if (type == VT_BSTR || type == (VT_BYREF | VT_BSTR)) {
        const BSTR source = type == VT_BSTR ? V_BSTR(&value) : *V_BSTRREF(&value);
        if (!source) return S_OK;  // a null string is the empty path
        // Byte for byte: LastError keeps an odd last byte as the caller gave it.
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

// The members as the type library describes them, read once: reading a function's
// description from a dual interface's dispatch view costs an allocation each time.
struct Member {
    DISPID id;
    INVOKEKIND kind;
    MemberShape shape;
};
struct MemberTable {
    UINT count = 0;
    Member members[32];
};
MemberTable sharedTable;
volatile LONG sharedTableState = 0;  // 0 none, 1 being written, 2 ready
constexpr LONG kTableReady = 2;

HRESULT ReadMembers(ITypeInfo* typeInfo, MemberTable& table) {
    TYPEATTR* type = nullptr;
    HRESULT hr = typeInfo->GetTypeAttr(&type);
    if (FAILED(hr)) return hr;
    const WORD functions = type->cFuncs;
    typeInfo->ReleaseTypeAttr(type);
    if (functions > sizeof(table.members) / sizeof(table.members[0])) return E_UNEXPECTED;
    // Every function by its index: Wine's GetFuncIndexOfMemId counts a dual interface's
    // functions differently from its GetFuncDesc.
    table.count = 0;
    for (UINT index = 0; index < functions; ++index) {
        FUNCDESC* function = nullptr;
        hr = typeInfo->GetFuncDesc(index, &function);
        if (FAILED(hr)) return hr;
        // IUnknown's and IDispatch's own functions, which the dispatch view of a dual
        // interface lists as restricted, are no members: a caller must not reach Release
        // or QueryInterface through Invoke, whatever the standard dispatch would do.
        if (function->wFuncFlags & FUNCFLAG_FRESTRICTED) {
            typeInfo->ReleaseFuncDesc(function);
            continue;
        }
        Member& member = table.members[table.count++];
        member.id = function->memid;
        member.kind = function->invkind;
        member.shape = MemberShape{};
        for (SHORT i = 0; i < function->cParams; ++i) {
            const ELEMDESC& parameter = function->lprgelemdescParam[i];
            if (parameter.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) continue;
            ++member.shape.arguments;
            // A member's parameters are all of one kind: strings, by reference or by value.
            member.shape.byReference = parameter.tdesc.vt == VT_PTR;
        }
        typeInfo->ReleaseFuncDesc(function);
    }
    return S_OK;
}

}  // namespace

const VARIANT* ResolveArgument(const VARIANTARG& argument) { return Resolve(argument); }
HRESULT ArgumentText(const VARIANT& value, BSTR& text) { return TextOf(value, text); }

HRESULT FindMember(ITypeInfo* typeInfo, DISPID id, WORD flags, MemberShape& shape) {
    // The first caller to read the table shares it; one that comes while it is being
    // written reads its own rather than wait.
    MemberTable local;
    const MemberTable* table = &sharedTable;
    if (InterlockedCompareExchange(&sharedTableState, 0, 0) != kTableReady) {
        const HRESULT hr = ReadMembers(typeInfo, local);
        if (FAILED(hr)) return hr;
        table = &local;
        if (InterlockedCompareExchange(&sharedTableState, 1, 0) == 0) {
            sharedTable = local;
            InterlockedExchange(&sharedTableState, kTableReady);
        }
    }
    // A script asks for a method or a property get at once: any kind the flags name will do.
    for (UINT i = 0; i < table->count; ++i) {
        const Member& member = table->members[i];
        if (member.id == id && (member.kind & flags) != 0) {
            shape = member.shape;
            return S_OK;
        }
    }
    return DISP_E_MEMBERNOTFOUND;
}

HRESULT CheckFrame(const DISPPARAMS* params) {
    if (!params) return E_INVALIDARG;
    if (params->cArgs && !params->rgvarg) return E_INVALIDARG;
    if (params->cNamedArgs && !params->rgdispidNamedArgs) return E_INVALIDARG;
    if (params->cNamedArgs > params->cArgs) return E_INVALIDARG;
    return S_OK;
}

LateBoundArguments::~LateBoundArguments() {
    for (BSTR text : owned_) SysFreeString(text);
}

HRESULT LateBoundArguments::Prepare(const DISPPARAMS& given, const MemberShape& shape, UINT& refused) {
    const UINT count = given.cArgs;
    owned_.assign(count, nullptr);
    arguments_.resize(count);
    params_ = given;
    params_.rgvarg = count ? arguments_.data() : nullptr;
    const VARTYPE ownType = shape.byReference ? (VT_BYREF | VT_BSTR) : VT_BSTR;
    for (UINT i = 0; i < count; ++i) {
        const VARIANTARG& argument = given.rgvarg[i];
        VARIANTARG& handedOn = arguments_[i];
        if (V_VT(&argument) == ownType) {
            // The parameter's own type, null reference included: the member answers for it.
            handedOn = argument;
            continue;
        }
        if (shape.byReference && V_VT(&argument) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(&argument) &&
            V_VT(V_VARIANTREF(&argument)) == VT_BSTR) {
            // A script's string variable, which its caller handed over by reference: a
            // reference to the caller's own string, which no member changes.
            V_VT(&handedOn) = VT_BYREF | VT_BSTR;
            V_BSTRREF(&handedOn) = &V_BSTR(V_VARIANTREF(&argument));
            continue;
        }
        const VARIANT* value = Resolve(argument);
        const HRESULT hr = value ? TextOf(*value, owned_[i]) : DISP_E_TYPEMISMATCH;
        if (FAILED(hr)) {
            refused = i;
            return hr;
        }
        // Standard dispatch given a string by value for a BSTR* parameter frees the
        // caller's string afterwards; a reference to a copy of our own it leaves alone.
        V_VT(&handedOn) = ownType;
        if (shape.byReference)
            V_BSTRREF(&handedOn) = &owned_[i];
        else
            V_BSTR(&handedOn) = owned_[i];
    }
    return S_OK;
}
