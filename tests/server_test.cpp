// The server surface of the built Pelbrook_Vantrel.dll, loaded as clients load it: the
// type library, resources, PE exports and imports, unloading, the class object and
// self-registration.
#include "VantrelTestSupport.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <ocidl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace {

// The build's own bitness: the 32-bit DLL is the primary one, the 64-bit one its twin.
#ifdef _WIN64
constexpr SYSKIND kSysKind = SYS_WIN64;
// Compared with the Machine field in the header of the mapped DLL, so the test program and the DLL
// it loads have to share one bitness.
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
// The last part of a registered library's key, as in TypeLib\{id}\1.0\0\win32. A 32-bit and a
// 64-bit library have subkeys of their own there, so the tests must look under the one for their
// own build.
const wchar_t* const kSysKindKey = L"win64";
#else
constexpr SYSKIND kSysKind = SYS_WIN32;
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
const wchar_t* const kSysKindKey = L"win32";
#endif

// The identifiers are fixed for good: clients and registries refer to them.
const GUID kLibId = {0xC7FDBEC5, 0x0E90, 0x4547, {0xAC, 0x27, 0x71, 0xE9, 0x60, 0x52, 0xDA, 0x2F}};
const GUID kInterfaceId = {0xC2BD771C, 0x84D7, 0x453E, {0x97, 0xD1, 0xA9, 0xDB, 0x98, 0x52, 0x99, 0xB2}};
const GUID kClassId = {0x0DBFE013, 0x63CF, 0x4A02, {0x84, 0xEC, 0x85, 0x6E, 0xFF, 0x6D, 0x95, 0x0D}};
const GUID kStdOleLibId = {0x00020430, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const wchar_t kProgId[] = L"Pelbrook_Vantrel.Vantrel";
// Kept as text because it is compared with the string read back from ProxyStubClsid32, and that
// comparison is exact: braces, dashes and upper-case digits have to match.
const wchar_t kAutomationMarshaller[] = L"{00020424-0000-0000-C000-000000000046}";

using CanUnloadNowFn = HRESULT(WINAPI*)();
using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
using RegisterFn = HRESULT(WINAPI*)();

// For failure messages, which are narrow text. Anything outside 32 to 126 turns into '?', line
// breaks included, so a registration snapshot printed through it appears as one long line with '?'
// between its entries. The result is for reading and must not be used as a path or key.
std::string Narrow(const std::wstring& text) {
    std::string narrow;
    for (wchar_t c : text) narrow += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    return narrow;
}

// StringFromGUID2 writes 38 characters, braces included, and a terminator, 39 in all, so 40 is
// enough. The same form serves for messages and for building registry keys.
std::wstring GuidText(const GUID& guid) {
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

// Two characters of prefix, eight digits and the terminator make 11, within the 16 of the buffer.
// The cast matches %lX, which takes an unsigned long, while an HRESULT is signed and negative for
// failures.
std::wstring Hex(HRESULT hr) {
    wchar_t text[16];
    swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// The DLL is looked for beside the test program: a null module means the running executable, and
// its name is cut after the last backslash. C:\out\tests.exe gives C:\out\Pelbrook_Vantrel.dll.
// Without a backslash, npos + 1 wraps to 0 and the bare file name remains.
std::wstring DllPath() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::wstring path(buffer, n);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"Pelbrook_Vantrel.dll";
}

bool SameText(const std::wstring& a, const std::wstring& b) { return lstrcmpiW(a.c_str(), b.c_str()) == 0; }

// Owns a BSTR answered by a call.
struct Text {
    // SysFreeString accepts null, so a Text whose call failed or was never made is fine here. Give
    // &value to one call only, since a second answer would overwrite the first without freeing it,
    // and do not copy a Text, since both copies would free the same string.
    ~Text() { SysFreeString(value); }
    BSTR value = nullptr;
    // A null BSTR means an empty string in Automation, so both read as empty. The length comes
    // from the BSTR itself and not from a terminator, so a null character inside the text would
    // show up in a comparison.
    std::wstring Str() const { return value ? std::wstring(value, SysStringLen(value)) : std::wstring(); }
};

// Takes the pointer by reference and clears it, so a second Release of the same variable does
// nothing. Tests rely on the null check as well, where an expected-to-fail call may have left its
// pointer null.
template <class T>
void Release(T*& pointer) {
    if (pointer) pointer->Release();
    pointer = nullptr;
}

// Every test in this program runs on this fixture. It calls the DLL through pointers fetched from
// the loaded module, so those calls reach the built DLL whatever the registry says; only calls
// such as CoCreateInstance go by the registration. The fixture's own module reference also keeps
// the code mapped when canUnloadNow answers S_OK, as that call merely answers and unloads nothing.
class ServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SUCCEEDED and not S_OK, because S_FALSE, COM already initialised on this thread in the
        // same mode, is fine too and is balanced by CoUninitialize in the same way.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        path = DllPath();
        dll = LoadLibraryW(path.c_str());
        ASSERT_NE(dll, nullptr) << "cannot load " << Narrow(path) << ", error " << GetLastError();
        // The detour through void* lets the generic FARPROC become the real function type without
        // a warning about incompatible function types, which some compilers give for the direct
        // cast.
        canUnloadNow = reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(dll, "DllCanUnloadNow")));
        getClassObject =
            reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
        registerServer = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(dll, "DllRegisterServer")));
        unregisterServer =
            reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(dll, "DllUnregisterServer")));
        // Checked here once, so the tests can call all four pointers without looking. A fatal
        // failure in SetUp keeps GoogleTest from running the test body.
        ASSERT_TRUE(canUnloadNow && getClassObject && registerServer && unregisterServer);
    }
    // Runs even when SetUp stopped halfway, hence the check of dll. The DLL's reference goes
    // before CoUninitialize; objects and factories a test obtained have to be released by the test
    // itself, before the code behind them can go.
    void TearDown() override {
        if (dll) FreeLibrary(dll);
        CoUninitialize();
    }

    // A module handle is the address where the image is mapped. Addresses in the PE headers are
    // relative to it, so they can be added directly, with no conversion to file offsets.
    const BYTE* Image() const { return reinterpret_cast<const BYTE*>(dll); }
    const IMAGE_NT_HEADERS* Headers() const {
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(Image());
        return reinterpret_cast<const IMAGE_NT_HEADERS*>(Image() + dos->e_lfanew);
    }
    // An absent table has a VirtualAddress of 0. Callers check that before adding the address to
    // Image(), which would otherwise lead back to the DOS header.
    const IMAGE_DATA_DIRECTORY& Directory(int entry) const { return Headers()->OptionalHeader.DataDirectory[entry]; }

    std::wstring path;
    HMODULE dll = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    RegisterFn registerServer = nullptr;
    RegisterFn unregisterServer = nullptr;
};

// --- Type library ---------------------------------------------------------------------------

struct ParameterRow {
    const wchar_t* name;  // nullptr: not checked (answers, and the value of a property put)
    bool byReference;     // BSTR* rather than BSTR
    VARTYPE type;         // VT_BSTR or VT_BOOL
    // Compared as a whole and not masked, so an additional flag, such as one making the parameter
    // optional, fails the test too.
    USHORT flags;
};

struct FunctionRow {
    const wchar_t* name;
    MEMBERID id;
    INVOKEKIND kind;
    std::vector<ParameterRow> parameters;
};

// Parameters passed by reference travel both ways, so the type library has to show them as in and
// out. Dropping either flag would change how callers and marshalling treat the string.
constexpr USHORT kInOut = PARAMFLAG_FIN | PARAMFLAG_FOUT;
// The functions themselves return an HRESULT; this pair of flags marks the last parameter as the
// value a client gets as the result of the call.
constexpr USHORT kRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
const ParameterRow kAnswer = {nullptr, true, VT_BOOL, kRetval};

// The order is the vtable order: row i is compared with function i and must sit in slot 7 + i, so
// inserting a row in the middle moves the ones after it. LastError takes two rows, as get and put
// are two vtable functions that share one member id. kMemberHelp runs in parallel to this table.
const FunctionRow kMembers[] = {
    {L"LastError", 0x40030000, INVOKE_PROPERTYGET, {{nullptr, true, VT_BSTR, kRetval}}},
    {L"LastError", 0x40030000, INVOKE_PROPERTYPUT, {{nullptr, false, VT_BSTR, PARAMFLAG_FIN}}},
    {L"CopyFileFromPocketPC", 0x60030000, INVOKE_FUNC,
     {{L"PocketPCFile", true, VT_BSTR, kInOut}, {L"DeskTopPCFile", true, VT_BSTR, kInOut}, kAnswer}},
    {L"CopyFileToPocketPC", 0x60030001, INVOKE_FUNC,
     {{L"DeskTopPCFile", true, VT_BSTR, kInOut}, {L"PocketPCFile", true, VT_BSTR, kInOut}, kAnswer}},
    {L"DestroyPocketPCFile", 0x60030002, INVOKE_FUNC, {{L"strFileName", false, VT_BSTR, PARAMFLAG_FIN}, kAnswer}},
    {L"Get_LastError", 0x60030003, INVOKE_FUNC, {{nullptr, true, VT_BSTR, kRetval}}},
    {L"GetDLLVersion", 0x60030004, INVOKE_FUNC, {{nullptr, true, VT_BSTR, kRetval}}},
    {L"MoveFromPPC", 0x60030005, INVOKE_FUNC,
     {{L"fileDeskTop", true, VT_BSTR, kInOut}, {L"filePPC", true, VT_BSTR, kInOut}, kAnswer}},
    {L"MoveToPPC", 0x60030006, INVOKE_FUNC,
     {{L"fileDeskTop", true, VT_BSTR, kInOut}, {L"filePPC", true, VT_BSTR, kInOut}, kAnswer}},
    {L"SearchForPocketPCFile", 0x60030007, INVOKE_FUNC, {{L"fName", true, VT_BSTR, kInOut}, kAnswer}},
};

// What object browsers and IntelliSense show, member by member (the property pair shares
// one text); one line each, the order of the paths spelled out.
const wchar_t* const kMemberHelp[] = {
    L"The text of the last failure, empty after a success; you may set it too.",
    L"The text of the last failure, empty after a success; you may set it too.",
    L"Copies a device file to the desktop, replacing a desktop file of that name. Arguments: device path, then "
    L"desktop path.",
    L"Copies a desktop file to a new device file; never replaces one. Arguments: desktop path, then device path.",
    L"Deletes a device file. Argument: device path.",
    L"Answers LastError, the text of the last failure.",
    L"Answers the version of the component: 1.0.40.",
    L"Moves a device file to the desktop. Arguments: desktop path first, then device path.",
    L"Moves a desktop file to the device. Arguments: desktop path, then device path.",
    L"Tells whether a device file or folder matches the path (wildcards allowed). Argument: device path.",
};
// Ten texts for ten rows. Long texts are written as adjacent literals, so a forgotten comma would
// join two texts into one and leave nine, which stops the build here instead of shifting the help
// of the later members.
static_assert(sizeof kMemberHelp / sizeof kMemberHelp[0] == sizeof kMembers / sizeof kMembers[0], "one per member");
const wchar_t kInterfaceHelp[] =
    L"Copies, moves, finds and deletes files on a Windows CE handheld connected to this desktop. Methods answer True "
    L"or False; after False, LastError says why.";
const wchar_t kClassHelp[] =
    L"Pelbrook_Vantrel file transfer between this desktop and a connected Windows CE handheld.";

// Line breaks would spoil the single help line a browser shows. An empty text passes, so tests
// that need a text check for that separately.
bool OneLine(const std::wstring& text) { return text.find_first_of(L"\r\n") == std::wstring::npos; }

