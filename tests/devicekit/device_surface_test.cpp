// VantrelDevice as a COM object: its interfaces, class information, the connection point
// and its enumerators, a member called from inside a Progress handler, and hostile input
// through IDispatch (run under the heap check: a value freed twice shows only there).
#include "DeviceClassSupport.h"

namespace dk {
namespace {

// Fixture for the tests below: it adds one late-bound call helper to the shared device fixture.
// The tests use object both through its typed methods and through IDispatch, so a rule can be
// checked on either path.
class SurfaceTest : public DeviceClassTest {
protected:
    // Invoke by name with arguments in call order; the HRESULT, with EXCEPINFO's code
    // when the member raised.
    HRESULT Invoke(const wchar_t* name, std::vector<VARIANT> args, VARIANT* result = nullptr,
                   UINT* argumentError = nullptr, DISPID* named = nullptr, UINT namedCount = 0) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = 0;
        EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
        // Automation wants rgvarg backwards, the last argument first: {path, program} becomes
        // rgvarg[0] = program and rgvarg[1] = path. The VARIANTs are copied bit by bit, so strings
        // and objects in them still belong to the caller and are not cleared here.
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        // The named DISPIDs pair with the first namedCount entries of rgvarg. An empty call passes
        // a null rgvarg with a count of 0, which is a valid frame.
        DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), named, static_cast<UINT>(reversed.size()),
                          namedCount};
        // Takes the answer when the caller did not ask for it, so that a string or object in it is
        // still freed below. When the caller gave a result, this one stays empty and clearing it
        // does nothing; the caller then owns the answer.
        VARIANT ignored;
        VariantInit(&ignored);
        EXCEPINFO exception{};
        // Starts at a value that is no real position here, so a test that expects 0 proves that
        // Invoke wrote the argument's index.
        UINT where = 0xFFFF;
        // Both flags are passed, as script engines do, so one helper reaches methods and readable
        // properties alike.
        const HRESULT hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                          &params, result ? result : &ignored, &exception, &where);
        VariantClear(&ignored);
        if (argumentError) *argumentError = where;
        // The three strings of EXCEPINFO belong to the caller of Invoke. SysFreeString accepts
        // null, so this is right for calls that raised nothing as well.
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
        // DISP_E_EXCEPTION says only that the member raised something; scode holds the member's
        // own code. Unwrapping it lets one expected HRESULT cover both a refusal by the dispatch
        // layer and a failure inside the member.
        return hr == DISP_E_EXCEPTION ? exception.scode : hr;
    }
};

// Borrows the string instead of copying it: the BSTR's owner must outlive the VARIANT, and the
// VARIANT must not be cleared. A null BSTR is allowed, and one test row depends on that.
VARIANT Text(BSTR text) {
    VARIANT value;
    V_VT(&value) = VT_BSTR;
    V_BSTR(&value) = text;
    return value;
}
// Makes a by-reference VARIANT. The type must carry VT_BYREF, and what the pointer leads to must
// outlive the VARIANT, since only the address is kept; null is passed on purpose in two cases
// below.
VARIANT Of(VARTYPE type, void* reference) {
    VARIANT value;
    V_VT(&value) = type;
    V_BYREF(&value) = reference;
    return value;
}

