// Bad input from late-bound callers (IDispatch::Invoke on the object, as script engines
// call it) and from C++: every argument that is no usable path gets a defined answer,
// either the method's own failure text or the standard automation error, and never
// touches a file, leaves a device handle open or changes the caller's arguments.
#include "RapiApi.h"
#include "RuntimeFailure.h"
#include "VantrelTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using vt::Bstr;
using vt::Narrow;

// What a folder holds: name -> size, one level deep (the tests make no subfolders).
std::map<std::wstring, ULONGLONG> Listing(const std::wstring& folder) {
    std::map<std::wstring, ULONGLONG> entries;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return entries;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        entries[name] = (static_cast<ULONGLONG>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return entries;
}

// The kinds of bad argument; each becomes one VARIANT.
enum class Input {
    Empty, Null, Integer, Real, Date, Array, Object, Missing,
    EmptyString, NullBstr, LongPath, LoneSurrogate, EmbeddedNul
};

const char* InputName(Input input) {
    switch (input) {
        case Input::Empty: return "Empty";
        case Input::Null: return "Null";
        case Input::Integer: return "integer 42";
        case Input::Real: return "real 2.5";
        case Input::Date: return "date";
        case Input::Array: return "array";
        case Input::Object: return "object";
        case Input::Missing: return "missing argument";
        case Input::EmptyString: return "empty string";
        case Input::NullBstr: return "null BSTR";
        case Input::LongPath: return "32767-character path";
        case Input::LoneSurrogate: return "lone surrogate";
        case Input::EmbeddedNul: return "embedded NUL";
    }
    return "?";
}

// The standard answer of dispatch for each kind; S_OK means the method runs and answers
// with the text the argument converts to.
HRESULT DispatchAnswer(Input input) {
    switch (input) {
        case Input::Null: case Input::Array: case Input::Object: return DISP_E_TYPEMISMATCH;
        // A missing required argument is refused as a wrong type, as standard dispatch does.
        case Input::Missing: return DISP_E_TYPEMISMATCH;
        default: return S_OK;
    }
}

enum class Side { Device, Desktop };

// A method and what it answers when its path argument names nothing. `slots` lists the
// sides of its path arguments in call order.
struct Method {
    const wchar_t* name;
    Side reads;  // the side whose file the method reads first
    std::vector<Side> slots;
    // The failure text when argument `slot` holds `bad` and the other one the fixed
    // path of its side; `other` gives that fixed path.
    std::function<std::wstring(size_t slot, const std::wstring& bad, const std::vector<std::wstring>& args)> text;
};

// The text a copy to the device leaves for a desktop path it cannot load: the system's
// answer for that path (a path with a NUL names no file).
std::wstring LoadFailure(const std::wstring& path) {
    DWORD code = ERROR_FILE_NOT_FOUND;
    if (path.find(L'\0') == std::wstring::npos) {
        WIN32_FILE_ATTRIBUTE_DATA data;
        if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) code = GetLastError();
    }
    return L"Error cccurred while reading " + path + L"\r\nError Description: " + DescribeError(code);
}

class BadInputTest : public vt::DeviceTest {
protected:
    void SetUp() override {
        vt::DeviceTest::SetUp();
        if (HasFatalFailure()) return;
        // Relative desktop names (a number's text) resolve inside the scratch folder.
        GetCurrentDirectoryW(MAX_PATH, savedDirectory_);
        SetCurrentDirectoryW(desktopRoot.c_str());
        missingDevice = L"\\missing.bin";
        missingDesktop = DesktopPath(L"missing.bin");
        PutDeviceFile(L"\\present.bin", vt::PatternBytes(3));
        ASSERT_TRUE(vt::WriteWholeFile(DesktopPath(L"present.bin"), vt::PatternBytes(5)));
    }
    void TearDown() override {
        SetCurrentDirectoryW(savedDirectory_);
        vt::DeviceTest::TearDown();
    }

    DISPID Id(const wchar_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << Narrow(name);
        return id;
    }