TEST_F(ServerTest, TypeLibraryDescribesTheLibrary) {
    ITypeLib* library = nullptr;
    // REGKIND_NONE loads the library without registering it, so reading it leaves the registry as
    // it was. A plain file name leads to the DLL's first type library; the second needs its
    // resource number behind the path.
    ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library), S_OK);
    TLIBATTR* attributes = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attributes), S_OK);
    EXPECT_TRUE(IsEqualGUID(attributes->guid, kLibId)) << Narrow(GuidText(attributes->guid));
    EXPECT_EQ(attributes->wMajorVerNum, 45);
    EXPECT_EQ(attributes->wMinorVerNum, 0);
    EXPECT_EQ(attributes->lcid, 0u);
    EXPECT_EQ(attributes->syskind, kSysKind);
    // The loader may add LIBFLAG_FHASDISKIMAGE; the library itself carries no flags.
    EXPECT_EQ(attributes->wLibFlags & ~LIBFLAG_FHASDISKIMAGE, 0) << attributes->wLibFlags;
    // The structure belongs to the library, which gave out a pointer to it. Each field has to be
    // read before this call, and this call has to come before the library's own release.
    library->ReleaseTLibAttr(attributes);

    Text name, help, helpFile;
    // Index -1 asks for the documentation of the library itself; indexes from 0 up ask for its
    // types.
    ASSERT_EQ(library->GetDocumentation(-1, &name.value, &help.value, nullptr, &helpFile.value), S_OK);
    EXPECT_EQ(name.Str(), L"Pelbrook_Vantrel");
    EXPECT_EQ(help.Str(), L"");
    EXPECT_EQ(helpFile.Str(), L"");

    // Fatal on a mismatch, because the loop below reads both positions. Other tests fetch the
    // interface with index 0 and the class with index 1, so the order checked here matters to them
    // as well.
    ASSERT_EQ(library->GetTypeInfoCount(), 2u);
    const struct {
        const wchar_t* name;
        TYPEKIND kind;
        const wchar_t* help;
    } infos[] = {{L"_Vantrel", TKIND_DISPATCH, kInterfaceHelp}, {L"Vantrel", TKIND_COCLASS, kClassHelp}};
    for (UINT i = 0; i < 2; ++i) {
        Text infoName, infoHelp;
        EXPECT_EQ(library->GetDocumentation(i, &infoName.value, &infoHelp.value, nullptr, nullptr), S_OK);
        EXPECT_EQ(infoName.Str(), infos[i].name);
        EXPECT_EQ(infoHelp.Str(), infos[i].help) << Narrow(infos[i].name);
        EXPECT_TRUE(OneLine(infoHelp.Str())) << Narrow(infoHelp.Str());
        // Starts at a value that is no kind at all, so a failing call shows up as a wrong kind too
        // and cannot pass by chance.
        TYPEKIND kind = TKIND_MAX;
        EXPECT_EQ(library->GetTypeInfoType(i, &kind), S_OK);
        EXPECT_EQ(kind, infos[i].kind) << Narrow(infos[i].name);
    }
    Release(library);
}

TEST_F(ServerTest, TypeLibraryDescribesTheInterfaceMemberByMember) {
    ITypeLib* library = nullptr;
    ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library), S_OK);
    ITypeInfo* dispatchView = nullptr;
    ASSERT_EQ(library->GetTypeInfo(0, &dispatchView), S_OK);
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(dispatchView->GetTypeAttr(&attributes), S_OK);
    EXPECT_TRUE(IsEqualGUID(attributes->guid, kInterfaceId)) << Narrow(GuidText(attributes->guid));
    EXPECT_EQ(attributes->typekind, TKIND_DISPATCH);
    const WORD dispatchFlags = TYPEFLAG_FDUAL | TYPEFLAG_FHIDDEN | TYPEFLAG_FNONEXTENSIBLE | TYPEFLAG_FDISPATCHABLE;
    // Masked, so that all four flags must be there while further ones are allowed. The creatable
    // flag is excluded separately below: an interface cannot be created, only the class can.
    EXPECT_EQ(attributes->wTypeFlags & dispatchFlags, dispatchFlags) << std::hex << attributes->wTypeFlags;
    EXPECT_EQ(attributes->wTypeFlags & TYPEFLAG_FCANCREATE, 0);
    EXPECT_EQ(attributes->wMajorVerNum, 1);
    EXPECT_EQ(attributes->wMinorVerNum, 0);
    dispatchView->ReleaseTypeAttr(attributes);

    // The vtable view of the dual interface: the order early-bound clients depend on.
    HREFTYPE vtableReference = 0;
    // For a dual interface, index -1 is a special request: it leads from the dispatch view to the
    // other description of the same interface, the one with vtable offsets. The type kind
    // accordingly changes from TKIND_DISPATCH to TKIND_INTERFACE.
    ASSERT_EQ(dispatchView->GetRefTypeOfImplType(-1, &vtableReference), S_OK);
    ITypeInfo* vtableView = nullptr;
    ASSERT_EQ(dispatchView->GetRefTypeInfo(vtableReference, &vtableView), S_OK);
    ASSERT_EQ(vtableView->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->typekind, TKIND_INTERFACE);
    EXPECT_NE(attributes->wTypeFlags & TYPEFLAG_FOLEAUTOMATION, 0) << std::hex << attributes->wTypeFlags;
    EXPECT_EQ(attributes->cImplTypes, 1);
    // Copied out because the attributes are released before the count is used. In the vtable view
    // it covers the interface's own functions and not the seven inherited ones, so it must be 10
    // and not 17.
    const UINT functionCount = attributes->cFuncs;
    vtableView->ReleaseTypeAttr(attributes);
    // Has to be fatal: the loop below uses the same index for the type library and for kMembers,
    // and a larger count would read past the end of the table.
    ASSERT_EQ(functionCount, sizeof kMembers / sizeof kMembers[0]);

    // Derived from IDispatch of the standard OLE Automation library.
    HREFTYPE baseReference = 0;
    // On the vtable view index 0 is the base interface. Following it, and then asking the base for
    // the library that contains it, shows that the real IDispatch is meant and not a copy defined
    // in the DLL's own library.
    ASSERT_EQ(vtableView->GetRefTypeOfImplType(0, &baseReference), S_OK);
    ITypeInfo* base = nullptr;
    ASSERT_EQ(vtableView->GetRefTypeInfo(baseReference, &base), S_OK);
    ASSERT_EQ(base->GetTypeAttr(&attributes), S_OK);
    EXPECT_TRUE(IsEqualGUID(attributes->guid, IID_IDispatch));
    base->ReleaseTypeAttr(attributes);
    ITypeLib* baseLibrary = nullptr;
    UINT baseIndex = 0;
    ASSERT_EQ(base->GetContainingTypeLib(&baseLibrary, &baseIndex), S_OK);
    TLIBATTR* baseLibraryAttributes = nullptr;
    ASSERT_EQ(baseLibrary->GetLibAttr(&baseLibraryAttributes), S_OK);
    EXPECT_TRUE(IsEqualGUID(baseLibraryAttributes->guid, kStdOleLibId));
    EXPECT_EQ(baseLibraryAttributes->wMajorVerNum, 2);
    baseLibrary->ReleaseTLibAttr(baseLibraryAttributes);
    Release(baseLibrary);
    Release(base);

    for (UINT i = 0; i < functionCount; ++i) {
        const FunctionRow& row = kMembers[i];
        SCOPED_TRACE(Narrow(row.name) + " #" + std::to_string(i + 1));
        FUNCDESC* function = nullptr;
        // Function descriptions are fetched by position, names and help by member id. The position
        // is what early-bound clients are compiled against, so it is the index that ties the row
        // to the function.
        ASSERT_EQ(vtableView->GetFuncDesc(i, &function), S_OK);
        EXPECT_EQ(function->memid, row.id) << std::hex << function->memid;
        EXPECT_EQ(function->invkind, row.kind);
        EXPECT_EQ(function->callconv, CC_STDCALL);
        // The vtable function returns an HRESULT, and the logical result is the parameter marked
        // as retval. A member that returned its value directly would have another type here and
        // could not report a failure to the caller.
        EXPECT_EQ(function->elemdescFunc.tdesc.vt, VT_HRESULT);
        // The offset is in bytes: three slots for IUnknown, four for IDispatch, then the
        // interface's own. CopyFileFromPocketPC is row 2, so it must be at slot 9, which is byte
        // 36 with 4-byte pointers and 72 with 8-byte pointers.
        EXPECT_EQ(function->oVft, static_cast<SHORT>((7 + i) * sizeof(void*))) << "after IDispatch's seven";
        EXPECT_EQ(function->cParamsOpt, 0);
        // Fatal, as the parameter loop below indexes lprgelemdescParam by the row's own length.
        ASSERT_EQ(function->cParams, static_cast<SHORT>(row.parameters.size()));

        Text functionName, help, dispatchHelp;
        EXPECT_EQ(vtableView->GetDocumentation(function->memid, &functionName.value, &help.value, nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(functionName.Str(), row.name);
        // Documentation is looked up by member id, and the get and the put of LastError share
        // theirs. Both rows therefore receive the same text, and the first two entries of
        // kMemberHelp have to stay equal.
        EXPECT_EQ(help.Str(), kMemberHelp[i]);
        EXPECT_TRUE(OneLine(help.Str())) << Narrow(help.Str());
        // Late-bound browsers read the dispatch view: the same text.
        EXPECT_EQ(dispatchView->GetDocumentation(function->memid, nullptr, &dispatchHelp.value, nullptr, nullptr), S_OK);
        EXPECT_EQ(dispatchHelp.Str(), kMemberHelp[i]);

        // The member's name, then its parameters' names. By member id a property pair
        // answers for its get, so only methods are read this way.
        std::vector<std::wstring> parameterNames;
        if (row.kind == INVOKE_FUNC) {
            // GetNames fills in the member's name first and then the parameters', so eight places
            // are ample for the longest row, which has three parameters. The strings belong to the
            // caller and are freed below, after they have been copied.
            BSTR names[8] = {};
            UINT count = 0;
            ASSERT_EQ(vtableView->GetNames(function->memid, names, 8, &count), S_OK);
            ASSERT_GE(count, 1u);
            EXPECT_EQ(std::wstring(names[0]), row.name);
            // Starts at 1 to leave out the member's own name, so parameterNames[0] belongs to
            // parameter 0. The list may be shorter than the row, since an answer parameter need
            // not have a name of its own.
            for (UINT n = 1; n < count; ++n) parameterNames.push_back(names[n]);
            for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
        }
        for (size_t p = 0; p < row.parameters.size(); ++p) {
            const ParameterRow& expected = row.parameters[p];
            SCOPED_TRACE("parameter " + std::to_string(p + 1));
            const ELEMDESC& element = function->lprgelemdescParam[p];
            EXPECT_EQ(element.paramdesc.wParamFlags, expected.flags);
            if (expected.byReference) {
                // A BSTR* is described as VT_PTR whose lptdesc leads to the VT_BSTR. The kind is
                // checked fatally first, because lptdesc shares a union with other members and
                // means something only when the type is a pointer.
                ASSERT_EQ(element.tdesc.vt, VT_PTR);
                EXPECT_EQ(element.tdesc.lptdesc->vt, expected.type);
            } else {
                EXPECT_EQ(element.tdesc.vt, expected.type);
            }
            if (expected.name) {
                // Guards the index below. Rows whose name is nullptr never get here, so for a
                // property pair, where no names were read, the empty list does no harm.
                ASSERT_LT(p, parameterNames.size());
                EXPECT_EQ(parameterNames[p], expected.name);
            }
        }
        vtableView->ReleaseFuncDesc(function);
    }

    // Late-bound callers find every name through the dispatch view.
    for (const FunctionRow& row : kMembers) {
        // The call takes non-const strings but only reads them, so the const_cast is for the
        // signature alone. LastError is looked up twice here, once per row, and both times has to
        // give the same id.
        LPOLESTR names[] = {const_cast<LPOLESTR>(row.name)};
        MEMBERID id = 0;
        EXPECT_EQ(dispatchView->GetIDsOfNames(names, 1, &id), S_OK) << Narrow(row.name);
        EXPECT_EQ(id, row.id) << Narrow(row.name);
    }
    Release(vtableView);
    Release(dispatchView);
    Release(library);
}

TEST_F(ServerTest, TypeLibraryDescribesACreatableClassWithOneDefaultInterface) {
    ITypeLib* library = nullptr;
    ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library), S_OK);
    ITypeInfo* coclass = nullptr;
    // Index 1 is the class, as the test of the library's contents checks. If a type were added in
    // front of it, the GUID comparison below would fail.
    ASSERT_EQ(library->GetTypeInfo(1, &coclass), S_OK);
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(coclass->GetTypeAttr(&attributes), S_OK);
    EXPECT_TRUE(IsEqualGUID(attributes->guid, kClassId)) << Narrow(GuidText(attributes->guid));
    EXPECT_NE(attributes->wTypeFlags & TYPEFLAG_FCANCREATE, 0) << std::hex << attributes->wTypeFlags;
    EXPECT_EQ(attributes->wMajorVerNum, 1);
    EXPECT_EQ(attributes->wMinorVerNum, 0);
    ASSERT_EQ(attributes->cImplTypes, 1) << "_Vantrel and nothing else: no event interface";
    coclass->ReleaseTypeAttr(attributes);

    // Starts at -1 because 0 is a legitimate set of flags; an untouched variable can then not be
    // mistaken for an answer.
    INT implementationFlags = -1;
    ASSERT_EQ(coclass->GetImplTypeFlags(0, &implementationFlags), S_OK);
    // An exact comparison: the one interface must be the default and nothing else, so marking it
    // as an event source or as restricted would fail.
    EXPECT_EQ(implementationFlags, IMPLTYPEFLAG_FDEFAULT);
    HREFTYPE reference = 0;
    // The class lists its interface through a reference. Following it to the type it stands for
    // and comparing the GUID proves more than a name would, as clients ask for the interface by
    // its id.
    ASSERT_EQ(coclass->GetRefTypeOfImplType(0, &reference), S_OK);
    ITypeInfo* implemented = nullptr;
    ASSERT_EQ(coclass->GetRefTypeInfo(reference, &implemented), S_OK);
    ASSERT_EQ(implemented->GetTypeAttr(&attributes), S_OK);
    EXPECT_TRUE(IsEqualGUID(attributes->guid, kInterfaceId));
    implemented->ReleaseTypeAttr(attributes);
    Release(implemented);
    Release(coclass);
    Release(library);
}