TEST_F(SurfaceTest, InterfacesClassInformationAndTheConnectionPoint) {
    // The object has several COM bases, each bringing its own IUnknown, so the conversion has to
    // go through one named interface to be unambiguous.
    IUnknown* self = static_cast<IVantrelDevice*>(object);
    const IID answered[] = {IID_IUnknown, IID_IDispatch, IID_IVantrelDevice, IID_ISupportErrorInfo,
                            IID_IProvideClassInfo, IID_IProvideClassInfo2, IID_IConnectionPointContainer};
    for (const IID& iid : answered) {
        IUnknown* got = nullptr;
        // Whatever interface comes back is held as IUnknown: each COM interface starts with the
        // same three methods, so Release can be called without knowing the type.
        EXPECT_EQ(self->QueryInterface(iid, reinterpret_cast<void**>(&got)), S_OK);
        if (got) got->Release();
    }
    // Starts as a non-null value, so the check after the call shows that a refused QueryInterface
    // cleared the pointer itself.
    IUnknown* none = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(self->QueryInterface(IID__Vantrel, reinterpret_cast<void**>(&none)), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    // The class's own description, and its default source: what WithEvents and
    // WScript.ConnectObject read.
    ITypeInfo* classInfo = nullptr;
    ASSERT_EQ(object->GetClassInfo(&classInfo), S_OK);
    TYPEATTR* type = nullptr;
    ASSERT_EQ(classInfo->GetTypeAttr(&type), S_OK);
    EXPECT_TRUE(IsEqualGUID(type->guid, CLSID_VantrelDevice));
    EXPECT_EQ(type->typekind, TKIND_COCLASS);
    // The TYPEATTR belongs to the type information: it has to be given back through the same
    // ITypeInfo, after its last use and before that ITypeInfo is released.
    classInfo->ReleaseTypeAttr(type);
    classInfo->Release();
    GUID source = GUID_NULL;
    EXPECT_EQ(object->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    EXPECT_TRUE(IsEqualGUID(source, DIID_DVantrelDeviceEvents));
    // GetGUID knows one kind, the default source interface; another number is refused as a wrong
    // argument.
    EXPECT_EQ(object->GetGUID(2, &source), E_INVALIDARG);
    EXPECT_EQ(object->InterfaceSupportsErrorInfo(IID_IVantrelDevice), S_OK);
    // S_FALSE is a success code, so the value itself is compared; a SUCCEEDED test could not tell
    // the two answers apart.
    EXPECT_EQ(object->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);

    IConnectionPoint* point = nullptr;
    // The connection point is found by the event interface's own IID. Asking for plain IDispatch
    // does not find it, although a sink that answers only IDispatch may be advised on it below.
    EXPECT_EQ(object->FindConnectionPoint(IID_IDispatch, &point), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(point, nullptr);
    IEnumConnectionPoints* points = nullptr;
    ASSERT_EQ(object->EnumConnectionPoints(&points), S_OK);
    IConnectionPoint* listed[2] = {};
    ULONG fetched = 0;
    // Asking for two and getting S_FALSE with one fetched proves that there is exactly one
    // connection point. The pointer in listed[0] carries a reference, given back at the end of the
    // test.
    EXPECT_EQ(points->Next(2, listed, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    IID iid = GUID_NULL;
    EXPECT_EQ(listed[0]->GetConnectionInterface(&iid), S_OK);
    EXPECT_TRUE(IsEqualIID(iid, DIID_DVantrelDeviceEvents));
    IConnectionPointContainer* container = nullptr;
    EXPECT_EQ(listed[0]->GetConnectionPointContainer(&container), S_OK);
    // The two pointers are compared as the same base interface, because the bases of one object
    // lie at different addresses. The container came with a reference of its own, hence the
    // Release that follows.
    EXPECT_EQ(static_cast<void*>(container), static_cast<void*>(static_cast<IConnectionPointContainer*>(object)));
    container->Release();

    // Advise, enumerate, unadvise; the sinks are released with their connections.
    ProgressSink first, second;
    DWORD one = 0, two = 0;
    ASSERT_EQ(listed[0]->Advise(&first, &one), S_OK);
    ASSERT_EQ(listed[0]->Advise(&second, &two), S_OK);
    EXPECT_NE(one, two);
    // Set to 1 first, so the 0 below shows that a refused Advise clears the cookie.
    DWORD refused = 1;
    EXPECT_EQ(listed[0]->Advise(nullptr, &refused), E_POINTER);
    EXPECT_EQ(refused, 0u);
    vt::CountedDispatch plain;  // answers IDispatch only, as script sinks may
    DWORD three = 0;
    EXPECT_EQ(listed[0]->Advise(&plain, &three), S_OK);
    IEnumConnections* connections = nullptr;
    ASSERT_EQ(listed[0]->EnumConnections(&connections), S_OK);
    // There is room for four but three sinks are connected, so Next answers S_FALSE and a count of
    // 3.
    CONNECTDATA data[4] = {};
    fetched = 0;
    EXPECT_EQ(connections->Next(4, data, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 3u);
    // Each CONNECTDATA carries a reference on its sink that the caller must release; without this
    // the counts checked below would stay above 1.
    for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
    connections->Release();
    EXPECT_EQ(listed[0]->Unadvise(two), S_OK);
    // A cookie is spent once it is used: giving it again is refused and leaves the other two
    // connections in place.
    EXPECT_EQ(listed[0]->Unadvise(two), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(second.references, 1u);

    PutDesktop(L"f", vt::PatternBytes(10));
    Bstr from(Desktop(L"f")), to(L"\\f");
    ASSERT_EQ(object->CopyToDevice(from.Get(), to.Get(), VARIANT_FALSE), S_OK);
    // Ten bytes fit in one piece, and one event carrying the full count is expected. The exact
    // comparison also catches a repeated event.
    EXPECT_EQ(first.done, std::vector<double>{10});
    EXPECT_TRUE(second.done.empty()) << "unadvised";
    EXPECT_EQ(plain.invoked, 1) << "a sink with IDispatch only gets the event too";
    EXPECT_EQ(listed[0]->Unadvise(one), S_OK);
    EXPECT_EQ(listed[0]->Unadvise(three), S_OK);
    EXPECT_EQ(first.references, 1u);
    EXPECT_EQ(plain.references, 1u);
    listed[0]->Release();
    points->Release();
}

// A Progress handler may read LastError; a device member called from inside it is refused
// rather than run in the middle of the copy, and the copy goes on.
TEST_F(SurfaceTest, AMemberCalledFromAProgressHandlerIsRefused) {
    // With pieces of 4096 bytes, 10000 bytes take three (4096, 4096 and 1808), so the handler runs
    // while the copy still has work to do. The interval of 0 keeps events from being held back by
    // time.
    PutDesktop(L"f", vt::PatternBytes(10000));
    devicekit::SetPieceSize(4096);
    devicekit::SetProgressInterval(0);
    ProgressSink sink;
    std::vector<HRESULT> inner;
    std::vector<std::wstring> innerSides;
    // Another object of the same thread is refused too: the device lock is this thread's,
    // held by the copy that raised the event.
    VantrelDevice* other = new VantrelDevice();
    std::vector<HRESULT> otherInner;
    // Runs inside the copy, on its thread. The other object is asked first and this one second, so
    // the LastError values read afterwards belong to the refused call on this object.
    sink.during = [&] {
        double bytes = 0;
        otherInner.push_back(other->FileSize(Bstr(L"\\f").Get(), &bytes));
        inner.push_back(object->FileSize(Bstr(L"\\f").Get(), &bytes));
        LONG code = 1;
        object->get_LastErrorCode(&code);
        inner.push_back(code);
        Bstr side;
        object->get_LastErrorSource(side.Out());
        innerSides.push_back(side.Str());
    };
    Advised advised(static_cast<IVantrelDevice*>(object), &sink);
    ASSERT_EQ(advised.result, S_OK);
    ASSERT_EQ(object->CopyToDevice(Bstr(Desktop(L"f")).Get(), Bstr(L"\\f").Get(), VARIANT_FALSE), S_OK);
    ASSERT_FALSE(inner.empty());
    // Each event adds two values to inner, the refused call's result and then LastErrorCode, so
    // index 0 is what FileSize answered in the first event.
    EXPECT_EQ(inner[0], HRESULT_FROM_WIN32(ERROR_BUSY));
    EXPECT_EQ(innerSides[0], L"argument") << "the call itself was wrong";
    ASSERT_FALSE(otherInner.empty());
    EXPECT_EQ(otherInner[0], HRESULT_FROM_WIN32(ERROR_BUSY)) << "another object's call ran inside the copy";
    other->Release();
    // The whole content is compared, which shows that the refused calls did not disturb the copy
    // around them.
    EXPECT_EQ(vt::PatternBytes(10000), Bytes(DeviceHost(L"\\f")));
    // The refused calls inside the handler had set this object's LastError. The copy ends later
    // and overwrites it, and the start value of 1 proves that the 0 was written.
    LONG code = 1;
    object->get_LastErrorCode(&code);
    EXPECT_EQ(code, 0) << "the copy's own outcome is the last";
}

// Hostile late-bound input: frames, counts, types, null pointers at every level, named
// arguments that name nothing; none reaches a member, and none crashes or leaks.
TEST_F(SurfaceTest, HostileLateBoundInputIsRefusedBeforeAnyMember) {
    PutDevice(L"\\a", vt::PatternBytes(4));
    PutDevice(L"\\p.exe", vt::PatternBytes(2));
    Bstr path(L"\\a");
    Bstr program(L"\\p.exe");
    Bstr null = Bstr::Null();
    BSTR nullBstr = nullptr;
    // A string wrapped in one more reference at each step: chainN has N references above inner.
    // chain4 is accepted and chain5 refused, which pins the depth limit from both sides.
    VARIANT inner = Text(path.Get());
    VARIANT chain1 = Of(VT_BYREF | VT_VARIANT, &inner);
    VARIANT chain2 = Of(VT_BYREF | VT_VARIANT, &chain1);
    VARIANT chain3 = Of(VT_BYREF | VT_VARIANT, &chain2);
    VARIANT chain4 = Of(VT_BYREF | VT_VARIANT, &chain3);
    VARIANT chain5 = Of(VT_BYREF | VT_VARIANT, &chain4);
    // Points at itself, so unwrapping it has no natural end; a limit on the depth has to stop it.
    VARIANT loop;
    V_VT(&loop) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&loop) = &loop;
    VARIANT nullVariantRef = Of(VT_BYREF | VT_VARIANT, nullptr);
    VARIANT nullStringRef = Of(VT_BYREF | VT_BSTR, nullptr);
    VARIANT stringRef = Of(VT_BYREF | VT_BSTR, path.Ref());
    VARIANT dispatchValue;
    V_VT(&dispatchValue) = VT_DISPATCH;
    // The object is given a valid device path as its text. Code that asked an object for its
    // default value would therefore succeed, and would show both in the row's result and in the
    // invoked count.
    vt::CountedDispatch counted(L"\\a");
    V_DISPATCH(&dispatchValue) = &counted;
    VARIANT nullValue;
    V_VT(&nullValue) = VT_NULL;
    VARIANT arrayValue;
    V_VT(&arrayValue) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&arrayValue) = nullptr;
    // A good string with the reserved bit set in its type: it is refused only if the whole type is
    // compared and not just its low bits.
    VARIANT reserved;
    V_VT(&reserved) = VT_RESERVED | VT_BSTR;
    V_BSTR(&reserved) = path.Get();
    // The automation convention for an optional argument that was left out: type VT_ERROR with
    // this code. For a required argument the same value is a type mismatch.
    VARIANT missing;
    V_VT(&missing) = VT_ERROR;
    V_ERROR(&missing) = DISP_E_PARAMNOTFOUND;
    VARIANT number;
    V_VT(&number) = VT_I4;
    V_I4(&number) = 5;
    Bstr five(L"5"), nonsense(L"nonsense"), copyTarget(Desktop(L"c"));
    VARIANT text5 = Text(five.Get());

    // The expected codes show how far a call got: FACILITY_ITF codes such as 0x80040002 come from
    // the member and the device, DISP_E codes from the screening before it. The rows share their
    // strings and objects, so an argument wrongly freed in one row would harm the later ones.
    const struct {
        const char* name;
        const wchar_t* member;
        std::vector<VARIANT> args;
        HRESULT expected;
    } rows[] = {
        {"a string", L"FileSize", {Text(path.Get())}, S_OK},
        {"a script's variable (by reference)", L"FileSize", {stringRef}, S_OK},
        {"four references deep", L"FileSize", {chain4}, S_OK},
        {"five references deep", L"FileSize", {chain5}, DISP_E_TYPEMISMATCH},
        {"a reference to itself", L"FileSize", {loop}, DISP_E_TYPEMISMATCH},
        {"a null variant reference", L"FileSize", {nullVariantRef}, DISP_E_TYPEMISMATCH},
        {"a null string reference", L"FileSize", {nullStringRef}, DISP_E_TYPEMISMATCH},
        {"a null string is the empty path", L"FileSize", {Text(nullBstr)}, MAKE_HRESULT(1, FACILITY_ITF, 2)},
        {"an object", L"FileSize", {dispatchValue}, DISP_E_TYPEMISMATCH},
        {"Null", L"FileSize", {nullValue}, DISP_E_TYPEMISMATCH},
        {"an array", L"FileSize", {arrayValue}, DISP_E_TYPEMISMATCH},
        {"reserved bits", L"FileSize", {reserved}, DISP_E_TYPEMISMATCH},
        {"too few", L"FileSize", {}, DISP_E_BADPARAMCOUNT},
        {"too many", L"FileSize", {Text(path.Get()), Text(path.Get())}, DISP_E_BADPARAMCOUNT},
        {"a required argument left out", L"FileSize", {missing}, DISP_E_TYPEMISMATCH},
        {"an optional argument left out", L"Connected", {missing}, S_OK},
        {"an optional argument as text", L"Connected", {text5}, S_OK},
        {"an optional argument an object", L"Connected", {dispatchValue}, DISP_E_TYPEMISMATCH},
        {"a number for a path", L"FileSize", {number}, MAKE_HRESULT(1, FACILITY_ITF, 3)},  // "5": no leading "\"
        // A text default is handed on as a copy of its own, call after call.
        {"an optional text left out", L"StartProgram", {Text(program.Get()), missing}, S_OK},
        {"an optional text left out, again", L"StartProgram", {Text(program.Get())}, S_OK},
        {"an optional text as a number", L"StartProgram", {Text(program.Get()), number}, S_OK},
        {"an optional text an object", L"StartProgram", {Text(program.Get()), dispatchValue}, DISP_E_TYPEMISMATCH},
        {"a folder id as text", L"SpecialFolder", {text5}, S_OK},
        {"a folder id as nonsense", L"SpecialFolder", {Text(nonsense.Get())}, DISP_E_TYPEMISMATCH},
        {"overwrite as text", L"CopyFromDevice", {Text(path.Get()), Text(copyTarget.Get()), Text(nonsense.Get())}, DISP_E_TYPEMISMATCH},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const HRESULT hr = Invoke(row.member, row.args);
        EXPECT_EQ(hr, row.expected) << std::hex << hr;
    }
    EXPECT_EQ(counted.invoked, 0) << "an object's default value is never asked for";
    EXPECT_EQ(counted.references, 1u);

    // Named arguments, a frame that cannot be, the restricted functions of IUnknown.
    // A named argument goes to the parameter it names (VBA's "path:=..."); one that names
    // no parameter is refused.
    DISPID named = 0;
    VARIANT one = Text(path.Get());
    VARIANT size;
    VariantInit(&size);
    EXPECT_EQ(Invoke(L"FileSize", {one}, &size, nullptr, &named, 1), S_OK);
    // Sizes are answered as doubles. The file \a was made with four bytes, and a VT_R8 owns
    // nothing, so size needs no clearing.
    EXPECT_EQ(V_VT(&size), VT_R8);
    EXPECT_EQ(V_R8(&size), 4.0);
    DISPID nowhere = 7;
    UINT refusedNamed = 0;
    EXPECT_EQ(Invoke(L"FileSize", {one}, nullptr, &refusedNamed, &nowhere, 1), DISP_E_PARAMNOTFOUND);
    EXPECT_EQ(refusedNamed, 0u);
    // Claims one argument but has no array. It goes to Invoke directly because the helper cannot
    // build such a frame, and it must be refused before rgvarg is read.
    DISPPARAMS impossible{nullptr, nullptr, 1, 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(object->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &impossible, &result, nullptr, nullptr), E_INVALIDARG);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    EXPECT_EQ(object->Invoke(0x60000001, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND)
        << "AddRef is no member";
    // The riid parameter of IDispatch::Invoke is reserved and must be IID_NULL; an interface's own
    // IID is refused.
    EXPECT_EQ(object->Invoke(5, IID_IDispatch, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
              DISP_E_UNKNOWNINTERFACE);
    // The position of a refused argument, counted in rgvarg (the last argument is 0).
    UINT where = 0;
    // The object is the second of two arguments, so it sits at rgvarg[0] and the path at
    // rgvarg[1]. The position reported is therefore 0.
    EXPECT_EQ(Invoke(L"CopyToDevice", {Text(path.Get()), dispatchValue}, nullptr, &where), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(where, 0u);
    (void)null;
}

// The objects the members answer: their interfaces and nothing of a class, dispatch with
// the same screening, and the module kept loaded while one lives (the device object gone).
TEST_F(SurfaceTest, AnsweredObjectsAreAutomationObjectsOfTheirOwn) {
    MakeDeviceFolder(L"\\d");
    PutDevice(L"\\d\\a.txt", vt::PatternBytes(3));
    // Taken while the device object still lives, so its own lock is included. Once that object is
    // gone, locksBefore - 1 is the level without any answered object.
    const LONG locksBefore = module::LockCount();
    IVantrelEntries* entries = nullptr;
    ASSERT_EQ(object->Entries(Bstr(L"\\d\\").Get(), VARIANT_FALSE, &entries), S_OK);
    IVantrelSyncResult* result = nullptr;
    ASSERT_EQ(object->SyncFromDevice(Bstr(L"\\d").Get(), Bstr(Desktop(L"d")).Get(), Bstr(L"*").Get(), VARIANT_FALSE,
                                     &result),
              S_OK);
    object->Release();
    object = nullptr;
    // If the count was 1 before, the device object's release alone would bring it to 0, so
    // whatever is above that comes from entries and result.
    EXPECT_GT(module::LockCount(), locksBefore - 1) << "the answered objects keep the module";

    IUnknown* unknown = nullptr;
    for (const IID* iid : {&IID_IUnknown, &IID_IDispatch, &IID_IVantrelEntries, &IID_ISupportErrorInfo}) {
        EXPECT_EQ(entries->QueryInterface(*iid, reinterpret_cast<void**>(&unknown)), S_OK);
        if (unknown) unknown->Release();
    }
    for (const IID* iid : {&IID_IVantrelDevice, &IID_IProvideClassInfo, &IID_IConnectionPointContainer,
                           &IID_IClassFactory, &IID_IVantrelSyncResult}) {
        // On the first pass unknown still holds the pointer left by the loop above, so the null
        // check shows that a refusal clears it.
        EXPECT_EQ(entries->QueryInterface(*iid, reinterpret_cast<void**>(&unknown)), E_NOINTERFACE);
        EXPECT_EQ(unknown, nullptr);
    }
    EXPECT_EQ(result->QueryInterface(IID_IVantrelSyncResult, reinterpret_cast<void**>(&unknown)), S_OK);
    if (unknown) unknown->Release();

    // Item through IDispatch: a number works (as text too), an object or Null is refused
    // before the standard dispatch, as are unknown named arguments and a frame that cannot be.
    DISPID item = 0;
    LPOLESTR name = const_cast<LPOLESTR>(L"Item");
    ASSERT_EQ(entries->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &item), S_OK);
    // As DISPID_VALUE, Item is the collection's default member, which lets a script write
    // entries(1).
    EXPECT_EQ(item, DISPID_VALUE);
    vt::CountedDispatch counted(L"1");
    Bstr one(L"1");
    // Paired by index with expected: the number 1, the text "1", an object, Null, and the number
    // 2. The folder holds one file, so 2 passes the screening, reaches Item and raises
    // DISP_E_BADINDEX.
    VARIANT args[5];
    V_VT(&args[0]) = VT_I4;
    V_I4(&args[0]) = 1;
    V_VT(&args[1]) = VT_BSTR;
    V_BSTR(&args[1]) = one.Get();
    V_VT(&args[2]) = VT_DISPATCH;
    V_DISPATCH(&args[2]) = &counted;
    V_VT(&args[3]) = VT_NULL;
    V_VT(&args[4]) = VT_I4;
    V_I4(&args[4]) = 2;
    const HRESULT expected[] = {S_OK, S_OK, DISP_E_TYPEMISMATCH, DISP_E_TYPEMISMATCH, DISP_E_EXCEPTION};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        DISPPARAMS params{&args[i], nullptr, 1, 0};
        VARIANT answer;
        VariantInit(&answer);
        EXCEPINFO exception{};
        EXPECT_EQ(entries->Invoke(item, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET | DISPATCH_METHOD, &params,
                                  &answer, &exception, nullptr),
                  expected[i]);
        if (expected[i] == S_OK) {
            EXPECT_EQ(V_VT(&answer), VT_DISPATCH);
        }
        if (expected[i] == DISP_E_EXCEPTION) {
            EXPECT_EQ(exception.scode, DISP_E_BADINDEX);
        }
        // Releases the entry that was answered. One kept here would hold the module and break the
        // lock count at the end.
        VariantClear(&answer);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrHelpFile);
    }
    EXPECT_EQ(counted.invoked, 0);
    // The index by its name works; a name that no parameter has is refused.
    DISPID namedId = 0;
    DISPPARAMS named{&args[0], &namedId, 1, 1};
    VARIANT answer;
    VariantInit(&answer);
    EXPECT_EQ(entries->Invoke(item, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &named, &answer, nullptr,
                              nullptr),
              S_OK);
    VariantClear(&answer);
    // The frame holds a pointer to namedId, so changing the variable is enough to give the same
    // argument a name that does not exist.
    namedId = 42;
    EXPECT_EQ(entries->Invoke(item, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &named, &answer, nullptr,
                              nullptr),
              DISP_E_PARAMNOTFOUND);
    DISPPARAMS impossible{nullptr, nullptr, 1, 0};
    EXPECT_EQ(entries->Invoke(item, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &impossible, &answer,
                              nullptr, nullptr),
              E_INVALIDARG);
    entries->Release();
    result->Release();
    // Every object taken from the device has been released by now, so the count must be back at
    // the level without the device object; a higher one means a leaked reference.
    EXPECT_EQ(module::LockCount(), locksBefore - 1) << "the module is free once the last one goes";
}

}  // namespace
}  // namespace dk