    // Calls a method with arguments in call order (DISPPARAMS wants them reversed).
    HRESULT Call(const wchar_t* name, std::vector<VARIANT> args, VARIANT& result) {
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        VariantInit(&result);
        EXCEPINFO exception{};
        UINT argumentError = 0xFFFF;
        const HRESULT hr = object->Invoke(Id(name), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                          &result, &exception, &argumentError);
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
        return hr;
    }

    std::wstring missingDevice, missingDesktop;

private:
    wchar_t savedDirectory_[MAX_PATH] = {};
};

std::vector<Method> PathMethods() {
    // Fixed partners: the device argument of a desktop-slot row names a file that is there
    // (so the desktop path is reached), the desktop argument of a device-slot row one that is not.
    return {
        {L"SearchForPocketPCFile", Side::Device, {Side::Device},
         [](size_t, const std::wstring& bad, const std::vector<std::wstring>&) { return bad + L" Not Found."; }},
        {L"DestroyPocketPCFile", Side::Device, {Side::Device},
         [](size_t, const std::wstring& bad, const std::vector<std::wstring>&) { return L"File " + bad + L" Not Found"; }},
        {L"CopyFileFromPocketPC", Side::Device, {Side::Device, Side::Desktop},
         [](size_t slot, const std::wstring& bad, const std::vector<std::wstring>& args) {
             if (slot == 0) return L"File " + bad + L" Not Found. Operation Aborted.";
             return L"Error# " + std::to_wstring(static_cast<long>(CeGetLastError())) +
                    L" Occurred When Copying File " + args[0] + L" From CE Device.";
         }},
        {L"CopyFileToPocketPC", Side::Desktop, {Side::Desktop, Side::Device},
         [](size_t slot, const std::wstring& bad, const std::vector<std::wstring>&) {
             if (slot == 1) return bad + L" was not created; CopyFileToPocketPC aborted.";
             return LoadFailure(bad);
         }},
        {L"MoveFromPPC", Side::Device, {Side::Desktop, Side::Device},
         [](size_t slot, const std::wstring& bad, const std::vector<std::wstring>& args) {
             if (slot == 1) return bad + L" Was Not Found. Move Aborted.";
             return L"Copying " + args[1] + L" Failed. Move Aborted";
         }},
        {L"MoveToPPC", Side::Desktop, {Side::Desktop, Side::Device},
         [](size_t slot, const std::wstring& bad, const std::vector<std::wstring>& args) {
             (void)slot;
             (void)bad;
             return L"Error in Copying " + args[1] + L". \r\nMove Aborted.";
         }},
    };
}

// One bad argument: its VARIANT, and the text dispatch hands the method (for S_OK kinds).
struct BadArgument {
    VARIANT value;
    std::wstring text;
};