// --- The second library: VantrelDevice, TYPELIB resource 2 ------------------------------------

const GUID kDeviceLibId = {0xEC905568, 0x5985, 0x427F, {0xBB, 0x94, 0x49, 0xDA, 0x91, 0x2D, 0x57, 0x94}};
const GUID kDeviceClassId = {0x65ED24BC, 0xF4A9, 0x4F64, {0x91, 0xC2, 0x8B, 0x14, 0x81, 0x10, 0x49, 0x6F}};
const GUID kDeviceInterfaceId = {0x07CE60E8, 0x0A72, 0x4418, {0x8A, 0x56, 0xF4, 0x7F, 0xA4, 0x0E, 0xCD, 0x3E}};
const GUID kDeviceEventsId = {0x010FC561, 0xE61D, 0x4635, {0xB5, 0xCA, 0x68, 0xCE, 0x05, 0x97, 0x54, 0x83}};
// The objects the class's members answer: interfaces only, no CLSID.
const GUID kEntryId = {0x502B26C1, 0xCA57, 0x4DE2, {0x9E, 0x84, 0x90, 0x26, 0x39, 0xE7, 0xA5, 0xB6}};
const GUID kEntriesId = {0x6B91B459, 0x27C3, 0x4A2E, {0xB6, 0x15, 0xB3, 0x94, 0xE1, 0x5C, 0x65, 0xB7}};
const GUID kSyncFailureId = {0x6102901B, 0x0ECE, 0x42E0, {0x82, 0xCD, 0x85, 0x2F, 0x5E, 0x6B, 0x4F, 0x57}};
const GUID kSyncFailuresId = {0x3943C937, 0x08A4, 0x4454, {0xBF, 0x99, 0x6B, 0x11, 0xF1, 0x1E, 0xC4, 0xF9}};
const GUID kSyncResultId = {0x7D598DA9, 0xC142, 0x465A, {0xB7, 0xFE, 0xBB, 0x87, 0x26, 0x0A, 0x61, 0xD3}};

// A member of the device interface as clients see it: its id, what it answers, and which
// of its parameters are optional with which default.
struct DeviceMemberRow {
    const wchar_t* name;
    MEMBERID id;
    INVOKEKIND kind;
    std::vector<VARTYPE> parameters;  // in order; VT_BYREF|x for the answer
    int optionalIndex;                // -1: none
    LONG defaultValue;
    const wchar_t* defaultText = nullptr;  // a text default instead of the number
    int secondOptional = -1;               // a second optional parameter, its default a number
    LONG secondDefault = 0;
};

const DeviceMemberRow kDeviceMembers[] = {
    {L"Connected", 1, INVOKE_FUNC, {VT_I4, VT_BYREF | VT_BOOL}, 0, -1},
    {L"LastError", 2, INVOKE_PROPERTYGET, {VT_BYREF | VT_BSTR}, -1, 0},
    {L"LastErrorCode", 3, INVOKE_PROPERTYGET, {VT_BYREF | VT_I4}, -1, 0},
    {L"Files", 4, INVOKE_FUNC, {VT_BSTR, VT_BYREF | VT_VARIANT}, -1, 0},
    {L"FileSize", 5, INVOKE_FUNC, {VT_BSTR, VT_BYREF | VT_R8}, -1, 0},
    {L"FileModified", 6, INVOKE_FUNC, {VT_BSTR, VT_BYREF | VT_DATE}, -1, 0},
    {L"IsFolder", 7, INVOKE_FUNC, {VT_BSTR, VT_BYREF | VT_BOOL}, -1, 0},
    {L"CreateFolder", 8, INVOKE_FUNC, {VT_BSTR}, -1, 0},
    {L"RemoveFolder", 9, INVOKE_FUNC, {VT_BSTR}, -1, 0},
    {L"DeleteFile", 10, INVOKE_FUNC, {VT_BSTR}, -1, 0},
    {L"CopyToDevice", 11, INVOKE_FUNC, {VT_BSTR, VT_BSTR, VT_BOOL}, 2, 0},
    {L"CopyFromDevice", 12, INVOKE_FUNC, {VT_BSTR, VT_BSTR, VT_BOOL}, 2, -1},
    {L"MoveToDevice", 13, INVOKE_FUNC, {VT_BSTR, VT_BSTR, VT_BOOL}, 2, 0},
    {L"MoveFromDevice", 14, INVOKE_FUNC, {VT_BSTR, VT_BSTR, VT_BOOL}, 2, -1},
    {L"Disconnect", 15, INVOKE_FUNC, {}, -1, 0},
    {L"LastErrorSource", 16, INVOKE_PROPERTYGET, {VT_BYREF | VT_BSTR}, -1, 0},
    {L"DeviceName", 20, INVOKE_PROPERTYGET, {VT_BYREF | VT_BSTR}, -1, 0},
    {L"OSVersion", 21, INVOKE_PROPERTYGET, {VT_BYREF | VT_BSTR}, -1, 0},
    {L"FreeSpace", 22, INVOKE_FUNC, {VT_BSTR, VT_BYREF | VT_R8}, -1, 0},
    {L"TotalSpace", 23, INVOKE_FUNC, {VT_BSTR, VT_BYREF | VT_R8}, -1, 0},
    {L"SpecialFolder", 24, INVOKE_FUNC, {VT_I4, VT_BYREF | VT_BSTR}, -1, 0},
    {L"StartProgram", 25, INVOKE_FUNC, {VT_BSTR, VT_BSTR, VT_BYREF | VT_I4}, 1, 0, L""},
    {L"Entries", 30, INVOKE_FUNC, {VT_BSTR, VT_BOOL, VT_BYREF | VT_PTR}, 1, 0},
    {L"SyncFromDevice", 31, INVOKE_FUNC, {VT_BSTR, VT_BSTR, VT_BSTR, VT_BOOL, VT_BYREF | VT_PTR}, 2, 0, L"*", 3, 0},
    {L"SyncToDevice", 32, INVOKE_FUNC, {VT_BSTR, VT_BSTR, VT_BSTR, VT_BOOL, VT_BYREF | VT_PTR}, 2, 0, L"*", 3, 0},
};

// Folds one level of pointer into the VT_BYREF flag, so that a row can name a type in a single
// value: a pointer to VT_R8 becomes VT_BYREF | VT_R8, while a plain VT_BSTR stays as it is. A
// pointer to a pointer becomes VT_BYREF | VT_PTR, which no row contains.
VARTYPE TypeOf(const TYPEDESC& type) {
    return type.vt == VT_PTR ? static_cast<VARTYPE>(VT_BYREF | type.lptdesc->vt) : type.vt;
}

