// Every call acts on the files its caller named and on no other: a path string of an odd
// byte length names its counted text only, a desktop deletion reads its name in the code
// page the file functions use at that moment, and a copy from the device writes only to
// a disk file. Each case compares both whole folders before and after the call.
#include "RapiApi.h"
#include "VantrelTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using vt::Bstr;
using vt::Narrow;
using Bytes = std::vector<std::uint8_t>;
using Contents = std::map<std::wstring, Bytes>;  // file name -> bytes, one level deep

Contents FolderContents(const std::wstring& folder) {
    Contents contents;
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return contents;
    do {
        const std::wstring name = entry.cFileName;
        if (name == L"." || name == L"..") continue;
        vt::ReadWholeFile(folder + L"\\" + name, contents[name]);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    return contents;
}

std::string Describe(const Contents& contents) {
    std::string text;
    for (const auto& entry : contents) text += " " + Narrow(entry.first) + "(" + std::to_string(entry.second.size()) + ")";
    return text.empty() ? " (nothing)" : text;
}

// The UTF-16 bytes of `text` and one byte more: a string whose counted text is `text`,
// and whose raw characters, read up to the terminator, are `text` + "A".
Bstr OddString(const std::wstring& text) {
    std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    bytes += 'A';
    return Bstr::Adopt(SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size())));
}

std::string Bytes16(BSTR text) {
    return text ? std::string(reinterpret_cast<const char*>(text), SysStringByteLen(text)) : std::string();
}

enum class Member { Search, Destroy, CopyFrom, CopyTo, MoveFrom, MoveTo };

const wchar_t* MemberName(Member member) {
    switch (member) {
        case Member::Search: return L"SearchForPocketPCFile";
        case Member::Destroy: return L"DestroyPocketPCFile";
        case Member::CopyFrom: return L"CopyFileFromPocketPC";
        case Member::CopyTo: return L"CopyFileToPocketPC";
        case Member::MoveFrom: return L"MoveFromPPC";
        case Member::MoveTo: return L"MoveToPPC";
    }
    return L"?";
}

// How the caller hands the strings over: through the vtable, or through IDispatch::Invoke
// as a string, a reference to a string, or a reference to a VARIANT holding the string
// (a script's variable).
enum class Binding { Early, LateValue, LateStringReference, LateVariantReference };

const char* BindingName(Binding binding) {
    switch (binding) {
        case Binding::Early: return "early-bound";
        case Binding::LateValue: return "late-bound VT_BSTR";
        case Binding::LateStringReference: return "late-bound VT_BYREF|VT_BSTR";
        case Binding::LateVariantReference: return "late-bound VT_BYREF|VT_VARIANT";
    }
    return "?";
}

class ExactPathTest : public vt::DeviceTest {
protected:
    // Empties both folders (the stand-in keeps its root).
    void ResetFolders() {
        for (const std::wstring& folder : {deviceRoot, desktopRoot}) {
            vt::RemoveTree(folder);
            ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << Narrow(folder);
        }
    }

    void Lay(const Contents& device, const Contents& desktop) {
        ResetFolders();
        for (const auto& file : device) PutDeviceFile(L"\\" + file.first, file.second);
        for (const auto& file : desktop) { ASSERT_TRUE(vt::WriteWholeFile(DesktopPath(file.first), file.second)); }
    }

