// The Vantrel object held directly: LastError, the informational members, device lookup
// and removal, the result convention, and late-bound dispatch through IDispatch.
#include "VantrelTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using vt::Bstr;
using vt::Narrow;

// Neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a method that returns without writing its
// answer slot fails a comparison with either.
constexpr VARIANT_BOOL kPoisonAnswer = 0x1234;
// The ids are written out as numbers here, so a renumbered member shows up in
// TypeInformationAndEveryMemberName. The late-bound tests pass the same constants to Invoke.
constexpr DISPID kLastErrorId = 0x40030000;
constexpr DISPID kCopyFromId = 0x60030000;
constexpr DISPID kCopyToId = 0x60030001;
constexpr DISPID kDestroyId = 0x60030002;
constexpr DISPID kGetLastErrorId = 0x60030003;
constexpr DISPID kVersionId = 0x60030004;
constexpr DISPID kMoveFromId = 0x60030005;
constexpr DISPID kMoveToId = 0x60030006;
constexpr DISPID kSearchId = 0x60030007;

// A code follows this prefix directly. The lookup test appends it in signed decimal when it chose
// the code itself, and otherwise checks the prefix alone.
const std::wstring kStartFailed = L"Failed to initialise RAPI with device with error ";

// --- Journal helpers ----------------------------------------------------------------------

using vt::JournalCalls;
using vt::JournalLines;