// The first library is found as before (resource 1, two types: the existing tests); the
// second loads from resource 2 with the fixed identifiers, every member helped.
TEST_F(ServerTest, SecondTypeLibraryDescribesTheDeviceClassItsInterfaceAndItsEvents) {
    ITypeLib* first = nullptr;
    ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &first), S_OK);
    EXPECT_EQ(first->GetTypeInfoCount(), 2u) << "the first library stays as it is";
    Release(first);

    ITypeLib* library = nullptr;
    ASSERT_EQ(LoadTypeLibEx((path + L"\\2").c_str(), REGKIND_NONE, &library), S_OK);
    TLIBATTR* attributes = nullptr;
    ASSERT_EQ(library->GetLibAttr(&attributes), S_OK);
    EXPECT_TRUE(IsEqualGUID(attributes->guid, kDeviceLibId)) << Narrow(GuidText(attributes->guid));
    EXPECT_EQ(attributes->wMajorVerNum, 1);
    EXPECT_EQ(attributes->wMinorVerNum, 0);
    EXPECT_EQ(attributes->syskind, kSysKind);
    library->ReleaseTLibAttr(attributes);
    Text name;
    ASSERT_EQ(library->GetDocumentation(-1, &name.value, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(name.Str(), L"Pelbrook_VantrelDevice");

    const struct {
        const wchar_t* name;
        TYPEKIND kind;
        GUID guid;
    } infos[] = {{L"IVantrelDevice", TKIND_DISPATCH, kDeviceInterfaceId},
                 {L"DVantrelDeviceEvents", TKIND_DISPATCH, kDeviceEventsId},
                 {L"VantrelDevice", TKIND_COCLASS, kDeviceClassId},
                 {L"IVantrelEntry", TKIND_DISPATCH, kEntryId},
                 {L"IVantrelEntries", TKIND_DISPATCH, kEntriesId},
                 {L"IVantrelSyncFailure", TKIND_DISPATCH, kSyncFailureId},
                 {L"IVantrelSyncFailures", TKIND_DISPATCH, kSyncFailuresId},
                 {L"IVantrelSyncResult", TKIND_DISPATCH, kSyncResultId}};
    const UINT infoCount = sizeof infos / sizeof infos[0];
    ASSERT_EQ(library->GetTypeInfoCount(), infoCount);
    UINT coclasses = 0;
    for (UINT i = 0; i < infoCount; ++i) {
        TYPEKIND kind = TKIND_MAX;
        ASSERT_EQ(library->GetTypeInfoType(i, &kind), S_OK);
        coclasses += kind == TKIND_COCLASS;
    }
    EXPECT_EQ(coclasses, 1u) << "the class is the one creatable thing; entries and results have no CLSID";
    for (UINT i = 0; i < infoCount; ++i) {
        ITypeInfo* info = nullptr;
        ASSERT_EQ(library->GetTypeInfoOfGuid(infos[i].guid, &info), S_OK) << Narrow(infos[i].name);
        Text infoName, help;
        ASSERT_EQ(info->GetDocumentation(MEMBERID_NIL, &infoName.value, &help.value, nullptr, nullptr), S_OK);
        EXPECT_EQ(infoName.Str(), infos[i].name);
        EXPECT_FALSE(help.Str().empty()) << Narrow(infos[i].name);
        TYPEATTR* type = nullptr;
        ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
        EXPECT_EQ(type->typekind, infos[i].kind) << Narrow(infos[i].name);
        // The answered objects' interfaces are dual, so scripts and early binding both work.
        if (i >= 3) {
            EXPECT_NE(type->wTypeFlags & TYPEFLAG_FDUAL, 0) << Narrow(infos[i].name);
        }
        info->ReleaseTypeAttr(type);
        Release(info);
    }

    // The interface, member by member, from its vtable view (what early binding uses).
    ITypeInfo* dispatchView = nullptr;
    ASSERT_EQ(library->GetTypeInfoOfGuid(kDeviceInterfaceId, &dispatchView), S_OK);
    HREFTYPE vtableReference = 0;
    ASSERT_EQ(dispatchView->GetRefTypeOfImplType(-1, &vtableReference), S_OK);
    ITypeInfo* vtableView = nullptr;
    ASSERT_EQ(dispatchView->GetRefTypeInfo(vtableReference, &vtableView), S_OK);
    TYPEATTR* type = nullptr;
    ASSERT_EQ(vtableView->GetTypeAttr(&type), S_OK);
    const UINT functionCount = type->cFuncs;
    EXPECT_NE(type->wTypeFlags & TYPEFLAG_FDUAL, 0);
    vtableView->ReleaseTypeAttr(type);
    ASSERT_EQ(functionCount, sizeof kDeviceMembers / sizeof kDeviceMembers[0]);
    for (UINT i = 0; i < functionCount; ++i) {
        const DeviceMemberRow& row = kDeviceMembers[i];
        SCOPED_TRACE(Narrow(row.name));
        FUNCDESC* function = nullptr;
        ASSERT_EQ(vtableView->GetFuncDesc(i, &function), S_OK);
        EXPECT_EQ(function->memid, row.id);
        EXPECT_EQ(function->invkind, row.kind);
        EXPECT_EQ(function->oVft, static_cast<SHORT>((7 + i) * sizeof(void*)));
        ASSERT_EQ(function->cParams, static_cast<SHORT>(row.parameters.size()));
        for (size_t p = 0; p < row.parameters.size(); ++p) {
            const ELEMDESC& element = function->lprgelemdescParam[p];
            EXPECT_EQ(TypeOf(element.tdesc), row.parameters[p]) << "parameter " << p;
            const USHORT flags = element.paramdesc.wParamFlags;
            const bool first = static_cast<int>(p) == row.optionalIndex;
            if (first || static_cast<int>(p) == row.secondOptional) {
                ASSERT_EQ(flags & (PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT), PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT);
                VARIANT value;
                VariantInit(&value);
                if (first && row.defaultText) {
                    ASSERT_EQ(VariantChangeType(&value, &element.paramdesc.pparamdescex->varDefaultValue, 0, VT_BSTR),
                              S_OK);
                    EXPECT_EQ(std::wstring(V_BSTR(&value), SysStringLen(V_BSTR(&value))), row.defaultText);
                    VariantClear(&value);
                } else {
                    ASSERT_EQ(VariantChangeType(&value, &element.paramdesc.pparamdescex->varDefaultValue, 0, VT_I4),
                              S_OK);
                    EXPECT_EQ(V_I4(&value), first ? row.defaultValue : row.secondDefault);
                }
            } else {
                EXPECT_EQ(flags & PARAMFLAG_FOPT, 0) << "parameter " << p;
            }
        }
        Text functionName, help;
        EXPECT_EQ(vtableView->GetDocumentation(function->memid, &functionName.value, &help.value, nullptr, nullptr),
                  S_OK);
        EXPECT_EQ(functionName.Str(), row.name);
        EXPECT_FALSE(help.Str().empty());
        EXPECT_TRUE(OneLine(help.Str()));
        vtableView->ReleaseFuncDesc(function);
    }
    Release(vtableView);
    Release(dispatchView);

    // The event: Progress(double, double, VARIANT_BOOL*) with dispid 1.
    ITypeInfo* events = nullptr;
    ASSERT_EQ(library->GetTypeInfoOfGuid(kDeviceEventsId, &events), S_OK);
    ASSERT_EQ(events->GetTypeAttr(&type), S_OK);
    ASSERT_EQ(type->cFuncs, 2);
    events->ReleaseTypeAttr(type);
    // FileDone(BSTR, BSTR, VARIANT_BOOL, long) with dispid 2, after each file of a sync.
    FUNCDESC* fileDone = nullptr;
    ASSERT_EQ(events->GetFuncDesc(1, &fileDone), S_OK);
    EXPECT_EQ(fileDone->memid, 2);
    ASSERT_EQ(fileDone->cParams, 4);
    EXPECT_EQ(TypeOf(fileDone->lprgelemdescParam[0].tdesc), VT_BSTR);
    EXPECT_EQ(TypeOf(fileDone->lprgelemdescParam[1].tdesc), VT_BSTR);
    EXPECT_EQ(TypeOf(fileDone->lprgelemdescParam[2].tdesc), VT_BOOL);
    EXPECT_EQ(TypeOf(fileDone->lprgelemdescParam[3].tdesc), VT_I4);
    events->ReleaseFuncDesc(fileDone);
    FUNCDESC* progress = nullptr;
    ASSERT_EQ(events->GetFuncDesc(0, &progress), S_OK);
    EXPECT_EQ(progress->memid, 1);
    ASSERT_EQ(progress->cParams, 3);
    EXPECT_EQ(TypeOf(progress->lprgelemdescParam[0].tdesc), VT_R8);
    EXPECT_EQ(TypeOf(progress->lprgelemdescParam[1].tdesc), VT_R8);
    EXPECT_EQ(TypeOf(progress->lprgelemdescParam[2].tdesc), VT_BYREF | VT_BOOL);
    events->ReleaseFuncDesc(progress);
    Text eventName;
    EXPECT_EQ(events->GetDocumentation(1, &eventName.value, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(eventName.Str(), L"Progress");
    Release(events);

    // The class: creatable, the interface as its default, the events as its default source.
    ITypeInfo* coclass = nullptr;
    ASSERT_EQ(library->GetTypeInfoOfGuid(kDeviceClassId, &coclass), S_OK);
    ASSERT_EQ(coclass->GetTypeAttr(&type), S_OK);
    EXPECT_NE(type->wTypeFlags & TYPEFLAG_FCANCREATE, 0);
    ASSERT_EQ(type->cImplTypes, 2);
    coclass->ReleaseTypeAttr(type);
    const struct {
        GUID guid;
        INT flags;
    } implemented[] = {{kDeviceInterfaceId, IMPLTYPEFLAG_FDEFAULT},
                       {kDeviceEventsId, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE}};
    for (UINT i = 0; i < 2; ++i) {
        INT flags = -1;
        ASSERT_EQ(coclass->GetImplTypeFlags(i, &flags), S_OK);
        EXPECT_EQ(flags, implemented[i].flags);
        HREFTYPE reference = 0;
        ASSERT_EQ(coclass->GetRefTypeOfImplType(i, &reference), S_OK);
        ITypeInfo* info = nullptr;
        ASSERT_EQ(coclass->GetRefTypeInfo(reference, &info), S_OK);
        ASSERT_EQ(info->GetTypeAttr(&type), S_OK);
        EXPECT_TRUE(IsEqualGUID(type->guid, implemented[i].guid));
        info->ReleaseTypeAttr(type);
        Release(info);
    }
    Release(coclass);
    Release(library);
}

// --- Resources ------------------------------------------------------------------------------

BOOL CALLBACK AddLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR list) {
    // The last argument carries the address of the vector in Languages. The enumeration finishes
    // before EnumResourceLanguagesW returns, so the vector is still alive whenever this runs.
    reinterpret_cast<std::vector<WORD>*>(list)->push_back(language);
    // TRUE asks for the next one. FALSE would end the enumeration after the first language, and an
    // extra translation of a resource would go unnoticed.
    return TRUE;
}

// Answers an empty list when the resource is missing, since the callback is then not called. The
// comparisons with a one-element list therefore check presence, language and the absence of
// further languages together.
std::vector<WORD> Languages(HMODULE module, LPCWSTR type, LPCWSTR name) {
    std::vector<WORD> languages;
    EnumResourceLanguagesW(module, type, name, AddLanguage, reinterpret_cast<LONG_PTR>(&languages));
    return languages;
}

BOOL CALLBACK AddType(HMODULE, LPWSTR type, LONG_PTR list) {
    auto& types = *reinterpret_cast<std::vector<std::wstring>*>(list);
    // A numbered type arrives as a small number in place of a string pointer and must not be read
    // as text, so it is written with a '#': type 16 becomes "#16". Named types, such as TYPELIB,
    // are copied as they are.
    types.push_back(IS_INTRESOURCE(type) ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(type)) : type);
    return TRUE;
}

// Copies the data out, so the result does not depend on the module staying loaded. A resource that
// is not there or cannot be loaded gives an empty vector, which callers notice by its size. There
// is nothing to free: the memory belongs to the module.
std::vector<BYTE> ResourceBytes(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    HRSRC found = FindResourceExW(module, type, name, language);
    if (!found) return {};
    const DWORD size = SizeofResource(module, found);
    const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
    return data ? std::vector<BYTE>(data, data + size) : std::vector<BYTE>();
}

TEST_F(ServerTest, ResourcesAreTheTypeLibraryTheInterfaceIdAndTheVersion) {
    std::vector<std::wstring> types;
    EnumResourceTypesW(dll, AddType, reinterpret_cast<LONG_PTR>(&types));
    // Compared as sets because the order of enumeration does not matter. Equality works both ways,
    // so an additional type, for instance an icon or a manifest, fails as well as a missing one.
    const std::set<std::wstring> expectedTypes = {L"TYPELIB", L"_IID_VANTREL", L"#16"};
    EXPECT_EQ(std::set<std::wstring>(types.begin(), types.end()), expectedTypes);
    EXPECT_EQ(Languages(dll, L"TYPELIB", MAKEINTRESOURCEW(1)), std::vector<WORD>{0});
    EXPECT_EQ(Languages(dll, L"_IID_VANTREL", MAKEINTRESOURCEW(1)), std::vector<WORD>{0});
    EXPECT_EQ(Languages(dll, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1)), std::vector<WORD>{1033});
}

TEST_F(ServerTest, InterfaceIdResourceHoldsTheLengthAndTheInterfaceOfTheTypeLibrary) {
    const auto bytes = ResourceBytes(dll, L"_IID_VANTREL", MAKEINTRESOURCEW(1), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL));
    // Four bytes of length and then the sixteen of a GUID. The check comes first and is fatal, as
    // both copies below read from fixed offsets.
    ASSERT_EQ(bytes.size(), 20u);
    DWORD length = 0;
    std::memcpy(&length, bytes.data(), 4);
    EXPECT_EQ(length, 16u);

    ITypeLib* library = nullptr;
    ASSERT_EQ(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library), S_OK);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(library->GetTypeInfo(0, &info), S_OK);
    TYPEATTR* attributes = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attributes), S_OK);
    GUID fromResource;
    // The id starts behind the length, at offset 4. Copying avoids reading a GUID through a
    // pointer into a byte buffer.
    std::memcpy(&fromResource, bytes.data() + 4, 16);
    EXPECT_TRUE(IsEqualGUID(fromResource, attributes->guid))
        << Narrow(GuidText(fromResource)) << " vs " << Narrow(GuidText(attributes->guid));
    // Both comparisons are needed: the one before ties the resource to the type library of the
    // same DLL, this one ties it to the fixed identifier. The two could otherwise change together
    // without being noticed.
    EXPECT_TRUE(IsEqualGUID(fromResource, kInterfaceId));
    info->ReleaseTypeAttr(attributes);
    Release(info);
    Release(library);
}

// One node of a VS_VERSIONINFO block, read from its raw bytes.
struct VersionNode {
    std::wstring key;
    // Decides how the value's length is counted: 1 means text, counted in characters of two bytes,
    // and anything else means raw bytes.
    WORD type = 0;
    std::vector<BYTE> value;
    std::vector<VersionNode> children;

    // For nodes that hold text. Stops at the first null character, because the stored length may
    // take in the terminator; if there is none, the whole value is used. An empty value gives an
    // empty text.
    std::wstring Text() const {
        std::wstring text(reinterpret_cast<const wchar_t*>(value.data()), value.size() / 2);
        return text.substr(0, text.find(L'\0'));
    }
    // Keeps the order of the block, so comparing with a list checks the number, the names and the
    // sequence of the children at once.
    std::vector<std::wstring> Keys() const {
        std::vector<std::wstring> keys;
        for (const auto& child : children) keys.push_back(child.key);
        return keys;
    }
};

// Rounds up to the next multiple of four: 5 gives 8, and 8 stays 8. Values and children in a
// version block begin on such boundaries, counted from the start of the whole block, which is why
// offsets here are relative to base.
size_t Align4(size_t offset) { return (offset + 3) & ~static_cast<size_t>(3); }

// Answers false when the block is malformed.
bool ParseVersionNode(const BYTE* base, size_t start, size_t limit, VersionNode& node, size_t& end) {
    // A node starts with three 16-bit fields, its length, the value's length and the type. Their
    // six bytes have to lie within the limit before they may be read.
    if (start + 6 > limit) return false;
    WORD length, valueLength;
    std::memcpy(&length, base + start, 2);
    std::memcpy(&valueLength, base + start + 2, 2);
    std::memcpy(&node.type, base + start + 4, 2);
    end = start + length;
    // The length covers the node with all its children. Requiring at least 6 makes every node move
    // the parser forward, so the loop over the children ends; the upper bound keeps it inside the
    // parent, because the parent passes its own end as the limit.
    if (length < 6 || end > limit) return false;
    size_t offset = start + 6;
    for (;;) {
        // Checked before each character, so a key without a terminator ends at the node's border
        // with a failure and is not read on into the next node.
        if (offset + 2 > end) return false;
        wchar_t c;
        std::memcpy(&c, base + offset, 2);
        offset += 2;
        if (!c) break;
        node.key += c;
    }
    offset = Align4(offset);
    // A text with a value length of 10 takes 20 bytes, a binary value with 52 takes 52. Mixing the
    // two up would put the first child at the wrong offset.
    const size_t valueBytes = node.type == 1 ? valueLength * 2u : valueLength;
    if (offset + valueBytes > end) return false;
    node.value.assign(base + offset, base + offset + valueBytes);
    // The padding after the value may carry the offset past the end of a node without children.
    // The loop below then simply does not run, which is why it compares with < and not with !=.
    offset = Align4(offset + valueBytes);
    while (offset < end) {
        VersionNode child;
        size_t childEnd = 0;
        // A malformed child makes the whole block malformed. childEnd is where the child says it
        // ends, unpadded; rounding it up afterwards gives the start of its sibling.
        if (!ParseVersionNode(base, offset, end, child, childEnd)) return false;
        node.children.push_back(child);
        offset = Align4(childEnd);
    }
    return true;
}