    DISPID Id(const wchar_t* name) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        DISPID id = DISPID_UNKNOWN;
        EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << Narrow(name);
        return id;
    }

    HRESULT Invoke(const wchar_t* name, WORD flags, std::vector<VARIANT> args, VARIANT& result,
                   bool propertyPut = false) {
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPID named = DISPID_PROPERTYPUT;
        DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), propertyPut ? &named : nullptr,
                          static_cast<UINT>(reversed.size()), propertyPut ? 1u : 0u};
        VariantInit(&result);
        EXCEPINFO exception{};
        UINT argumentError = 0;
        const HRESULT hr = object->Invoke(Id(name), IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                                          propertyPut ? nullptr : &result, &exception, &argumentError);
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
        return hr;
    }

    // Calls a path member with its arguments in call order; `odd` is the argument that the
    // binding under test carries, the others go as plain strings.
    HRESULT CallMember(Member member, std::vector<Bstr>& args, size_t odd, Binding binding, VARIANT_BOOL& answer) {
        answer = VARIANT_BOOL(0x5A5A);
        if (binding == Binding::Early) {
            BSTR* a = args[0].Ref();
            BSTR* b = args.size() > 1 ? args[1].Ref() : nullptr;
            switch (member) {
                case Member::Search: return object->SearchForPocketPCFile(a, &answer);
                case Member::Destroy: return object->DestroyPocketPCFile(*a, &answer);
                case Member::CopyFrom: return object->CopyFileFromPocketPC(a, b, &answer);
                case Member::CopyTo: return object->CopyFileToPocketPC(a, b, &answer);
                case Member::MoveFrom: return object->MoveFromPPC(a, b, &answer);
                case Member::MoveTo: return object->MoveToPPC(a, b, &answer);
            }
            return E_UNEXPECTED;
        }
        VARIANT variable;  // the script's variable, for a reference to a VARIANT
        V_VT(&variable) = VT_BSTR;
        V_BSTR(&variable) = args[odd].Get();
        std::vector<VARIANT> values(args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            V_VT(&values[i]) = VT_BSTR;
            V_BSTR(&values[i]) = args[i].Get();
        }
        if (binding == Binding::LateStringReference) {
            V_VT(&values[odd]) = VT_BYREF | VT_BSTR;
            V_BSTRREF(&values[odd]) = args[odd].Ref();
        } else if (binding == Binding::LateVariantReference) {
            V_VT(&values[odd]) = VT_BYREF | VT_VARIANT;
            V_VARIANTREF(&values[odd]) = &variable;
        }
        VARIANT result;
        const HRESULT hr = Invoke(MemberName(member), DISPATCH_METHOD, values, result);
        EXPECT_EQ(V_VT(&variable), VT_BSTR);
        EXPECT_EQ(V_BSTR(&variable), args[odd].Get()) << "the caller's variable was changed";
        if (V_VT(&result) == VT_BOOL) answer = V_BOOL(&result);
        VariantClear(&result);
        return hr;
    }
};

// --- Odd byte lengths -------------------------------------------------------------------

enum class Side { Device, Desktop };

struct Argument {
    Side side;
    const wchar_t* name;  // a file name in the device or the desktop folder
};

struct OddRow {
    const char* name;
    Member member;
    std::vector<Argument> args;
    size_t odd;                // the argument given with one byte more than its text
    bool deviceOddPresent;     // whether the device holds "\odd.txt" beforehand
    // What the call does to the folders: the expected contents afterwards.
    std::function<void(Contents& device, Contents& desktop)> effect;
};