// compare() clips the count to the length of the text, so a text shorter than the prefix compares
// unequal instead of reading past its end.
bool StartsWith(const std::wstring& text, const std::wstring& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// An answer slot that starts as neither True nor False, and a text slot that starts as
// a string the callee must drop (we keep and free it ourselves).
struct PoisonedText {
    // Members are initialised in declaration order, so poison has to stay declared before slot,
    // which copies its pointer.
    PoisonedText() : poison(SysAllocString(L"poison")), slot(poison) {}
    // The poison is freed here exactly once, whether or not the callee overwrote the slot. The
    // slot is freed separately only when it holds another string, because both pointers start out
    // equal. SysFreeString accepts null, so a null answer needs no special case.
    ~PoisonedText() {
        SysFreeString(poison);
        if (slot != poison) SysFreeString(slot);
    }
    // A copy would hold the same two pointers and free them a second time, so copying is ruled
    // out.
    PoisonedText(const PoisonedText&) = delete;
    PoisonedText& operator=(const PoisonedText&) = delete;
    BSTR poison;
    BSTR slot;
    // Tells a null BSTR from an empty one. Str() turns both into an empty string, so a test that
    // cares about the difference has to ask here.
    bool IsNull() const { return slot == nullptr; }
    // The length comes from the BSTR itself, not from a terminator, so text after an embedded nul
    // is kept.
    std::wstring Str() const { return slot ? std::wstring(slot, SysStringLen(slot)) : std::wstring(); }
};

// A caller's string, remembered so that a test can tell it was neither replaced nor changed.
struct CallerString {
    // The pointer is recorded once value holds its string. A callee that swaps the string through
    // Ref() then differs in the pointer, and one that writes into the buffer differs in the text.
    explicit CallerString(const std::wstring& text) : original(text), value(text) { pointer = value.Get(); }
    void ExpectUnchanged() const {
        EXPECT_EQ(value.Get(), pointer) << "the caller's BSTR was replaced";
        EXPECT_EQ(value.Str(), original) << "the caller's text changed: " << Narrow(value.Str());
    }
    std::wstring original;
    Bstr value;
    // Borrowed from value, which owns the string; it is only compared and is not freed here.
    BSTR pointer;
};

// The helpers check the HRESULT themselves, so the tests can compare just the text or the answer.
// A lookup that finds nothing still returns S_OK and reports its result through the answer and
// LastError.
class ObjectTest : public vt::DeviceTest {
protected:
    // Reads through the method Get_LastError, not the property get_LastError. Tests that check
    // both show that the two routes give the same text.
    std::wstring GetLastErrorText() {
        PoisonedText text;
        EXPECT_EQ(object->Get_LastError(&text.slot), S_OK);
        return text.Str();
    }
    // A failed ASSERT in a helper returns from the helper only; the calling test is marked as
    // failed but carries on.
    void PutLastError(const std::wstring& text) {
        Bstr value(text);
        ASSERT_EQ(object->put_LastError(value.Get()), S_OK);
    }
    // EXPECT is used because ASSERT needs a function that returns void. If the method leaves the
    // answer unwritten, the caller gets kPoisonAnswer back.
    VARIANT_BOOL Search(const std::wstring& path) {
        Bstr name(path);
        VARIANT_BOOL answer = kPoisonAnswer;
        EXPECT_EQ(object->SearchForPocketPCFile(name.Ref(), &answer), S_OK);
        return answer;
    }
};

// --- LastError and the informational members ---------------------------------------------

TEST_F(ObjectTest, NewObjectHoldsNoTextAndReadsAsEmpty) {
    // Both slots start with a non-null string, so finding null proves that the getter wrote null
    // and did not merely leave the slot alone.
    PoisonedText property, method;
    EXPECT_EQ(object->get_LastError(&property.slot), S_OK);
    EXPECT_TRUE(property.IsNull()) << Narrow(property.Str());
    EXPECT_EQ(object->Get_LastError(&method.slot), S_OK);
    EXPECT_TRUE(method.IsNull()) << Narrow(method.Str());
    EXPECT_EQ(Journal(), L"") << "reading LastError opens no bracket";
}

TEST_F(ObjectTest, PutThenGetAnswersTheTextExactly) {
    // The nul case needs its length given: "embedded" is 8 characters, the nul 1 and "nul" 3,
    // which makes 12. Without the count the string would end at the nul and the case would test
    // nothing.
    const std::wstring texts[] = {
        L"plain",
        L"",
        L"two\r\nlines\r\n",
        std::wstring(L"embedded\0nul", 12),
        L"caf\u00e9 \u4e2d\u6587",
        std::wstring(100000, L'x'),
        L"short",  // after a much longer one: nothing of the old text remains
    };
    // One object takes all the texts in turn, so each put also has to replace what the entry
    // before it stored. The order matters for the last two entries.
    for (const auto& text : texts) {
        // The trace is cut to 40 characters, or a failure on the long entry would print all
        // 100000.
        SCOPED_TRACE(Narrow(text.substr(0, 40)));
        PutLastError(text);
        PoisonedText property;
        ASSERT_EQ(object->get_LastError(&property.slot), S_OK);
        // This holds for the L"" entry too: an empty text that was stored reads back as a real
        // empty BSTR, while an object that was never given one answers null.
        EXPECT_FALSE(property.IsNull());
        EXPECT_EQ(property.Str(), text);
        EXPECT_EQ(GetLastErrorText(), text);
    }
    // A null BSTR from C++ is accepted and reads as "".
    ASSERT_EQ(object->put_LastError(nullptr), S_OK);
    EXPECT_EQ(LastError(), L"");
    EXPECT_EQ(Journal(), L"");
}

TEST_F(ObjectTest, PutStoresACopyOfTheCallersText) {
    Bstr text(L"caller's text");
    ASSERT_EQ(object->put_LastError(text.Get()), S_OK);
    // Writes into the same buffer that was passed to put_LastError. Had the object kept the
    // caller's pointer, the next read would begin with X.
    text.Get()[0] = L'X';  // the caller reuses its buffer
    EXPECT_EQ(LastError(), L"caller's text");
    PoisonedText first, second;
    ASSERT_EQ(object->get_LastError(&first.slot), S_OK);
    ASSERT_EQ(object->get_LastError(&second.slot), S_OK);
    // Each PoisonedText frees its own slot, so two reads that answered the same pointer would also
    // free it twice.
    EXPECT_NE(first.slot, second.slot) << "each read answers its own copy";
}

TEST_F(ObjectTest, GetDLLVersionAnswers1_0_40AndChangesNothing) {
    // null (new object), then texts the caller stored.
    const wchar_t* before[] = {nullptr, L"", L"a message\r\nof two lines"};
    // The null entry has to come first: it stands for the untouched object, and once PutLastError
    // has run the text is no longer null.
    for (const wchar_t* text : before) {
        if (text) PutLastError(text);
        // The second call shows that the first one left nothing behind that changes the answer.
        for (int call = 0; call < 2; ++call) {
            PoisonedText version;
            ASSERT_EQ(object->GetDLLVersion(&version.slot), S_OK);
            EXPECT_EQ(version.Str(), L"1.0.40");
        }
        PoisonedText property;
        ASSERT_EQ(object->get_LastError(&property.slot), S_OK);
        // Null and empty are checked apart here, because Str() would read both as empty and hide a
        // stored empty string.
        if (!text) {
            EXPECT_TRUE(property.IsNull()) << "GetDLLVersion stored a text: " << Narrow(property.Str());
        } else {
            EXPECT_EQ(property.Str(), text);
        }
    }
    EXPECT_EQ(Journal(), L"") << "GetDLLVersion opens no bracket";
}

TEST_F(ObjectTest, TwoObjectsKeepSeparateTexts) {
    // This reference belongs to the test and is given back by Release at the end.
    _Vantrel* other = vt::NewVantrel();
    Bstr kept(L"the other object's text");
    ASSERT_EQ(other->put_LastError(kept.Get()), S_OK);

    // The failure is raised on the fixture's object while the other one holds a text, so a buffer
    // shared by both would be overwritten here.
    EXPECT_EQ(Search(L"\\missing.txt"), VARIANT_FALSE);
    EXPECT_EQ(LastError(), L"\\missing.txt Not Found.");
    PoisonedText otherText;
    EXPECT_EQ(other->get_LastError(&otherText.slot), S_OK);
    EXPECT_EQ(otherText.Str(), L"the other object's text");

    PutDeviceFile(L"\\here.txt", {1});
    Bstr path(L"\\here.txt");
    VARIANT_BOOL answer = kPoisonAnswer;
    // Now the other way round: a success on the second object clears that object's text, and the
    // fixture's object must keep its failure message.
    EXPECT_EQ(other->SearchForPocketPCFile(path.Ref(), &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_TRUE);
    EXPECT_EQ(LastError(), L"\\missing.txt Not Found.");
    other->Release();
}

TEST_F(ObjectTest, AFoundFileClearsATextTheCallerStored) {
    PutDeviceFile(L"\\found.txt", {7});
    // The text is stored after the device file is made and just before the search, so an empty
    // result can only come from the search itself.
    PutLastError(L"text written by the caller");
    EXPECT_EQ(Search(L"\\found.txt"), VARIANT_TRUE);
    PoisonedText property;
    ASSERT_EQ(object->get_LastError(&property.slot), S_OK);
    EXPECT_FALSE(property.IsNull()) << "success stores the empty string, not no string";
    EXPECT_EQ(property.Str(), L"");
    EXPECT_EQ(GetLastErrorText(), L"");
}

// --- SearchForPocketPCFile and DestroyPocketPCFile -------------------------------------------

enum class Method { Search, Destroy };

// How the device is laid out before every case, and what each case changes.
const wchar_t* const kLayoutFiles[] = {L"\\data.txt", L"\\Folder\\inner.txt", L"\\locked.txt"};
// Listed apart from the files because the folder must exist before \Folder\inner.txt can be
// written into it.
const wchar_t* const kLayoutFolders[] = {L"\\Folder"};
const wchar_t* const kReadOnly = L"\\locked.txt";

enum class Start { Good, Fault, NoDevice };

// One row of the table: what is asked, how the device misbehaves, and everything the call must
// leave behind. The name becomes part of the test's name, so it has to be unique and made of
// letters, digits or underscores.
struct LookupCase {
    const char* name;
    Method method;
    std::wstring path;
    Start start;
    const wchar_t* faultOp;  // a device fault besides the start, or nullptr
    VARIANT_BOOL answer;
    std::wstring lastError;
    std::vector<std::wstring> calls;  // the device calls, in order
    // Spelled as in kLayoutFiles, not as in path, because the check compares strings exactly.
    // DestroyOtherLetterCase asks for \DATA.TXT and lists \data.txt.
    std::vector<std::wstring> gone;   // layout entries removed by the call
};

// Nine characters of \data.txt, one nul and four of .bak make 14. The part before the nul names an
// existing file, so code that stopped at the nul would find or delete that file and the case would
// fail.
const std::wstring kNulPath(L"\\data.txt\0.bak", 14);
// CeFindClose appears only where the search gave a handle; a search that found nothing has none to
// close, as kNotFound shows.
const std::vector<std::wstring> kFound = {L"CeRapiInitEx", L"CeFindFirstFile", L"CeFindClose", L"CeRapiUninit"};
const std::vector<std::wstring> kNotFound = {L"CeRapiInitEx", L"CeFindFirstFile", L"CeRapiUninit"};
// A failed start does not end the call. The start reads its error and closes with CeRapiUninit,
// then the search is still attempted, and the method's own CeRapiUninit follows.
const std::vector<std::wstring> kSearchNoStart = {L"CeRapiInitEx", L"CeRapiGetError", L"CeRapiUninit",
                                                  L"CeFindFirstFile", L"CeRapiUninit"};
const std::vector<std::wstring> kDelete = {L"CeRapiInitEx", L"CeDeleteFile", L"CeRapiUninit"};
// The same pattern as the failed start of a search, with the delete attempted in place of the
// find.
const std::vector<std::wstring> kDeleteNoStart = {L"CeRapiInitEx", L"CeRapiGetError", L"CeRapiUninit",
                                                  L"CeDeleteFile", L"CeRapiUninit"};
// For a path with an embedded nul the connection is opened and closed, but no file call is made in
// between.
const std::vector<std::wstring> kNoDeviceCall = {L"CeRapiInitEx", L"CeRapiUninit"};

// The rows copy the path and call lists above, which are built at run time in order of definition,
// so those must stay above this table. The empty path leaves its spaces in the messages: one
// leading space for a search, two spaces after "File" for a delete.
const LookupCase kLookupCases[] = {
    {"SearchExistingFile", Method::Search, L"\\data.txt", Start::Good, nullptr, VARIANT_TRUE, L"", kFound, {}},
    {"SearchOtherLetterCase", Method::Search, L"\\DATA.Txt", Start::Good, nullptr, VARIANT_TRUE, L"", kFound, {}},
    {"SearchFileInFolder", Method::Search, L"\\Folder\\inner.txt", Start::Good, nullptr, VARIANT_TRUE, L"", kFound, {}},
    {"SearchDirectory", Method::Search, L"\\Folder", Start::Good, nullptr, VARIANT_TRUE, L"", kFound, {}},
    {"SearchPatternThatMatches", Method::Search, L"\\*.txt", Start::Good, nullptr, VARIANT_TRUE, L"", kFound, {}},
    {"SearchPatternThatMatchesNothing", Method::Search, L"\\*.bin", Start::Good, nullptr, VARIANT_FALSE,
     L"\\*.bin Not Found.", kNotFound, {}},
    {"SearchMissingFile", Method::Search, L"\\missing.txt", Start::Good, nullptr, VARIANT_FALSE,
     L"\\missing.txt Not Found.", kNotFound, {}},
    {"SearchInMissingFolder", Method::Search, L"\\NoFolder\\data.txt", Start::Good, nullptr, VARIANT_FALSE,
     L"\\NoFolder\\data.txt Not Found.", kNotFound, {}},
    {"SearchEmptyPath", Method::Search, L"", Start::Good, nullptr, VARIANT_FALSE, L" Not Found.", kNotFound, {}},
    {"SearchFindFault", Method::Search, L"\\data.txt", Start::Good, L"find", VARIANT_FALSE,
     L"\\data.txt Not Found.", kNotFound, {}},
    {"SearchStartFails", Method::Search, L"\\data.txt", Start::Fault, nullptr, VARIANT_FALSE,
     L"\\data.txt Not Found.", kSearchNoStart, {}},
    {"SearchNoDevice", Method::Search, L"\\data.txt", Start::NoDevice, nullptr, VARIANT_FALSE,
     L"\\data.txt Not Found.", kSearchNoStart, {}},
    {"SearchEmbeddedNul", Method::Search, kNulPath, Start::Good, nullptr, VARIANT_FALSE, kNulPath + L" Not Found.",
     kNoDeviceCall, {}},

    {"DestroyExistingFile", Method::Destroy, L"\\data.txt", Start::Good, nullptr, VARIANT_TRUE, L"", kDelete,
     {L"\\data.txt"}},
    {"DestroyOtherLetterCase", Method::Destroy, L"\\DATA.TXT", Start::Good, nullptr, VARIANT_TRUE, L"", kDelete,
     {L"\\data.txt"}},
    {"DestroyFileInFolder", Method::Destroy, L"\\Folder\\inner.txt", Start::Good, nullptr, VARIANT_TRUE, L"",
     kDelete, {L"\\Folder\\inner.txt"}},
    {"DestroyMissingFile", Method::Destroy, L"\\missing.txt", Start::Good, nullptr, VARIANT_FALSE,
     L"File \\missing.txt Not Found", kDelete, {}},
    {"DestroyDirectory", Method::Destroy, L"\\Folder", Start::Good, nullptr, VARIANT_FALSE, L"File \\Folder Not Found",
     kDelete, {}},
    {"DestroyReadOnlyFile", Method::Destroy, L"\\locked.txt", Start::Good, nullptr, VARIANT_FALSE,
     L"File \\locked.txt Not Found", kDelete, {}},
    {"DestroyPattern", Method::Destroy, L"\\*.txt", Start::Good, nullptr, VARIANT_FALSE, L"File \\*.txt Not Found",
     kDelete, {}},
    {"DestroyEmptyPath", Method::Destroy, L"", Start::Good, nullptr, VARIANT_FALSE, L"File  Not Found", kDelete, {}},
    {"DestroyDeleteFault", Method::Destroy, L"\\data.txt", Start::Good, L"delete", VARIANT_FALSE,
     L"File \\data.txt Not Found", kDelete, {}},
    {"DestroyStartFails", Method::Destroy, L"\\data.txt", Start::Fault, nullptr, VARIANT_FALSE,
     L"File \\data.txt Not Found", kDeleteNoStart, {}},
    {"DestroyNoDevice", Method::Destroy, L"\\data.txt", Start::NoDevice, nullptr, VARIANT_FALSE,
     L"File \\data.txt Not Found", kDeleteNoStart, {}},
    {"DestroyEmbeddedNul", Method::Destroy, kNulPath, Start::Good, nullptr, VARIANT_FALSE,
     L"File " + kNulPath + L" Not Found", kNoDeviceCall, {}},
};

// Runs each row on a device laid out anew, so a file deleted in one case is there again for the
// next.
class LookupTest : public ObjectTest, public ::testing::WithParamInterface<LookupCase> {
protected:
    // The order is fixed: folders before the files inside them, and the read-only attribute last,
    // once the file it applies to exists. An ASSERT that fails here leaves only this helper.
    void LayOutDevice() {
        for (const wchar_t* folder : kLayoutFolders)
            ASSERT_TRUE(CreateDirectoryW(DeviceHostPath(folder).c_str(), nullptr)) << Narrow(folder);
        for (const wchar_t* file : kLayoutFiles) PutDeviceFile(file, vt::PatternBytes(64));
        // The stand-in keeps the host's read-only attribute, which root itself would ignore.
        ASSERT_TRUE(SetFileAttributesW(DeviceHostPath(kReadOnly).c_str(), FILE_ATTRIBUTE_READONLY));
    }
};

TEST_P(LookupTest, AnswersStoresItsTextAndLeavesTheDeviceAsExpected) {
    const LookupCase& c = GetParam();
    LayOutDevice();
    // 300 characters outlast even the longest expected message, so an unfinished overwrite would
    // leave some # behind. A success must clear them too.
    const std::wstring previous(300, L'#');  // longer than any message here
    {
        Bstr text(previous);
        ASSERT_EQ(object->put_LastError(text.Get()), S_OK);
    }
    // Marks the pending message, so that a start that works can be shown to leave it alone and a
    // failed start to replace it.
    SetPendingMessage(L"pending text of an earlier call");
    const DWORD startCode = 0x80004005;
    // Faults are set after the layout and the stored text, so they can affect only the call under
    // test.
    if (c.start == Start::Fault) standIn.SetFault(L"init", 0, 0, startCode, 0);
    if (c.start == Start::NoDevice) standIn.SetRoot(nullptr);
    if (c.faultOp) standIn.SetFault(c.faultOp, 0, 0, ERROR_ACCESS_DENIED, 0);

    CallerString path(c.path);
    VARIANT_BOOL answer = kPoisonAnswer;
    // The two methods take the path differently: the search gets a pointer to the BSTR and could
    // replace it, while the delete gets the BSTR itself.
    const HRESULT hr = c.method == Method::Search ? object->SearchForPocketPCFile(path.value.Ref(), &answer)
                                                  : object->DestroyPocketPCFile(path.value.Get(), &answer);
    const std::wstring journal = Journal();
    standIn.SetRoot(deviceRoot.c_str());
    standIn.Clear();

    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(answer, c.answer) << "answered " << answer;
    EXPECT_EQ(LastError(), c.lastError) << Narrow(LastError());
    // The same text is read by the second route as well, so the property and the method have to
    // agree after every case.
    EXPECT_EQ(GetLastErrorText(), c.lastError);
    path.ExpectUnchanged();

    // Only a failed start writes the pending message; the method never copies it.
    if (c.start == Start::Good) {
        EXPECT_EQ(GetPendingMessage(), L"pending text of an earlier call");
    } else if (c.start == Start::Fault) {
        // The code appears as a signed 32-bit decimal: 0x80004005 is 2147500037 unsigned, and less
        // 4294967296 that gives -2147467259.
        EXPECT_EQ(GetPendingMessage(), kStartFailed + L"-2147467259") << Narrow(GetPendingMessage());
    } else {
        // With no root the test has not chosen the error code, so only the fixed start of the
        // message is checked.
        EXPECT_TRUE(StartsWith(GetPendingMessage(), kStartFailed)) << Narrow(GetPendingMessage());
    }

    // The device calls in order, the path handed on exactly as given, and a search closed
    // with the very handle that it gave.
    const auto lines = JournalLines(journal);
    EXPECT_EQ(JournalCalls(journal), c.calls) << Narrow(journal);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::wstring& line = lines[i];
        if (StartsWith(line, L"CeFindFirstFile ") || StartsWith(line, L"CeDeleteFile ")) {
            // Rebuilds the start of the line from the call's name, its space and the path as
            // given. For \data.txt that is "CeFindFirstFile \data.txt -> ", so a path that was
            // trimmed, changed in case or cut short does not match.
            const std::wstring prefix = line.substr(0, line.find(L' ') + 1) + c.path + L" -> ";
            EXPECT_TRUE(StartsWith(line, prefix)) << Narrow(line);
        }
        if (StartsWith(line, L"CeFindFirstFile ") && i + 1 < lines.size() && StartsWith(lines[i + 1], L"CeFindClose ")) {
            // The handle is whatever follows the last arrow; adding 3 steps over the arrow and its
            // space. Searching from the end keeps an arrow inside a path from being taken for the
            // separator.
            const std::wstring handle = line.substr(line.rfind(L"-> ") + 3);
            EXPECT_EQ(lines[i + 1], L"CeFindClose " + handle);
        }
    }

    // The device afterwards: exactly the entries the case removes are gone.
    for (const wchar_t* entry : kLayoutFiles) {
        const bool removed = std::find(c.gone.begin(), c.gone.end(), entry) != c.gone.end();
        EXPECT_EQ(DeviceFileExists(entry), !removed) << Narrow(entry);
    }
    for (const wchar_t* entry : kLayoutFolders) EXPECT_TRUE(DeviceFileExists(entry)) << Narrow(entry);
}

// Names each test after its row instead of its index, so a failure points at the case and rows can
// be added without renaming the others.
INSTANTIATE_TEST_SUITE_P(Cases, LookupTest, ::testing::ValuesIn(kLookupCases),
                         [](const ::testing::TestParamInfo<LookupCase>& info) { return std::string(info.param.name); });

// A failure that follows a longer message leaves nothing of it, and a second failure of
// the other method replaces the first failure's text.
TEST_F(ObjectTest, EachFailureReplacesTheWholeText) {
    // The long name goes first: its message is longer than the one for \b, so leftovers would show
    // after the second search.
    EXPECT_EQ(Search(L"\\a rather long name of a file that is not there.txt"), VARIANT_FALSE);
    EXPECT_EQ(Search(L"\\b"), VARIANT_FALSE);
    EXPECT_EQ(LastError(), L"\\b Not Found.");
    Bstr name(L"\\c");
    VARIANT_BOOL answer = kPoisonAnswer;
    // The delete words its message differently, so this also shows that the text comes from the
    // latest call whichever method made it.
    ASSERT_EQ(object->DestroyPocketPCFile(name.Get(), &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_FALSE);
    EXPECT_EQ(LastError(), L"File \\c Not Found");
}

// --- C++ callers: null strings and null pointers ----------------------------------------------

TEST_F(ObjectTest, NullBstrPathsAreTheEmptyPath) {
    // A default Bstr holds null, and Ref() gives the address of that null string. This is a valid
    // pointer to no string, unlike the null pointer that the next test passes and that is refused.
    Bstr none;
    VARIANT_BOOL answer = kPoisonAnswer;
    ASSERT_EQ(object->SearchForPocketPCFile(none.Ref(), &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_FALSE);
    EXPECT_EQ(LastError(), L" Not Found.");
    // The path goes in by pointer, so the method could store a string of its own there; treating
    // null as empty must not do that.
    EXPECT_TRUE(none.IsNull()) << "the caller's null string was replaced";

    // Poisoned again, because the search has already written False and a delete that wrote nothing
    // would otherwise pass.
    answer = kPoisonAnswer;
    ASSERT_EQ(object->DestroyPocketPCFile(nullptr, &answer), S_OK);
    EXPECT_EQ(answer, VARIANT_FALSE);
    EXPECT_EQ(LastError(), L"File  Not Found");
}

TEST_F(ObjectTest, NullPointersAreRefusedWithoutTouchingTheDevice) {
    PutDeviceFile(L"\\data.txt", {1});
    Bstr path(L"\\data.txt");
    VARIANT_BOOL answer = kPoisonAnswer;
    struct Case {
        const char* member;
        HRESULT hr;
    };
    // The calls run here, in order, while the array is filled; the loop below only compares the
    // results. Just one of them, the search without a path, is given the answer slot.
    const Case cases[] = {
        {"get_LastError", object->get_LastError(nullptr)},
        {"Get_LastError", object->Get_LastError(nullptr)},
        {"GetDLLVersion", object->GetDLLVersion(nullptr)},
        {"SearchForPocketPCFile answer", object->SearchForPocketPCFile(path.Ref(), nullptr)},
        {"SearchForPocketPCFile path", object->SearchForPocketPCFile(nullptr, &answer)},
        {"DestroyPocketPCFile answer", object->DestroyPocketPCFile(path.Get(), nullptr)},
    };
    for (const auto& c : cases) EXPECT_EQ(c.hr, E_POINTER) << c.member << " answered 0x" << std::hex << c.hr;
    // An answer slot that was given is never left holding what the caller put there.
    EXPECT_EQ(answer, VARIANT_FALSE);
    EXPECT_EQ(Journal(), L"") << Narrow(Journal());
    EXPECT_TRUE(DeviceFileExists(L"\\data.txt"));
    PoisonedText text;
    ASSERT_EQ(object->get_LastError(&text.slot), S_OK);
    // The object is new, so its text is still null. Any message stored by a refused call would
    // make it non-null.
    EXPECT_TRUE(text.IsNull()) << "a refused call stored " << Narrow(text.Str());
}

// --- COM identity and error information -------------------------------------------------------

TEST_F(ObjectTest, InterfacesAndErrorInformationSupport) {
    IUnknown* unknown = nullptr;
    IDispatch* dispatch = nullptr;
    ISupportErrorInfo* support = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    ASSERT_EQ(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    ASSERT_EQ(object->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)), S_OK);
    // The interface derives from IDispatch, so both pointers are expected to be the same address.
    EXPECT_EQ(static_cast<void*>(dispatch), static_cast<void*>(object));
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID__Vantrel), S_OK);
    // S_FALSE is the answer for an interface without rich error information; only the object's own
    // interface reports it.
    EXPECT_EQ(support->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
    // Every interface answers the same identity.
    IUnknown* fromSupport = nullptr;
    // COM identifies an object by its IUnknown pointer, so asking for it through any interface has
    // to give the same address.
    ASSERT_EQ(support->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&fromSupport)), S_OK);
    EXPECT_EQ(fromSupport, unknown);
    // Starts non-null, because a refused QueryInterface must also set the pointer to null, and a
    // null start would hide a callee that left it alone.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // Each successful QueryInterface above added a reference, and each is returned here. The
    // pointer object itself belongs to the fixture.
    fromSupport->Release();
    support->Release();
    dispatch->Release();
    unknown->Release();
}

