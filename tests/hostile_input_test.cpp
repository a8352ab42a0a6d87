// Hostile and odd input through IDispatch, and the error path as a client sees it.
//
// Each class of input has a table: frames that cannot be (null arrays, impossible counts),
// null pointers at every level of a by-reference argument, strings by value for the
// by-reference members, numbers in typed variables, the position of a refused argument.
// Failed calls are read back as a client reads them (EXCEPINFO, IErrorInfo), with the
// texts written here, not built by the product's own code. A seeded random run ends it.
//
// CTest runs this program with the string cache off and Wine's heap checking on
// (tests/heap_check.sh), and any heap warning fails it: a string freed twice shows there
// and nowhere else. VANTREL_HOSTILE_SEED and VANTREL_HOSTILE_STEPS choose the random run.
#include "TypeLibrary.h"
#include "VantrelTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vt::Bstr;
using vt::Narrow;

// What a late-bound call gave back.
struct Outcome {
    HRESULT hr = E_FAIL;
    VARTYPE resultType = VT_EMPTY;
    VARIANT_BOOL answer = 1;  // neither True nor False until a Boolean comes back
    SCODE scode = 0;
    std::wstring description, source;
    UINT argumentError = 0xFFFF;  // untouched
};

VARIANT Text(const Bstr& text) {
    VARIANT value;
    V_VT(&value) = VT_BSTR;
    V_BSTR(&value) = text.Get();
    return value;
}

VARIANT Reference(VARTYPE type, void* target) {
    VARIANT value;
    V_VT(&value) = static_cast<VARTYPE>(VT_BYREF | type);
    V_BYREF(&value) = target;
    return value;
}

// Committed private pages of the address space (Wine answers 0 for PrivateUsage).
long long CommittedPrivateBytes() {
    long long total = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const char* address = nullptr; VirtualQuery(address, &region, sizeof(region)) == sizeof(region);
         address = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        if (static_cast<const char*>(region.BaseAddress) + region.RegionSize < address) break;  // wrapped
    }
    return total;
}

std::wstring Hex(HRESULT hr) {
    std::wostringstream text;
    text << std::hex << static_cast<unsigned long>(hr);
    return text.str();
}

class HostileInputTest : public vt::DeviceTest {
protected:
    void SetUp() override {
        vt::DeviceTest::SetUp();
        if (HasFatalFailure()) return;
        // Relative desktop names (a number's text) resolve inside the scratch folder.
        GetCurrentDirectoryW(MAX_PATH, savedDirectory_);
        SetCurrentDirectoryW(desktopRoot.c_str());
        ASSERT_EQ(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
        PutDeviceFile(L"\\present.bin", vt::PatternBytes(3));
    }
    void TearDown() override {
        if (dispatch) dispatch->Release();
        SetCurrentDirectoryW(savedDirectory_);
        vt::DeviceTest::TearDown();
    }

    DISPID Id(const wchar_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << Narrow(name);
        return id;
    }

    // Invoke with the arguments in call order (DISPPARAMS holds them reversed).
    Outcome Call(DISPID id, WORD flags, const std::vector<VARIANT>& args, DISPID* named = nullptr, UINT namedCount = 0) {
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), named, static_cast<UINT>(reversed.size()),
                          namedCount};
        return Invoke(id, flags, &params);
    }
    Outcome Call(const wchar_t* name, const std::vector<VARIANT>& args) { return Call(Id(name), DISPATCH_METHOD, args); }

    Outcome Invoke(DISPID id, WORD flags, DISPPARAMS* params) {
        Outcome out;
        VARIANT result;
        VariantInit(&result);
        EXCEPINFO exception{};
        out.hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, params, &result, &exception,
                                  &out.argumentError);
        out.resultType = V_VT(&result);
        if (V_VT(&result) == VT_BOOL) out.answer = V_BOOL(&result);
        VariantClear(&result);
        if (exception.pfnDeferredFillIn) exception.pfnDeferredFillIn(&exception);
        out.scode = exception.scode ? exception.scode : static_cast<SCODE>(exception.wCode);
        if (exception.bstrDescription) out.description = exception.bstrDescription;
        if (exception.bstrSource) out.source = exception.bstrSource;
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
        return out;
    }

    IDispatch* dispatch = nullptr;

private:
    wchar_t savedDirectory_[MAX_PATH] = {};
};

// The path members and how many paths each takes; the first five take them by reference.
struct PathMember {
    const wchar_t* name;
    size_t paths;
    bool byReference;
};
const PathMember kPathMembers[] = {
    {L"CopyFileFromPocketPC", 2, true}, {L"CopyFileToPocketPC", 2, true}, {L"MoveFromPPC", 2, true},
    {L"MoveToPPC", 2, true},            {L"SearchForPocketPCFile", 1, true}, {L"DestroyPocketPCFile", 1, false},
};