BadArgument MakeBad(Input input, Side side, const std::wstring& desktopRoot, IDispatch* object) {
    BadArgument bad;
    VariantInit(&bad.value);
    auto string = [&](const std::wstring& text) {
        V_VT(&bad.value) = VT_BSTR;
        V_BSTR(&bad.value) = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        bad.text = text;
    };
    const std::wstring base = side == Side::Device ? std::wstring() : desktopRoot;
    switch (input) {
        case Input::Empty: break;
        case Input::Null: V_VT(&bad.value) = VT_NULL; break;
        case Input::Integer: V_VT(&bad.value) = VT_I4; V_I4(&bad.value) = 42; bad.text = L"42"; break;
        case Input::Real: V_VT(&bad.value) = VT_R8; V_R8(&bad.value) = 2.5; bad.text = L"2.5"; break;
        case Input::Date: {
            V_VT(&bad.value) = VT_DATE;
            V_DATE(&bad.value) = 36526.5;  // 1 January 2000, noon
            VARIANT text;
            VariantInit(&text);
            VariantChangeType(&text, &bad.value, 0, VT_BSTR);
            bad.text = V_VT(&text) == VT_BSTR ? std::wstring(V_BSTR(&text), SysStringLen(V_BSTR(&text))) : L"?";
            VariantClear(&text);
            break;
        }
        case Input::Array: {
            SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, 2);
            LONG index = 0;
            BSTR element = SysAllocString(L"\\present.bin");
            SafeArrayPutElement(array, &index, element);
            SysFreeString(element);
            V_VT(&bad.value) = VT_ARRAY | VT_BSTR;
            V_ARRAY(&bad.value) = array;
            break;
        }
        case Input::Object:
            V_VT(&bad.value) = VT_DISPATCH;
            V_DISPATCH(&bad.value) = object;
            object->AddRef();
            break;
        case Input::Missing: V_VT(&bad.value) = VT_ERROR; V_ERROR(&bad.value) = DISP_E_PARAMNOTFOUND; break;
        case Input::EmptyString: string(L""); break;
        case Input::NullBstr: V_VT(&bad.value) = VT_BSTR; V_BSTR(&bad.value) = nullptr; break;
        case Input::LongPath: {
            // Components of 200 characters under a folder that is not there, 32,767 in all.
            std::wstring path = base;
            while (path.size() < 32767) path += L"\\" + std::wstring(200, L'x');
            path.resize(32767);
            string(path);
            break;
        }
        case Input::LoneSurrogate: string(base + L"\\nofolder\\report\xD800.txt"); break;
        case Input::EmbeddedNul: string(base + std::wstring(L"\\report.txt\0.log", 16)); break;
    }
    return bad;
}

// The same value as a script variable: a VARIANT by reference to the caller's VARIANT.
VARIANT ByReference(VARIANT* variable) {
    VARIANT reference;
    V_VT(&reference) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&reference) = variable;
    return reference;
}

VARIANT Text(const Bstr& text) {
    VARIANT value;
    V_VT(&value) = VT_BSTR;
    V_BSTR(&value) = text.Get();
    return value;
}

