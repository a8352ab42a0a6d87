// The late-bound screening of both classes, below the classes: the member table read from
// type information (every member and parameter, whatever their number; types and
// defaults) and the hand-over of named arguments.
#include "LateBoundCall.h"
#include "TypeLibrary.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>

#include <string>
#include <vector>

namespace {

using automation::LateBoundCall;
using automation::Member;
using automation::MemberCache;

// A dispatch interface of `count` methods, method i (DISPID 100 + i) taking i % 5 + 1
// strings, made from a plain description (no type library file).
class ManyMembers {
public:
    explicit ManyMembers(UINT count) : names_(count), params_(count), methods_(count) {
        for (UINT i = 0; i < count; ++i) {
            names_[i] = L"Member" + std::to_wstring(i);
            const UINT arguments = i % 5 + 1;
            for (UINT a = 0; a < arguments; ++a) params_[i].push_back(PARAMDATA{const_cast<OLECHAR*>(L"p"), VT_BSTR});
            methods_[i] = METHODDATA{const_cast<OLECHAR*>(names_[i].c_str()), params_[i].data(),
                                     static_cast<DISPID>(100 + i), i, CC_STDCALL, arguments, DISPATCH_METHOD, VT_EMPTY};
        }
        INTERFACEDATA description{methods_.data(), count};
        result_ = CreateDispTypeInfo(&description, LOCALE_SYSTEM_DEFAULT, &typeInfo_);
        // Wine answers a class whose one interface holds the methods: that interface it is.
        TYPEATTR* attributes = nullptr;
        if (SUCCEEDED(result_) && SUCCEEDED(typeInfo_->GetTypeAttr(&attributes))) {
            const bool isClass = attributes->typekind == TKIND_COCLASS;
            typeInfo_->ReleaseTypeAttr(attributes);
            HREFTYPE reference = 0;
            ITypeInfo* implemented = nullptr;
            if (isClass && SUCCEEDED(typeInfo_->GetRefTypeOfImplType(0, &reference)) &&
                SUCCEEDED(typeInfo_->GetRefTypeInfo(reference, &implemented))) {
                typeInfo_->Release();
                typeInfo_ = implemented;
            }
        }
    }
    ~ManyMembers() {
        if (typeInfo_) typeInfo_->Release();
    }
    HRESULT Result() const { return result_; }
    ITypeInfo* Get() const { return typeInfo_; }

private:
    std::vector<std::wstring> names_;
    std::vector<std::vector<PARAMDATA>> params_;
    std::vector<METHODDATA> methods_;
    ITypeInfo* typeInfo_ = nullptr;
    HRESULT result_ = E_FAIL;
};

VARIANT Text(BSTR text) {
    VARIANT value;
    VariantInit(&value);
    V_VT(&value) = VT_BSTR;
    V_BSTR(&value) = text;
    return value;
}

// Far more members than any fixed table held: each is found, with all its parameters.
TEST(MemberTable, HoldsEveryMemberAndParameterWhateverTheirNumber) {
    constexpr UINT kCount = 70;
    ManyMembers many(kCount);
    ASSERT_EQ(many.Result(), S_OK);
    std::vector<Member> members;
    ASSERT_EQ(automation::ReadMembers(many.Get(), members), S_OK);
    ASSERT_EQ(members.size(), kCount);
    MemberCache cache;
    for (UINT i = 0; i < kCount; i += 23) {
        SCOPED_TRACE(i);
        std::vector<Member> local;
        const Member* found = nullptr;
        // The first look reads the table, the later ones share it.
        for (int look = 0; look < 2; ++look) {
            ASSERT_EQ(cache.Find(many.Get(), 100 + i, DISPATCH_METHOD, local, found), S_OK);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->id, static_cast<DISPID>(100 + i));
            EXPECT_EQ(found->parameters.size(), i % 5 + 1);
            EXPECT_EQ(found->required, i % 5 + 1);
        }
    }
    std::vector<Member> local;
    const Member* found = nullptr;
    EXPECT_EQ(cache.Find(many.Get(), 100 + kCount, DISPATCH_METHOD, local, found), DISP_E_MEMBERNOTFOUND);
}