TEST_F(ServerTest, VersionResourceFieldsAndStringTableInOrder) {
    const auto bytes = ResourceBytes(dll, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1), 1033);
    ASSERT_FALSE(bytes.empty());
    VersionNode root;
    size_t end = 0;
    ASSERT_TRUE(ParseVersionNode(bytes.data(), 0, bytes.size(), root, end));
    EXPECT_EQ(root.key, L"VS_VERSION_INFO");
    // Makes the copy below read exactly one structure, no more and no less.
    ASSERT_EQ(root.value.size(), sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO fixed;
    std::memcpy(&fixed, root.value.data(), sizeof fixed);
    // The two version numbers are split in 16-bit halves: 0x00010000 is 1.0 and 0x00000028 is
    // 0.40, together 1.0.0.40. The strings below say the same as 1.00.0040, and GetDLLVersion as
    // 1.0.40, so a new version has to be changed in all of these places.
    const struct {
        const char* field;
        DWORD actual;
        DWORD expected;
    } fields[] = {
        {"signature", fixed.dwSignature, 0xFEEF04BD},
        {"file version MS", fixed.dwFileVersionMS, 0x00010000},
        {"file version LS", fixed.dwFileVersionLS, 0x00000028},
        {"product version MS", fixed.dwProductVersionMS, 0x00010000},
        {"product version LS", fixed.dwProductVersionLS, 0x00000028},
        {"flags mask", fixed.dwFileFlagsMask, 0},
        {"flags", fixed.dwFileFlags, 0},
        {"OS", fixed.dwFileOS, 4},
        {"type", fixed.dwFileType, 2},
        {"subtype", fixed.dwFileSubtype, 0},
        {"date MS", fixed.dwFileDateMS, 0},
        {"date LS", fixed.dwFileDateLS, 0},
    };
    for (const auto& f : fields) EXPECT_EQ(f.actual, f.expected) << f.field << " 0x" << std::hex << f.actual;

    // Fatal because the children are taken by position from here on: the string table is child 0
    // and the translation child 1.
    ASSERT_EQ(root.Keys(), (std::vector<std::wstring>{L"StringFileInfo", L"VarFileInfo"}));
    const VersionNode& stringInfo = root.children[0];
    ASSERT_EQ(stringInfo.Keys(), std::vector<std::wstring>{L"040904B0"});
    const VersionNode& table = stringInfo.children[0];
    const std::pair<std::wstring, std::wstring> entries[] = {
        {L"ProductName", L"Pelbrook_Vantrel"},       {L"FileVersion", L"1.00.0040"},
        {L"ProductVersion", L"1.00.0040"},           {L"InternalName", L"Pelbrook_Vantrel"},
        {L"OriginalFilename", L"Pelbrook_Vantrel.dll"}, {L"OLESelfRegister", L""},
    };
    // The keys are put together only when the check fails, to show what the table holds instead.
    // The check is fatal, as the loop reads six children by index.
    ASSERT_EQ(table.children.size(), 6u) << Narrow([&] {
        std::wstring keys;
        for (const auto& k : table.Keys()) keys += k + L" ";
        return keys;
    }());
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(table.children[i].key, entries[i].first) << "entry " << i + 1;
        EXPECT_EQ(table.children[i].Text(), entries[i].second) << Narrow(entries[i].first);
    }

    const VersionNode& varInfo = root.children[1];
    ASSERT_EQ(varInfo.Keys(), std::vector<std::wstring>{L"Translation"});
    ASSERT_EQ(varInfo.children[0].value.size(), 4u);
    WORD translation[2];
    std::memcpy(translation, varInfo.children[0].value.data(), 4);
    // The pair has to match the name of the string table: 040904B0 is language 0x0409 and code
    // page 0x04B0, which is 1200. A client reads this pair first and builds the table's path from
    // it, so a mismatch would leave it without any strings.
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 1200);

    // What a client reading the version through the system sees.
    DWORD ignored = 0;
    // A size of 0 means that the system finds no version information in the file, hence the fatal
    // check before the buffer is made.
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    wchar_t* text = nullptr;
    UINT length = 0;
    // The answer is a pointer into info and not a copy, so the buffer has to outlive its use.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\OriginalFilename",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_EQ(std::wstring(text), L"Pelbrook_Vantrel.dll");
}

// --- PE exports and imports -------------------------------------------------------------------

TEST_F(ServerTest, ExportsExactlyTheFourServerFunctionsAtOrdinalsOneToFour) {
    EXPECT_EQ(Headers()->FileHeader.Machine, kMachine);
    EXPECT_NE(Headers()->FileHeader.Characteristics & IMAGE_FILE_DLL, 0);
    const auto& directory = Directory(IMAGE_DIRECTORY_ENTRY_EXPORT);
    ASSERT_NE(directory.VirtualAddress, 0u);
    const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(Image() + directory.VirtualAddress);
    // Ordinals are counted from Base, so the four functions with indexes 0 to 3 get the ordinals 1
    // to 4.
    EXPECT_EQ(exports->Base, 1u);
    EXPECT_EQ(exports->NumberOfFunctions, 4u);
    ASSERT_EQ(exports->NumberOfNames, 4u);
    const auto* names = reinterpret_cast<const DWORD*>(Image() + exports->AddressOfNames);
    // This table runs parallel to the names and holds indexes into the function table, without the
    // base. DllRegisterServer has index 2 and so ordinal 1 + 2 = 3.
    const auto* ordinals = reinterpret_cast<const WORD*>(Image() + exports->AddressOfNameOrdinals);
    const struct {
        const char* name;
        WORD ordinal;
    } expected[] = {{"DllCanUnloadNow", 1}, {"DllGetClassObject", 2}, {"DllRegisterServer", 3}, {"DllUnregisterServer", 4}};
    // The names in an export table are sorted, since the loader searches them that way, and the
    // expected list is in the same alphabetical order. That is why both can be compared position
    // by position.
    for (DWORD i = 0; i < 4; ++i) {
        const char* name = reinterpret_cast<const char*>(Image() + names[i]);
        EXPECT_STREQ(name, expected[i].name);
        EXPECT_EQ(exports->Base + ordinals[i], expected[i].ordinal) << name;
        // Looks each function up both ways and expects one address, so a client that links by
        // ordinal reaches the same function as one that asks by name.
        EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(dll, MAKEINTRESOURCEA(expected[i].ordinal))),
                  reinterpret_cast<void*>(GetProcAddress(dll, expected[i].name)))
            << name;
    }
}

// The device library is loaded at the first device call from trusted folders only: an
// import would have the loader look for it in the host's folder, the current directory and
// on PATH, and keep the DLL from loading (and registering) where it is missing.
TEST_F(ServerTest, ImportsOnlySystemLibrariesAndNotTheDeviceLibrary) {
    const auto& directory = Directory(IMAGE_DIRECTORY_ENTRY_IMPORT);
    ASSERT_NE(directory.VirtualAddress, 0u);
    wchar_t systemFolder[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(systemFolder, MAX_PATH), 0u);

    // The import table has no count; it ends with an entry whose Name is 0. Each Name is an
    // address relative to the image, where the library's name stands as narrow text.
    for (const auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(Image() + directory.VirtualAddress);
         entry->Name; ++entry) {
        const std::string library = reinterpret_cast<const char*>(Image() + entry->Name);
        EXPECT_NE(lstrcmpiA(library.c_str(), "rapi.dll"), 0) << "the DLL imports rapi.dll";
        // Every import is a library of the system, never a compiler runtime.
        const std::wstring inSystem = std::wstring(systemFolder) + L"\\" + std::wstring(library.begin(), library.end());
        EXPECT_NE(GetFileAttributesW(inSystem.c_str()), INVALID_FILE_ATTRIBUTES) << library << " is no system library";
    }
    // Delay-loaded libraries stand in a table of their own, which the loop above does not see.
    // Without this check the device library could come in that way.
    const auto& delayed = Directory(IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT);
    EXPECT_EQ(delayed.VirtualAddress, 0u) << "no delay-loaded imports either";
}

// --- Class object and unloading -----------------------------------------------------------------

TEST_F(ServerTest, CanUnloadOnlyWithoutObjectsAndLocks) {
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(kClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // The class object is outside the count on purpose of the contract tested here: a client that
    // wants to keep the DLL between creations has to call LockServer, as further down.
    EXPECT_EQ(canUnloadNow(), S_OK) << "holding the class object does not keep the DLL";

    IDispatch* first = nullptr;
    IDispatch* second = nullptr;
    // Asks for the interface by its own id and receives it as IDispatch, which works because the
    // interface is derived from IDispatch. The second object is requested as IDispatch directly,
    // so both ways in are covered.
    ASSERT_EQ(factory->CreateInstance(nullptr, kInterfaceId, reinterpret_cast<void**>(&first)), S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&second)), S_OK);
    // Use one late-bound, so that the type information is loaded too.
    LPOLESTR name[] = {const_cast<LPOLESTR>(L"GetDLLVersion")};
    DISPID id = 0;
    ASSERT_EQ(second->GetIDsOfNames(IID_NULL, name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    DISPPARAMS none{};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(second->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    ASSERT_EQ(V_VT(&result), VT_BSTR);
    EXPECT_EQ(std::wstring(V_BSTR(&result)), L"1.0.40");
    VariantClear(&result);
    // The type information the DLL shares; a reference of this test's own shows its count.
    ITypeInfo* typeInfo = nullptr;
    // Held until the end of the count checks below. Without this reference the test could not ask
    // for the count after the DLL has given up its own.
    ASSERT_EQ(second->GetTypeInfo(0, LOCALE_USER_DEFAULT, &typeInfo), S_OK);

    IUnknown* extra = nullptr;
    // A second reference to the same object through another interface. After Release(second) it is
    // the only one left, so the object must still count as alive.
    ASSERT_EQ(second->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&extra)), S_OK);
    Release(first);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    Release(second);
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "a reference through another interface keeps the object";
    Release(extra);
    // AddRef and Release together change nothing, but Release answers the count that remains. This
    // is the way to read it, with the test's own reference included.
    typeInfo->AddRef();
    const ULONG referencesBefore = typeInfo->Release();
    // This call does more than answer: when nothing is alive, it also lets go of the cached type
    // information. The reading before it and the one after it must stay on either side of it.
    EXPECT_EQ(canUnloadNow(), S_OK);
    // Agreeing to unload, the DLL gives back its reference to the shared type information.
    typeInfo->AddRef();
    // One less than before: if the count was 2, the DLL's reference and the test's, it is now 1
    // and the test's alone. The Release after this line gives that one back.
    EXPECT_EQ(typeInfo->Release(), referencesBefore - 1);
    typeInfo->Release();

    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    // Locked twice, so that one unlock is not enough. A mere flag in place of a counter would
    // already answer S_OK after the first LockServer(FALSE).
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(canUnloadNow(), S_OK);

    // Refused creations leave nothing counted.
    IUnknown* created = reinterpret_cast<IUnknown*>(1);
    // Any non-null outer object has to be refused, and the factory itself is simply at hand to
    // serve as one. The output pointer starts as a non-null value, so the null found afterwards
    // must have been written by the call.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(factory), IID_IUnknown,
                                      reinterpret_cast<void**>(&created)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(created, nullptr);
    created = reinterpret_cast<IUnknown*>(1);
    // No object of this class is a class factory, so the request fails on the interface and not on
    // the class. An object made for the attempt has to be gone again, which the next canUnloadNow
    // confirms.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, reinterpret_cast<void**>(&created)), E_NOINTERFACE);
    EXPECT_EQ(created, nullptr);
    EXPECT_EQ(canUnloadNow(), S_OK);
    factory->Release();
}

TEST_F(ServerTest, ClassObjectOnlyForTheVantrelClass) {
    GUID nearlyOurs = kClassId;
    // Changes the lowest bit of the last byte, 0x0D to 0x0C. A comparison that stopped before the
    // end of the GUID would accept it.
    nearlyOurs.Data4[7] ^= 1;
    const struct {
        const char* name;
        GUID clsid;
    } refused[] = {
        {"interface id", kInterfaceId}, {"library id", kLibId}, {"null", GUID_NULL}, {"one bit off", nearlyOurs},
    };
    for (const auto& c : refused) {
        // A non-null start value, fresh for each case, shows that a refusal clears the output
        // pointer. A caller that checks the pointer instead of the result would otherwise use a
        // stray one.
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(getClassObject(c.clsid, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE) << c.name;
        EXPECT_EQ(object, nullptr) << c.name;
    }
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(kClassId, kInterfaceId, &object), E_NOINTERFACE) << "the class object is no Vantrel";
    EXPECT_EQ(object, nullptr);
    // There is nowhere to put an answer, so the call has to report that instead of writing through
    // the null pointer.
    EXPECT_EQ(getClassObject(kClassId, IID_IClassFactory, nullptr), E_POINTER);
}