const OddRow kOddRows[] = {
    {"SearchForPocketPCFile fName", Member::Search, {{Side::Device, L"odd.txt"}}, 0, true,
     [](Contents&, Contents&) {}},
    {"DestroyPocketPCFile strFileName", Member::Destroy, {{Side::Device, L"odd.txt"}}, 0, true,
     [](Contents& device, Contents&) { device.erase(L"odd.txt"); }},
    {"CopyFileFromPocketPC PocketPCFile", Member::CopyFrom, {{Side::Device, L"odd.txt"}, {Side::Desktop, L"out.bin"}}, 0,
     true, [](Contents& device, Contents& desktop) { desktop[L"out.bin"] = device[L"odd.txt"]; }},
    {"CopyFileFromPocketPC DeskTopPCFile", Member::CopyFrom, {{Side::Device, L"src.bin"}, {Side::Desktop, L"odd.txt"}},
     1, true, [](Contents& device, Contents& desktop) { desktop[L"odd.txt"] = device[L"src.bin"]; }},
    {"CopyFileToPocketPC DeskTopPCFile", Member::CopyTo, {{Side::Desktop, L"odd.txt"}, {Side::Device, L"new.bin"}}, 0,
     true, [](Contents& device, Contents& desktop) { device[L"new.bin"] = desktop[L"odd.txt"]; }},
    {"CopyFileToPocketPC PocketPCFile", Member::CopyTo, {{Side::Desktop, L"src.bin"}, {Side::Device, L"odd.txt"}}, 1,
     false, [](Contents& device, Contents& desktop) { device[L"odd.txt"] = desktop[L"src.bin"]; }},
    {"MoveFromPPC fileDeskTop", Member::MoveFrom, {{Side::Desktop, L"odd.txt"}, {Side::Device, L"src.bin"}}, 0, true,
     [](Contents& device, Contents& desktop) {
         desktop[L"odd.txt"] = device[L"src.bin"];
         device.erase(L"src.bin");
     }},
    {"MoveFromPPC filePPC", Member::MoveFrom, {{Side::Desktop, L"out.bin"}, {Side::Device, L"odd.txt"}}, 1, true,
     [](Contents& device, Contents& desktop) {
         desktop[L"out.bin"] = device[L"odd.txt"];
         device.erase(L"odd.txt");
     }},
    {"MoveToPPC fileDeskTop", Member::MoveTo, {{Side::Desktop, L"odd.txt"}, {Side::Device, L"new.bin"}}, 0, true,
     [](Contents& device, Contents& desktop) {
         device[L"new.bin"] = desktop[L"odd.txt"];
         desktop.erase(L"odd.txt");
     }},
    {"MoveToPPC filePPC", Member::MoveTo, {{Side::Desktop, L"src.bin"}, {Side::Device, L"odd.txt"}}, 1, false,
     [](Contents& device, Contents& desktop) {
         device[L"odd.txt"] = desktop[L"src.bin"];
         desktop.erase(L"src.bin");
     }},
};

// Each folder holds "odd.txt" and its neighbour "odd.txtA" (what the raw characters of an
// odd-length "odd.txt" spell); every call must succeed on "odd.txt" alone.
TEST_F(ExactPathTest, AnOddByteLengthNamesOnlyTheCountedText) {
    for (const OddRow& row : kOddRows) {
        for (Binding binding : {Binding::Early, Binding::LateValue, Binding::LateStringReference,
                                Binding::LateVariantReference}) {
            SCOPED_TRACE(std::string(row.name) + ", " + BindingName(binding));
            Contents device{{L"odd.txtA", vt::PatternBytes(11, 1)}, {L"src.bin", vt::PatternBytes(13, 2)}};
            if (row.deviceOddPresent) device[L"odd.txt"] = vt::PatternBytes(17, 3);
            Contents desktop{{L"odd.txt", vt::PatternBytes(19, 4)},
                             {L"odd.txtA", vt::PatternBytes(23, 5)},
                             {L"src.bin", vt::PatternBytes(29, 6)}};
            Lay(device, desktop);
            if (HasFatalFailure()) return;
            Contents deviceAfter = device, desktopAfter = desktop;
            row.effect(deviceAfter, desktopAfter);

            std::vector<Bstr> args;
            for (size_t i = 0; i < row.args.size(); ++i) {
                const Argument& arg = row.args[i];
                const std::wstring path =
                    arg.side == Side::Device ? L"\\" + std::wstring(arg.name) : DesktopPath(arg.name);
                args.push_back(i == row.odd ? OddString(path) : Bstr(path));
            }
            ASSERT_EQ(SysStringByteLen(args[row.odd].Get()) % 2, 1u);
            const BSTR oddBefore = args[row.odd].Get();
            const std::string oddBytes = Bytes16(oddBefore);
            ASSERT_EQ(object->put_LastError(Bstr(L"before").Get()), S_OK);
            standIn.Clear();

            VARIANT_BOOL answer;
            EXPECT_EQ(CallMember(row.member, args, row.odd, binding, answer), S_OK);
            EXPECT_EQ(answer, VARIANT_TRUE);
            EXPECT_EQ(Narrow(LastError()), "");
            EXPECT_EQ(args[row.odd].Get(), oddBefore) << "the caller's string was replaced";
            EXPECT_EQ(Bytes16(args[row.odd].Get()), oddBytes) << "the caller's string was changed";
            const std::wstring journal = Journal();
            EXPECT_EQ(journal.find(L"odd.txtA"), std::wstring::npos) << Narrow(journal);
            const Contents deviceNow = FolderContents(deviceRoot), desktopNow = FolderContents(desktopRoot);
            EXPECT_EQ(deviceNow, deviceAfter) << "device:" << Describe(deviceNow) << "\nexpected" << Describe(deviceAfter);
            EXPECT_EQ(desktopNow, desktopAfter) << "desktop:" << Describe(desktopNow) << "\nexpected"
                                                << Describe(desktopAfter);
            ExpectNothingOpen("after the call");
        }
    }
}