// A frame that cannot be is answered before anything reads through it.
TEST_F(HostileInputTest, ImpossibleFramesGetTheStandardAnswer) {
    const DISPID search = Id(L"SearchForPocketPCFile");
    Bstr path(L"\\present.bin");
    VARIANT one = Text(path);
    DISPID named = 0;
    struct Row {
        const char* name;
        VARIANT* rgvarg;
        DISPID* named;
        UINT args, namedArgs;
        HRESULT expected;
    };
    const Row rows[] = {
        {"one argument, no argument array", nullptr, nullptr, 1, 0, E_INVALIDARG},
        {"two arguments, no argument array", nullptr, nullptr, 2, 0, E_INVALIDARG},
        {"a named argument, no name array", &one, nullptr, 1, 1, E_INVALIDARG},
        {"more names than arguments", &one, &named, 1, 2, E_INVALIDARG},
        {"a huge count", &one, nullptr, 0x7FFFFFFF, 0, DISP_E_BADPARAMCOUNT},
        {"the largest count", &one, nullptr, 0xFFFFFFFF, 0, DISP_E_BADPARAMCOUNT},
        {"five arguments", &one, nullptr, 5, 0, DISP_E_BADPARAMCOUNT},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(object->put_LastError(Bstr(L"before").Get()), S_OK);
        DISPPARAMS params{row.rgvarg, row.named, row.args, row.namedArgs};
        const Outcome out = Invoke(search, DISPATCH_METHOD, &params);
        EXPECT_EQ(out.hr, row.expected) << Narrow(Hex(out.hr));
        EXPECT_EQ(out.resultType, VT_EMPTY);
        EXPECT_EQ(LastError(), L"before") << "the member ran";
    }
    {
        SCOPED_TRACE("no DISPPARAMS");
        const Outcome out = Invoke(search, DISPATCH_METHOD, nullptr);
        EXPECT_EQ(out.hr, E_INVALIDARG);
    }

    // GetIDsOfNames reads the names it is given and writes where it is told.
    LPOLESTR name = const_cast<LPOLESTR>(L"SearchForPocketPCFile");
    LPOLESTR withNull[] = {name, nullptr};
    DISPID ids[2] = {DISPID_UNKNOWN, DISPID_UNKNOWN};
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, nullptr, 1, LOCALE_USER_DEFAULT, ids), E_INVALIDARG);
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, nullptr, 0, LOCALE_USER_DEFAULT, ids), E_INVALIDARG);
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, withNull, 2, LOCALE_USER_DEFAULT, ids), E_INVALIDARG);
    // A count of 0 asks for nothing, whatever the array holds: nothing is written.
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 0, LOCALE_USER_DEFAULT, ids), E_INVALIDARG);
    EXPECT_EQ(ids[0], DISPID_UNKNOWN);
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, nullptr), E_POINTER);
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, ids), S_OK);
    EXPECT_EQ(ids[0], 0x60030007);
}

// The dispatch view of a dual interface also lists IUnknown's and IDispatch's own
// functions (restricted). None of them is a member a late-bound caller may run: a
// Release through Invoke would free the object under its holder, and a QueryInterface
// would write an interface pointer where the call's own string copies are freed.
TEST_F(HostileInputTest, InheritedFunctionsAreNoLateBoundMembers) {
    struct Row {
        const char* name;
        DISPID id;
        UINT args;  // as the function's own parameters count them
    };
    const Row rows[] = {
        {"QueryInterface", 0x60000000, 2}, {"AddRef", 0x60000001, 0},        {"Release", 0x60000002, 0},
        {"GetTypeInfoCount", 0x60010000, 1}, {"GetTypeInfo", 0x60010001, 3}, {"GetIDsOfNames", 0x60010002, 5},
        {"Invoke", 0x60010003, 8},
    };
    Bstr text(L"\\present.bin");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (UINT count : {0u, row.args}) {
            SCOPED_TRACE(count);
            std::vector<VARIANT> args(count, Text(text));
            dispatch->AddRef();
            const ULONG before = dispatch->Release();
            const Outcome out = Call(row.id, DISPATCH_METHOD, args);
            EXPECT_EQ(out.hr, DISP_E_MEMBERNOTFOUND) << Narrow(Hex(out.hr));
            dispatch->AddRef();
            EXPECT_EQ(dispatch->Release(), before) << "the object's reference count changed";
        }
    }
}

// GetTypeInfo answers the one type description at index 0 and nothing elsewhere.
TEST_F(HostileInputTest, GetTypeInfoAnswersIndexZeroOnly) {
    ITypeInfo* typeInfo = nullptr;
    ASSERT_EQ(dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, &typeInfo), S_OK);
    ASSERT_NE(typeInfo, nullptr);
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(typeInfo->GetTypeAttr(&attributes), S_OK);
    EXPECT_TRUE(IsEqualGUID(attributes->guid, IID__Vantrel));
    typeInfo->ReleaseTypeAttr(attributes);
    typeInfo->Release();
    for (UINT index : {1u, 2u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        ITypeInfo* none = reinterpret_cast<ITypeInfo*>(1);
        EXPECT_EQ(dispatch->GetTypeInfo(index, LOCALE_USER_DEFAULT, &none), DISP_E_BADINDEX);
        EXPECT_EQ(none, nullptr);
    }
    EXPECT_EQ(dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, nullptr), E_POINTER);
}