TEST_F(BadInputTest, EveryPathArgumentOfEveryMethodGetsADefinedAnswer) {
    const Input inputs[] = {Input::Empty, Input::Null, Input::Integer, Input::Real, Input::Date,
                            Input::Array, Input::Object, Input::Missing, Input::EmptyString,
                            Input::NullBstr, Input::LongPath, Input::LoneSurrogate, Input::EmbeddedNul};
    vt::CountedDispatch foreign;  // no default value
    const auto deviceBefore = Listing(deviceRoot);
    const auto desktopBefore = Listing(desktopRoot);
    int rows = 0;
    for (const Method& method : PathMethods()) {
        for (size_t slot = 0; slot < method.slots.size(); ++slot) {
            for (Input input : inputs) {
                for (bool byReference : {false, true}) {
                    // A script variable cannot hold a missing argument.
                    if (byReference && input == Input::Missing) continue;
                    // A number's text is a relative desktop name that a copy from the
                    // device would rightly create: not a bad path for that side.
                    const bool numeric = input == Input::Integer || input == Input::Real || input == Input::Date;
                    if (numeric && method.slots[slot] == Side::Desktop && method.reads == Side::Device) continue;
                    SCOPED_TRACE(Narrow(method.name) + " argument " + std::to_string(slot + 1) + ": " +
                                 InputName(input) + (byReference ? " by reference" : " by value"));
                    ++rows;
                    // The partner of a bad desktop path is a device file that is there; of
                    // a bad device path, a desktop file that is not.
                    std::vector<Bstr> fixed;
                    std::vector<std::wstring> fixedText;
                    for (size_t other = 0; other < method.slots.size(); ++other) {
                        std::wstring path;
                        if (method.slots[other] == Side::Device)
                            path = method.slots[slot] == Side::Desktop && method.reads == Side::Device ? L"\\present.bin"
                                                                                                    : missingDevice;
                        else
                            path = missingDesktop;
                        fixed.emplace_back(path);
                        fixedText.push_back(path);
                    }
                    BadArgument bad = MakeBad(input, method.slots[slot], desktopRoot, &foreign);
                    VARIANT variable = bad.value;  // what the caller holds; must come back unchanged
                    const BSTR callerString = V_VT(&variable) == VT_BSTR ? V_BSTR(&variable) : nullptr;
                    const std::wstring callerText = callerString ? std::wstring(callerString, SysStringLen(callerString)) : L"";

                    std::vector<VARIANT> args;
                    for (size_t i = 0; i < method.slots.size(); ++i)
                        args.push_back(i == slot ? (byReference ? ByReference(&variable) : variable) : Text(fixed[i]));

                    fixedText[slot] = bad.text;
                    std::wstring expectedText;
                    const HRESULT expected = DispatchAnswer(input);
                    if (expected == S_OK) expectedText = method.text(slot, bad.text, fixedText);

                    ASSERT_EQ(object->put_LastError(Bstr(L"before").Get()), S_OK);
                    standIn.Clear();
                    VARIANT result;
                    const HRESULT hr = Call(method.name, args, result);
                    EXPECT_EQ(hr, expected) << std::hex << hr;
                    if (expected == S_OK) {
                        EXPECT_EQ(V_VT(&result), VT_BOOL);
                        EXPECT_EQ(V_BOOL(&result), VARIANT_FALSE);
                        EXPECT_EQ(LastError(), expectedText) << Narrow(LastError()) << "\nexpected " << Narrow(expectedText);
                    } else {
                        EXPECT_EQ(LastError(), L"before") << "a refused call ran the method";
                    }
                    VariantClear(&result);
                    // The caller's variable is its own: same string, same text.
                    EXPECT_EQ(V_VT(&variable), V_VT(&bad.value));
                    if (callerString) {
                        EXPECT_EQ(V_BSTR(&variable), callerString);
                        EXPECT_EQ(std::wstring(V_BSTR(&variable), SysStringLen(V_BSTR(&variable))), callerText);
                    }
                    const std::wstring journal = Journal();
                    EXPECT_EQ(journal.find(L"report.txt"), std::wstring::npos) << Narrow(journal);
                    ExpectNothingOpen("after the call");
                    EXPECT_EQ(Listing(deviceRoot), deviceBefore);
                    EXPECT_EQ(Listing(desktopRoot), desktopBefore);
                    VariantClear(&bad.value);
                }
            }
        }
    }
    EXPECT_EQ(foreign.references, 1u) << "an object argument was kept or released once too often";
    EXPECT_GT(rows, 200);
}

// Too few or too many arguments, for every member of the interface.
TEST_F(BadInputTest, WrongArgumentCountsAreRefusedBeforeTheMethodRuns) {
    struct Row {
        const wchar_t* name;
        size_t count;  // arguments the method takes
    };
    const Row rows[] = {{L"SearchForPocketPCFile", 1}, {L"DestroyPocketPCFile", 1}, {L"CopyFileFromPocketPC", 2},
                        {L"CopyFileToPocketPC", 2},    {L"MoveFromPPC", 2},         {L"MoveToPPC", 2},
                        {L"Get_LastError", 0},         {L"GetDLLVersion", 0}};
    const Bstr path(L"\\present.bin");
    for (const Row& row : rows) {
        for (size_t count : {row.count + 1, row.count + 3, row.count == 0 ? size_t(0) : row.count - 1}) {
            if (count == row.count) continue;
            SCOPED_TRACE(Narrow(row.name) + " with " + std::to_string(count) + " arguments");
            ASSERT_EQ(object->put_LastError(Bstr(L"before").Get()), S_OK);
            std::vector<VARIANT> args(count, Text(path));
            VARIANT result;
            EXPECT_EQ(Call(row.name, args, result), DISP_E_BADPARAMCOUNT);
            EXPECT_EQ(V_VT(&result), VT_EMPTY);
            EXPECT_EQ(LastError(), L"before");
            EXPECT_TRUE(DeviceFileExists(L"\\present.bin"));
        }
    }
}