// LastError keeps the caller's bytes exactly, an odd last byte included, and both getters
// give them back: early-bound, and late-bound with the text in place or in a variable.
TEST_F(ExactPathTest, LastErrorKeepsAnOddByteLengthExactly) {
    const std::string texts[] = {std::string("Z"), std::string("a\0b\0c\0!", 7), std::string("\xFF\xFE\x01", 3)};
    enum class Way { EarlyBound, InPlace, InVariable };
    for (const std::string& bytes : texts) {
        for (Way way : {Way::EarlyBound, Way::InPlace, Way::InVariable}) {
            SCOPED_TRACE(std::to_string(bytes.size()) + " bytes, " +
                         (way == Way::EarlyBound ? "early-bound" : way == Way::InPlace ? "late-bound in place"
                                                                                        : "late-bound in a variable"));
            Bstr text = Bstr::Adopt(SysAllocStringByteLen(bytes.data(), static_cast<UINT>(bytes.size())));
            Bstr property, method;
            if (way != Way::EarlyBound) {
                VARIANT variable, value, result;
                V_VT(&variable) = VT_BSTR;
                V_BSTR(&variable) = text.Get();
                if (way == Way::InPlace) {
                    value = variable;
                } else {
                    V_VT(&value) = VT_BYREF | VT_VARIANT;
                    V_VARIANTREF(&value) = &variable;
                }
                ASSERT_EQ(Invoke(L"LastError", DISPATCH_PROPERTYPUT, {value}, result, true), S_OK);
                ASSERT_EQ(Invoke(L"LastError", DISPATCH_PROPERTYGET, {}, result), S_OK);
                ASSERT_EQ(V_VT(&result), VT_BSTR);
                *property.Out() = V_BSTR(&result);
                ASSERT_EQ(Invoke(L"Get_LastError", DISPATCH_METHOD, {}, result), S_OK);
                ASSERT_EQ(V_VT(&result), VT_BSTR);
                *method.Out() = V_BSTR(&result);
            } else {
                ASSERT_EQ(object->put_LastError(text.Get()), S_OK);
                ASSERT_EQ(object->get_LastError(property.Out()), S_OK);
                ASSERT_EQ(object->Get_LastError(method.Out()), S_OK);
            }
            EXPECT_EQ(SysStringByteLen(property.Get()), bytes.size());
            EXPECT_EQ(Bytes16(property.Get()), bytes);
            EXPECT_EQ(SysStringByteLen(method.Get()), bytes.size());
            EXPECT_EQ(Bytes16(method.Get()), bytes);
            EXPECT_EQ(Bytes16(text.Get()), bytes) << "the caller's string was changed";
        }
    }
}

// --- The code page of a desktop deletion ------------------------------------------------

