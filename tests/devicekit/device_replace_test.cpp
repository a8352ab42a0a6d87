// Every device call of every copy and move of both classes, failed and dropped in turn, as
// storage engines are tested: each operation runs once to list its device calls (the
// stand-in's journal), then once more for each call with that call failing (access denied,
// nothing changed), with the link dropping before it, and with the link dropping after it
// (its work done, its answer lost). And the documented failures of the desktop's
// ReplaceFileW, with and without the renames that would put them right. After each run:
// True exactly when the target holds the new content; otherwise the target is as it was
// (or the message names the file that holds its old content); the source is whole unless a
// move answered True; no other file is left on either side unless the message names it.
#include "DeviceClassSupport.h"
#include "TemporaryName.h"

#include <map>

namespace dk {
namespace {

using Data = std::vector<std::uint8_t>;
const Data kOld = vt::PatternBytes(300, 7);
const Data kNew = vt::PatternBytes(1000, 9);  // three pieces of 400 bytes on the device class's streams

// The device functions a stand-in line can fail or drop (standin/README.md, "One chosen call").
bool Faultable(const std::wstring& function) {
    static const wchar_t* const functions[] = {
        L"CeFindFirstFile", L"CeFindNextFile", L"CeFindClose",       L"CeCreateFile",     L"CeReadFile",
        L"CeWriteFile",     L"CeCloseHandle",  L"CeDeleteFile",      L"CeCreateDirectory", L"CeRemoveDirectory",
        L"CeMoveFile",      L"CeGetFileAttributes"};
    for (const wchar_t* name : functions)
        if (function == name) return true;
    return false;
}

enum class Owner { Vantrel, Device };

struct Operation {
    Owner owner;
    const wchar_t* member;
    bool toDevice, move;
    bool existing;   // the target is there before
    bool overwrite;  // the device class's argument (Vantrel's copies to the device never replace, from it always)
};

std::string NameOf(const Operation& op) {
    return Narrow(op.member) + (op.existing ? ", existing target" : ", new target") +
           (op.owner == Owner::Device ? (op.overwrite ? ", overwrite" : ", no overwrite") : "");
}

struct Outcome {
    bool answer = false;
    std::wstring message;
};

class ReplaceWalkTest : public DeviceClassTest {
protected:
    const std::wstring deviceSource = L"\\s.bin", deviceTarget = L"\\t.bin";

    std::wstring SourceHost(const Operation& op) const {
        return op.toDevice ? Desktop(L"s.bin") : DeviceHost(deviceSource);
    }
    std::wstring TargetHost(const Operation& op) const {
        return op.toDevice ? DeviceHost(deviceTarget) : Desktop(L"t.bin");
    }

