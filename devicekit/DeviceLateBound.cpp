#include "DeviceLateBound.h"

#include "LateBoundArguments.h"

#include <new>

namespace {

struct Parameter {
    VARTYPE type;
    bool optional;
    VARIANT fallback;  // the default of an optional one: a number or a Boolean
};

struct Member {
    DISPID id;
    INVOKEKIND kind;
    UINT count;  // parameters the caller may give (the answer is none of them)
    // Counts up to the last parameter that is not optional: two plain ones and then an optional
    // one give count 3 and required 2.
    UINT required;
    // ReadMembers stops at four parameters, so a member with more needs a larger array and a
    // higher limit there.
    Parameter parameters[4];
};

struct MemberTable {
    UINT count = 0;
    Member members[48];
};
// Filled from the type information of one call and then used for all later ones, whatever typeInfo
// they pass. It is not written again once the state is 2.
MemberTable sharedTable;
volatile LONG sharedTableState = 0;  // 0 none, 1 being written, 2 ready

HRESULT ReadMembers(ITypeInfo* typeInfo, MemberTable& table) {
    TYPEATTR* type = nullptr;
    HRESULT hr = typeInfo->GetTypeAttr(&type);
    if (FAILED(hr)) return hr;
    const WORD functions = type->cFuncs;
    typeInfo->ReleaseTypeAttr(type);
    table.count = 0;
    for (UINT index = 0; index < functions; ++index) {
        FUNCDESC* function = nullptr;
        hr = typeInfo->GetFuncDesc(index, &function);
        if (FAILED(hr)) return hr;
        // IUnknown's and IDispatch's own functions are no members (as for Vantrel).
        if ((function->wFuncFlags & FUNCFLAG_FRESTRICTED) || table.count == sizeof table.members / sizeof *table.members) {
            typeInfo->ReleaseFuncDesc(function);
            continue;
        }
        Member& member = table.members[table.count++];
        member = Member{};
        member.id = function->memid;
        member.kind = function->invkind;
        for (SHORT i = 0; i < function->cParams && member.count < 4; ++i) {
            const ELEMDESC& element = function->lprgelemdescParam[i];
            if (element.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) continue;
            Parameter& parameter = member.parameters[member.count++];
            parameter.type = element.tdesc.vt;
            parameter.optional = (element.paramdesc.wParamFlags & PARAMFLAG_FOPT) != 0;
            VariantInit(&parameter.fallback);
            if ((element.paramdesc.wParamFlags & PARAMFLAG_FHASDEFAULT) && element.paramdesc.pparamdescex)
                VariantChangeType(&parameter.fallback, &element.paramdesc.pparamdescex->varDefaultValue, 0,
                                  parameter.type);
            if (!parameter.optional) member.required = member.count;
        }
        typeInfo->ReleaseFuncDesc(function);
    }
    return S_OK;
}

const Member* Find(const MemberTable& table, DISPID id, WORD flags) {
    for (UINT i = 0; i < table.count; ++i) {
        const Member& member = table.members[i];
        // The INVOKEKIND values equal the DISPATCH_ flags, so a bit test suffices. It tells a
        // property's get from its put, which share an id, and accepts a caller that asks for
        // method and get together.
        if (member.id == id && (member.kind & flags) != 0) return &member;
    }
    return nullptr;
}

// Automation's mark for an optional argument skipped in the middle of a list.
bool LeftOut(const VARIANTARG& argument) {
    return V_VT(&argument) == VT_ERROR && V_ERROR(&argument) == DISP_E_PARAMNOTFOUND;
}

}  // namespace

namespace devicekit {

DeviceLateBound::~DeviceLateBound() {
    for (VARIANTARG& argument : arguments_) VariantClear(&argument);
}

HRESULT DeviceLateBound::Prepare(ITypeInfo* typeInfo, DISPID id, WORD flags, const DISPPARAMS& given,
                                 UINT& refused) {
    MemberTable local;
    const MemberTable* table = &sharedTable;
    if (InterlockedCompareExchange(&sharedTableState, 0, 0) != 2) {
        const HRESULT hr = ReadMembers(typeInfo, local);
        if (FAILED(hr)) return hr;
        table = &local;
        if (InterlockedCompareExchange(&sharedTableState, 1, 0) == 0) {
            sharedTable = local;
            InterlockedExchange(&sharedTableState, 2);
        }
    }
    const Member* member = Find(*table, id, flags);
    if (!member) return DISP_E_MEMBERNOTFOUND;
    if (given.cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (given.cArgs < member->required || given.cArgs > member->count) return DISP_E_BADPARAMCOUNT;

    const UINT count = member->count;
    arguments_.assign(count, VARIANTARG{});
    for (VARIANTARG& argument : arguments_) VariantInit(&argument);
    params_ = DISPPARAMS{};
    params_.cArgs = count;
    params_.rgvarg = count ? arguments_.data() : nullptr;
    // rgvarg holds the last parameter first, for the caller's array and for ours.
    for (UINT p = 0; p < count; ++p) {
        const Parameter& parameter = member->parameters[p];
        VARIANTARG& handedOn = arguments_[count - 1 - p];
        const bool givenHere = p < given.cArgs;
        const UINT position = given.cArgs - 1 - p;
        if (!givenHere || (parameter.optional && LeftOut(given.rgvarg[position]))) {
            // A copy of its own: a text default (a BSTR) stays the table's.
            const HRESULT copied = VariantCopy(&handedOn, const_cast<VARIANT*>(&parameter.fallback));
            if (FAILED(copied)) throw std::bad_alloc();
            continue;
        }
        const VARIANT* value = ResolveArgument(given.rgvarg[position]);
        HRESULT hr = DISP_E_TYPEMISMATCH;
        if (value && parameter.type == VT_BSTR) {
            BSTR text = nullptr;
            hr = ArgumentText(*value, text);
            if (SUCCEEDED(hr)) {
                V_VT(&handedOn) = VT_BSTR;
                V_BSTR(&handedOn) = text ? text : SysAllocStringLen(nullptr, 0);
                if (!V_BSTR(&handedOn)) throw std::bad_alloc();
            }
        } else if (value) {
            hr = VariantChangeType(&handedOn, const_cast<VARIANT*>(value), 0, parameter.type);
            if (hr == E_OUTOFMEMORY) throw std::bad_alloc();
        }
        if (FAILED(hr)) {
            refused = position;
            return hr;
        }
    }
    return S_OK;
}

}  // namespace devicekit