// Restores ANSI file functions on every way out of a test that switches them to OEM.
struct FileApiMode {
    explicit FileApiMode(bool oem) {
        if (oem) SetFileApisToOEM();
        else SetFileApisToANSI();
    }
    ~FileApiMode() { SetFileApisToANSI(); }
};

// Four names whose narrow forms cross between code pages 1252 (ANSI) and 437 (OEM):
// e-acute is 0xE9 in 1252, which 437 reads as capital theta; theta has no 1252 form; the
// euro sign is 0x80 in 1252, which 437 reads as C-cedilla, and has no 437 form.
const wchar_t* const kNames[] = {L"caf\u00E9.txt", L"caf\u0398.txt", L"\u20AC.txt", L"\u00C7.txt"};

struct CodePageRow {
    const wchar_t* name;
    bool oem;
    bool deleted;         // else the answer is False and the message shows `shown`
    const wchar_t* shown;
};

const CodePageRow kCodePageRows[] = {
    {L"caf\u00E9.txt", false, true, nullptr},
    {L"caf\u00E9.txt", true, true, nullptr},
    {L"caf\u0398.txt", false, false, L"caf?.txt"},
    {L"caf\u0398.txt", true, true, nullptr},
    {L"\u20AC.txt", false, true, nullptr},
    {L"\u20AC.txt", true, false, L"?.txt"},
    {L"\u00C7.txt", true, true, nullptr},
};

TEST_F(ExactPathTest, ADesktopDeletionUsesTheCodePageOfTheFileFunctions) {
    std::printf("ANSI code page %u, OEM code page %u\n", GetACP(), GetOEMCP());
    if (GetACP() != 1252 || GetOEMCP() != 437) GTEST_SKIP() << "the cases are written for code pages 1252 and 437";
    for (const CodePageRow& row : kCodePageRows) {
        for (bool move : {false, true}) {
            SCOPED_TRACE(Narrow(row.name) + (row.oem ? " with OEM file functions" : " with ANSI file functions") +
                         (move ? ", MoveToPPC" : ", DeleteDesktopFile"));
            Contents desktop;
            for (size_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i)
                desktop[kNames[i]] = vt::PatternBytes(10 + i, static_cast<unsigned>(i));
            Lay({}, desktop);
            if (HasFatalFailure()) return;
            Contents desktopAfter = desktop, deviceAfter;
            if (row.deleted) desktopAfter.erase(row.name);
            if (move) deviceAfter[L"moved.bin"] = desktop[row.name];
            const std::wstring path = DesktopPath(row.name);
            const std::wstring shown = row.shown ? DesktopPath(row.shown) : L"";

            bool answer = false;
            std::wstring message;
            {
                FileApiMode mode(row.oem);
                if (move) {
                    Bstr deskTop(path), ppc(L"\\moved.bin");
                    VARIANT_BOOL moved = VARIANT_FALSE;
                    EXPECT_EQ(object->MoveToPPC(deskTop.Ref(), ppc.Ref(), &moved), S_OK);
                    answer = moved != VARIANT_FALSE;
                    message = LastError();
                } else {
                    SetPendingMessage(L"before");
                    answer = DeleteDesktopFile(PathText(Bstr(path).Get()));
                    message = GetPendingMessage();
                }
            }
            EXPECT_EQ(answer, row.deleted);
            std::wstring expected;
            if (!row.deleted) {
                expected = move ? L"Error in Deleting " + path + L". \r\nMove Aborted."
                                : L"File: " + shown + L" Was Not Found";
            }
            EXPECT_EQ(Narrow(message), Narrow(expected));
            const Contents desktopNow = FolderContents(desktopRoot), deviceNow = FolderContents(deviceRoot);
            EXPECT_EQ(desktopNow, desktopAfter) << "desktop:" << Describe(desktopNow) << "\nexpected"
                                                << Describe(desktopAfter);
            EXPECT_EQ(deviceNow, deviceAfter) << "device:" << Describe(deviceNow);
        }
    }
}