// A by-reference argument with a null pointer, at any level and of any type, is refused
// as the argument at its position; the member does not run. The one exception is a null
// BSTR* for a BSTR* parameter, which is that parameter itself: the member answers for it,
// and the failure carries its description.
TEST_F(HostileInputTest, NullPointersAtEveryLevelAreRefused) {
    const VARTYPE types[] = {VT_I2, VT_I4,  VT_R4,   VT_R8,      VT_CY,   VT_DATE, VT_BSTR, VT_DISPATCH,
                             VT_ERROR, VT_BOOL, VT_VARIANT, VT_UNKNOWN, VT_DECIMAL, VT_I1, VT_UI1, VT_UI2,
                             VT_UI4, VT_I8, VT_UI8, VT_INT, VT_UINT, VT_RECORD};
    Bstr good(L"\\missing.bin");
    int rows = 0;
    for (const PathMember& member : kPathMembers) {
        const DISPID id = Id(member.name);
        for (size_t slot = 0; slot < member.paths; ++slot) {
            for (VARTYPE type : types) {
                for (int level = 1; level <= 3; ++level) {
                    SCOPED_TRACE(Narrow(member.name) + " argument " + std::to_string(slot + 1) + ": VT_BYREF|" +
                                 std::to_string(type) + " null at level " + std::to_string(level));
                    ++rows;
                    // level 1: the argument itself; 2 and 3: behind one or two variables.
                    VARIANT inner = Reference(type, nullptr);
                    VARIANT middle = Reference(VT_VARIANT, &inner);
                    VARIANT outer = Reference(VT_VARIANT, &middle);
                    const VARIANT bad = level == 1 ? inner : level == 2 ? middle : outer;
                    std::vector<VARIANT> args(member.paths, Text(good));
                    args[slot] = bad;
                    ASSERT_EQ(object->put_LastError(Bstr(L"before").Get()), S_OK);
                    const Outcome out = Call(id, DISPATCH_METHOD, args);
                    const UINT position = static_cast<UINT>(member.paths - 1 - slot);
                    if (level == 1 && type == VT_BSTR && member.byReference) {
                        EXPECT_EQ(out.hr, DISP_E_EXCEPTION) << Narrow(Hex(out.hr));
                        EXPECT_EQ(out.scode, E_POINTER) << Narrow(Hex(out.scode));
                        EXPECT_EQ(out.description, L"Invalid pointer");
                        EXPECT_EQ(out.source, L"Pelbrook_Vantrel.Vantrel");
                    } else {
                        EXPECT_EQ(out.hr, DISP_E_TYPEMISMATCH) << Narrow(Hex(out.hr));
                        EXPECT_EQ(out.argumentError, position);
                    }
                    EXPECT_EQ(LastError(), L"before");
                    // The caller's chain is as it was.
                    EXPECT_EQ(V_VT(&inner), VT_BYREF | type);
                    EXPECT_EQ(V_BYREF(&inner), nullptr);
                    EXPECT_EQ(V_VARIANTREF(&middle), &inner);
                }
            }
        }
    }
    // A variable that holds no pointer at all, and chains deeper than any client makes
    // (a variable that refers to itself among them).
    const DISPID search = Id(L"SearchForPocketPCFile");
    VARIANT empty = Reference(VT_VARIANT, nullptr);
    VARIANT self;
    V_VT(&self) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&self) = &self;
    VARIANT chain[8];
    V_VT(&chain[7]) = VT_BSTR;
    V_BSTR(&chain[7]) = good.Get();
    for (int i = 6; i >= 0; --i) chain[i] = Reference(VT_VARIANT, &chain[i + 1]);
    for (const VARIANT& bad : {empty, self, chain[0]}) {
        const Outcome out = Call(search, DISPATCH_METHOD, {bad});
        EXPECT_EQ(out.hr, DISP_E_TYPEMISMATCH) << Narrow(Hex(out.hr));
        EXPECT_EQ(out.argumentError, 0u);
    }
    // Variables over variables over a string: four are followed to it, a fifth is refused.
    Bstr present(L"\\present.bin");
    for (int depth = 1; depth <= 5; ++depth) {
        SCOPED_TRACE(std::to_string(depth) + " variables deep");
        VARIANT links[6];
        V_VT(&links[depth]) = VT_BSTR;
        V_BSTR(&links[depth]) = present.Get();
        for (int i = depth - 1; i >= 0; --i) links[i] = Reference(VT_VARIANT, &links[i + 1]);
        const Outcome out = Call(search, DISPATCH_METHOD, {links[0]});
        if (depth <= 4) {
            EXPECT_EQ(out.hr, S_OK) << Narrow(Hex(out.hr));
            EXPECT_EQ(out.answer, VARIANT_TRUE);
        } else {
            EXPECT_EQ(out.hr, DISP_E_TYPEMISMATCH) << Narrow(Hex(out.hr));
            EXPECT_EQ(out.argumentError, 0u);
        }
    }
    // The property put takes its text the same way.
    const DISPID lastError = Id(L"LastError");
    DISPID put = DISPID_PROPERTYPUT;
    VARIANT nullText = Reference(VT_BSTR, nullptr);
    VARIANT variable = Reference(VT_VARIANT, &nullText);
    for (const VARIANT& bad : {nullText, variable}) {
        const Outcome out = Call(lastError, DISPATCH_PROPERTYPUT, {bad}, &put, 1);
        EXPECT_EQ(out.hr, DISP_E_TYPEMISMATCH) << Narrow(Hex(out.hr));
        EXPECT_EQ(out.argumentError, 0u);
    }
    EXPECT_GT(rows, 500);
}