    void Prepare(const Operation& op) {
        devicekit::Release();
        vt::RemoveTree(deviceRoot);
        vt::RemoveTree(desktopRoot);
        ASSERT_TRUE(CreateDirectoryW(deviceRoot.c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(desktopRoot.c_str(), nullptr));
        standIn.Clear();
        devicekit::SetPieceSize(400);
        ASSERT_TRUE(vt::WriteWholeFile(SourceHost(op), kNew));
        if (op.existing) {
            ASSERT_TRUE(vt::WriteWholeFile(TargetHost(op), kOld));
        }
    }

    Outcome Run(const Operation& op) {
        Outcome outcome;
        const std::wstring desktopSource = Desktop(L"s.bin"), desktopTarget = Desktop(L"t.bin");
        if (op.owner == Owner::Vantrel) {
            _Vantrel* vantrel = vt::NewVantrel();
            Bstr desktop(op.toDevice ? desktopSource : desktopTarget);
            Bstr device(op.toDevice ? deviceTarget : deviceSource);
            VARIANT_BOOL answer = VARIANT_FALSE;
            const std::wstring member = op.member;
            HRESULT hr = E_NOTIMPL;
            if (member == L"CopyFileToPocketPC") hr = vantrel->CopyFileToPocketPC(desktop.Ref(), device.Ref(), &answer);
            if (member == L"CopyFileFromPocketPC") hr = vantrel->CopyFileFromPocketPC(device.Ref(), desktop.Ref(), &answer);
            if (member == L"MoveToPPC") hr = vantrel->MoveToPPC(desktop.Ref(), device.Ref(), &answer);
            if (member == L"MoveFromPPC") hr = vantrel->MoveFromPPC(desktop.Ref(), device.Ref(), &answer);
            EXPECT_EQ(hr, S_OK);
            Bstr text;
            vantrel->get_LastError(text.Out());
            vantrel->Release();
            outcome.answer = answer != VARIANT_FALSE;
            outcome.message = text.Str();
        } else {
            Answer answer;
            if (op.toDevice)
                Call(Binding::Early, op.member, {S(desktopSource), S(deviceTarget), B(op.overwrite)}, answer);
            else
                Call(Binding::Early, op.member, {S(deviceSource), S(desktopTarget), B(op.overwrite)}, answer);
            outcome.answer = answer.hr == S_OK;
            outcome.message = answer.lastError;
        }
        // The next run starts on a fresh link.
        devicekit::Release();
        return outcome;
    }

    // The device calls of a run, as lines that make each one fail in turn: the function and
    // which of its calls it is.
    std::vector<std::pair<std::wstring, int>> DeviceCalls() const {
        std::vector<std::pair<std::wstring, int>> calls;
        std::map<std::wstring, int> seen;
        for (const std::wstring& function : vt::JournalCalls(Journal()))
            if (Faultable(function)) calls.emplace_back(function, ++seen[function]);
        return calls;
    }

    // Whether the message names a file (by its path as either side knows it).
    bool Names(const std::wstring& message, const std::wstring& hostPath) const {
        const std::wstring name = hostPath.substr(hostPath.find_last_of(L'\\') + 1);
        return message.find(name) != std::wstring::npos;
    }

    void Check(const Operation& op, const Outcome& outcome) {
        SCOPED_TRACE("answered " + std::string(outcome.answer ? "True" : "False") + ": " + Narrow(outcome.message));
        const std::wstring target = TargetHost(op), source = SourceHost(op);
        const bool targetNew = vt::FileExists(target) && Bytes(target) == kNew;
        const bool targetAsItWas = op.existing ? vt::FileExists(target) && Bytes(target) == kOld : !vt::FileExists(target);
        const bool sourceWhole = vt::FileExists(source) && Bytes(source) == kNew;
        if (outcome.answer) {
            EXPECT_TRUE(targetNew) << "True, so the target holds the new content";
            if (op.move)
                EXPECT_FALSE(vt::FileExists(source)) << "a move that answered True took its source away";
            else
                EXPECT_TRUE(sourceWhole);
        } else {
            EXPECT_FALSE(outcome.message.empty());
            // A move's file is whole on at least one side: a source that went (its deletion's
            // answer lost with the link) only beside a whole target, and named.
            if (op.move && targetNew && !vt::FileExists(source))
                EXPECT_TRUE(Names(outcome.message, source));
            else
                EXPECT_TRUE(sourceWhole) << "a failure keeps the source whole";
            if (op.move && targetNew) {
                // The copy is whole but the source could not go: the message says so.
                if (op.owner == Owner::Device)
                    EXPECT_NE(outcome.message.find(L"both now exist"), std::wstring::npos);
                else
                    EXPECT_TRUE(Names(outcome.message, source) || Names(outcome.message, target));
            } else if (!targetAsItWas && !op.existing) {
                // A file under the target's name that was not there: named in the message. (Vantrel's
                // copy to the device whose CeCreateFile answer is lost with the link cannot tell its own
                // new file from one that was there: it leaves it, empty, and names it.)
                EXPECT_TRUE(Names(outcome.message, target)) << "a file under the target's name, unnamed";
            } else if (!targetAsItWas) {
                // Only where it could not be undone, and then the message says where the old content is.
                bool named = false;
                for (const std::wstring& root : {deviceRoot, desktopRoot})
                    for (const std::wstring& name : Tree(root))
                        if (Bytes(root + L"\\" + name) == kOld && outcome.message.find(name) != std::wstring::npos)
                            named = true;
                EXPECT_TRUE(named) << "the target is not as it was, and no file with its old content is named";
            }
        }
        // A temporary file the message names is there, whole, with one of the two contents.
        for (std::size_t at = outcome.message.find(L"~vt"); at != std::wstring::npos;
             at = outcome.message.find(L"~vt", at + 1)) {
            const std::wstring name = outcome.message.substr(at, 12);
            const std::wstring onDevice = deviceRoot + L"\\" + name, onDesktop = desktopRoot + L"\\" + name;
            const std::wstring& host = vt::FileExists(onDevice) ? onDevice : onDesktop;
            EXPECT_TRUE(vt::FileExists(host) && (Bytes(host) == kNew || Bytes(host) == kOld))
                << "named, but not there whole: " << Narrow(name);
        }
        // Nothing else on either side, unless the message names it.
        for (const std::wstring& root : {deviceRoot, desktopRoot})
            for (const std::wstring& name : Tree(root))
                if (name != L"s.bin" && name != L"t.bin") {
                    EXPECT_NE(outcome.message.find(name), std::wstring::npos) << "left unnamed: " << Narrow(name);
                }
        EXPECT_EQ(standIn.OpenHandles(), 0) << "device handles left open";
    }

    // The operation once as it is, then once for each of its device calls failing or the
    // link dropping at it.
    void Walk(const Operation& op) {
        SCOPED_TRACE(NameOf(op));
        Prepare(op);
        if (HasFatalFailure()) return;
        const Outcome clean = Run(op);
        const auto calls = DeviceCalls();
        {
            SCOPED_TRACE("with no fault");
            Check(op, clean);
        }
        for (const auto& call : calls) {
            const std::wstring which = call.first + L" n=" + std::to_wstring(call.second);
            for (const std::wstring& line : {L"callfault " + which, L"calldrop " + which, L"calldrop " + which + L" after"}) {
                SCOPED_TRACE(Narrow(line));
                Prepare(op);
                if (HasFatalFailure()) return;
                standIn.Configure(line.c_str());
                Check(op, Run(op));
            }
        }
    }
};

TEST_F(ReplaceWalkTest, EveryDeviceCallOfVantrelsCopiesAndMovesFailsOrDropsSafely) {
    for (const bool existing : {false, true}) {
        Walk({Owner::Vantrel, L"CopyFileToPocketPC", true, false, existing, false});
        Walk({Owner::Vantrel, L"MoveToPPC", true, true, existing, false});
        Walk({Owner::Vantrel, L"CopyFileFromPocketPC", false, false, existing, true});
        Walk({Owner::Vantrel, L"MoveFromPPC", false, true, existing, true});
    }
}

TEST_F(ReplaceWalkTest, EveryDeviceCallOfTheDeviceClassCopiesAndMovesFailsOrDropsSafely) {
    for (const bool existing : {false, true}) {
        for (const bool overwrite : {false, true}) {
            Walk({Owner::Device, L"CopyToDevice", true, false, existing, overwrite});
            Walk({Owner::Device, L"MoveToDevice", true, true, existing, overwrite});
            Walk({Owner::Device, L"CopyFromDevice", false, false, existing, overwrite});
            Walk({Owner::Device, L"MoveFromDevice", false, true, existing, overwrite});
        }
    }
}

// Putting the old content back is tried again too: the new content's rename onto the
// target fails, and the link drops at the first try of the old content's rename back. The
// target ends as it was, with nothing left beside it.
TEST_F(ReplaceWalkTest, TheOldContentGoesBackWhenItsFirstRenameBackIsLost) {
    const Operation op{Owner::Device, L"CopyToDevice", true, false, true, true};
    Prepare(op);
    if (HasFatalFailure()) return;
    standIn.Configure(L"callfault CeMoveFile n=2");  // the temporary file onto the target
    standIn.Configure(L"calldrop CeMoveFile n=3");   // the backup back under the target's name
    const Outcome outcome = Run(op);
    EXPECT_FALSE(outcome.answer);
    EXPECT_TRUE(Bytes(TargetHost(op)) == kOld) << Narrow(outcome.message);
    EXPECT_EQ(Tree(deviceRoot), std::vector<std::wstring>{L"t.bin"}) << Narrow(outcome.message);
    EXPECT_EQ(standIn.OpenHandles(), 0);
}

// Temporary names that other files hold are passed over; a copy that finds every one it
// tries taken fails, and deletes none of them. The names come from a first run whose every
// creation is refused as taken (the same session thread tries the same names).
TEST_F(ReplaceWalkTest, TemporaryNamesHeldByOtherFilesAreLeftAlone) {
    const Operation op{Owner::Device, L"CopyToDevice", true, false, false, false};
    Prepare(op);
    if (HasFatalFailure()) return;
    const std::vector<Arg> args = {S(Desktop(L"s.bin")), S(deviceTarget), B(false)};
    standIn.SetFault(L"open_write", 0, 0, ERROR_FILE_EXISTS, 0);
    Answer answer;
    Call(Binding::Early, op.member, args, answer);
    EXPECT_NE(answer.hr, S_OK);
    std::vector<std::wstring> tried;
    const std::wstring journal = Journal();
    for (std::size_t at = journal.find(L"CeCreateFile \\~vt"); at != std::wstring::npos;
         at = journal.find(L"CeCreateFile \\~vt", at + 1)) {
        const std::size_t name = at + 14;
        tried.push_back(journal.substr(name, journal.find(L' ', name) - name));
    }
    ASSERT_GE(tried.size(), 2u) << Narrow(journal);
    standIn.SetFault(L"open_write", 0xFFFFFF, 1, ERROR_FILE_EXISTS, 0);  // no longer
    for (const std::wstring& name : tried) PutDevice(L"\\" + name, kOld);

    Call(Binding::Early, op.member, args, answer);
    EXPECT_NE(answer.hr, S_OK) << "every name it tries is taken";
    for (const std::wstring& name : tried)
        EXPECT_TRUE(Bytes(DeviceHost(L"\\" + name)) == kOld) << "another file's name: " << Narrow(name);
    EXPECT_FALSE(vt::FileExists(DeviceHost(deviceTarget)));
}

// ReplaceFileW's documented failures over an existing desktop target, in both classes:
// put right where the files allow it (the new content in place, or the old one back), and
// where the renames that would do it fail too, both files kept and named in the message.
TEST_F(ReplaceWalkTest, EveryDocumentedReplaceFailureOnTheDesktopKeepsAWholeCopy) {
    const Operation operations[] = {
        {Owner::Vantrel, L"CopyFileFromPocketPC", false, false, true, true},
        {Owner::Vantrel, L"MoveFromPPC", false, true, true, true},
        {Owner::Device, L"CopyFromDevice", false, false, true, true},
        {Owner::Device, L"MoveFromDevice", false, true, true, true},
    };
    const DWORD errors[] = {ERROR_UNABLE_TO_REMOVE_REPLACED, ERROR_UNABLE_TO_MOVE_REPLACEMENT,
                            ERROR_UNABLE_TO_MOVE_REPLACEMENT_2};
    for (const Operation& op : operations) {
        for (const DWORD error : errors) {
            for (const int failingMoves : {0, 1, 2}) {
                SCOPED_TRACE(NameOf(op) + ", ReplaceFileW error " + std::to_string(error) + ", " +
                             std::to_string(failingMoves) + " renames failing after it");
                Prepare(op);
                if (HasFatalFailure()) return;
                Outcome outcome;
                {
                    const vt::FailingReplace failing(error, failingMoves);
                    ASSERT_TRUE(failing.Applied());
                    outcome = Run(op);
                }
                Check(op, outcome);
                // Where the old content's file has gone, the new content takes its place.
                if (error == ERROR_UNABLE_TO_MOVE_REPLACEMENT_2 && failingMoves == 0) {
                    EXPECT_TRUE(outcome.answer);
                }
                if (error != ERROR_UNABLE_TO_MOVE_REPLACEMENT_2) {
                    EXPECT_FALSE(outcome.answer);
                }
            }
        }
    }
}


// Temporary names are short, and shorter where the folder leaves less room, so that a
// target whose path fits the limit also fits its temporary names on either side.
std::wstring g_longestCreated;  // the longest full path a CreateFileW made anew
using CreateFileWFn = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
CreateFileWFn g_createFile = nullptr;
HANDLE WINAPI CreateFileNoted(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE model) {
    if (disposition == CREATE_NEW && name) {
        wchar_t full[1024];
        const DWORD length = GetFullPathNameW(name, 1024, full, nullptr);
        if (length > g_longestCreated.size()) g_longestCreated.assign(full, length);
    }
    return g_createFile(name, access, share, security, disposition, flags, model);
}

TEST_F(ReplaceWalkTest, TemporaryNamesFitWhereverTheTargetDoes) {
    for (std::size_t room = 0; room <= 20; ++room) {
        SCOPED_TRACE("room " + std::to_string(room));
        const std::wstring name = TemporaryName(kPathLimit - room, L'b', 0);
        EXPECT_EQ(name.empty(), room == 0);
        EXPECT_LE(name.size(), room);
        if (room >= 12) {
            EXPECT_EQ(name.compare(0, 4, L"~vtb"), 0) << Narrow(name);
        }
        if (room > 0) {
            EXPECT_NE(name, TemporaryName(kPathLimit - room, L'b', 1)) << "a second try, another name";
        }
    }
    EXPECT_TRUE(TemporaryName(kPathLimit + 5, L'n', 0).empty());

    // The device: a target of exactly the limit, its name one character, replaced; every
    // such name, so that the one-character temporary names meet the target's own.
    const std::wstring outer = L"\\" + std::wstring(200, L'a');
    const std::wstring inner = outer + L"\\" + std::wstring(kPathLimit - outer.size() - 3, L'b');
    MakeDeviceFolder(outer);
    MakeDeviceFolder(inner);
    PutDesktop(L"s.bin", kNew);
    for (const wchar_t letter : std::wstring(L"0123456789abcdefghijklmnopqrstuvwxyzT~")) {
        const std::wstring name(1, letter);
        SCOPED_TRACE("target " + Narrow(name));
        const std::wstring target = inner + L"\\" + name;
        ASSERT_EQ(target.size(), kPathLimit);
        PutDevice(target, kOld);
        standIn.Clear();
        Answer answer;
        Call(Binding::Early, L"CopyToDevice", {S(Desktop(L"s.bin")), S(target), B(true)}, answer);
        EXPECT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
        EXPECT_TRUE(Bytes(DeviceHost(target)) == kNew);
        EXPECT_EQ(Tree(DeviceHost(inner)), std::vector<std::wstring>{name});
        for (const std::wstring& line : vt::JournalLines(Journal())) {
            if (line.compare(0, 12, L"CeCreateFile") != 0 && line.compare(0, 10, L"CeMoveFile") != 0) continue;
            for (std::size_t at = line.find(L" \\"); at != std::wstring::npos; at = line.find(L" \\", at + 1)) {
                const std::size_t end = line.find(L' ', at + 1);
                EXPECT_LE(line.substr(at + 1, end - at - 1).size(), kPathLimit) << Narrow(line.substr(0, 40));
            }
        }
        devicekit::Release();
        DeleteFileW(DeviceHost(target).c_str());
    }

    // The desktop, for Vantrel: the full path of the target at the limit, a file there.
    std::wstring folder = desktopRoot;
    while (folder.size() + 1 + 200 < kPathLimit - 2) {
        folder += L"\\" + std::wstring(100, L'c');
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    }
    folder += L"\\" + std::wstring(kPathLimit - folder.size() - 3, L'd');
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring desktopTarget = folder + L"\\t";
    ASSERT_EQ(desktopTarget.size(), kPathLimit);
    ASSERT_TRUE(vt::WriteWholeFile(desktopTarget, kOld));
    PutDevice(L"\\s.bin", kNew);
    g_longestCreated.clear();
    _Vantrel* vantrel = vt::NewVantrel();
    {
        vt::ImportPatch noted("kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&CreateFileNoted));
        ASSERT_TRUE(noted.Applied());
        g_createFile = reinterpret_cast<CreateFileWFn>(reinterpret_cast<void (*)()>(noted.Original()));
        Bstr device(L"\\s.bin"), desktop(desktopTarget);
        VARIANT_BOOL copied = VARIANT_FALSE;
        EXPECT_EQ(vantrel->CopyFileFromPocketPC(device.Ref(), desktop.Ref(), &copied), S_OK);
        EXPECT_NE(copied, VARIANT_FALSE);
    }
    vantrel->Release();
    EXPECT_TRUE(Bytes(desktopTarget) == kNew);
    EXPECT_FALSE(g_longestCreated.empty());
    EXPECT_LE(g_longestCreated.size(), kPathLimit) << Narrow(g_longestCreated);
}

}  // namespace
}  // namespace dk