// --- Desktop targets and sources that are not disk files --------------------------------

// A named pipe of this process, its server end; nothing reads from it.
class PipeServer {
public:
    explicit PipeServer(const std::wstring& name)
        : name_(name),
          handle_(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                                   nullptr)) {}
    ~PipeServer() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    PipeServer(const PipeServer&) = delete;
    PipeServer& operator=(const PipeServer&) = delete;
    bool Made() const { return handle_ != INVALID_HANDLE_VALUE; }
    DWORD Waiting() const {
        DWORD available = 0;
        PeekNamedPipe(handle_, nullptr, 0, nullptr, &available, nullptr);
        return available;
    }

private:
    std::wstring name_;
    HANDLE handle_;
};

enum class Target { Name, InDesktopFolder, Pipe };

struct NonDiskRow {
    const char* name;
    Target target;
    const wchar_t* path;  // the name, or the file name in the desktop folder
};

const NonDiskRow kNonDiskRows[] = {
    {"NUL", Target::Name, L"NUL"},
    {"\\\\.\\NUL", Target::Name, L"\\\\.\\NUL"},
    {"nul.txt in the desktop folder (the NUL device)", Target::InDesktopFolder, L"nul.txt"},
    {"CON", Target::Name, L"CON"},
    {"a named pipe", Target::Pipe, nullptr},
};

// A copy onto something that is not a disk file keeps nothing: it fails before a byte is
// written, and a move keeps its device file. Windows empties a character device without
// complaint (Wine refuses), so here too nothing but the file-type check stands in the way.
TEST_F(ExactPathTest, ACopyFromTheDeviceWritesOnlyToADiskFile) {
    const vt::WindowsFileRules windows;
    ASSERT_TRUE(windows.Applied());
    const Bytes source = vt::PatternBytes(300, 7);
    int pipes = 0;
    for (const NonDiskRow& row : kNonDiskRows) {
        for (bool move : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (move ? ", MoveFromPPC" : ", CopyFileFromPocketPC"));
            Lay({{L"src.bin", source}}, {{L"keep.bin", vt::PatternBytes(5, 8)}});
            if (HasFatalFailure()) return;
            const Contents deviceBefore = FolderContents(deviceRoot), desktopBefore = FolderContents(desktopRoot);
            std::wstring path = row.path ? row.path : L"";
            if (row.target == Target::InDesktopFolder) path = DesktopPath(row.path);
            if (row.target == Target::Pipe)
                path = L"\\\\.\\pipe\\vantrel-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++pipes);
            PipeServer pipe(row.target == Target::Pipe ? path : L"\\\\.\\pipe\\vantrel-unused");
            if (row.target == Target::Pipe) { ASSERT_TRUE(pipe.Made()); }

            Bstr deskTop(path), ppc(L"\\src.bin");
            VARIANT_BOOL answer = VARIANT_TRUE;
            const HRESULT hr = move ? object->MoveFromPPC(deskTop.Ref(), ppc.Ref(), &answer)
                                    : object->CopyFileFromPocketPC(ppc.Ref(), deskTop.Ref(), &answer);
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(answer, VARIANT_FALSE);
            const std::wstring expected =
                move ? std::wstring(L"Copying \\src.bin Failed. Move Aborted")
                     : L"Error# " + std::to_wstring(static_cast<long>(CeGetLastError())) +
                           L" Occurred When Copying File \\src.bin From CE Device.";
            EXPECT_EQ(Narrow(LastError()), Narrow(expected));
            EXPECT_EQ(FolderContents(deviceRoot), deviceBefore) << "the device file is gone or changed";
            EXPECT_EQ(FolderContents(desktopRoot), desktopBefore);
            if (row.target == Target::Pipe) { EXPECT_EQ(pipe.Waiting(), 0u) << "bytes were written into the pipe"; }
            EXPECT_EQ(vt::WindowsFileRules::BytesWrittenToDevices(), 0) << "bytes were written to the device";
            ExpectNothingOpen("after the call");
        }
    }
}