// The refused argument is named by its position in rgvarg (the last argument is 0).
TEST_F(HostileInputTest, ArgumentErrorNamesTheRefusedArgument) {
    vt::CountedDispatch foreign(L"\\present.bin");  // a default value that names a file
    Bstr good(L"\\missing.bin");
    VARIANT null;
    V_VT(&null) = VT_NULL;
    VARIANT objectArgument;
    V_VT(&objectArgument) = VT_DISPATCH;
    V_DISPATCH(&objectArgument) = &foreign;
    VARIANT objectInVariable = Reference(VT_VARIANT, &objectArgument);
    VARIANT missing;
    V_VT(&missing) = VT_ERROR;
    V_ERROR(&missing) = DISP_E_PARAMNOTFOUND;
    struct Row {
        const wchar_t* member;
        std::vector<VARIANT> args;  // call order
        UINT position;
    };
    const Row rows[] = {
        {L"CopyFileFromPocketPC", {null, Text(good)}, 1},
        {L"CopyFileFromPocketPC", {Text(good), null}, 0},
        {L"CopyFileToPocketPC", {objectInVariable, Text(good)}, 1},
        {L"CopyFileToPocketPC", {Text(good), objectArgument}, 0},
        {L"MoveFromPPC", {missing, Text(good)}, 1},
        {L"MoveToPPC", {Text(good), objectInVariable}, 0},
        {L"DestroyPocketPCFile", {objectArgument}, 0},
        {L"SearchForPocketPCFile", {null}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.member) + " refused at " + std::to_string(row.position));
        ASSERT_EQ(object->put_LastError(Bstr(L"before").Get()), S_OK);
        const Outcome out = Call(row.member, row.args);
        EXPECT_EQ(out.hr, DISP_E_TYPEMISMATCH) << Narrow(Hex(out.hr));
        EXPECT_EQ(out.argumentError, row.position);
        EXPECT_EQ(LastError(), L"before");
        // A caller that gives no place for the position gets the same answer.
        std::vector<VARIANT> reversed(row.args.rbegin(), row.args.rend());
        DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        EXPECT_EQ(dispatch->Invoke(Id(row.member), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                   nullptr, nullptr, nullptr),
                  DISP_E_TYPEMISMATCH);
    }
    EXPECT_EQ(foreign.invoked, 0) << "an object's default value was asked for";
    EXPECT_EQ(foreign.references, 1u);
}

// A string written in place reaches a by-reference member as a string the object owns:
// the caller's string is neither freed nor changed. Many rounds, so that a string freed
// twice meets the heap check.
TEST_F(HostileInputTest, StringsByValueReachByReferenceMembersAsCopies) {
    PutDeviceFile(L"\\a.txt", vt::PatternBytes(4));
    const std::wstring desktop = DesktopPath(L"a.txt");
    struct Row {
        const wchar_t* member;
        std::vector<std::wstring> args;
        std::wstring lastError;  // after a call that answers False
    };
    const Row rows[] = {
        {L"SearchForPocketPCFile", {L"\\none.txt"}, L"\\none.txt Not Found."},
        {L"CopyFileFromPocketPC", {L"\\none.txt", desktop}, L"File \\none.txt Not Found. Operation Aborted."},
        {L"CopyFileToPocketPC", {desktop + L".none", L"\\a.txt"}, L"\\a.txt already exists. Operation Cancelled."},
        {L"MoveFromPPC", {desktop, L"\\none.txt"}, L"\\none.txt Was Not Found. Move Aborted."},
        {L"MoveToPPC", {desktop + L".none", L"\\b.txt"}, L"Error in Copying \\b.txt. \r\nMove Aborted."},
        {L"DestroyPocketPCFile", {L"\\none.txt"}, L"File \\none.txt Not Found"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.member));
        const DISPID id = Id(row.member);
        for (int round = 0; round < 40; ++round) {
            std::vector<Bstr> strings(row.args.begin(), row.args.end());
            std::vector<BSTR> pointers;
            std::vector<VARIANT> args;
            for (const Bstr& text : strings) {
                pointers.push_back(text.Get());
                args.push_back(Text(text));
            }
            const Outcome out = Call(id, DISPATCH_METHOD, args);
            ASSERT_EQ(out.hr, S_OK) << Narrow(Hex(out.hr));
            EXPECT_EQ(out.answer, VARIANT_FALSE);
            EXPECT_EQ(LastError(), row.lastError) << Narrow(LastError());
            for (size_t i = 0; i < strings.size(); ++i) {
                EXPECT_EQ(V_BSTR(&args[i]), pointers[i]);
                EXPECT_EQ(strings[i].Str(), row.args[i]);
            }
        }
    }
    // The same with a True answer, through a string in a variable as well.
    Bstr device(L"\\a.txt"), copy(DesktopPath(L"copy.txt"));
    VARIANT variable = Text(copy);
    const Outcome out = Call(L"CopyFileFromPocketPC", {Text(device), Reference(VT_VARIANT, &variable)});
    EXPECT_EQ(out.hr, S_OK);
    EXPECT_EQ(out.answer, VARIANT_TRUE);
    EXPECT_EQ(V_BSTR(&variable), copy.Get());
    EXPECT_TRUE(vt::FileExists(DesktopPath(L"copy.txt")));
}

// The string made for an argument lives for its one call: a string by value for a
// by-reference member and a string in a variable for a by-value member are each copied,
// 5,000 times here with a path of 500 characters. Kept, the copies would be 5 MB.
TEST_F(HostileInputTest, StringsMadeForACallGoWithIt) {
    Bstr path(L"\\" + std::wstring(499, L'p'));
    VARIANT variable = Text(path);
    const DISPID search = Id(L"SearchForPocketPCFile"), destroy = Id(L"DestroyPocketPCFile");
    auto calls = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const Outcome out = i % 2 ? Call(search, DISPATCH_METHOD, {Text(path)})
                                      : Call(destroy, DISPATCH_METHOD, {Reference(VT_VARIANT, &variable)});
            ASSERT_EQ(out.hr, S_OK) << Narrow(Hex(out.hr));
            ASSERT_EQ(out.answer, VARIANT_FALSE);
            if (i % 200 == 199) standIn.Clear();  // the journal's lines are not the object's
        }
    };
    calls(400);
    const long long before = CommittedPrivateBytes();
    calls(5000);
    const long long after = CommittedPrivateBytes();
    std::printf("5000 calls: committed private memory %lld -> %lld bytes\n", before, after);
    EXPECT_LT(after - before, 1024 * 1024) << "strings made for the calls were kept";
    EXPECT_EQ(V_BSTR(&variable), path.Get());
}