// --- Late binding ---------------------------------------------------------------------------

// Arguments in the order a caller writes them; DISPPARAMS wants them last first.
struct Arguments {
    Arguments() = default;
    explicit Arguments(std::vector<VARIANT> list) : values(std::move(list)) {}
    std::vector<VARIANT> values;  // shallow: the test owns what they point to
    // The returned structure points into reversed, so this object must outlive the Invoke call,
    // and calling Params() again replaces the storage. With values {desktop, device}, rgvarg[0] is
    // device and rgvarg[1] is desktop.
    DISPPARAMS Params() {
        reversed.assign(values.rbegin(), values.rend());
        DISPPARAMS params{};
        params.rgvarg = reversed.empty() ? nullptr : reversed.data();
        params.cArgs = static_cast<UINT>(reversed.size());
        return params;
    }
    // Storage behind rgvarg, rebuilt on every call of Params(), so values can be changed between
    // calls and the object reused.
    std::vector<VARIANT> reversed;
};

// Takes over the pointer without copying the string. Whoever supplied the BSTR decides who frees
// it: with a Bstr the VARIANT must not be cleared, with a fresh SysAllocString it must be.
VARIANT ByValue(BSTR text) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BSTR;
    V_BSTR(&v) = text;
    return v;
}

// The form in which a script engine passes a variable. The result holds only the address, so the
// variable must stay where it is until the call is over.
VARIANT ByReference(VARIANT* variable) {
    VARIANT v;
    VariantInit(&v);
    V_VT(&v) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&v) = variable;
    return v;
}