// The second class from the built DLL: its class object, its objects counted toward
// unloading like Vantrel's, dispatch from the second library, and a nearly-equal CLSID
// refused.
TEST_F(ServerTest, ClassObjectOfTheDeviceClassAndItsObjectsKeepTheDll) {
    GUID nearlyDevice = kDeviceClassId;
    // Here the first field is altered, by its lowest bit, where the test of the Vantrel class
    // alters the last byte.
    nearlyDevice.Data1 ^= 1;
    void* refused = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(nearlyDevice, IID_IClassFactory, &refused), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(refused, nullptr);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(kDeviceClassId, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    EXPECT_EQ(canUnloadNow(), S_OK);
    IDispatch* device = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, kDeviceInterfaceId, reinterpret_cast<void**>(&device)), S_OK);
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    LPOLESTR name[] = {const_cast<LPOLESTR>(L"LastErrorCode")};
    DISPID id = 0;
    ASSERT_EQ(device->GetIDsOfNames(IID_NULL, name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    // The same id as in the row for LastErrorCode in kDeviceMembers: what the object answers at
    // run time must agree with what the type library tells early-bound clients.
    EXPECT_EQ(id, 3);
    DISPPARAMS none{};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(device->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(V_VT(&result), VT_I4);
    // A new object has no failure to report yet, and reading the code needs no device.
    EXPECT_EQ(V_I4(&result), 0);
    IUnknown* events = nullptr;
    // Asks for the interface through which clients attach their event handlers. The reference then
    // also serves to show that the object outlives the release of its first pointer.
    ASSERT_EQ(device->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&events)), S_OK);
    Release(device);
    EXPECT_EQ(canUnloadNow(), S_FALSE) << "a reference through another interface keeps it";
    Release(events);
    EXPECT_EQ(canUnloadNow(), S_OK);
    // Both classes at once: each counted.
    IUnknown* vantrel = nullptr;
    IClassFactory* vantrelFactory = nullptr;
    ASSERT_EQ(getClassObject(kClassId, IID_IClassFactory, reinterpret_cast<void**>(&vantrelFactory)), S_OK);
    ASSERT_EQ(vantrelFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&vantrel)), S_OK);
    // Reuses the pointer, which Release had set to null. The object is asked for as IUnknown this
    // time, and nothing but Release is called through it afterwards.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&device)), S_OK);
    Release(vantrel);
    // The Vantrel object is gone and the device object is still there. S_OK at this point would
    // mean that one class's count hides the other's, and COM could unload code that is still in
    // use.
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    Release(device);
    EXPECT_EQ(canUnloadNow(), S_OK);
    vantrelFactory->Release();
    factory->Release();
}

// --- Self-registration ------------------------------------------------------------------------

bool KeyExists(const std::wstring& key) {
    HKEY opened = nullptr;
    // Any failure counts as absent, not just a missing key. HKEY_CLASSES_ROOT is the merged view
    // of the user's and the machine's classes, so a key left in either of them is found.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return false;
    RegCloseKey(opened);
    return true;
}

// The text of a value, or "(missing)".
std::wstring ReadText(const std::wstring& key, const wchar_t* value) {
    // Zeroed, with the last character held back from the size given to the call, so the text is
    // terminated whatever the value contains. A null value name reads the key's default value.
    wchar_t buffer[1024] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    DWORD type = 0;
    // A value of another type is not accepted as text. The marker returned instead differs from
    // all expected texts, so a comparison fails and shows in its message that the value was not
    // there.
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), value, RRF_RT_REG_SZ, &type, buffer, &size) != ERROR_SUCCESS)
        return L"(missing)";
    return buffer;
}

// A registered path as a client finds it: without Wine's \\?\ prefix.
std::wstring WithoutPrefix(std::wstring path) { return path.compare(0, 4, L"\\\\?\\") == 0 ? path.substr(4) : path; }

// The second class, VantrelDevice, and its own type library (TYPELIB resource 2).
const struct {
    GUID classId, libId, interfaceId, eventsId;
    const wchar_t* progId;
    const wchar_t* versionedProgId;
} kDeviceClass = {
    kDeviceClassId, kDeviceLibId, kDeviceInterfaceId, kDeviceEventsId,
    L"Pelbrook_Vantrel.Device",
    L"Pelbrook_Vantrel.Device.1",
};
// Pure dispinterfaces are marshalled by the dispatch marshaller, dual ones by the
// automation marshaller.
const wchar_t kDispatchMarshaller[] = L"{00020420-0000-0000-C000-000000000046}";

// The top keys of both classes' registrations.
std::vector<std::wstring> RegistrationRoots() {
    // The leftover check and the snapshots both start from this list. A new top key written by the
    // registration has to be added here, or neither of them would notice it being left behind or
    // changed.
    return {L"CLSID\\" + GuidText(kClassId),
            std::wstring(kProgId),
            L"TypeLib\\" + GuidText(kLibId),
            L"Interface\\" + GuidText(kInterfaceId),
            L"CLSID\\" + GuidText(kDeviceClass.classId),
            kDeviceClass.progId,
            kDeviceClass.versionedProgId,
            L"TypeLib\\" + GuidText(kDeviceClass.libId),
            L"Interface\\" + GuidText(kDeviceClass.interfaceId),
            L"Interface\\" + GuidText(kDeviceClass.eventsId)};
}

// Registration and removal as regsvr32 does them, and what a client sees after each. The
// client tests' fixture registers the DLL after this program has run (ordered in CTest).
TEST_F(ServerTest, RegisterThenUnregisterAsClientsSeeIt) {
    const std::wstring classKey = L"CLSID\\" + GuidText(kClassId);
    const std::wstring libraryKey = L"TypeLib\\" + GuidText(kLibId);
    const std::wstring interfaceKey = L"Interface\\" + GuidText(kInterfaceId);
    CLSID found = GUID_NULL;
    // Remembered before anything is changed, so that the test can put a registration back at its
    // end. It is a yes or no and no copy: what gets restored is the registration of this DLL.
    const bool registeredBefore = SUCCEEDED(CLSIDFromProgID(kProgId, &found));

    ASSERT_EQ(registerServer(), S_OK);
    const std::wstring server = ReadText(classKey + L"\\InprocServer32", nullptr);
    EXPECT_TRUE(SameText(server, path)) << Narrow(server) << " vs " << Narrow(path);
    EXPECT_EQ(ReadText(classKey + L"\\InprocServer32", L"ThreadingModel"), L"Apartment");
    EXPECT_EQ(ReadText(std::wstring(kProgId) + L"\\CLSID", nullptr), GuidText(kClassId));
    // Versions are written in hexadecimal in the registry, so 45.0 is found under 2d.0, while the
    // API calls below take the plain 45.
    EXPECT_TRUE(KeyExists(libraryKey + L"\\2d.0\\0\\" + kSysKindKey)) << "type library 45.0, locale 0";
    EXPECT_EQ(ReadText(interfaceKey + L"\\ProxyStubClsid32", nullptr), kAutomationMarshaller);
    EXPECT_EQ(ReadText(interfaceKey + L"\\TypeLib", nullptr), GuidText(kLibId));
    Text libraryPath;
    ASSERT_EQ(QueryPathOfRegTypeLib(kLibId, 45, 0, 0, &libraryPath.value), S_OK);
    const std::wstring fileName = L"pelbrook_vantrel.dll";
    std::wstring lowered = libraryPath.Str();
    // Lower-cased in place, so that the search does not depend on letter case. Only the file name
    // is searched for, because the system may hand back the path in another form than the one the
    // fixture uses.
    CharLowerW(&lowered[0]);
    EXPECT_NE(lowered.find(fileName), std::wstring::npos) << Narrow(libraryPath.Str());

    // A client creates the object by its ProgID.
    ASSERT_EQ(CLSIDFromProgID(kProgId, &found), S_OK);
    EXPECT_TRUE(IsEqualCLSID(found, kClassId));
    IDispatch* object = nullptr;
    // In contrast to the class object tests, this goes through the registry: COM finds the path
    // under InprocServer32 and asks that DLL for the class, as a real client would have it.
    ASSERT_EQ(CoCreateInstance(found, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object)),
              S_OK);
    LPOLESTR name[] = {const_cast<LPOLESTR>(L"GetDLLVersion")};
    DISPID id = 0;
    ASSERT_EQ(object->GetIDsOfNames(IID_NULL, name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    DISPPARAMS none{};
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
    ASSERT_EQ(V_VT(&result), VT_BSTR);
    EXPECT_EQ(std::wstring(V_BSTR(&result)), L"1.0.40");
    VariantClear(&result);
    Release(object);

    ASSERT_EQ(unregisterServer(), S_OK);
    // For the type library the version's key is checked, since that is what this registration
    // added below the library's id.
    for (const auto& key : {classKey, std::wstring(kProgId), libraryKey + L"\\2d.0", interfaceKey})
        EXPECT_FALSE(KeyExists(key)) << Narrow(key) << " is still registered";
    // Removing twice has to succeed, so an uninstaller that runs again does not stop with an
    // error.
    EXPECT_EQ(unregisterServer(), S_OK) << "removing what is already gone";

    const HRESULT progId = CLSIDFromProgID(kProgId, &found);
    EXPECT_TRUE(FAILED(progId)) << Narrow(Hex(progId));
    const HRESULT created =
        CoCreateInstance(kClassId, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object));
    // The exact code matters: class not registered means that COM did not even try to load a
    // server. Another failure would point to entries that are still there but no longer work.
    EXPECT_EQ(created, REGDB_E_CLASSNOTREG) << Narrow(Hex(created));
    if (SUCCEEDED(created)) Release(object);

    if (registeredBefore) {
        EXPECT_EQ(registerServer(), S_OK);  // as it was found
    }
}

// The second class is registered beside the first, each with its own library: the
// device library as the DLL's second TYPELIB resource ("<dll>\2"), its dual interface
// and its events dispinterface marshalled through it. Unregistration takes all of it.
TEST_F(ServerTest, RegistersTheDeviceClassAndItsLibraryBesideTheFirst) {
    const std::wstring classKey = L"CLSID\\" + GuidText(kDeviceClass.classId);
    const std::wstring libraryVersionKey = L"TypeLib\\" + GuidText(kDeviceClass.libId) + L"\\1.0";
    const std::wstring interfaceKey = L"Interface\\" + GuidText(kDeviceClass.interfaceId);
    const std::wstring eventsKey = L"Interface\\" + GuidText(kDeviceClass.eventsId);
    const std::wstring progId = kDeviceClass.progId, versioned = kDeviceClass.versionedProgId;
    const std::wstring classId = GuidText(kDeviceClass.classId), libId = GuidText(kDeviceClass.libId);
    CLSID found = GUID_NULL;
    const bool registeredBefore = SUCCEEDED(CLSIDFromProgID(kProgId, &found));

    ASSERT_EQ(registerServer(), S_OK);
    const struct {
        std::wstring key;
        const wchar_t* value;
        std::wstring expected;
    } rows[] = {
        {classKey + L"\\InprocServer32", L"ThreadingModel", L"Both"},
        {classKey + L"\\ProgID", nullptr, versioned},
        {classKey + L"\\VersionIndependentProgID", nullptr, progId},
        {classKey + L"\\TypeLib", nullptr, libId},
        {classKey + L"\\VERSION", nullptr, L"1.0"},
        {progId + L"\\CLSID", nullptr, classId},
        {progId + L"\\CurVer", nullptr, versioned},
        {versioned + L"\\CLSID", nullptr, classId},
        {interfaceKey + L"\\ProxyStubClsid32", nullptr, kAutomationMarshaller},
        {interfaceKey + L"\\TypeLib", nullptr, libId},
        {eventsKey + L"\\ProxyStubClsid32", nullptr, kDispatchMarshaller},
        {eventsKey + L"\\TypeLib", nullptr, libId},
        // The first class keeps its own library.
        {L"CLSID\\" + GuidText(kClassId) + L"\\TypeLib", nullptr, GuidText(kLibId)},
        {L"Interface\\" + GuidText(kInterfaceId) + L"\\TypeLib", nullptr, GuidText(kLibId)},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(ReadText(row.key, row.value), row.expected) << Narrow(row.key) << " " << (row.value ? "value" : "");
    }
    const std::wstring server = ReadText(classKey + L"\\InprocServer32", nullptr);
    EXPECT_TRUE(SameText(server, path)) << Narrow(server) << " vs " << Narrow(path);
    const std::wstring library = WithoutPrefix(ReadText(libraryVersionKey + L"\\0\\" + kSysKindKey, nullptr));
    EXPECT_TRUE(SameText(library, path + L"\\2")) << Narrow(library) << " vs " << Narrow(path) << "\\2";
    for (const auto& id : {progId, versioned}) {
        EXPECT_EQ(CLSIDFromProgID(id.c_str(), &found), S_OK) << Narrow(id);
        EXPECT_TRUE(IsEqualCLSID(found, kDeviceClass.classId)) << Narrow(id);
    }

    // The registered library is the device library, not the first one again.
    ITypeLib* registered = nullptr;
    ASSERT_EQ(LoadRegTypeLib(kDeviceClass.libId, 1, 0, 0, &registered), S_OK);
    for (const GUID& guid : {kDeviceClass.classId, kDeviceClass.interfaceId, kDeviceClass.eventsId}) {
        ITypeInfo* info = nullptr;
        EXPECT_EQ(registered->GetTypeInfoOfGuid(guid, &info), S_OK) << Narrow(GuidText(guid));
        Release(info);
    }
    ITypeInfo* foreign = nullptr;
    EXPECT_EQ(registered->GetTypeInfoOfGuid(kInterfaceId, &foreign), TYPE_E_ELEMENTNOTFOUND);
    Release(foreign);
    Release(registered);

    ASSERT_EQ(unregisterServer(), S_OK);
    for (const auto& key : RegistrationRoots()) EXPECT_FALSE(KeyExists(key)) << Narrow(key) << " is still registered";
    EXPECT_TRUE(FAILED(CLSIDFromProgID(kDeviceClass.progId, &found)));
    EXPECT_TRUE(FAILED(CLSIDFromProgID(kDeviceClass.versionedProgId, &found)));

    if (registeredBefore) {
        EXPECT_EQ(registerServer(), S_OK);  // as it was found
    }
}