// The device class's library as built: parameter types and the defaults of optional ones.
TEST(MemberTable, ReadsTypesAndDefaultsFromTheTypeLibrary) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    {
        SharedTypeInfo typeInfo(typelibrary::DeviceLibrary(), IID_IVantrelDevice);
        ASSERT_EQ(typeInfo.Result(), S_OK);
        std::vector<Member> members;
        ASSERT_EQ(automation::ReadMembers(typeInfo.Get(), members), S_OK);
        const auto named = [&](const wchar_t* name) -> const Member* {
            DISPID id = DISPID_UNKNOWN;
            LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
            if (FAILED(typeInfo->GetIDsOfNames(names, 1, &id))) return nullptr;
            for (const Member& member : members) {
                if (member.id == id && member.kind == INVOKE_FUNC) return &member;
            }
            return nullptr;
        };
        const Member* connected = named(L"Connected");
        ASSERT_NE(connected, nullptr);
        ASSERT_EQ(connected->parameters.size(), 1u);
        EXPECT_EQ(connected->required, 0u);
        EXPECT_EQ(connected->parameters[0].type, VT_I4);
        EXPECT_TRUE(connected->parameters[0].hasDefault);
        EXPECT_EQ(V_VT(&connected->parameters[0].fallback), VT_I4);
        EXPECT_EQ(V_I4(&connected->parameters[0].fallback), -1);
        const Member* copy = named(L"CopyFromDevice");
        ASSERT_NE(copy, nullptr);
        ASSERT_EQ(copy->parameters.size(), 3u);
        EXPECT_EQ(copy->required, 2u);
        EXPECT_EQ(copy->parameters[0].type, VT_BSTR);
        EXPECT_EQ(copy->parameters[2].type, VT_BOOL);
        EXPECT_EQ(V_BOOL(&copy->parameters[2].fallback), VARIANT_TRUE);
    }
    CoUninitialize();
}

// Named arguments go to the parameters they name, in any order; the standard dispatch gets
// them by position. One that names no parameter, or one parameter twice, is refused.
TEST(LateBoundCall, NamedArgumentsGoToTheParametersTheyName) {
    ManyMembers many(3);  // Member2 takes three strings
    ASSERT_EQ(many.Result(), S_OK);
    BSTR a = SysAllocString(L"a"), b = SysAllocString(L"b"), c = SysAllocString(L"c");
    // Positional "a" first, then c:=, b:= (named ones stand first in rgvarg).
    VARIANT given[] = {Text(c), Text(b), Text(a)};
    DISPID names[] = {2, 1};
    DISPPARAMS params{given, names, 3, 2};
    MemberCache cache;
    {
        LateBoundCall call;
        ASSERT_EQ(call.Prepare(cache, many.Get(), 102, DISPATCH_METHOD, params), S_OK);
        const DISPPARAMS* out = call.Params();
        ASSERT_EQ(out->cArgs, 3u);
        EXPECT_EQ(out->cNamedArgs, 0u);
        EXPECT_EQ(V_BSTR(&out->rgvarg[2]), a);
        EXPECT_EQ(V_BSTR(&out->rgvarg[1]), b);
        EXPECT_EQ(V_BSTR(&out->rgvarg[0]), c);
    }
    // The last `arguments` of `given`, the first `namedCount` of them named; Refused() is
    // the blamed argument's place in rgvarg, where a named one stands at its own index.
    const struct {
        const char* name;
        UINT arguments, namedCount;
        DISPID names[2];
        HRESULT expected;
        UINT refused;
    } rows[] = {
        {"a parameter the member lacks", 3, 2, {2, 9}, DISP_E_PARAMNOTFOUND, 1},
        {"the first named one names no parameter", 3, 2, {9, 1}, DISP_E_PARAMNOTFOUND, 0},
        {"a named one where a positional one stands", 3, 2, {2, 0}, DISP_E_PARAMNOTFOUND, 1},
        {"one parameter named twice", 3, 2, {1, 1}, DISP_E_PARAMNOTFOUND, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        DISPID rowNames[] = {row.names[0], row.names[1]};
        DISPPARAMS rowParams{given + (3 - row.arguments), rowNames, row.arguments, row.namedCount};
        LateBoundCall call;
        EXPECT_EQ(call.Prepare(cache, many.Get(), 102, DISPATCH_METHOD, rowParams), row.expected);
        EXPECT_EQ(call.Refused(), row.refused);
    }
    SysFreeString(a);
    SysFreeString(b);
    SysFreeString(c);
}

// Enough arguments, but a required parameter given neither way: CopyFromDevice("\\a",
// overwrite:=True) names no desktop path. It is refused, not run with an empty path.
TEST(LateBoundCall, ARequiredParameterGivenNeitherWayIsRefused) {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    {
        SharedTypeInfo typeInfo(typelibrary::DeviceLibrary(), IID_IVantrelDevice);
        ASSERT_EQ(typeInfo.Result(), S_OK);
        DISPID copy = DISPID_UNKNOWN;
        LPOLESTR name[] = {const_cast<LPOLESTR>(L"CopyFromDevice")};
        ASSERT_EQ(typeInfo->GetIDsOfNames(name, 1, &copy), S_OK);
        BSTR device = SysAllocString(L"\\a");
        VARIANT given[2];
        VariantInit(&given[0]);
        V_VT(&given[0]) = VT_BOOL;
        V_BOOL(&given[0]) = VARIANT_TRUE;
        given[1] = Text(device);
        DISPID named[] = {2};  // overwrite
        DISPPARAMS params{given, named, 2, 1};
        MemberCache cache;
        LateBoundCall call;
        EXPECT_EQ(call.Prepare(cache, typeInfo.Get(), copy, DISPATCH_METHOD, params), DISP_E_PARAMNOTFOUND);
        EXPECT_EQ(call.Refused(), LateBoundCall::kNoneRefused) << "no argument given is to blame";
        SysFreeString(device);
    }
    CoUninitialize();
}

}  // namespace