// Sends calls through IDispatch::Invoke on the same object that the early-bound tests use, so the
// journal, the device and LastError can be checked in the same way.
class DispatchTest : public ObjectTest {
protected:
    HRESULT Invoke(DISPID id, WORD flags, Arguments& arguments, VARIANT* result, UINT* argumentError = nullptr) {
        DISPPARAMS params = arguments.Params();
        // A property put passes its new value as a named argument with this special id, or
        // standard dispatch refuses it. The variable is declared outside the if because params
        // keeps its address until the call.
        DISPID named = DISPID_PROPERTYPUT;
        if (flags == DISPATCH_PROPERTYPUT) {
            params.rgdispidNamedArgs = &named;
            params.cNamedArgs = 1;
        }
        EXCEPINFO exception{};
        // Gives the callee somewhere to write the argument index when the test did not ask for it.
        UINT error = 0xFFFF;
        const HRESULT hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &exception,
                                          argumentError ? argumentError : &error);
        // The strings in EXCEPINFO belong to the caller. The structure starts zeroed, so after a
        // call that filled nothing in these free null, which does nothing.
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
        return hr;
    }
};

TEST_F(DispatchTest, TypeInformationAndEveryMemberName) {
    UINT count = 0;
    ASSERT_EQ(object->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    struct Case {
        const wchar_t* name;
        DISPID id;
    };
    const Case cases[] = {
        {L"LastError", kLastErrorId},       {L"CopyFileFromPocketPC", kCopyFromId},
        {L"CopyFileToPocketPC", kCopyToId}, {L"DestroyPocketPCFile", kDestroyId},
        {L"Get_LastError", kGetLastErrorId}, {L"GetDLLVersion", kVersionId},
        {L"MoveFromPPC", kMoveFromId},       {L"MoveToPPC", kMoveToId},
        {L"SearchForPocketPCFile", kSearchId}, {L"getdllversion", kVersionId},  // names ignore case
        {L"LASTERROR", kLastErrorId},
    };
    for (const auto& c : cases) {
        // GetIDsOfNames takes non-const names, hence the cast on a literal.
        LPOLESTR names[] = {const_cast<LPOLESTR>(c.name)};
        // A start value that matches none of the expected ids, so an id that was not written fails
        // the comparison.
        DISPID id = 12345;
        EXPECT_EQ(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK) << Narrow(c.name);
        EXPECT_EQ(id, c.id) << Narrow(c.name) << " 0x" << std::hex << id;
    }
    // Parameter names, as named-argument callers use them.
    LPOLESTR withParameters[] = {const_cast<LPOLESTR>(L"CopyFileFromPocketPC"),
                                 const_cast<LPOLESTR>(L"DeskTopPCFile"), const_cast<LPOLESTR>(L"PocketPCFile")};
    // The first name is the member and the others its parameters, answered as zero-based
    // positions. Asking for DeskTopPCFile before PocketPCFile gives 1 and then 0, which shows that
    // the device path is the first parameter of this method.
    DISPID ids[3] = {-5, -5, -5};
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, withParameters, 3, LOCALE_USER_DEFAULT, ids), S_OK);
    EXPECT_EQ(ids[0], kCopyFromId);
    EXPECT_EQ(ids[1], 1);
    EXPECT_EQ(ids[2], 0);

    LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"CopyFile")};
    DISPID id = 0;
    EXPECT_EQ(object->GetIDsOfNames(IID_NULL, unknown, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
}

TEST_F(DispatchTest, TrueArrivesAsBooleanMinusOne) {
    PutDeviceFile(L"\\data.txt", {1});
    struct Case {
        const wchar_t* path;
        VARIANT_BOOL answer;
    };
    const Case cases[] = {{L"\\data.txt", VARIANT_TRUE}, {L"\\missing.txt", VARIANT_FALSE}};
    for (const auto& c : cases) {
        Bstr path(c.path);
        // The argument borrows the string from path, so path has to live until Invoke returns, and
        // the argument itself is not cleared.
        Arguments arguments{{ByValue(path.Get())}};
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(Invoke(kSearchId, DISPATCH_METHOD, arguments, &result), S_OK);
        EXPECT_EQ(V_VT(&result), VT_BOOL);
        // VARIANT_TRUE is -1 with all 16 bits set. A method that answered 1 would look true to C++
        // but fail here, and a script comparing it with True would go wrong.
        EXPECT_EQ(V_BOOL(&result), c.answer) << Narrow(c.path) << " answered " << V_BOOL(&result);
        VariantClear(&result);
    }
}

// VBA's named arguments, in an order of the caller's choosing: each reaches the parameter
// it names (the identifiers as GetIDsOfNames gives them).
TEST_F(DispatchTest, NamedArgumentsReachTheParametersTheyName) {
    PutDeviceFile(L"\\named.txt", {7, 8, 9});
    LPOLESTR names[] = {const_cast<LPOLESTR>(L"CopyFileFromPocketPC"), const_cast<LPOLESTR>(L"DeskTopPCFile"),
                        const_cast<LPOLESTR>(L"PocketPCFile")};
    DISPID ids[3] = {};
    ASSERT_EQ(object->GetIDsOfNames(IID_NULL, names, 3, LOCALE_USER_DEFAULT, ids), S_OK);
    Bstr device(L"\\named.txt"), desktop(DesktopPath(L"named.txt"));
    VARIANT given[] = {ByValue(desktop.Get()), ByValue(device.Get())};  // DeskTopPCFile:=, PocketPCFile:=
    DISPID named[] = {ids[1], ids[2]};
    DISPPARAMS params{given, named, 2, 2};
    VARIANT result;
    VariantInit(&result);
    EXCEPINFO exception{};
    UINT argumentError = 0;
    ASSERT_EQ(object->Invoke(ids[0], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, &exception,
                             &argumentError),
              S_OK);
    EXPECT_EQ(V_BOOL(&result), VARIANT_TRUE) << Narrow(LastError());
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(vt::ReadWholeFile(DesktopPath(L"named.txt"), bytes));
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{7, 8, 9}));
}