// --- Two copies of the DLL ---------------------------------------------------------------------


// Every key and value of our registration, in our view, as one text: equal texts, equal
// registrations. Missing trees add nothing.
void DumpTree(HKEY parent, const std::wstring& key, std::wstring& out) {
    // A missing key ends the function without a trace in the text, so nothing registered gives an
    // empty snapshot. Keys are opened by their full name from parent, and each line in brackets
    // therefore shows the complete path.
    HKEY opened = nullptr;
    if (RegOpenKeyExW(parent, key.c_str(), 0, KEY_READ, &opened) != ERROR_SUCCESS) return;
    out += L"[" + key + L"]\n";
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256;
        BYTE data[2048];
        DWORD dataSize = sizeof data;
        DWORD type = 0;
        if (RegEnumValueW(opened, i, name, &nameLength, nullptr, &type, data, &dataSize) != ERROR_SUCCESS) break;
        // The type number is part of the text, so a value changed from REG_SZ to REG_EXPAND_SZ
        // makes a difference even with the same content.
        out += std::wstring(name, nameLength) + L"(" + std::to_wstring(type) + L")=";
        // Just strings are written out with their content; values of other types appear by name
        // and type. The text is cut at its first null character, because a stored string may or
        // may not include its terminator.
        if (type == REG_SZ || type == REG_EXPAND_SZ)
            out += std::wstring(reinterpret_cast<const wchar_t*>(data), dataSize / sizeof(wchar_t)).c_str();
        out += L"\n";
    }
    // The names are collected first and the key is closed before descending, so there is no handle
    // open while the recursion runs through the children.
    std::vector<std::wstring> children;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256;
        if (RegEnumKeyExW(opened, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.emplace_back(name, nameLength);
    }
    RegCloseKey(opened);
    for (const auto& child : children) DumpTree(parent, key + L"\\" + child, out);
}

// The roots come in a fixed order, so two snapshots can be compared as plain strings. Tests use
// the empty text to mean that nothing of either class is registered.
std::wstring RegistrationSnapshot() {
    std::wstring out;
    for (const auto& key : RegistrationRoots()) DumpTree(HKEY_CLASSES_ROOT, key, out);
    return out;
}

// Creates the key if it is not there and sets its default value. The assertions in here end just
// this helper and not the test that called it; the failure is recorded, and the caller goes on.
void SetDefaultText(const std::wstring& key, const std::wstring& value, DWORD type = REG_SZ) {
    HKEY opened = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &opened, nullptr),
              ERROR_SUCCESS)
        << Narrow(key);
    // The size is in bytes and includes the terminator: a text of three characters is stored as (3
    // + 1) * 2 = 8 bytes. The status is kept and checked after the key is closed, so a failure
    // leaves no handle open.
    const LONG status = RegSetValueExW(opened, nullptr, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(opened);
    ASSERT_EQ(status, ERROR_SUCCESS) << Narrow(key);
}

// GetTempPathW ends its answer with a backslash, so a folder name can be appended directly, as for
// kCopiesFolder.
std::wstring TempFolder() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, buffer);
    return std::wstring(buffer, n);
}

// Wine names a module loaded from a share UNC\server\share\...; Windows, as here,
// \\server\share\... (the form the registration compares with).
DWORD WINAPI ModuleFileNameAsOnWindows(HMODULE module, LPWSTR buffer, DWORD size) {
    // The parameters have to be exactly those of GetModuleFileNameW, because this function is put
    // in its place in a module's imports and is called as if it were the original.
    wchar_t name[MAX_PATH] = L"";
    const DWORD length = GetModuleFileNameW(module, name, MAX_PATH);
    std::wstring text(name, length);
    // Turns UNC\server\share into \\server\share: cutting three characters leaves \server\share,
    // and one more backslash goes in front. Other names pass through unchanged.
    if (text.compare(0, 4, L"UNC\\") == 0) text = L"\\" + text.substr(3);
    // Keeps to the contract of the replaced function: size counts the terminator as well, and a
    // buffer that is too small gives size as the result and an error code. The equal case is too
    // small too, as the terminator would not fit.
    if (text.size() >= size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return static_cast<DWORD>(text.size());
}

// Folder names long enough to have a short form that differs.
const std::wstring kCopiesFolder = TempFolder() + L"Vantrel server test copies";

// A copy of the built DLL and the device stand-in in a folder of its own, loaded as a
// second module: its registration entry points register that file.
class DllCopy {
public:
    // In kCopiesFolder\<name>, or in `inFolder` when one is given.
    DllCopy(const std::wstring& builtDll, const std::wstring& name, const std::wstring& inFolder = L"")
        : folder(inFolder.empty() ? kCopiesFolder + L"\\" + name : inFolder) {
        // Includes the trailing backslash, so the library standing in for the device can be found
        // by adding its name; it is expected beside the built DLL.
        const std::wstring builtFolder = builtDll.substr(0, builtDll.find_last_of(L'\\') + 1);
        // The parent has to exist before the folder in it can be made. The results are not looked
        // at, since a folder that already exists is reported as a failure; a real problem shows
        // when the files are copied.
        CreateDirectoryW(kCopiesFolder.c_str(), nullptr);
        CreateDirectoryW(folder.c_str(), nullptr);
        path = folder + L"\\Pelbrook_Vantrel.dll";
        // FALSE allows overwriting, so files left by an earlier run are replaced. The second file
        // is copied only if the first one succeeded, and copied is true only if both are in place.
        copied = CopyFileW(builtDll.c_str(), path.c_str(), FALSE) &&
                 CopyFileW((builtFolder + L"rapi.dll").c_str(), (folder + L"\\rapi.dll").c_str(), FALSE);
        // A file under another full path is loaded as a module of its own, with its own state,
        // even though the same DLL is already loaded by the fixture. The whole idea of two rival
        // copies rests on that.
        module = copied ? LoadLibraryW(path.c_str()) : nullptr;
        // A constructor has no result to give, so a failure leaves the pointers null. Tests have
        // to ask Ready() before they call anything.
        if (module) {
            registerServer =
                reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
            unregisterServer =
                reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllUnregisterServer")));
        }
    }
    // The order matters: first COM drops its reference, then this object drops its own, and then
    // the file can be deleted, because a DLL that is still mapped cannot be.
    ~DllCopy() {
        // COM lets go of a server it loaded once the server agrees to unload.
        CoFreeUnusedLibrariesEx(0, 0);
        if (module) FreeLibrary(module);
        // Best effort: what is left is overwritten by a later run.
        DeleteFileW(path.c_str());
        DeleteFileW((folder + L"\\rapi.dll").c_str());
        RemoveDirectoryW(folder.c_str());
        // Removes a folder only when it is empty, so while another copy still exists this does
        // nothing, and the last copy to go takes the common folder with it.
        RemoveDirectoryW(kCopiesFolder.c_str());
    }
    // A copy of this object would free the module and delete the files a second time, while the
    // first might still be calling into them.
    DllCopy(const DllCopy&) = delete;
    DllCopy& operator=(const DllCopy&) = delete;

    bool Ready() const { return copied && module && registerServer && unregisterServer; }

    const std::wstring folder;
    std::wstring path;
    bool copied = false;
    HMODULE module = nullptr;
    RegisterFn registerServer = nullptr;
    RegisterFn unregisterServer = nullptr;
};

// The module whose code serves an object: the one that holds its first vtable.
HMODULE ServingModule(IUnknown* object) {
    // An object begins with a pointer to its vtable, and the vtable lies in the image of the DLL
    // that made the object. Asking which module contains that address identifies the server. The
    // result stays null if the address belongs to no module.
    HMODULE module = nullptr;
    // The first flag makes the call take an address where it normally takes a name, hence the odd
    // cast. The second takes no reference on the module, so the caller has nothing to free and
    // cannot keep a copy loaded by accident.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       *reinterpret_cast<LPCWSTR*>(object), &module);
    return module;
}

// What a client finds after registration: the class, the library and the object of one copy.
void ExpectRegisteredCopy(const DllCopy& copy) {
    const std::wstring classKey = L"CLSID\\" + GuidText(kClassId);
    const std::wstring server = ReadText(classKey + L"\\InprocServer32", nullptr);
    // Both classes and both libraries have to name the same copy. A registration that moved just
    // one of the classes over to the new file would be caught by the comparisons that follow.
    EXPECT_TRUE(SameText(server, copy.path)) << Narrow(server) << " vs " << Narrow(copy.path);
    const std::wstring library =
        WithoutPrefix(ReadText(L"TypeLib\\" + GuidText(kLibId) + L"\\2d.0\\0\\" + kSysKindKey, nullptr));
    EXPECT_TRUE(SameText(library, copy.path)) << Narrow(library) << " vs " << Narrow(copy.path);
    EXPECT_EQ(ReadText(L"Interface\\" + GuidText(kInterfaceId) + L"\\ProxyStubClsid32", nullptr),
              kAutomationMarshaller);
    const std::wstring deviceServer =
        ReadText(L"CLSID\\" + GuidText(kDeviceClass.classId) + L"\\InprocServer32", nullptr);
    EXPECT_TRUE(SameText(deviceServer, copy.path)) << Narrow(deviceServer) << " vs " << Narrow(copy.path);
    const std::wstring deviceLibrary =
        WithoutPrefix(ReadText(L"TypeLib\\" + GuidText(kDeviceClass.libId) + L"\\1.0\\0\\" + kSysKindKey, nullptr));
    EXPECT_TRUE(SameText(deviceLibrary, copy.path + L"\\2")) << Narrow(deviceLibrary) << " vs " << Narrow(copy.path);
    EXPECT_EQ(ReadText(L"Interface\\" + GuidText(kDeviceClass.interfaceId) + L"\\ProxyStubClsid32", nullptr),
              kAutomationMarshaller);

    CLSID found = GUID_NULL;
    ASSERT_EQ(CLSIDFromProgID(kProgId, &found), S_OK);
    IDispatch* object = nullptr;
    ASSERT_EQ(CoCreateInstance(found, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&object)),
              S_OK);
    // The registry may name the right file while COM still serves objects from another copy it has
    // loaded. Comparing modules settles which code is really running.
    EXPECT_EQ(ServingModule(object), copy.module) << "the object does not come from " << Narrow(copy.path);
    LPOLESTR name[] = {const_cast<LPOLESTR>(L"GetDLLVersion")};
    DISPID id = 0;
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
    DISPPARAMS none{};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(V_VT(&result), VT_BSTR);
    // The check above does not stop the function, so the string is read only if there is one;
    // reading another type as a BSTR would follow a meaningless pointer.
    if (V_VT(&result) == VT_BSTR) {
        EXPECT_EQ(std::wstring(V_BSTR(&result)), L"1.0.40");
    }
    VariantClear(&result);
    Release(object);

    ITypeLib* registered = nullptr;
    EXPECT_EQ(LoadRegTypeLib(kLibId, 45, 0, 0, &registered), S_OK) << "the registered library cannot be loaded";
    Release(registered);
}