// The copy to the device measures its source first; a device or a pipe has no length to
// measure (so Wine answers), so the move stops there, reads nothing and leaves no device file.
TEST_F(ExactPathTest, ACopyToTheDeviceReadsNoDeviceOrPipe) {
    int pipes = 0;
    for (const NonDiskRow& row : kNonDiskRows) {
        SCOPED_TRACE(row.name);
        Lay({}, {{L"keep.bin", vt::PatternBytes(5, 8)}});
        if (HasFatalFailure()) return;
        const Contents desktopBefore = FolderContents(desktopRoot);
        std::wstring path = row.path ? row.path : L"";
        if (row.target == Target::InDesktopFolder) path = DesktopPath(row.path);
        if (row.target == Target::Pipe)
            path = L"\\\\.\\pipe\\vantrel-in-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++pipes);
        PipeServer pipe(row.target == Target::Pipe ? path : L"\\\\.\\pipe\\vantrel-unused");

        Bstr deskTop(path), ppc(L"\\dst.bin");
        VARIANT_BOOL answer = VARIANT_TRUE;
        EXPECT_EQ(object->MoveToPPC(deskTop.Ref(), ppc.Ref(), &answer), S_OK);
        EXPECT_EQ(answer, VARIANT_FALSE);
        EXPECT_EQ(Narrow(LastError()), "Error in Copying \\dst.bin. \\r\\nMove Aborted.");
        EXPECT_EQ(FolderContents(deviceRoot), Contents{}) << Describe(FolderContents(deviceRoot));
        EXPECT_EQ(FolderContents(desktopRoot), desktopBefore);
        ExpectNothingOpen("after the call");
    }
}

// --- An existing hidden or system desktop file ------------------------------------------

// Windows refuses CREATE_ALWAYS with FILE_ATTRIBUTE_NORMAL for such a file (Wine does not):
// the copy empties and rewrites it instead, and it keeps its attributes.
TEST_F(ExactPathTest, ACopyFromTheDeviceRewritesAHiddenOrSystemFileKeepingItsAttributes) {
    const vt::WindowsFileRules windows;
    ASSERT_TRUE(windows.Applied());
    const DWORD attributes[] = {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM};
    const Bytes source = vt::PatternBytes(40, 9);
    for (DWORD kept : attributes) {
        for (bool move : {false, true}) {
            SCOPED_TRACE("attributes " + std::to_string(kept) + (move ? ", MoveFromPPC" : ", CopyFileFromPocketPC"));
            Lay({{L"src.bin", source}}, {{L"old.bin", vt::PatternBytes(500, 10)}});
            if (HasFatalFailure()) return;
            const std::wstring path = DesktopPath(L"old.bin");
            ASSERT_TRUE(SetFileAttributesW(path.c_str(), kept));
            ASSERT_EQ(GetFileAttributesW(path.c_str()) & kept, kept) << "this file system keeps no such attribute";

            Bstr deskTop(path), ppc(L"\\src.bin");
            VARIANT_BOOL answer = VARIANT_FALSE;
            const HRESULT hr = move ? object->MoveFromPPC(deskTop.Ref(), ppc.Ref(), &answer)
                                    : object->CopyFileFromPocketPC(ppc.Ref(), deskTop.Ref(), &answer);
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(answer, VARIANT_TRUE) << Narrow(LastError());
            Bytes bytes;
            EXPECT_TRUE(vt::ReadWholeFile(path, bytes));
            EXPECT_EQ(bytes, source) << "holds " << bytes.size() << " bytes";
            EXPECT_EQ(GetFileAttributesW(path.c_str()) & kept, kept) << std::hex << GetFileAttributesW(path.c_str());
            EXPECT_EQ(DeviceFileExists(L"\\src.bin"), !move);
        }
    }
}

}  // namespace