TEST_F(DispatchTest, PropertyAndInformationalMembersLateBound) {
    VARIANT result;
    VariantInit(&result);
    Arguments none;
    ASSERT_EQ(Invoke(kLastErrorId, DISPATCH_PROPERTYGET, none, &result), S_OK);
    EXPECT_EQ(V_VT(&result), VT_BSTR);
    // SysStringLen gives 0 for a null BSTR as well, so the null text of a new object counts as
    // empty for a late-bound caller.
    EXPECT_EQ(SysStringLen(V_BSTR(&result)), 0u);
    VariantClear(&result);

    ASSERT_EQ(Invoke(kVersionId, DISPATCH_METHOD, none, &result), S_OK);
    ASSERT_EQ(V_VT(&result), VT_BSTR);
    EXPECT_EQ(std::wstring(V_BSTR(&result)), L"1.0.40");
    VariantClear(&result);

    // A script variable for the new text: by reference, then as a literal.
    VARIANT variable = ByValue(SysAllocString(L"from a variable\r\n"));
    const BSTR variablePointer = V_BSTR(&variable);
    Arguments byReference{{ByReference(&variable)}};
    ASSERT_EQ(Invoke(kLastErrorId, DISPATCH_PROPERTYPUT, byReference, nullptr), S_OK);
    EXPECT_EQ(LastError(), L"from a variable\r\n");
    EXPECT_EQ(V_VT(&variable), VT_BSTR);
    // The same type, pointer and text show that the put took its own copy and did not convert or
    // replace the script's variable in place.
    EXPECT_EQ(V_BSTR(&variable), variablePointer);
    EXPECT_EQ(std::wstring(V_BSTR(&variable)), L"from a variable\r\n");

    Bstr literal(L"a literal");
    // This argument borrows from literal, which frees the string itself, so no VariantClear
    // follows.
    Arguments byValue{{ByValue(literal.Get())}};
    ASSERT_EQ(Invoke(kLastErrorId, DISPATCH_PROPERTYPUT, byValue, nullptr), S_OK);
    ASSERT_EQ(Invoke(kGetLastErrorId, DISPATCH_METHOD, none, &result), S_OK);
    ASSERT_EQ(V_VT(&result), VT_BSTR);
    EXPECT_EQ(std::wstring(V_BSTR(&result)), L"a literal");
    VariantClear(&result);
    VariantClear(&variable);
    EXPECT_EQ(Journal(), L"");
}