// A number in a typed variable (VB's Long or Boolean passed on, a Decimal) is taken as its
// text like a number in place; the caller's variable keeps its type and value.
TEST_F(HostileInputTest, NumbersInTypedVariablesAreTakenAsText) {
    LONG integer = 42;
    SHORT shortInteger = -7;
    VARIANT_BOOL boolean = VARIANT_TRUE;
    double real = 2.5;
    DECIMAL decimal{};
    ASSERT_EQ(VarDecFromR8(12.5, &decimal), S_OK);
    CY currency;
    currency.int64 = 12345;  // 1.2345
    VARIANT decimalInPlace;
    V_DECIMAL(&decimalInPlace) = decimal;
    V_VT(&decimalInPlace) = VT_DECIMAL;
    VARIANT numberInVariable;
    V_VT(&numberInVariable) = VT_I4;
    V_I4(&numberInVariable) = 42;
    VARIANT typedInVariable = Reference(VT_I4, &integer);  // a VB ByRef Variant holding a Long
    struct Row {
        const char* name;
        VARIANT argument;
        const wchar_t* text;
    };
    const Row rows[] = {
        {"Long", Reference(VT_I4, &integer), L"42"},
        {"Integer", Reference(VT_I2, &shortInteger), L"-7"},
        {"Boolean", Reference(VT_BOOL, &boolean), L"-1"},
        {"Double", Reference(VT_R8, &real), L"2.5"},
        {"Decimal", Reference(VT_DECIMAL, &decimal), L"12.5"},
        {"Currency", Reference(VT_CY, &currency), L"1.2345"},
        {"Decimal in place", decimalInPlace, L"12.5"},
        {"number in a variable", Reference(VT_VARIANT, &numberInVariable), L"42"},
        {"Long behind a variable", Reference(VT_VARIANT, &typedInVariable), L"42"},
    };
    Bstr missingDesktop(DesktopPath(L"missing.bin"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        struct Use {
            const wchar_t* member;
            std::vector<VARIANT> args;
            std::wstring lastError;
        };
        const std::wstring text = row.text;
        const Use uses[] = {
            {L"SearchForPocketPCFile", {row.argument}, text + L" Not Found."},
            {L"CopyFileFromPocketPC", {row.argument, Text(missingDesktop)}, L"File " + text + L" Not Found. Operation Aborted."},
            {L"MoveFromPPC", {Text(missingDesktop), row.argument}, text + L" Was Not Found. Move Aborted."},
            {L"DestroyPocketPCFile", {row.argument}, L"File " + text + L" Not Found"},
        };
        for (const Use& use : uses) {
            SCOPED_TRACE(Narrow(use.member));
            const Outcome out = Call(use.member, use.args);
            EXPECT_EQ(out.hr, S_OK) << Narrow(Hex(out.hr));
            EXPECT_EQ(out.answer, VARIANT_FALSE);
            EXPECT_EQ(LastError(), use.lastError) << Narrow(LastError());
        }
    }
    EXPECT_EQ(integer, 42);
    EXPECT_EQ(shortInteger, -7);
    EXPECT_EQ(boolean, VARIANT_TRUE);
    EXPECT_EQ(real, 2.5);
    EXPECT_EQ(V_VT(&numberInVariable), VT_I4);
    EXPECT_EQ(V_I4(&numberInVariable), 42);
    EXPECT_EQ(V_VT(&typedInVariable), VT_BYREF | VT_I4);
}

// Reserves every free stretch of the address space that could hold the transfer buffer,
// for as long as it lives; small heap allocations still succeed.
class AddressSpaceReservation {
public:
    AddressSpaceReservation() {
        for (SIZE_T size = SIZE_T(1) << 30; size >= (SIZE_T(2) << 20); size /= 2) {
            while (void* block = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) blocks_.push_back(block);
        }
    }
    ~AddressSpaceReservation() {
        for (void* block : blocks_) VirtualFree(block, 0, MEM_RELEASE);
    }
    AddressSpaceReservation(const AddressSpaceReservation&) = delete;
    AddressSpaceReservation& operator=(const AddressSpaceReservation&) = delete;

    // Whether a buffer of the transfer's size can no longer be had.
    static bool Exhausted() {
        void* probe = VirtualAlloc(nullptr, 5242881, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (probe) VirtualFree(probe, 0, MEM_RELEASE);
        return probe == nullptr;
    }

private:
    std::vector<void*> blocks_;
};

// The description and source of the thread's error information, as a C++ client reads them.
std::wstring ErrorDescription(std::wstring* source = nullptr) {
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) != S_OK || !info) return L"(no error information)";
    BSTR description = nullptr, origin = nullptr;
    info->GetDescription(&description);
    info->GetSource(&origin);
    std::wstring text = description ? description : L"";
    if (source) *source = origin ? origin : L"";
    SysFreeString(description);
    SysFreeString(origin);
    info->Release();
    return text;
}