// Early-bound C++ callers can pass a null BSTR, which names the empty path.
TEST_F(BadInputTest, NullStringsFromCppNameTheEmptyPath) {
    struct Row {
        const char* name;
        std::function<HRESULT(BSTR*, VARIANT_BOOL*)> call;
        std::wstring text;
    };
    Bstr missing(L"\\missing.bin");
    Bstr missingDesk(missingDesktop);
    Bstr present(L"\\present.bin");
    const Row rows[] = {
        {"SearchForPocketPCFile", [&](BSTR* p, VARIANT_BOOL* a) { return object->SearchForPocketPCFile(p, a); },
         L" Not Found."},
        {"DestroyPocketPCFile", [&](BSTR* p, VARIANT_BOOL* a) { return object->DestroyPocketPCFile(*p, a); },
         L"File  Not Found"},
        {"CopyFileFromPocketPC device", [&](BSTR* p, VARIANT_BOOL* a) { return object->CopyFileFromPocketPC(p, missingDesk.Ref(), a); },
         L"File  Not Found. Operation Aborted."},
        {"CopyFileToPocketPC device", [&](BSTR* p, VARIANT_BOOL* a) { return object->CopyFileToPocketPC(missingDesk.Ref(), p, a); },
         L" was not created; CopyFileToPocketPC aborted."},
        {"CopyFileToPocketPC desktop", [&](BSTR* p, VARIANT_BOOL* a) { return object->CopyFileToPocketPC(p, missing.Ref(), a); },
         LoadFailure(L"")},
        {"MoveFromPPC device", [&](BSTR* p, VARIANT_BOOL* a) { return object->MoveFromPPC(missingDesk.Ref(), p, a); },
         L" Was Not Found. Move Aborted."},
        {"MoveFromPPC desktop", [&](BSTR* p, VARIANT_BOOL* a) { return object->MoveFromPPC(p, present.Ref(), a); },
         L"Copying \\present.bin Failed. Move Aborted"},
        {"MoveToPPC device", [&](BSTR* p, VARIANT_BOOL* a) { return object->MoveToPPC(missingDesk.Ref(), p, a); },
         L"Error in Copying . \r\nMove Aborted."},
        {"MoveToPPC desktop", [&](BSTR* p, VARIANT_BOOL* a) { return object->MoveToPPC(p, missing.Ref(), a); },
         L"Error in Copying \\missing.bin. \r\nMove Aborted."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        BSTR nothing = nullptr;
        VARIANT_BOOL answer = VARIANT_TRUE;  // poisoned
        EXPECT_EQ(row.call(&nothing, &answer), S_OK);
        EXPECT_EQ(answer, VARIANT_FALSE);
        EXPECT_EQ(nothing, nullptr) << "the caller's null string was replaced";
        EXPECT_EQ(LastError(), row.text) << Narrow(LastError());
        ExpectNothingOpen("after the call");
    }
    EXPECT_TRUE(DeviceFileExists(L"\\present.bin"));
    EXPECT_FALSE(DeviceFileExists(L"\\missing.bin"));
}

// "report.txt" + NUL + ".log" names nothing, even where "report.txt" exists: each method
// answers as for a missing path, "report.txt" stays as it was, and no device call sees
// the shorter name.
TEST_F(BadInputTest, APathWithAnEmbeddedNulNamesNothing) {
    const std::wstring deviceNul(L"\\report.txt\0.log", 16);
    const std::wstring desktopNul = desktopRoot + deviceNul;
    const auto deviceReport = vt::PatternBytes(7, 3);
    const auto desktopReport = vt::PatternBytes(9, 4);
    PutDeviceFile(L"\\report.txt", deviceReport);
    ASSERT_TRUE(vt::WriteWholeFile(DesktopPath(L"report.txt"), desktopReport));
    const std::wstring desktopOut = DesktopPath(L"out.bin");

    struct Row {
        const char* name;
        std::function<HRESULT(VARIANT_BOOL*)> call;
        std::function<std::wstring()> text;  // computed just before the call
    };
    Bstr devNul(deviceNul), deskNul(desktopNul), deskOut(desktopOut), deskPresent(DesktopPath(L"present.bin"));
    Bstr devPresent(L"\\present.bin"), devNew(L"\\new.bin");
    const Row rows[] = {
        {"SearchForPocketPCFile", [&](VARIANT_BOOL* a) { return object->SearchForPocketPCFile(devNul.Ref(), a); },
         [&] { return deviceNul + L" Not Found."; }},
        {"DestroyPocketPCFile", [&](VARIANT_BOOL* a) { return object->DestroyPocketPCFile(devNul.Get(), a); },
         [&] { return L"File " + deviceNul + L" Not Found"; }},
        {"CopyFileFromPocketPC device", [&](VARIANT_BOOL* a) { return object->CopyFileFromPocketPC(devNul.Ref(), deskOut.Ref(), a); },
         [&] { return L"File " + deviceNul + L" Not Found. Operation Aborted."; }},
        {"CopyFileFromPocketPC desktop", [&](VARIANT_BOOL* a) { return object->CopyFileFromPocketPC(devPresent.Ref(), deskNul.Ref(), a); },
         [&] { return L"Error# " + std::to_wstring(static_cast<long>(CeGetLastError())) +
                      L" Occurred When Copying File \\present.bin From CE Device."; }},
        {"CopyFileToPocketPC desktop", [&](VARIANT_BOOL* a) { return object->CopyFileToPocketPC(deskNul.Ref(), devNew.Ref(), a); },
         [&] { return L"Error cccurred while reading " + desktopNul + L"\r\nError Description: " +
                      DescribeError(ERROR_FILE_NOT_FOUND); }},
        {"CopyFileToPocketPC device", [&](VARIANT_BOOL* a) { return object->CopyFileToPocketPC(deskPresent.Ref(), devNul.Ref(), a); },
         [&] { return deviceNul + L" was not created; CopyFileToPocketPC aborted."; }},
        {"MoveFromPPC device", [&](VARIANT_BOOL* a) { return object->MoveFromPPC(deskOut.Ref(), devNul.Ref(), a); },
         [&] { return deviceNul + L" Was Not Found. Move Aborted."; }},
        {"MoveFromPPC desktop", [&](VARIANT_BOOL* a) { return object->MoveFromPPC(deskNul.Ref(), devPresent.Ref(), a); },
         [&] { return std::wstring(L"Copying \\present.bin Failed. Move Aborted"); }},
        {"MoveToPPC desktop", [&](VARIANT_BOOL* a) { return object->MoveToPPC(deskNul.Ref(), devNew.Ref(), a); },
         [&] { return std::wstring(L"Error in Copying \\new.bin. \r\nMove Aborted."); }},
        {"MoveToPPC device", [&](VARIANT_BOOL* a) { return object->MoveToPPC(deskPresent.Ref(), devNul.Ref(), a); },
         [&] { return L"Error in Copying " + deviceNul + L". \r\nMove Aborted."; }},
    };
    const auto deviceBefore = Listing(deviceRoot);
    const auto desktopBefore = Listing(desktopRoot);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        standIn.Clear();
        const std::wstring expected = row.text();
        VARIANT_BOOL answer = VARIANT_TRUE;
        EXPECT_EQ(row.call(&answer), S_OK);
        EXPECT_EQ(answer, VARIANT_FALSE);
        EXPECT_EQ(LastError(), expected) << Narrow(LastError()) << "\nexpected " << Narrow(expected);
        const std::wstring journal = Journal();
        EXPECT_EQ(journal.find(L"report.txt"), std::wstring::npos) << Narrow(journal);
        EXPECT_EQ(DeviceFileBytes(L"\\report.txt"), deviceReport);
        std::vector<std::uint8_t> bytes;
        EXPECT_TRUE(vt::ReadWholeFile(DesktopPath(L"report.txt"), bytes));
        EXPECT_EQ(bytes, desktopReport);
        EXPECT_EQ(Listing(deviceRoot), deviceBefore);
        EXPECT_EQ(Listing(desktopRoot), desktopBefore);
        ExpectNothingOpen("after the call");
    }
}

}  // namespace