// Every string parameter of every method accepts a script variable (a VARIANT by
// reference holding a string) and answers as the early-bound call does, leaving the
// caller's variable as it was.
TEST_F(DispatchTest, ScriptVariablesForEveryStringParameter) {
    // The test creates neither of these files, so each member can be called three times, once
    // early bound and twice late bound, from the same starting point.
    const std::wstring devicePath = L"\\NoFolder\\device.txt";
    const std::wstring desktopPath = DesktopPath(L"NoFolder\\desktop.txt");
    struct Case {
        const char* name;
        DISPID id;
        std::vector<std::wstring> texts;
    };
    // The texts are in each method's own parameter order, which is not uniform:
    // CopyFileFromPocketPC takes the device path first, while MoveFromPPC takes the desktop path
    // first.
    const Case cases[] = {
        {"CopyFileFromPocketPC", kCopyFromId, {devicePath, desktopPath}},
        {"CopyFileToPocketPC", kCopyToId, {desktopPath, devicePath}},
        {"DestroyPocketPCFile", kDestroyId, {devicePath}},
        {"MoveFromPPC", kMoveFromId, {desktopPath, devicePath}},
        {"MoveToPPC", kMoveToId, {desktopPath, devicePath}},
        {"SearchForPocketPCFile", kSearchId, {devicePath}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The early-bound answer and text, for comparison.
        std::vector<Bstr> early;
        for (const auto& text : c.texts) early.emplace_back(text);
        VARIANT_BOOL expected = kPoisonAnswer;
        // Stays E_FAIL if a row is added whose id has no case in the switch, so the ASSERT below
        // catches the omission.
        HRESULT hr = E_FAIL;
        switch (c.id) {
            case kCopyFromId: hr = object->CopyFileFromPocketPC(early[0].Ref(), early[1].Ref(), &expected); break;
            case kCopyToId: hr = object->CopyFileToPocketPC(early[0].Ref(), early[1].Ref(), &expected); break;
            case kDestroyId: hr = object->DestroyPocketPCFile(early[0].Get(), &expected); break;
            case kMoveFromId: hr = object->MoveFromPPC(early[0].Ref(), early[1].Ref(), &expected); break;
            case kMoveToId: hr = object->MoveToPPC(early[0].Ref(), early[1].Ref(), &expected); break;
            case kSearchId: hr = object->SearchForPocketPCFile(early[0].Ref(), &expected); break;
        }
        ASSERT_EQ(hr, S_OK);
        // Read before the late-bound rounds begin, because each of them first overwrites the text
        // with "reset".
        const std::wstring expectedText = LastError();

        for (bool byReference : {true, false}) {
            SCOPED_TRACE(byReference ? "variables" : "literals");
            // Without this the text of the early-bound call would still be there, and a late-bound
            // call that stored nothing would pass.
            PutLastError(L"reset");
            // Given its full size at once: the by-reference arguments hold addresses of these
            // elements, which would become invalid if the vector grew.
            std::vector<VARIANT> variables(c.texts.size());
            std::vector<BSTR> pointers;
            Arguments arguments;
            for (size_t i = 0; i < c.texts.size(); ++i) {
                // Allocated by length, giving each variable its own BSTR; the pointer is kept to
                // show later that the call did not swap it.
                variables[i] = ByValue(SysAllocStringLen(c.texts[i].data(), static_cast<UINT>(c.texts[i].size())));
                pointers.push_back(V_BSTR(&variables[i]));
            }
            // The literal form is a shallow copy that shares the variable's BSTR. Only
            // variables[i] is cleared afterwards, so the string is freed once.
            for (auto& variable : variables)
                arguments.values.push_back(byReference ? ByReference(&variable) : variable);
            VARIANT result;
            VariantInit(&result);
            EXPECT_EQ(Invoke(c.id, DISPATCH_METHOD, arguments, &result), S_OK);
            EXPECT_EQ(V_VT(&result), VT_BOOL);
            EXPECT_EQ(V_BOOL(&result), expected);
            EXPECT_EQ(LastError(), expectedText) << Narrow(LastError());
            for (size_t i = 0; i < variables.size(); ++i) {
                EXPECT_EQ(V_VT(&variables[i]), VT_BSTR);
                EXPECT_EQ(V_BSTR(&variables[i]), pointers[i]) << "variable " << i << " was replaced";
                EXPECT_EQ(std::wstring(V_BSTR(&variables[i]), SysStringLen(V_BSTR(&variables[i]))), c.texts[i]);
                VariantClear(&variables[i]);
            }
            VariantClear(&result);
        }
        // Runs after all three calls of a member, so anything left open by an early-bound or a
        // late-bound call is reported under its name.
        ExpectNothingOpen(c.name);
    }
}

// A variable holding a number, Empty, or a typed string reference reads as its text.
TEST_F(DispatchTest, VariablesHoldingOtherValuesReadAsText) {
    struct Case {
        const char* name;
        VARIANT value;
        const wchar_t* expected;
    };
    VARIANT number;
    VariantInit(&number);
    V_VT(&number) = VT_I4;
    // 42 has to be turned into text to serve as a path, so the message that comes back reads "42
    // Not Found."
    V_I4(&number) = 42;
    // An Empty variable becomes the empty path, which gives the same message with a leading space
    // as a null BSTR does in C++.
    VARIANT empty;
    VariantInit(&empty);
    Bstr typed(L"\\typed.txt");
    VARIANT typedReference;
    VariantInit(&typedReference);
    // Points straight at the BSTR inside typed instead of at a VARIANT, as a caller with a
    // declared string variable would pass it.
    V_VT(&typedReference) = VT_BYREF | VT_BSTR;
    V_BSTRREF(&typedReference) = typed.Ref();
    // The by-reference rows hold the addresses of number and empty, so those two must outlive the
    // loop; the by-value row is a copy of its own.
    const Case cases[] = {
        {"number in a variable", ByReference(&number), L"42 Not Found."},
        {"Empty in a variable", ByReference(&empty), L" Not Found."},
        {"number by value", number, L"42 Not Found."},
        {"typed string reference", typedReference, L"\\typed.txt Not Found."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Arguments arguments{{c.value}};
        VARIANT result;
        VariantInit(&result);
        ASSERT_EQ(Invoke(kSearchId, DISPATCH_METHOD, arguments, &result), S_OK);
        EXPECT_EQ(V_VT(&result), VT_BOOL);
        EXPECT_EQ(V_BOOL(&result), VARIANT_FALSE);
        EXPECT_EQ(LastError(), c.expected) << Narrow(LastError());
        VariantClear(&result);
    }
    // The conversion to text must happen on a copy: afterwards the variables still hold a number
    // and Empty, not strings.
    EXPECT_EQ(V_VT(&number), VT_I4);
    EXPECT_EQ(V_I4(&number), 42);
    EXPECT_EQ(V_VT(&empty), VT_EMPTY);
    EXPECT_EQ(typed.Str(), L"\\typed.txt");
}

// An object whose default value is a path, as a JScript array or object has: standard
// dispatch would read that value and call the member with it.
class ValueObject final : public IDispatch {
public:
    // Keeps only the pointer, so the text must outlive the object; the test passes a literal.
    explicit ValueObject(const wchar_t* value) : value_(value) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        // Answers just the two interfaces it has, and adds a reference for each pointer handed
        // out, as COM requires.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch)) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override { return --references_; }  // lives on the test's stack
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS*, VARIANT* result, EXCEPINFO*,
                                     UINT*) override {
        // Only a property read of the default value with somewhere to put the result is served;
        // anything else is refused and not counted.
        if (id != DISPID_VALUE || !(flags & DISPATCH_PROPERTYGET) || !result) return DISP_E_MEMBERNOTFOUND;
        // Counted before the string is handed out, so the test can tell that the value was read
        // even if the call fails afterwards.
        ++valueReads;
        V_VT(result) = VT_BSTR;
        V_BSTR(result) = SysAllocString(value_);
        return S_OK;
    }
    int valueReads = 0;

private:
    const wchar_t* value_;
    // Starts at one for the test that declares the object, which keeps the count above zero while
    // callers add and release their own references.
    ULONG references_ = 1;
};

// Null, arrays and objects are no strings: a type mismatch, and the member never runs.
TEST_F(DispatchTest, NoStringArgumentsAreATypeMismatch) {
    VARIANT null;
    VariantInit(&null);
    V_VT(&null) = VT_NULL;
    // The array belongs to the test. arrayValue and its copies in the table share the pointer, so
    // none of them is cleared and SafeArrayDestroy at the end frees it once.
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    ASSERT_NE(array, nullptr);
    VARIANT arrayValue;
    VariantInit(&arrayValue);
    V_VT(&arrayValue) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&arrayValue) = array;
    VARIANT objectValue;
    VariantInit(&objectValue);
    V_VT(&objectValue) = VT_DISPATCH;
    // Borrowed without AddRef, so this VARIANT must not be passed to VariantClear, which would
    // release a reference the test does not hold.
    V_DISPATCH(&objectValue) = object;
    // Its default value is the path of a file that exists below. If dispatch read the value, a
    // search would succeed and a delete would remove the file, so the mistake could not pass for
    // an ordinary failed lookup.
    ValueObject valued(L"\\data.txt");
    VARIANT valuedObject;
    VariantInit(&valuedObject);
    V_VT(&valuedObject) = VT_DISPATCH;
    V_DISPATCH(&valuedObject) = &valued;
    struct Argument {
        const char* name;
        VARIANT value;
    };
    // Each value comes both directly and through a variable, because the two arrive as different
    // VARIANT types and the refusal has to cover both.
    const Argument arguments[] = {
        {"Null", null},
        {"Null in a variable", ByReference(&null)},
        {"array", arrayValue},
        {"array in a variable", ByReference(&arrayValue)},
        {"object", objectValue},
        {"object in a variable", ByReference(&objectValue)},
        {"object with a default value", valuedObject},
        {"object with a default value in a variable", ByReference(&valuedObject)},
    };
    struct Member {
        const char* name;
        DISPID id;
        WORD flags;
    };
    const Member members[] = {
        {"SearchForPocketPCFile", kSearchId, DISPATCH_METHOD},
        {"DestroyPocketPCFile", kDestroyId, DISPATCH_METHOD},
        {"LastError put", kLastErrorId, DISPATCH_PROPERTYPUT},
    };
    PutDeviceFile(L"\\data.txt", {1});
    // The put of LastError is among the members, so this text also shows that a refused put stores
    // nothing.
    PutLastError(L"unchanged");
    // Three members with eight arguments each make 24 calls, and the checks after the loops cover
    // them together: a single one that reached the device would leave a line in the journal.
    for (const auto& member : members) {
        for (const auto& argument : arguments) {
            SCOPED_TRACE(std::string(member.name) + " with " + argument.name);
            Arguments list{{argument.value}};
            VARIANT result;
            VariantInit(&result);
            const HRESULT hr =
                Invoke(member.id, member.flags, list, member.flags == DISPATCH_METHOD ? &result : nullptr);
            EXPECT_EQ(hr, DISP_E_TYPEMISMATCH) << "0x" << std::hex << hr;
            VariantClear(&result);
        }
    }
    EXPECT_EQ(Journal(), L"") << Narrow(Journal());
    EXPECT_EQ(LastError(), L"unchanged");
    EXPECT_EQ(V_VT(&null), VT_NULL);
    EXPECT_EQ(V_VT(&arrayValue), VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(V_ARRAY(&arrayValue), array);
    EXPECT_EQ(V_DISPATCH(&objectValue), object);
    EXPECT_EQ(V_DISPATCH(&valuedObject), &valued);
    // A type mismatch alone would not be enough, since reading the default value already runs code
    // of the caller's object.
    EXPECT_EQ(valued.valueReads, 0) << "an object was read for its value";
    EXPECT_TRUE(DeviceFileExists(L"\\data.txt"));
    SafeArrayDestroy(array);
}

TEST_F(DispatchTest, WrongArgumentCountsAreRefused) {
    Bstr a(L"\\a"), b(L"\\b"), c(L"\\c");
    struct Case {
        const char* name;
        DISPID id;
        size_t count;
    };
    // Counts below and above the right number are both covered, and the members without parameters
    // are given one. Counts may not exceed three, the number of strings in texts.
    const Case cases[] = {
        {"SearchForPocketPCFile()", kSearchId, 0},   {"SearchForPocketPCFile(a, b)", kSearchId, 2},
        {"DestroyPocketPCFile()", kDestroyId, 0},     {"DestroyPocketPCFile(a, b)", kDestroyId, 2},
        {"GetDLLVersion(a)", kVersionId, 1},          {"Get_LastError(a)", kGetLastErrorId, 1},
        {"CopyFileFromPocketPC(a)", kCopyFromId, 1},  {"CopyFileToPocketPC(a, b, c)", kCopyToId, 3},
        {"MoveFromPPC(a)", kMoveFromId, 1},           {"MoveToPPC()", kMoveToId, 0},
    };
    const BSTR texts[] = {a.Get(), b.Get(), c.Get()};
    PutLastError(L"unchanged");
    for (const auto& test : cases) {
        Arguments arguments;
        // The arguments borrow their strings from a, b and c, which free them at the end of the
        // test, so only the result is cleared in the loop.
        for (size_t i = 0; i < test.count; ++i) arguments.values.push_back(ByValue(texts[i]));
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = Invoke(test.id, DISPATCH_METHOD, arguments, &result);
        EXPECT_EQ(hr, DISP_E_BADPARAMCOUNT) << test.name << ": 0x" << std::hex << hr;
        VariantClear(&result);
    }
    // Had a member run with some of its arguments, it would have left device calls in the journal
    // or a new LastError; both are checked once for all the cases.
    EXPECT_EQ(Journal(), L"") << Narrow(Journal());
    EXPECT_EQ(LastError(), L"unchanged");
}

}  // namespace