// A call that fails for want of memory fails as a call: its code and "Out of memory"
// reach the client, early-bound through IErrorInfo and late-bound through EXCEPINFO, and
// a move passes its inner copy's failure on unchanged. LastError stays as it was.
TEST_F(HostileInputTest, AFailedCallReachesTheClientWithItsDescription) {
    // Filling a 64-bit address space starves Wine itself (its threads and helper
    // processes), which then ends the program without a word: the 32-bit build runs it.
    if (sizeof(void*) == 8) GTEST_SKIP() << "the address space of a 64-bit process is too large to fill";
    PutDeviceFile(L"\\m.bin", vt::PatternBytes(10));
    ASSERT_TRUE(vt::WriteWholeFile(DesktopPath(L"d.bin"), vt::PatternBytes(12)));
    Bstr device(L"\\m.bin"), desktop(DesktopPath(L"out.bin")), desktopSource(DesktopPath(L"d.bin")),
        deviceTarget(L"\\new.bin");
    VARIANT_BOOL supported = VARIANT_FALSE;
    ISupportErrorInfo* support = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID__Vantrel), S_OK);
    support->Release();

    struct Row {
        const char* name;
        std::function<HRESULT(VARIANT_BOOL*)> early;
        const wchar_t* member;
        std::vector<VARIANT> late;
    };
    const Row rows[] = {
        {"CopyFileFromPocketPC", [&](VARIANT_BOOL* a) { return object->CopyFileFromPocketPC(device.Ref(), desktop.Ref(), a); },
         L"CopyFileFromPocketPC", {Text(device), Text(desktop)}},
        {"CopyFileToPocketPC", [&](VARIANT_BOOL* a) { return object->CopyFileToPocketPC(desktopSource.Ref(), deviceTarget.Ref(), a); },
         L"CopyFileToPocketPC", {Text(desktopSource), Text(deviceTarget)}},
        // The moves' own steps need no large block: the failure is the inner copy's.
        {"MoveFromPPC", [&](VARIANT_BOOL* a) { return object->MoveFromPPC(desktop.Ref(), device.Ref(), a); },
         L"MoveFromPPC", {Text(desktop), Text(device)}},
        {"MoveToPPC", [&](VARIANT_BOOL* a) { return object->MoveToPPC(desktopSource.Ref(), deviceTarget.Ref(), a); },
         L"MoveToPPC", {Text(desktopSource), Text(deviceTarget)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DISPID id = Id(row.member);
        ASSERT_EQ(object->put_LastError(Bstr(L"before").Get()), S_OK);
        HRESULT early = S_OK;
        std::wstring earlyDescription, earlySource;
        Outcome late;
        {
            AddressSpaceReservation reservation;
            ASSERT_TRUE(AddressSpaceReservation::Exhausted()) << "the address space could not be filled";
            supported = VARIANT_TRUE;
            SetErrorInfo(0, nullptr);
            early = row.early(&supported);
            earlyDescription = ErrorDescription(&earlySource);
            late = Call(id, DISPATCH_METHOD, row.late);
        }
        EXPECT_EQ(early, E_OUTOFMEMORY) << Narrow(Hex(early));
        EXPECT_EQ(supported, VARIANT_FALSE);
        EXPECT_EQ(earlyDescription, L"Out of memory");
        EXPECT_EQ(earlySource, L"Pelbrook_Vantrel.Vantrel");
        EXPECT_EQ(late.hr, DISP_E_EXCEPTION) << Narrow(Hex(late.hr));
        EXPECT_EQ(late.scode, E_OUTOFMEMORY) << Narrow(Hex(late.scode));
        EXPECT_EQ(late.description, L"Out of memory");
        EXPECT_EQ(late.source, L"Pelbrook_Vantrel.Vantrel");
        EXPECT_EQ(LastError(), L"before") << "a failed call stored a message";
        ExpectNothingOpen("after the failed call");
        // Nothing moved: the sources stay, no destination was made.
        EXPECT_TRUE(DeviceFileExists(L"\\m.bin"));
        EXPECT_TRUE(vt::FileExists(DesktopPath(L"d.bin")));
        EXPECT_FALSE(vt::FileExists(DesktopPath(L"out.bin")));
        EXPECT_FALSE(DeviceFileExists(L"\\new.bin"));
    }
    // With the memory back, the same calls work.
    VARIANT_BOOL answer = VARIANT_FALSE;
    EXPECT_EQ(object->MoveFromPPC(desktop.Ref(), device.Ref(), &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_TRUE);
}

// A null pointer from a C++ client is a failed call with a description too.
TEST_F(HostileInputTest, NullPointersFromCppCarryADescription) {
    Bstr path(L"\\present.bin");
    struct Row {
        const char* name;
        std::function<HRESULT()> call;
    };
    VARIANT_BOOL answer;
    const Row rows[] = {
        {"null path", [&] { return object->SearchForPocketPCFile(nullptr, &answer); }},
        {"null answer", [&] { return object->SearchForPocketPCFile(path.Ref(), nullptr); }},
        {"null second path", [&] { return object->CopyFileFromPocketPC(path.Ref(), nullptr, &answer); }},
        {"null text answer", [&] { return object->GetDLLVersion(nullptr); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(row.call(), E_POINTER);
        EXPECT_EQ(ErrorDescription(), L"Invalid pointer");
    }
}

// The system's text for a desktop error, as it reads on the machine: written out here,
// in the English of Windows and of Wine, with no line break at its end.
TEST_F(HostileInputTest, TheSystemsErrorTextIsQuotedWhole) {
    struct Row {
        std::wstring desktop;
        std::vector<std::wstring> texts;  // Windows, Wine
    };
    const Row rows[] = {
        {DesktopPath(L"missing.bin"), {L"The system cannot find the file specified.", L"File not found."}},
        {DesktopPath(L"no folder\\missing.bin"), {L"The system cannot find the path specified.", L"Path not found."}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(Narrow(row.desktop));
        Bstr desktop(row.desktop), device(L"\\new.bin");
        VARIANT_BOOL answer = VARIANT_TRUE;
        ASSERT_EQ(object->CopyFileToPocketPC(desktop.Ref(), device.Ref(), &answer), S_OK);
        EXPECT_EQ(answer, VARIANT_FALSE);
        const std::wstring head = L"Error cccurred while reading " + row.desktop + L"\r\nError Description: ";
        const std::wstring text = LastError();
        bool matched = false;
        for (const std::wstring& description : row.texts) matched = matched || text == head + description;
        EXPECT_TRUE(matched) << Narrow(text);
    }
}

// The shared type information may be let go (DllCanUnloadNow does) at any moment while
// another thread is inside GetIDsOfNames, Invoke or GetTypeInfo: each holds a reference
// of its own for as long as it uses it.
DWORD WINAPI ReleaseSharedTypeInfo(void* done) {
    while (!*static_cast<volatile LONG*>(done)) typelibrary::Release();
    return 0;
}

TEST_F(HostileInputTest, TheSharedTypeInformationMayGoAtAnyMoment) {
    volatile LONG done = 0;
    HANDLE releaser = CreateThread(nullptr, 0, ReleaseSharedTypeInfo, const_cast<LONG*>(&done), 0, nullptr);
    ASSERT_NE(releaser, nullptr);
    LPOLESTR name = const_cast<LPOLESTR>(L"GetDLLVersion");
    int wrong = 0;
    for (int i = 0; i < 600; ++i) {
        DISPID id = DISPID_UNKNOWN;
        if (dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id) != S_OK) ++wrong;
        DISPPARAMS none{nullptr, nullptr, 0, 0};
        VARIANT result;
        VariantInit(&result);
        if (dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr) != S_OK ||
            V_VT(&result) != VT_BSTR || std::wstring(V_BSTR(&result)) != L"1.0.40")
            ++wrong;
        VariantClear(&result);
        ITypeInfo* typeInfo = nullptr;
        if (dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, &typeInfo) == S_OK) {
            TYPEATTR* attributes = nullptr;
            if (typeInfo->GetTypeAttr(&attributes) != S_OK || !IsEqualGUID(attributes->guid, IID__Vantrel)) ++wrong;
            if (attributes) typeInfo->ReleaseTypeAttr(attributes);
            typeInfo->Release();
        } else {
            ++wrong;
        }
    }
    InterlockedExchange(const_cast<LONG*>(&done), 1);
    WaitForSingleObject(releaser, INFINITE);
    CloseHandle(releaser);
    EXPECT_EQ(wrong, 0);
}

// --- The seeded random run -------------------------------------------------------------

// The storage behind one random argument; what the caller holds must come back as it was.
struct Storage {
    Bstr text;
    BSTR textPointer = nullptr;
    LONG integer = 0;
    VARIANT_BOOL boolean = VARIANT_FALSE;
    DECIMAL decimal{};
    VARIANT inner{}, middle{};
    VARIANT argument{};
    std::string what;
};

TEST_F(HostileInputTest, RandomLateBoundCallsKeepToTheirFiles) {
    const unsigned seed = vt::FromEnvironment("VANTREL_HOSTILE_SEED", 20241105);
    const unsigned steps = vt::FromEnvironment("VANTREL_HOSTILE_STEPS", 3000);
    vt::Rng rng(seed);
    vt::CountedDispatch foreign(L"\\present.bin");  // a default value that names a file
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    struct Member {
        const wchar_t* name;
        UINT arguments;
        WORD flags;
    };
    const Member members[] = {
        {L"CopyFileFromPocketPC", 2, DISPATCH_METHOD}, {L"CopyFileToPocketPC", 2, DISPATCH_METHOD},
        {L"MoveFromPPC", 2, DISPATCH_METHOD},          {L"MoveToPPC", 2, DISPATCH_METHOD},
        {L"SearchForPocketPCFile", 1, DISPATCH_METHOD}, {L"DestroyPocketPCFile", 1, DISPATCH_METHOD},
        {L"Get_LastError", 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET}, {L"GetDLLVersion", 0, DISPATCH_METHOD},
        {L"LastError", 1, DISPATCH_PROPERTYPUT},        {L"LastError", 0, DISPATCH_PROPERTYGET},
    };
    std::vector<DISPID> ids;
    for (const Member& member : members) ids.push_back(Id(member.name));
    const std::vector<std::wstring> paths = {L"\\r0.bin", L"\\r1.bin", DesktopPath(L"r0.bin"), DesktopPath(L"r1.bin"),
                                             L"", L"\\nofolder\\x.bin", DesktopPath(L"nofolder\\x.bin")};
    unsigned answered = 0, refused = 0, trueAnswers = 0;
    for (unsigned step = 0; step < steps; ++step) {
        if (step % 10 == 0) {
            PutDeviceFile(L"\\r" + std::to_wstring(rng.Below(2)) + L".bin", vt::PatternBytes(1 + rng.Below(40), step));
            vt::WriteWholeFile(DesktopPath(L"r" + std::to_wstring(rng.Below(2)) + L".bin"), vt::PatternBytes(1 + rng.Below(40), step));
        }
        const unsigned which = rng.Below(sizeof(members) / sizeof(members[0]));
        const Member& member = members[which];
        UINT count = member.arguments;
        if (rng.Below(20) == 0) count = rng.Below(4);
        std::vector<Storage> storage(count);
        std::vector<VARIANT> args;
        std::ostringstream what;
        what << Narrow(member.name) << "(";
        for (UINT i = 0; i < count; ++i) {
            Storage& s = storage[i];
            s.text = Bstr(paths[rng.Below(static_cast<unsigned>(paths.size()))]);
            s.textPointer = s.text.Get();
            VariantInit(&s.inner);
            VariantInit(&s.middle);
            VARIANT& a = s.argument;
            switch (rng.Below(16)) {
                case 0: case 1: case 2: a = Text(s.text); s.what = "string"; break;
                case 3: case 4: s.inner = Text(s.text); a = Reference(VT_VARIANT, &s.inner); s.what = "string variable"; break;
                case 5: a = Reference(VT_BSTR, s.text.Ref()); s.what = "typed string variable"; break;
                case 6: s.integer = static_cast<LONG>(rng.Below(3)); a = Reference(VT_I4, &s.integer); s.what = "typed Long"; break;
                case 7: s.boolean = rng.Below(2) ? VARIANT_TRUE : VARIANT_FALSE; a = Reference(VT_BOOL, &s.boolean); s.what = "typed Boolean"; break;
                case 8: VarDecFromI4(static_cast<LONG>(rng.Below(5)), &s.decimal); a = Reference(VT_DECIMAL, &s.decimal); s.what = "typed Decimal"; break;
                case 9: V_VT(&a) = VT_I4; V_I4(&a) = static_cast<LONG>(rng.Below(3)); s.what = "number"; break;
                case 10: V_VT(&a) = rng.Below(2) ? VT_EMPTY : VT_NULL; s.what = "Empty or Null"; break;
                case 11: V_VT(&a) = VT_DISPATCH; V_DISPATCH(&a) = &foreign; s.what = "object"; break;
                case 12: V_VT(&a) = VT_ARRAY | VT_VARIANT; V_ARRAY(&a) = array; s.what = "array"; break;
                case 13: V_VT(&a) = VT_ERROR; V_ERROR(&a) = DISP_E_PARAMNOTFOUND; s.what = "missing"; break;
                case 14: {
                    // A null pointer at some level.
                    static const VARTYPE types[] = {VT_BSTR, VT_I4, VT_VARIANT, VT_DISPATCH, VT_DECIMAL, VT_R8};
                    s.inner = Reference(types[rng.Below(6)], nullptr);
                    s.middle = Reference(VT_VARIANT, &s.inner);
                    a = rng.Below(2) ? s.inner : Reference(VT_VARIANT, &s.middle);
                    s.what = "null reference";
                    break;
                }
                default:
                    // A string two variables deep.
                    s.inner = Text(s.text);
                    s.middle = Reference(VT_VARIANT, &s.inner);
                    a = Reference(VT_VARIANT, &s.middle);
                    s.what = "string behind two variables";
                    break;
            }
            what << (i ? ", " : "") << s.what << " " << Narrow(s.text.Str());
            args.push_back(a);
        }
        what << ")";
        DISPID put = DISPID_PROPERTYPUT;
        const bool isPut = member.flags == DISPATCH_PROPERTYPUT;
        const Outcome out = Call(ids[which], member.flags, args, isPut && count ? &put : nullptr, isPut && count ? 1 : 0);

        std::ostringstream wrong;
        switch (out.hr) {
            case S_OK:
                ++answered;
                if (member.arguments && !isPut) {
                    if (out.resultType != VT_BOOL || (out.answer != VARIANT_TRUE && out.answer != VARIANT_FALSE))
                        wrong << "answer of type " << out.resultType << ", value " << out.answer;
                    if (out.answer == VARIANT_TRUE) ++trueAnswers;
                }
                break;
            case DISP_E_TYPEMISMATCH:
                ++refused;
                if (out.argumentError >= count) wrong << "argumentError " << out.argumentError;
                break;
            case DISP_E_BADPARAMCOUNT:
                if (count == member.arguments) wrong << "a right count was refused";
                break;
            case DISP_E_EXCEPTION:
                if (out.scode != E_POINTER || out.description != L"Invalid pointer")
                    wrong << "exception " << Narrow(Hex(out.scode)) << " " << Narrow(out.description);
                break;
            default:
                wrong << "hr " << Narrow(Hex(out.hr));
        }
        for (const Storage& s : storage) {
            if (s.text.Get() != s.textPointer) wrong << "a caller's string was replaced; ";
            if ((V_VT(&s.inner) == VT_BSTR && V_BSTR(&s.inner) != s.textPointer)) wrong << "a variable was changed; ";
        }
        ExpectNothingOpen("during the random run");
        if (!wrong.str().empty()) {
            FAIL() << "seed " << seed << " (VANTREL_HOSTILE_SEED), step " << step << ": " << what.str() << ": "
                   << wrong.str();
        }
    }
    SafeArrayDestroy(array);
    EXPECT_EQ(foreign.invoked, 0);
    EXPECT_EQ(foreign.references, 1u);
    std::printf("hostile run: seed %u, %u calls, %u answered, %u refused, %u True\n", seed, steps, answered, refused,
                trueAnswers);
    EXPECT_GT(trueAnswers, steps / 50) << "the run hardly reached the successful paths";
}

}  // namespace
