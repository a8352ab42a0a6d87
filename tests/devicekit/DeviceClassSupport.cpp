/*
 * Gives each device test a fresh set of folders and one live object, calls that object through
 * either COM binding, and turns the results into plain values a test can compare. Call is the
 * centre: it goes through Early or through IDispatch::Invoke, then reads the object's last-error
 * properties, so both bindings fill the same Answer. The helpers that put and read files work on
 * the scratch folders through the host file system and bypass the object. For events, ProgressSink
 * records what arrives, while Advised keeps it connected for one scope.
 */
#include "DeviceClassSupport.h"
#include "DeviceListing.h"

namespace dk {

// A malformed answer comes back as a single bracketed text, so a comparison with the expected
// names fails and shows the reason. An empty array has bounds 0 and -1, skips the loop and gives
// an empty list.
std::vector<std::wstring> Answer::Names() const {
    std::vector<std::wstring> names;
    if (V_VT(&value) != (VT_ARRAY | VT_VARIANT)) return {L"<no array of variants>"};
    SAFEARRAY* array = V_ARRAY(&value);
    if (SafeArrayGetDim(array) != 1) return {L"<not one dimension>"};
    LONG low = 0, high = -1;
    SafeArrayGetLBound(array, 1, &low);
    SafeArrayGetUBound(array, 1, &high);
    if (low != 0) return {L"<lower bound not 0>"};
    for (LONG i = low; i <= high; ++i) {
        VARIANT item;
        VariantInit(&item);
        // SafeArrayGetElement hands out a copy, string included, so each pass must clear its own
        // item.
        SafeArrayGetElement(array, &i, &item);
        names.push_back(V_VT(&item) == VT_BSTR ? std::wstring(V_BSTR(&item), SysStringLen(V_BSTR(&item)))
                                               : L"<not a string>");
        VariantClear(&item);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A failed ASSERT leaves SetUp at once, but TearDown still runs. The object is made last, so it is
// still null in that case.
void DeviceClassTest::SetUp() {
    // S_FALSE, meaning already initialised on this thread, also counts as success and needs its
    // own CoUninitialize; a failure must not be paired with one.
    comInitialised_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    ASSERT_TRUE(standIn.Bind());
    standIn.Clear();
    deviceRoot = vt::MakeScratchFolder(L"devicekit-device");
    desktopRoot = vt::MakeScratchFolder(L"devicekit-desktop");
    ASSERT_FALSE(deviceRoot.empty());
    ASSERT_FALSE(desktopRoot.empty());
    standIn.SetRoot(deviceRoot.c_str());
    devicekit::SetProgressInterval(100);
    devicekit::SetPieceSize(256 * 1024);
    object = new VantrelDevice();
}

// The order matters: the object goes first, so that the counts show what it left open, then the
// folders, and COM last because the object needs it until its release.
void DeviceClassTest::TearDown() {
    if (object) object->Release();
    object = nullptr;
    // The last object lets the link go: nothing stays open on the device.
    EXPECT_EQ(standIn.OpenHandles(), 0) << "device handles left open";
    EXPECT_EQ(standIn.OpenBrackets(), 0) << "connection brackets left open";
    standIn.Clear();
    vt::RemoveTree(deviceRoot);
    vt::RemoveTree(desktopRoot);
    // This setting lives outside the fixture, so it is put back here for the next test.
    devicekit::SetWholeFolderListing(true);
    if (comInitialised_) CoUninitialize();
}

namespace {

// The caller owns the result and must VariantClear it, since a Text argument allocates a BSTR.
VARIANT ToVariant(const Arg& arg) {
    VARIANT value;
    VariantInit(&value);
    switch (arg.kind) {
        case Arg::Text:
            V_VT(&value) = VT_BSTR;
            V_BSTR(&value) = SysAllocStringLen(arg.text.data(), static_cast<UINT>(arg.text.size()));
            break;
        case Arg::Bool:
            V_VT(&value) = VT_BOOL;
            V_BOOL(&value) = arg.flag ? VARIANT_TRUE : VARIANT_FALSE;
            break;
        case Arg::Long:
            V_VT(&value) = VT_I4;
            V_I4(&value) = arg.number;
            break;
    }
    return value;
}

// Maps a member name to its vtable call. Where the type is set beforehand, the method writes
// straight into the VARIANT's union. The value must arrive empty, because nothing here frees an
// old one. A missing required argument makes args.at throw.
HRESULT Early(IVantrelDevice* device, const std::wstring& member, const std::vector<Arg>& args, VARIANT& value) {
    auto text = [&](size_t i) { return Bstr(args.at(i).text); };
    auto flag = [&](size_t i, bool fallback) {
        // With two arguments, flag(2, true) gives VARIANT_TRUE; with three, the third one's flag
        // decides. The fallbacks must agree with the defaults of late-bound calls, or the two
        // bindings part ways.
        return (args.size() > i ? args[i].flag : fallback) ? VARIANT_TRUE : VARIANT_FALSE;
    };
    if (member == L"Connected") {
        // 1 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so an answer the method never
        // wrote can be told apart.
        VARIANT_BOOL answer = 1;
        const HRESULT hr = device->Connected(args.empty() ? -1 : args[0].number, &answer);
        V_VT(&value) = VT_BOOL;
        V_BOOL(&value) = answer;
        return hr;
    }
    if (member == L"Files") {
        Bstr pattern = text(0);
        return device->Files(pattern.Get(), &value);
    }
    if (member == L"FileSize") {
        Bstr path = text(0);
        V_VT(&value) = VT_R8;
        return device->FileSize(path.Get(), &V_R8(&value));
    }
    if (member == L"FileModified") {
        Bstr path = text(0);
        V_VT(&value) = VT_DATE;
        return device->FileModified(path.Get(), &V_DATE(&value));
    }
    if (member == L"IsFolder") {
        Bstr path = text(0);
        V_VT(&value) = VT_BOOL;
        return device->IsFolder(path.Get(), &V_BOOL(&value));
    }
    if (member == L"CreateFolder") return device->CreateFolder(text(0).Get());
    if (member == L"RemoveFolder") return device->RemoveFolder(text(0).Get());
    if (member == L"DeleteFile") return device->DeleteFile(text(0).Get());
    if (member == L"CopyToDevice") return device->CopyToDevice(text(0).Get(), text(1).Get(), flag(2, false));
    if (member == L"CopyFromDevice") return device->CopyFromDevice(text(0).Get(), text(1).Get(), flag(2, true));
    if (member == L"MoveToDevice") return device->MoveToDevice(text(0).Get(), text(1).Get(), flag(2, false));
    if (member == L"MoveFromDevice") return device->MoveFromDevice(text(0).Get(), text(1).Get(), flag(2, true));
    if (member == L"Disconnect") return device->Disconnect();
    if (member == L"DeviceName" || member == L"OSVersion") {
        V_VT(&value) = VT_BSTR;
        // A null BSTR is valid in a VARIANT, so clearing it later works even if the call fails
        // without setting it.
        V_BSTR(&value) = nullptr;
        return member == L"DeviceName" ? device->get_DeviceName(&V_BSTR(&value))
                                       : device->get_OSVersion(&V_BSTR(&value));
    }
    if (member == L"FreeSpace" || member == L"TotalSpace") {
        Bstr path = text(0);
        V_VT(&value) = VT_R8;
        return member == L"FreeSpace" ? device->FreeSpace(path.Get(), &V_R8(&value))
                                      : device->TotalSpace(path.Get(), &V_R8(&value));
    }
    if (member == L"SpecialFolder") {
        V_VT(&value) = VT_BSTR;
        V_BSTR(&value) = nullptr;
        return device->SpecialFolder(args.at(0).number, &V_BSTR(&value));
    }
    if (member == L"StartProgram") {
        // The default an early-bound caller writes out: no arguments.
        Bstr path = text(0);
        Bstr arguments = args.size() > 1 ? text(1) : Bstr(L"");
        V_VT(&value) = VT_I4;
        return device->StartProgram(path.Get(), arguments.Get(), &V_I4(&value));
    }
    if (member == L"Entries") {
        IVantrelEntries* entries = nullptr;
        const HRESULT hr = device->Entries(text(0).Get(), flag(1, false), &entries);
        V_VT(&value) = VT_DISPATCH;
        // The reference the call returned moves into the VARIANT without an AddRef; VariantClear
        // releases it.
        V_DISPATCH(&value) = entries;
        return hr;
    }
    if (member == L"SyncFromDevice" || member == L"SyncToDevice") {
        IVantrelSyncResult* result = nullptr;
        Bstr pattern = args.size() > 2 ? text(2) : Bstr(L"*");
        const HRESULT hr = member == L"SyncFromDevice"
                               ? device->SyncFromDevice(text(0).Get(), text(1).Get(), pattern.Get(), flag(3, false), &result)
                               : device->SyncToDevice(text(0).Get(), text(1).Get(), pattern.Get(), flag(3, false), &result);
        V_VT(&value) = VT_DISPATCH;
        V_DISPATCH(&value) = result;
        return hr;
    }
    ADD_FAILURE() << "no member " << Narrow(member);
    return E_NOTIMPL;
}

}  // namespace

// Returns nothing because ASSERT_EQ can only be used in a void function; the outcome travels in
// answer.
void DeviceClassTest::Call(Binding binding, const std::wstring& member, const std::vector<Arg>& args,
                           Answer& answer) {
    VariantClear(&answer.value);
    // Drops any error object left on this thread, so that the one read after a failure cannot stem
    // from an earlier call.
    SetErrorInfo(0, nullptr);
    IVantrelDevice* device = object;
    if (binding == Binding::Early) {
        answer.hr = Early(device, member, args, answer.value);
        IErrorInfo* info = nullptr;
        if (FAILED(answer.hr) && GetErrorInfo(0, &info) == S_OK && info) {
            BSTR description = nullptr;
            info->GetDescription(&description);
            answer.errorInfo = description ? description : L"";
            SysFreeString(description);
            info->Release();
        }
    } else {
        LPOLESTR name = const_cast<LPOLESTR>(member.c_str());
        DISPID id = 0;
        ASSERT_EQ(device->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK) << Narrow(member);
        std::vector<VARIANT> given;
        // DISPPARAMS holds arguments last first: for (a, b, true), rgvarg[0] is true and rgvarg[2]
        // is a. An omitted trailing argument just lowers the count.
        for (auto at = args.rbegin(); at != args.rend(); ++at) given.push_back(ToVariant(*at));
        DISPPARAMS params{given.empty() ? nullptr : given.data(), nullptr, static_cast<UINT>(given.size()), 0};
        EXCEPINFO exception{};
        UINT argumentError = 0;
        // Both flags are passed so that one path serves methods and property reads such as
        // DeviceName.
        const HRESULT hr = device->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                          &params, &answer.value, &exception, &argumentError);
        // Invoke leaves the arguments with the caller, so they are freed here, whatever it
        // returned.
        for (VARIANT& v : given) VariantClear(&v);
        // A member's own failure reaches a late-bound client as an exception with its code.
        answer.hr = hr == DISP_E_EXCEPTION ? exception.scode : hr;
        if (hr == DISP_E_EXCEPTION) {
            answer.errorInfo = exception.bstrDescription ? exception.bstrDescription : L"";
            EXPECT_EQ(std::wstring(exception.bstrSource ? exception.bstrSource : L""), L"Pelbrook_Vantrel.Device");
        }
        // The caller owns the EXCEPINFO strings; those never filled are null, which SysFreeString
        // ignores.
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrHelpFile);
    }
    Bstr text;
    EXPECT_EQ(device->get_LastError(text.Out()), S_OK);
    answer.lastError = text.Str();
    EXPECT_EQ(device->get_LastErrorCode(&answer.lastErrorCode), S_OK);
    Bstr side;
    EXPECT_EQ(device->get_LastErrorSource(side.Out()), S_OK);
    answer.lastErrorSource = side.Str();
}

// The path must begin with a backslash, because DeviceHost only joins the two strings.
void DeviceClassTest::PutDevice(const std::wstring& devicePath, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(vt::WriteWholeFile(DeviceHost(devicePath), bytes)) << Narrow(devicePath);
}

// CreateDirectoryW makes one level only and fails on an existing folder, so parents must be made
// first.
void DeviceClassTest::MakeDeviceFolder(const std::wstring& devicePath) {
    ASSERT_TRUE(CreateDirectoryW(DeviceHost(devicePath).c_str(), nullptr)) << Narrow(devicePath);
}

void DeviceClassTest::PutDesktop(const std::wstring& name, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(vt::WriteWholeFile(Desktop(name), bytes)) << Narrow(name);
}

std::vector<std::uint8_t> DeviceClassTest::Bytes(const std::wstring& hostPath) const {
    std::vector<std::uint8_t> bytes;
    // An empty file gives an empty vector, so a missing one needs this distinct marker.
    if (!vt::ReadWholeFile(hostPath, bytes)) return {0xDE, 0xAD};  // no such file
    return bytes;
}

std::vector<std::wstring> DeviceClassTest::Tree(const std::wstring& folder) {
    std::vector<std::wstring> entries;
    std::function<void(const std::wstring&, const std::wstring&)> walk = [&](const std::wstring& host,
                                                                            const std::wstring& relative) {
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW((host + L"\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return;
        do {
            const std::wstring name = found.cFileName;
            // Following these two entries would recurse without end or climb out of the folder.
            if (name == L"." || name == L"..") continue;
            entries.push_back(relative + name);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) walk(host + L"\\" + name, relative + name + L"\\");
        } while (FindNextFileW(search, &found));
        FindClose(search);
    };
    walk(folder, L"");
    std::sort(entries.begin(), entries.end());
    return entries;
}

// The first call asks for the length, the second fills the text. For 10 characters the buffer
// holds 11, with room for the terminator, and is then cut back to 10.
std::wstring DeviceClassTest::Journal() const {
    const DWORD needed = standIn.Journal(nullptr, 0);
    std::wstring text(needed + 1, L'\0');
    standIn.Journal(&text[0], needed + 1);
    text.resize(needed);
    return text;
}

int DeviceClassTest::Count(const std::wstring& journal, const std::wstring& function) const {
    int count = 0;
    for (const auto& call : vt::JournalCalls(journal)) count += call == function;
    return count;
}

HRESULT ProgressSink::QueryInterface(REFIID riid, void** out) {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
        IsEqualIID(riid, DIID_DVantrelDeviceEvents)) {
        *out = this;
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT ProgressSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) {
    // Arguments arrive in reverse: the amount done is at index 2, the total at 1, the cancel flag
    // at 0. The types are checked before any union member is read.
    if (id != 1 || !params || params->cArgs != 3 || V_VT(&params->rgvarg[0]) != (VT_BYREF | VT_BOOL) ||
        V_VT(&params->rgvarg[1]) != VT_R8 || V_VT(&params->rgvarg[2]) != VT_R8) {
        wellFormed = false;
        return DISP_E_MEMBERNOTFOUND;
    }
    done.push_back(V_R8(&params->rgvarg[2]));
    total.push_back(V_R8(&params->rgvarg[1]));
    // Runs after the figures are stored and before the cancel test, so it can see this event and
    // still change cancelAt for it.
    if (during) during();
    // With cancelAt 2, the first event leaves the flag alone and the second sets it.
    if (cancelAt != 0 && static_cast<int>(done.size()) == cancelAt) *V_BOOLREF(&params->rgvarg[0]) = VARIANT_TRUE;
    return S_OK;
}

// Stops at the first failing step and keeps its code in result; the container is released whether
// or not the connection point was found.
Advised::Advised(IUnknown* object, IUnknown* sink) {
    IConnectionPointContainer* container = nullptr;
    result = object->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    if (FAILED(result)) return;
    result = container->FindConnectionPoint(DIID_DVantrelDeviceEvents, &point_);
    container->Release();
    if (FAILED(result)) return;
    result = point_->Advise(sink, &cookie);
}

Advised::~Advised() {
    if (point_) {
        // A cookie of 0 means Advise gave no connection, so there is nothing to undo.
        if (cookie) point_->Unadvise(cookie);
        point_->Release();
    }
}

}  // namespace dk