// Two copies registered one after the other: the last one registered is the one clients
// use. Unregistering the other changes nothing; unregistering the registered one removes
// everything, and the other then finds nothing to remove.
TEST_F(ServerTest, UnregisteringOneCopyLeavesTheOtherRegistered) {
    CLSID found = GUID_NULL;
    const bool registeredBefore = SUCCEEDED(CLSIDFromProgID(kProgId, &found));
    // The four rows combine both orders of registering with both orders of unregistering, so the
    // result cannot hinge on which of the two copies came first.
    const struct {
        const char* name;
        bool secondRegisteredFirst;  // B then A rather than A then B
        bool staleUnregistersFirst;  // the copy registered first is the first to unregister
    } cases[] = {
        {"A then B, unregister A then B", false, true},
        {"A then B, unregister B then A", false, false},
        {"B then A, unregister B then A", true, true},
        {"B then A, unregister A then B", true, false},
    };
    // Both are made once and used for all the cases. They are destroyed at the end of the test in
    // reverse order, after the registration has been taken away.
    DllCopy a(path, L"copy A"), b(path, L"copy B");
    ASSERT_TRUE(a.Ready()) << Narrow(a.path) << ", error " << GetLastError();
    ASSERT_TRUE(b.Ready()) << Narrow(b.path) << ", error " << GetLastError();
    // With one shared module, both copies would register the same path, and the cases below would
    // compare a file with itself.
    ASSERT_NE(a.module, b.module) << "the copies must load as modules of their own";

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // first and second mean the order of registration and not the copies' names. In the row "B
        // then A, unregister A then B", first is b and second is a, and a, being the registered
        // one, unregisters first.
        DllCopy& first = c.secondRegisteredFirst ? b : a;
        DllCopy& second = c.secondRegisteredFirst ? a : b;
        ASSERT_EQ(first.registerServer(), S_OK);
        // No unregistration comes in between: registering the second copy has to take over all the
        // entries of the first.
        ASSERT_EQ(second.registerServer(), S_OK);
        ExpectRegisteredCopy(second);

        if (c.staleUnregistersFirst) {
            const std::wstring before = RegistrationSnapshot();
            // Success although nothing is removed: the entries belong to the other copy, and that
            // is no error for the caller.
            EXPECT_EQ(first.unregisterServer(), S_OK);
            EXPECT_EQ(RegistrationSnapshot(), before) << "unregistering the copy that is not registered changed:\n"
                                                      << Narrow(before) << "\nto\n"
                                                      << Narrow(RegistrationSnapshot());
            // The unchanged snapshot proves that the entries are intact; this shows in addition
            // that a client still gets a working object from the second copy.
            ExpectRegisteredCopy(second);
            EXPECT_EQ(second.unregisterServer(), S_OK);
        } else {
            EXPECT_EQ(second.unregisterServer(), S_OK);
            EXPECT_EQ(RegistrationSnapshot(), L"") << "left after unregistering the registered copy";
            // Nothing is left to remove at this point, and the copy whose entries were replaced
            // long before still has to report success.
            EXPECT_EQ(first.unregisterServer(), S_OK);
        }
        // Checked after each case, as the next one starts from here. Entries left behind by one
        // case would otherwise blur the snapshots of the following one.
        EXPECT_EQ(RegistrationSnapshot(), L"") << "left after both";
        const HRESULT progId = CLSIDFromProgID(kProgId, &found);
        EXPECT_TRUE(FAILED(progId)) << Narrow(Hex(progId));
    }
    if (registeredBefore) {
        EXPECT_EQ(registerServer(), S_OK);  // as it was found
    }
}

// The registry may name the file in another form than the module's own path: Wine writes
// the library's path with \\?\, Windows without it, an installer may write other letter
// case or the short form, and a class's server may be quoted or expandable. Each still
// names this file; a path of another file never does.
TEST_F(ServerTest, UnregisterRecognisesThisFileInEveryFormAndNoOtherFile) {
    CLSID found = GUID_NULL;
    const bool registeredBefore = SUCCEEDED(CLSIDFromProgID(kProgId, &found));
    DllCopy a(path, L"copy A");
    ASSERT_TRUE(a.Ready()) << Narrow(a.path) << ", error " << GetLastError();
    wchar_t shortPath[MAX_PATH] = {};
    // The result is the length written, so 0 means failure. The short form is the one with the 8.3
    // names of the folders.
    ASSERT_GT(GetShortPathNameW(a.path.c_str(), shortPath, MAX_PATH), 0u);
    std::wstring upper = a.path;
    CharUpperW(&upper[0]);
    const std::wstring folderName = a.folder.substr(a.folder.find_last_of(L'\\') + 1);
    // Makes the expandable form below resolve to this copy. Set in the process of the test, where
    // the DLL runs too, so the DLL sees it when it expands the text; taken away again further
    // down.
    SetEnvironmentVariableW(L"VANTREL_TEST_COPIES", kCopiesFolder.c_str());

    // Two forms are tried for the class's server alone and have libraryToo false, so the library's
    // entry stays as the registration wrote it. The last three rows name other files, among them
    // one with the same file name in another folder and one that merely begins with this path.
    const struct {
        const char* name;
        std::wstring value;
        DWORD type;
        bool libraryToo;  // written as the library's path as well as the class's server
        bool namesThisFile;
    } forms[] = {
        {"as registered", a.path, REG_SZ, true, true},
        {"upper case", upper, REG_SZ, true, true},
        {"with \\\\?\\", L"\\\\?\\" + a.path, REG_SZ, true, true},
        {"short form", shortPath, REG_SZ, true, true},
        {"in quotes", L"\"" + a.path + L"\"", REG_SZ, false, true},
        {"expandable", L"%VANTREL_TEST_COPIES%\\" + folderName + L"\\Pelbrook_Vantrel.dll", REG_EXPAND_SZ, false, true},
        {"the built DLL", path, REG_SZ, true, false},
        {"a longer name", a.path + L".old", REG_SZ, true, false},
        {"a missing file of that name", L"C:\\Nowhere\\Pelbrook_Vantrel.dll", REG_SZ, true, false},
    };
    // The short-form row would otherwise repeat the first row and prove nothing. Not fatal, as the
    // other forms are still worth trying.
    EXPECT_NE(std::wstring(shortPath), a.path) << "no short form to try";
    const std::wstring serverKey = L"CLSID\\" + GuidText(kClassId) + L"\\InprocServer32";
    const std::wstring libraryKey = L"TypeLib\\" + GuidText(kLibId) + L"\\2d.0\\0\\" + kSysKindKey;
    const std::wstring deviceServerKey = L"CLSID\\" + GuidText(kDeviceClass.classId) + L"\\InprocServer32";
    const std::wstring deviceLibraryKey =
        L"TypeLib\\" + GuidText(kDeviceClass.libId) + L"\\1.0\\0\\" + kSysKindKey;
    for (const auto& form : forms) {
        SCOPED_TRACE(std::string(form.name) + ": " + Narrow(form.value));
        // Each form starts from a complete, regular registration, and then just the paths are
        // overwritten. What unregistering does afterwards depends on those paths alone.
        ASSERT_EQ(a.registerServer(), S_OK);
        SetDefaultText(serverKey, form.value, form.type);
        SetDefaultText(deviceServerKey, form.value, form.type);
        if (form.libraryToo) {
            SetDefaultText(libraryKey, form.value, form.type);
            // The device library is the second resource of the same file.
            SetDefaultText(deviceLibraryKey, form.value + L"\\2", form.type);
        }
        // Taken after the paths were changed, so for a foreign file the comparison asks that
        // exactly these altered entries survive.
        const std::wstring before = RegistrationSnapshot();
        EXPECT_EQ(a.unregisterServer(), S_OK);
        if (form.namesThisFile) {
            EXPECT_EQ(RegistrationSnapshot(), L"") << "left:\n" << Narrow(RegistrationSnapshot());
        } else {
            EXPECT_EQ(RegistrationSnapshot(), before) << "changed to:\n" << Narrow(RegistrationSnapshot());
            // Clean up for the next form: the registry names this copy again.
            ASSERT_EQ(a.registerServer(), S_OK);
            ASSERT_EQ(a.unregisterServer(), S_OK);
            EXPECT_EQ(RegistrationSnapshot(), L"");
        }
    }
    // The device library registered by the file's name alone (as LoadTypeLibEx under Wine
    // would register it) still names this file: it goes too.
    {
        SCOPED_TRACE("the device library without its resource number");
        ASSERT_EQ(a.registerServer(), S_OK);
        // Writes the path without \2 for the device library only; the other entries stay as
        // registered.
        SetDefaultText(deviceLibraryKey, a.path);
        EXPECT_EQ(a.unregisterServer(), S_OK);
        EXPECT_EQ(RegistrationSnapshot(), L"") << "left:\n" << Narrow(RegistrationSnapshot());
    }
    // A null value deletes the variable from the environment of the process.
    SetEnvironmentVariableW(L"VANTREL_TEST_COPIES", nullptr);

    // A copy on a network share, registered in the long form of its path, \\?\UNC\...
    // Wine serves \\server\share from the prefix's dosdevices\unc folder.
    wchar_t prefix[MAX_PATH] = L"";
    // The answer is 0 when the variable is not set, and the size needed when the buffer is too
    // small, which is at least MAX_PATH. In both cases there is no usable prefix, and this part is
    // left out with a message.
    const DWORD prefixLength = GetEnvironmentVariableW(L"WINEPREFIX", prefix, MAX_PATH);
    if (prefixLength == 0 || prefixLength >= MAX_PATH) {
        std::printf("[ SKIPPED  ] no Wine prefix: the network share row needs one\n");
    } else {
        std::wstring share = L"Z:" + std::wstring(prefix) + L"\\dosdevices\\unc";
        std::replace(share.begin(), share.end(), L'/', L'\\');
        // CreateDirectoryW makes one level at a time, so the path grows part by part; the empty
        // first part stands for the unc folder itself. Levels that exist already report a failure,
        // which is ignored, and a share that does not work shows in Ready().
        for (const wchar_t* part : {L"", L"\\vantrel-test", L"\\share"}) {
            share += part;
            CreateDirectoryW(share.c_str(), nullptr);
        }
        // The name is left empty because the folder is given outright, and the files go directly
        // into the share.
        DllCopy shared(path, L"", L"\\\\vantrel-test\\share");
        ASSERT_TRUE(shared.Ready()) << Narrow(shared.path) << ", error " << GetLastError();
        const std::wstring longForm = L"\\\\?\\UNC\\vantrel-test\\share\\Pelbrook_Vantrel.dll";
        // Gives the DLL on the share the name that Windows would report, so the long form in the
        // registry has something to match. Declared after shared, so it is destroyed first, while
        // the module it was made for is still loaded.
        const vt::ImportPatch windowsName("kernel32.dll", "GetModuleFileNameW",
                                          reinterpret_cast<void*>(&ModuleFileNameAsOnWindows), shared.module);
        ASSERT_TRUE(windowsName.Applied());
        SCOPED_TRACE(Narrow(longForm) + " names " + Narrow(shared.path));
        // Wine loads no type library from a share: the built DLL's entries, pointed at the copy.
        ASSERT_EQ(registerServer(), S_OK);
        // From here on the four entries that name a file all point to the copy on the share, in
        // the long form. The remaining entries are those of the built DLL and name no file.
        SetDefaultText(serverKey, longForm, REG_SZ);
        SetDefaultText(libraryKey, longForm, REG_SZ);
        SetDefaultText(deviceServerKey, longForm, REG_SZ);
        SetDefaultText(deviceLibraryKey, longForm + L"\\2", REG_SZ);
        // The copy has to see that \\?\UNC\server\share and \\server\share mean the same file, and
        // then remove entries that it did not write itself.
        EXPECT_EQ(shared.unregisterServer(), S_OK);
        EXPECT_EQ(RegistrationSnapshot(), L"") << "left:\n" << Narrow(RegistrationSnapshot());
        // If the copy did not recognise itself, its entries would stay in the registry and disturb
        // whatever runs next. The built DLL first takes them over and then removes them under its
        // own path.
        if (RegistrationSnapshot() != L"") {
            ASSERT_EQ(registerServer(), S_OK);
            ASSERT_EQ(unregisterServer(), S_OK);
        }
    }
    if (registeredBefore) {
        EXPECT_EQ(registerServer(), S_OK);  // as it was found
    }
}

}  // namespace
