// The device class's fleet members, early- and late-bound: file times kept by every copy and
// move, Entries (details, one device round trip per folder, the search fallback, the
// trailing-backslash rule), and the two syncs over a small fleet-like tree (unchanged files,
// a file changed with the same size and an older time, new and nested files, non-ASCII
// names, a file whose read fails in the middle), with reruns, a dropped link, a cancel,
// whole-run Progress and FileDone.
#include "DeviceClassSupport.h"
#include "DeviceListing.h"

#include <map>

namespace dk {
namespace {

// The code for a failure on the device side: the Win32 error in the low word under FACILITY_ITF.
// ERROR_ACCESS_DENIED (5) becomes 0x80040005, while the same error on the desktop side is
// 0x80070005 through HRESULT_FROM_WIN32, so the caller can tell the sides apart.
constexpr HRESULT Device(DWORD code) { return MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, code); }

// Mixes Latin accents with a Japanese character, so a path that went through a Western code page
// on its way would come out changed.
const std::wstring kAccented = L"Pr\u00fcfung \u00f1 \u65e5.txt";

// The parts are taken as UTC, since SystemTimeToFileTime applies no time zone. Milliseconds stay
// 0, so the times are whole seconds.
FILETIME At(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second) {
    SYSTEMTIME parts{};
    parts.wYear = year;
    parts.wMonth = month;
    parts.wDay = day;
    parts.wHour = hour;
    parts.wMinute = minute;
    parts.wSecond = second;
    FILETIME time{};
    SystemTimeToFileTime(&parts, &time);
    return time;
}

// A FILETIME as one number of 100-nanosecond steps, so times can be compared with ==. The high
// half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
ULONGLONG Ticks(const FILETIME& time) { return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime; }

bool SetTime(const std::wstring& host, const FILETIME& time) {
    // Setting a time needs no more than the right to write attributes. Backup semantics let the
    // same call open a folder as well as a file.
    HANDLE file = CreateFileW(host.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // The two null pointers leave the creation and last-access times as they are.
    const BOOL ok = SetFileTime(file, nullptr, nullptr, &time);
    CloseHandle(file);
    return ok != FALSE;
}

// The last-write time of a host file (0 when it cannot be read).
ULONGLONG TimeOf(const std::wstring& host) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(host.c_str(), GetFileExInfoStandard, &data)) return 0;
    return Ticks(data.ftLastWriteTime);
}

// A property or Item of an automation object, through IDispatch by name.
HRESULT Property(IDispatch* object, const wchar_t* name, VARIANT& value, const VARIANT* argument = nullptr) {
    // Done before anything can fail, so the caller may clear value whatever this function returns.
    VariantInit(&value);
    LPOLESTR names = const_cast<LPOLESTR>(name);
    DISPID id = 0;
    HRESULT hr = object->GetIDsOfNames(IID_NULL, &names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    VARIANT given;
    // rgvarg is not const, so the call gets a copy of the caller's argument. The copy is shallow:
    // the caller still owns what is in it, and it is not cleared here.
    if (argument) given = *argument;
    DISPPARAMS params{argument ? &given : nullptr, nullptr, argument ? 1u : 0u, 0};
    EXCEPINFO exception{};
    hr = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET | DISPATCH_METHOD, &params, &value,
                        &exception, nullptr);
    // Replaces the general code by the one the member raised, so that callers can compare it with
    // the result of the early-bound call.
    if (hr == DISP_E_EXCEPTION) hr = exception.scode;
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrHelpFile);
    return hr;
}

std::wstring TextProperty(IDispatch* object, const wchar_t* name) {
    VARIANT value;
    EXPECT_EQ(Property(object, name, value), S_OK) << Narrow(name);
    // The length comes from the BSTR itself, so an embedded null would not cut the text short. A
    // value that is no string reads as "?", which fails the caller's comparison instead of reading
    // a wrong union member.
    std::wstring text = V_VT(&value) == VT_BSTR ? std::wstring(V_BSTR(&value), SysStringLen(V_BSTR(&value))) : L"?";
    VariantClear(&value);
    return text;
}

// Reads a number of whatever type as a double, so one function serves counts, sizes, dates and
// flags. True converts to -1, which is why a flag is compared with 0 by its callers. When the
// conversion fails, number stays empty and -1 is answered.
double NumberProperty(IDispatch* object, const wchar_t* name) {
    VARIANT value, number;
    VariantInit(&number);
    EXPECT_EQ(Property(object, name, value), S_OK) << Narrow(name);
    VariantChangeType(&number, &value, 0, VT_R8);
    VariantClear(&value);
    return V_VT(&number) == VT_R8 ? V_R8(&number) : -1;
}

// One entry in a form that does not depend on the binding, so a test can hold the same
// expectations against the typed interfaces and against IDispatch.
struct EntryRow {
    std::wstring name, path;
    double size = 0;
    DATE modified = 0;
    bool folder = false;
    LONG attributes = 0;
};

// Early: Count and Item through the typed interfaces. Late: _NewEnum's IEnumVARIANT, and
// each property by name, as a script walks it.
std::vector<EntryRow> ReadEntries(Binding binding, IDispatch* collection) {
    // A null collection gives no rows, so a test whose call failed reaches its own expectation
    // without a crash here.
    std::vector<EntryRow> rows;
    if (!collection) return rows;
    if (binding == Binding::Early) {
        IVantrelEntries* entries = nullptr;
        EXPECT_EQ(collection->QueryInterface(IID_IVantrelEntries, reinterpret_cast<void**>(&entries)), S_OK);
        if (!entries) return rows;
        LONG count = -1;
        EXPECT_EQ(entries->get_Count(&count), S_OK);
        // The collection counts from 1, as automation collections do. If get_Count failed, count
        // is still -1 and the loop does not run.
        for (LONG i = 1; i <= count; ++i) {
            IVantrelEntry* entry = nullptr;
            EXPECT_EQ(entries->get_Item(i, &entry), S_OK);
            if (!entry) break;
            EntryRow row;
            Bstr name, path;
            VARIANT_BOOL folder = VARIANT_FALSE;
            entry->get_Name(name.Out());
            entry->get_Path(path.Out());
            entry->get_Size(&row.size);
            entry->get_Modified(&row.modified);
            entry->get_IsFolder(&folder);
            entry->get_Attributes(&row.attributes);
            row.name = name.Str();
            row.path = path.Str();
            row.folder = folder != VARIANT_FALSE;
            rows.push_back(row);
            entry->Release();
        }
        // Starts non-null to show that a refused index clears the pointer. With four entries the
        // index asked for is 5, the first one past the end.
        IVantrelEntry* beyond = reinterpret_cast<IVantrelEntry*>(1);
        EXPECT_EQ(entries->get_Item(count + 1, &beyond), DISP_E_BADINDEX);
        EXPECT_EQ(beyond, nullptr);
        entries->Release();
        return rows;
    }
    VARIANT enumerator;
    EXPECT_EQ(Property(collection, L"_NewEnum", enumerator), S_OK);
    IEnumVARIANT* items = nullptr;
    // The enumerator may come as either type. Both keep their pointer in the same place and
    // IDispatch derives from IUnknown, so V_UNKNOWN reads either of them.
    if (V_VT(&enumerator) == VT_UNKNOWN || V_VT(&enumerator) == VT_DISPATCH)
        V_UNKNOWN(&enumerator)->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(&items));
    // QueryInterface took a reference of its own for items, so the variant's reference can go
    // before the walk starts.
    VariantClear(&enumerator);
    EXPECT_NE(items, nullptr);
    if (!items) return rows;
    VARIANT item;
    ULONG fetched = 0;
    // Next answers S_OK while it delivers the full number asked for and S_FALSE at the end. Each
    // item arrives with its own reference, which the VariantClear at the end of the pass gives
    // back; entry only borrows it.
    while (items->Next(1, &item, &fetched) == S_OK && fetched == 1) {
        EXPECT_EQ(V_VT(&item), VT_DISPATCH);
        IDispatch* entry = V_DISPATCH(&item);
        EntryRow row;
        row.name = TextProperty(entry, L"Name");
        row.path = TextProperty(entry, L"Path");
        row.size = NumberProperty(entry, L"Size");
        // A DATE is a double underneath, so the conversion loses nothing and the test can compare
        // dates exactly.
        row.modified = NumberProperty(entry, L"Modified");
        row.folder = NumberProperty(entry, L"IsFolder") != 0;
        row.attributes = static_cast<LONG>(NumberProperty(entry, L"Attributes"));
        rows.push_back(row);
        VariantClear(&item);
    }
    items->Release();
    // The number walked must agree with Count, which catches an enumerator that stops early or
    // repeats an entry.
    EXPECT_DOUBLE_EQ(NumberProperty(collection, L"Count"), static_cast<double>(rows.size()));
    return rows;
}

struct FailureRow {
    std::wstring path, message;
    LONG code = 0;
};
// The counts start at -1, so a figure that was never read cannot pass for a real 0.
struct SyncFigures {
    LONG copied = -1, skipped = -1, failed = -1;
    std::vector<FailureRow> failures;
};

// Reads the answer of either sync into plain figures. The object is borrowed and not released
// here; a null one, as after a failed call, leaves the counts at -1 and the list empty.
SyncFigures ReadResult(Binding binding, IDispatch* object) {
    SyncFigures figures;
    if (!object) return figures;
    if (binding == Binding::Early) {
        IVantrelSyncResult* result = nullptr;
        EXPECT_EQ(object->QueryInterface(IID_IVantrelSyncResult, reinterpret_cast<void**>(&result)), S_OK);
        if (!result) return figures;
        result->get_Copied(&figures.copied);
        result->get_Skipped(&figures.skipped);
        result->get_Failed(&figures.failed);
        IVantrelSyncFailures* failures = nullptr;
        EXPECT_EQ(result->get_Failures(&failures), S_OK);
        LONG count = 0;
        if (failures) failures->get_Count(&count);
        for (LONG i = 1; i <= count; ++i) {
            IVantrelSyncFailure* failure = nullptr;
            EXPECT_EQ(failures->get_Item(i, &failure), S_OK);
            if (!failure) break;
            FailureRow row;
            Bstr path, message;
            failure->get_Path(path.Out());
            failure->get_Message(message.Out());
            failure->get_Code(&row.code);
            row.path = path.Str();
            row.message = message.Str();
            figures.failures.push_back(row);
            failure->Release();
        }
        if (failures) failures->Release();
        result->Release();
        return figures;
    }
    figures.copied = static_cast<LONG>(NumberProperty(object, L"Copied"));
    figures.skipped = static_cast<LONG>(NumberProperty(object, L"Skipped"));
    figures.failed = static_cast<LONG>(NumberProperty(object, L"Failed"));
    VARIANT failures;
    EXPECT_EQ(Property(object, L"Failures", failures), S_OK);
    if (V_VT(&failures) != VT_DISPATCH) return figures;
    // The variant holds the reference on the collection, so it has to stay uncleared until the
    // loop has read the last failure.
    const LONG count = static_cast<LONG>(NumberProperty(V_DISPATCH(&failures), L"Count"));
    for (LONG i = 1; i <= count; ++i) {
        VARIANT index, item;
        V_VT(&index) = VT_I4;
        // Item takes its index as an ordinary argument here, where the early-bound branch calls
        // get_Item. Both branches count from 1 and must give the same rows.
        V_I4(&index) = i;
        EXPECT_EQ(Property(V_DISPATCH(&failures), L"Item", item, &index), S_OK);
        if (V_VT(&item) != VT_DISPATCH) break;
        FailureRow row;
        row.path = TextProperty(V_DISPATCH(&item), L"Path");
        row.message = TextProperty(V_DISPATCH(&item), L"Message");
        row.code = static_cast<LONG>(NumberProperty(V_DISPATCH(&item), L"Code"));
        figures.failures.push_back(row);
        VariantClear(&item);
    }
    VariantClear(&failures);
    return figures;
}

// Progress and FileDone, as a client's sink gets them.
class SyncSink : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, DIID_DVantrelDeviceEvents)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The sink lives on the stack and is not destroyed through its count, so fixed answers are
    // enough. The test has to keep it in scope for as long as the connection may use it.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    // Events arrive by DISPID, so no name has to be known.
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    // Arguments arrive in reverse. For Progress (1), rgvarg[2] is the bytes done, [1] the total
    // and [0] the cancel flag; for FileDone (2), [3] is the source, [2] the target, [1] whether it
    // was copied and [0] the code.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        if (id == 1 && params->cArgs == 3) {
            done.push_back(V_R8(&params->rgvarg[2]));
            total.push_back(V_R8(&params->rgvarg[1]));
            // The event was added to done just before, so cancelAt = 6 cancels in the sixth event,
            // and 0 means no cancel. The flag is passed by reference; writing through it is how a
            // handler asks the run to stop.
            if (cancelAt != 0 && static_cast<int>(done.size()) == cancelAt) *V_BOOLREF(&params->rgvarg[0]) = VARIANT_TRUE;
            return S_OK;
        }
        // The count and the four types are checked before a value is read, so a wrong argument
        // ends up in wellFormed and is not misread as a string pointer.
        if (id == 2 && params->cArgs == 4 && V_VT(&params->rgvarg[3]) == VT_BSTR &&
            V_VT(&params->rgvarg[2]) == VT_BSTR && V_VT(&params->rgvarg[1]) == VT_BOOL &&
            V_VT(&params->rgvarg[0]) == VT_I4) {
            // The strings are copied into the row, because the BSTRs belong to the caller and need
            // not outlive this call.
            fileDone.push_back({V_BSTR(&params->rgvarg[3]), V_BSTR(&params->rgvarg[2]),
                                V_BOOL(&params->rgvarg[1]) != VARIANT_FALSE, V_I4(&params->rgvarg[0])});
            return S_OK;
        }
        // Reached by an unknown event or a FileDone with the wrong arguments. The flag keeps that
        // until the test looks, since the code returned goes back to the device object and not to
        // the test.
        wellFormed = false;
        return DISP_E_MEMBERNOTFOUND;
    }
    struct Done {
        std::wstring source, target;
        bool copied;
        LONG code;
    };
    int cancelAt = 0;
    std::vector<double> done, total;
    std::vector<Done> fileDone;
    bool wellFormed = true;
};

// The TEST_P tests run once for each binding and read it through GetParam. The TEST_F tests on
// this fixture run once, have no parameter and name Binding::Early themselves.
class SyncTest : public DeviceClassTest, public ::testing::WithParamInterface<Binding> {
protected:
    // Two fixed times about sixteen months apart. Tests give one to the source and the other to
    // the target, so a target that kept its own time, or got the current one, is noticed.
    const FILETIME old = At(2019, 5, 4, 10, 20, 30);
    const FILETIME older = At(2018, 1, 2, 3, 4, 6);

    void PutDeviceAt(const std::wstring& path, const std::vector<std::uint8_t>& bytes, const FILETIME& time) {
        // The bytes go first and the time second, because writing a file moves its last-write time
        // to now.
        PutDevice(path, bytes);
        ASSERT_TRUE(SetTime(DeviceHost(path), time)) << Narrow(path);
    }
    void PutDesktopAt(const std::wstring& name, const std::vector<std::uint8_t>& bytes, const FILETIME& time) {
        PutDesktop(name, bytes);
        ASSERT_TRUE(SetTime(Desktop(name), time)) << Narrow(name);
    }

    // The fleet's folder on the device, and the desktop copy of it from an earlier night:
    //   day1.txt            the same on both sides (unchanged)
    //   day2.txt            changed on the device: same size, an older time (a slow clock)
    //   new.txt, <accented> only on the device
    //   bad.txt             changed on the device; its read fails in the middle
    //   old\archive.txt     nested, unchanged; old\deep\n.txt nested, new
    void BuildFleet() {
        // Parents are made before their children. The desktop gets no old\deep, so the sync has to
        // make that folder itself.
        MakeDeviceFolder(L"\\Fleet");
        MakeDeviceFolder(L"\\Fleet\\old");
        MakeDeviceFolder(L"\\Fleet\\old\\deep");
        ASSERT_TRUE(CreateDirectoryW(Desktop(L"Fleet").c_str(), nullptr));
        ASSERT_TRUE(CreateDirectoryW(Desktop(L"Fleet\\old").c_str(), nullptr));
        PutDeviceAt(L"\\Fleet\\day1.txt", vt::PatternBytes(100, 1), old);
        PutDesktopAt(L"Fleet\\day1.txt", vt::PatternBytes(100, 1), old);
        // Both sides have 200 bytes and the device's time is the older one. A rule that compares
        // sizes, or copies only what is newer, would skip this file; it must count as changed
        // because the times differ.
        PutDeviceAt(L"\\Fleet\\day2.txt", vt::PatternBytes(200, 2), older);
        PutDesktopAt(L"Fleet\\day2.txt", vt::PatternBytes(200, 3), old);
        PutDeviceAt(L"\\Fleet\\new.txt", vt::PatternBytes(300, 4), old);
        PutDeviceAt(L"\\Fleet\\" + kAccented, vt::PatternBytes(50, 5), older);
        PutDeviceAt(L"\\Fleet\\bad.txt", vt::PatternBytes(4000, 6), old);
        // Shorter, with another content and an older time than the device's file, so a target that
        // was touched by the failed copy is easy to tell from one that was left alone.
        PutDesktopAt(L"Fleet\\bad.txt", vt::PatternBytes(10, 7), older);
        PutDeviceAt(L"\\Fleet\\old\\archive.txt", vt::PatternBytes(70, 8), older);
        PutDesktopAt(L"Fleet\\old\\archive.txt", vt::PatternBytes(70, 8), older);
        PutDeviceAt(L"\\Fleet\\old\\deep\\n.txt", vt::PatternBytes(10, 9), old);
    }

    void Sync(Binding binding, const std::wstring& member, const std::vector<Arg>& args, Answer& answer,
              SyncFigures& figures) {
        Call(binding, member, args, answer);
        // A call that answered no object is read as null, which puts the figures back to -1, so
        // those of an earlier run do not linger.
        figures = ReadResult(binding, V_VT(&answer.value) == VT_DISPATCH ? V_DISPATCH(&answer.value) : nullptr);
    }

    void ExpectSameFile(const std::wstring& source, const std::wstring& target) {
        // Content and time both matter: the next run decides by size and time whether the file is
        // still to be copied, so a target with the wrong time would be copied again.
        EXPECT_EQ(Bytes(target), Bytes(source)) << Narrow(target);
        EXPECT_EQ(TimeOf(target), TimeOf(source)) << Narrow(target) << ": the source's time";
    }
};

// Every copy and move gives the target the source's last-write time, new or replaced;
// on the device it is set on the temporary file before that is closed.
TEST_P(SyncTest, CopiesAndMovesKeepTheSourceTime) {
    const Binding binding = GetParam();
    struct Case {
        const wchar_t* member;
        bool toDevice;
        bool replaces;
    };
    const Case cases[] = {{L"CopyToDevice", true, false},    {L"CopyToDevice", true, true},
                          {L"MoveToDevice", true, false},    {L"MoveToDevice", true, true},
                          {L"CopyFromDevice", false, false}, {L"CopyFromDevice", false, true},
                          {L"MoveFromDevice", false, false}, {L"MoveFromDevice", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.member) + (c.replaces ? " replacing" : " new") + ", " + BindingName(binding));
        const std::wstring devicePath = L"\\" + kAccented;
        const std::wstring deviceHost = DeviceHost(devicePath), desktopHost = Desktop(kAccented);
        // Both sides are emptied first, since the cases share one name and a file left by the case
        // before would turn a "new" case into a replacing one. Deleting a file that is not there
        // just fails and is ignored.
        DeleteFileW(deviceHost.c_str());
        DeleteFileW(desktopHost.c_str());
        const auto bytes = vt::PatternBytes(1000, 11);
        if (c.toDevice) {
            PutDesktopAt(kAccented, bytes, old);
            // The file to be replaced has 5 bytes and the other time, against 1000 bytes at the
            // source, so neither old bytes nor the old time can be taken for a correct result.
            if (c.replaces) PutDeviceAt(devicePath, vt::PatternBytes(5, 12), older);
        } else {
            PutDeviceAt(devicePath, bytes, old);
            if (c.replaces) PutDesktopAt(kAccented, vt::PatternBytes(5, 12), older);
        }
        // Cleared after the files are set up, so the journal searched below holds the calls made
        // from here on.
        standIn.Clear();
        Answer answer;
        if (c.toDevice) Call(binding, c.member, {S(desktopHost), S(devicePath), B(true)}, answer);
        else Call(binding, c.member, {S(devicePath), S(desktopHost), B(true)}, answer);
        ASSERT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
        const std::wstring& target = c.toDevice ? deviceHost : desktopHost;
        const std::wstring& source = c.toDevice ? desktopHost : deviceHost;
        EXPECT_EQ(Bytes(target), bytes);
        EXPECT_EQ(TimeOf(target), Ticks(old)) << "the target has the source's time";
        // The kind of call is read from the first four letters of its name: a move must leave no
        // source behind, and a copy must leave the source's time alone.
        const bool move = std::wstring(c.member).compare(0, 4, L"Move") == 0;
        if (move) EXPECT_FALSE(vt::FileExists(source));
        else EXPECT_EQ(TimeOf(source), Ticks(old)) << "the source keeps its time";
        // After a move from the device there is no device file left to ask about, so the rest
        // applies to the other cases.
        if (move && !c.toDevice) continue;
        // The device answers the same time (as local time), through FileModified and Entries.
        Answer modified;
        Call(binding, L"FileModified", {S(devicePath)}, modified);
        Answer entries;
        // A path without a wildcard or a trailing backslash names one item, so the list has
        // exactly one row.
        Call(binding, L"Entries", {S(devicePath)}, entries);
        const auto rows = ReadEntries(binding, V_DISPATCH(&entries.value));
        ASSERT_EQ(rows.size(), 1u);
        // Compared exactly and not within a tolerance: both members must turn the file time into a
        // local date in the same way, or scripts that compare the two would see a difference.
        EXPECT_EQ(rows[0].modified, V_DATE(&modified.value));
        if (c.toDevice) {
            // CeSetFileTime on the temporary's handle, then its close, then the rename.
            const auto lines = vt::JournalLines(Journal());
            int set = -1, close = -1, rename = -1;
            std::wstring handle;
            // Walks the journal in order and takes each step only after the one before it. The
            // handle is the word that follows the 14 characters of "CeSetFileTime ", and only the
            // close of that same handle counts, so closing some other file does not satisfy the
            // check.
            for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
                if (lines[i].compare(0, 14, L"CeSetFileTime ") == 0) {
                    set = i;
                    handle = lines[i].substr(14, lines[i].find(L' ', 14) - 14);
                } else if (set >= 0 && close < 0 && lines[i] == L"CeCloseHandle " + handle) {
                    close = i;
                } else if (close >= 0 && lines[i].compare(0, 11, L"CeMoveFile ") == 0) {
                    rename = i;
                }
            }
            // A step that was not found stays at -1 and fails here. With set = 7, close = 8 and
            // rename = 9 the three checks hold.
            EXPECT_GE(set, 0);
            EXPECT_GT(close, set);
            EXPECT_GT(rename, close);
        }
    }
}

// A device that refuses to set the time: the copy fails and its target is as it was.
TEST_F(SyncTest, ACopyWhoseTimeCannotBeSetFailsAndLeavesTheTarget) {
    PutDesktopAt(L"a.txt", vt::PatternBytes(100), old);
    PutDeviceAt(L"\\a.txt", vt::PatternBytes(5, 2), older);
    // Skips no call and fails one, so the first attempt to set a time on the device is refused,
    // after the data has been written.
    standIn.SetFault(L"settime", 0, 1, ERROR_ACCESS_DENIED, 0);
    Answer answer;
    Call(Binding::Early, L"CopyToDevice", {S(Desktop(L"a.txt")), S(L"\\a.txt"), B(true)}, answer);
    EXPECT_EQ(answer.hr, Device(ERROR_ACCESS_DENIED));
    EXPECT_EQ(Bytes(DeviceHost(L"\\a.txt")), vt::PatternBytes(5, 2));
    // The target is the single file left in the device's tree, which shows that the failed copy
    // removed its temporary file.
    EXPECT_EQ(Tree(deviceRoot), std::vector<std::wstring>{L"a.txt"}) << "no temporary file left";
}

TEST_P(SyncTest, EntriesListWithDetails) {
    const Binding binding = GetParam();
    MakeDeviceFolder(L"\\docs");
    MakeDeviceFolder(L"\\docs\\sub");
    MakeDeviceFolder(L"\\docs\\sub\\inner");
    MakeDeviceFolder(L"\\empty");
    PutDeviceAt(L"\\docs\\a.txt", vt::PatternBytes(5), old);
    // An empty file, so a size of 0 has to be reported for a real file too.
    PutDeviceAt(L"\\docs\\b.dat", {}, older);
    PutDeviceAt(L"\\docs\\" + kAccented, vt::PatternBytes(3), old);
    PutDeviceAt(L"\\docs\\sub\\c.txt", vt::PatternBytes(7), older);
    // Upper case on purpose: *.txt must match this name as well, and the recursive row expects it.
    PutDeviceAt(L"\\docs\\sub\\inner\\d.TXT", vt::PatternBytes(9), old);
    struct Row {
        const char* name;
        std::wstring pattern;
        bool recursive;
        HRESULT expected;
        std::vector<std::wstring> paths;  // sorted
        int roundTrips;                   // CeFindAllFiles calls
    };
    const Row rows[] = {
        {"a folder's contents", L"\\docs\\*", false, S_OK,
         {L"\\docs\\" + kAccented, L"\\docs\\a.txt", L"\\docs\\b.dat", L"\\docs\\sub"}, 1},
        {"a trailing backslash", L"\\docs\\", false, S_OK,
         {L"\\docs\\" + kAccented, L"\\docs\\a.txt", L"\\docs\\b.dat", L"\\docs\\sub"}, 1},
        {"the root", L"\\", false, S_OK, {L"\\docs", L"\\empty"}, 1},
        {"a folder itself", L"\\docs", false, S_OK, {L"\\docs"}, 1},
        {"by wildcard", L"\\docs\\*.txt", false, S_OK, {L"\\docs\\" + kAccented, L"\\docs\\a.txt"}, 1},
        {"recursive by wildcard", L"\\docs\\*.txt", true, S_OK,
         {L"\\docs\\" + kAccented, L"\\docs\\a.txt", L"\\docs\\sub\\c.txt", L"\\docs\\sub\\inner\\d.TXT"}, 3},
        {"recursive, all", L"\\docs\\", true, S_OK,
         {L"\\docs\\" + kAccented, L"\\docs\\a.txt", L"\\docs\\b.dat", L"\\docs\\sub", L"\\docs\\sub\\c.txt",
          L"\\docs\\sub\\inner", L"\\docs\\sub\\inner\\d.TXT"},
         3},
        {"an empty folder", L"\\empty\\", true, S_OK, {}, 1},
        {"no match", L"\\docs\\*.none", false, S_OK, {}, 1},
        {"a missing folder", L"\\missing\\*", false, Device(ERROR_PATH_NOT_FOUND), {}, 1},
        {"a missing folder, trailing backslash", L"\\missing\\", true, Device(ERROR_PATH_NOT_FOUND), {}, 1},
        {"an empty pattern", L"", false, S_OK, {}, 0},
    };
    // Each with CeFindAllFiles, with a library whose CeFindAllFiles answers a missing folder
    // as empty, and with searches only (a library without CeFindAllFiles).
    for (int variant = 0; variant < 3; ++variant) {
        // Variants 0 and 1 list whole folders in one call and variant 2 searches file by file. The
        // same rows must hold for all three, so a caller cannot tell which way was used.
        devicekit::SetWholeFolderListing(variant != 2);
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", variant " + std::to_string(variant) + ", " + BindingName(binding));
            standIn.Clear();
            if (variant == 1) standIn.Configure(L"findall missing=empty");
            Answer answer;
            Call(binding, L"Entries", {S(row.pattern), B(row.recursive)}, answer);
            EXPECT_EQ(answer.hr, row.expected) << Narrow(answer.lastError);
            // Read before the FileModified calls below, which go to the device as well and would
            // mix their calls with those of the listing.
            const std::wstring journal = Journal();
            if (row.expected != S_OK) {
                EXPECT_EQ(answer.lastErrorCode, row.expected);
                EXPECT_NE(answer.lastError.find(L"Listing " + row.pattern), std::wstring::npos);
                // A failed call has no collection to read, so the checks on entries are left out
                // for these rows.
                continue;
            }
            auto entries = ReadEntries(binding, V_DISPATCH(&answer.value));
            std::vector<std::wstring> paths;
            for (const EntryRow& entry : entries) {
                paths.push_back(entry.path);
                EXPECT_EQ(entry.path.substr(entry.path.rfind(L'\\') + 1), entry.name);
                // The attributes are read from the host file that stands behind the device path,
                // independently of the device calls, and all bits are compared.
                const DWORD attributes = GetFileAttributesW(DeviceHost(entry.path).c_str());
                EXPECT_EQ(entry.folder, (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) << Narrow(entry.path);
                EXPECT_EQ(static_cast<DWORD>(entry.attributes), attributes) << Narrow(entry.path);
                if (!entry.folder) {
                    EXPECT_EQ(entry.size, static_cast<double>(Bytes(DeviceHost(entry.path)).size()));
                    Answer modified;
                    Call(binding, L"FileModified", {S(entry.path)}, modified);
                    EXPECT_EQ(entry.modified, V_DATE(&modified.value)) << "local time, as FileModified";
                }
            }
            // Entries promises no order within a folder, so the paths are sorted first. The sort
            // goes by character code, which puts the accented name with its capital P before
            // a.txt, as in the rows.
            std::sort(paths.begin(), paths.end());
            EXPECT_EQ(paths, row.paths);
            if (variant != 2) {
                EXPECT_EQ(Count(journal, L"CeFindAllFiles"), row.roundTrips) << "one round trip per folder";
                EXPECT_EQ(Count(journal, L"CeFindNextFile"), 0);
                EXPECT_EQ(standIn.OpenHandles(), 0) << "every array given back";
            } else {
                EXPECT_EQ(Count(journal, L"CeFindAllFiles"), 0);
            }
            // Each folder's entries come before those of its sub-folders.
            for (size_t i = 1; i < entries.size(); ++i) {
                const std::wstring before = entries[i - 1].path.substr(0, entries[i - 1].path.rfind(L'\\'));
                const std::wstring here = entries[i].path.substr(0, entries[i].path.rfind(L'\\'));
                EXPECT_TRUE(here.size() >= before.size()) << Narrow(entries[i].path);
            }
        }
    }
    // A listing whose call fails on the device fails as a whole.
    devicekit::SetWholeFolderListing(true);
    standIn.Clear();
    // One call is let through and the next fails: the top folder is listed, its sub-folder is not.
    // The error must reach the caller instead of a list that is silently incomplete.
    standIn.SetFault(L"findall", 1, 1, ERROR_NOT_READY, 0);
    Answer failed;
    Call(binding, L"Entries", {S(L"\\docs\\"), B(true)}, failed);
    EXPECT_EQ(failed.hr, Device(ERROR_NOT_READY));
}

// The fleet's nightly pull: what differs comes across with its time, one failing file
// does not stop the others and leaves its target as it was, and a rerun copies only what
// is still to do; a third run makes no device call per file.
TEST_P(SyncTest, SyncFromDeviceOverAFleetTree) {
    const Binding binding = GetParam();
    BuildFleet();
    const std::wstring desktop = Desktop(L"Fleet");
    devicekit::SetPieceSize(1024);  // bad.txt takes four reads: the second one fails
    // Bound to one path, one read is let through and one fails, so the copy breaks off after 1024
    // of 4000 bytes are already read. The fault is used up after that, which is what the second
    // run relies on.
    standIn.Configure(L"fault read path=\\Fleet\\bad.txt skip=1 times=1 error=31");
    Answer answer;
    SyncFigures figures;
    Sync(binding, L"SyncFromDevice", {S(L"\\Fleet\\"), S(desktop), S(L"*"), B(true)}, answer, figures);
    // The call succeeds although one file failed: a failure of a single file is reported in the
    // result, not as the outcome of the run.
    ASSERT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
    EXPECT_EQ(figures.copied, 4);  // day2.txt, new.txt, the accented one, old\deep\n.txt
    // day1.txt and old\archive.txt, which have the same size and time on both sides.
    EXPECT_EQ(figures.skipped, 2);
    EXPECT_EQ(figures.failed, 1);
    ASSERT_EQ(figures.failures.size(), 1u);
    EXPECT_EQ(figures.failures[0].path, L"\\Fleet\\bad.txt");
    EXPECT_EQ(figures.failures[0].code, Device(31));
    EXPECT_NE(figures.failures[0].message.find(L"bad.txt"), std::wstring::npos);
    EXPECT_EQ(Bytes(desktop + L"\\bad.txt"), vt::PatternBytes(10, 7)) << "the failed file's target is as it was";
    EXPECT_EQ(TimeOf(desktop + L"\\bad.txt"), Ticks(older));
    for (const wchar_t* name : {L"day1.txt", L"day2.txt", L"new.txt", L"old\\archive.txt", L"old\\deep\\n.txt"})
        ExpectSameFile(DeviceHost(std::wstring(L"\\Fleet\\") + name), desktop + L"\\" + name);
    ExpectSameFile(DeviceHost(L"\\Fleet\\" + kAccented), desktop + L"\\" + kAccented);
    // Holds the files and folders expected after the first run. bad.txt is there with its old
    // content, and a temporary file left by the failed copy would show as an extra name.
    std::vector<std::wstring> expected{L"bad.txt", L"day1.txt", L"day2.txt", L"new.txt", L"old", L"old\\archive.txt",
                                       L"old\\deep", L"old\\deep\\n.txt", kAccented};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Tree(desktop), expected)
        << "nothing stray, nothing deleted";

    // The same folder without its trailing backslash, which must mean the same here. bad.txt is
    // the one file still different; the two skipped before and the four copied then make six.
    Sync(binding, L"SyncFromDevice", {S(L"\\Fleet"), S(desktop), S(L"*"), B(true)}, answer, figures);
    ASSERT_EQ(answer.hr, S_OK);
    EXPECT_EQ(figures.copied, 1);
    EXPECT_EQ(figures.skipped, 6);
    EXPECT_EQ(figures.failed, 0);
    ExpectSameFile(DeviceHost(L"\\Fleet\\bad.txt"), desktop + L"\\bad.txt");

    standIn.Clear();
    Sync(binding, L"SyncFromDevice", {S(L"\\Fleet"), S(desktop), S(L"*"), B(true)}, answer, figures);
    EXPECT_EQ(figures.copied, 0);
    EXPECT_EQ(figures.skipped, 7);
    const std::wstring journal = Journal();
    EXPECT_EQ(Count(journal, L"CeFindAllFiles"), 3) << "one round trip per folder";
    // None of these calls may appear: size and time come with the folder listing, so deciding that
    // seven files are unchanged needs no further question to the device.
    for (const wchar_t* perFile : {L"CeCreateFile", L"CeReadFile", L"CeFindFirstFile", L"CeGetFileAttributes"})
        EXPECT_EQ(Count(journal, perFile), 0) << Narrow(perFile);

    // Not recursive, by pattern (defaults left out late-bound): the top folder only.
    ASSERT_TRUE(DeleteFileW((desktop + L"\\new.txt").c_str()));
    ASSERT_TRUE(DeleteFileW((desktop + L"\\old\\deep\\n.txt").c_str()));
    Sync(binding, L"SyncFromDevice", {S(L"\\Fleet"), S(desktop), S(L"n*.txt")}, answer, figures);
    EXPECT_EQ(figures.copied, 1);
    EXPECT_EQ(figures.skipped, 0);
    EXPECT_FALSE(vt::FileExists(desktop + L"\\old\\deep\\n.txt"));
    // Without a pattern all files of the top folder are meant: day1, day2, new, bad and the
    // accented one, five in all. The missing old\deep\n.txt is neither copied nor counted.
    Sync(binding, L"SyncFromDevice", {S(L"\\Fleet"), S(desktop)}, answer, figures);
    EXPECT_EQ(answer.hr, S_OK);
    EXPECT_EQ(figures.copied, 0);
    EXPECT_EQ(figures.skipped, 5);
}

// The outbox the other way: into a device folder that does not exist yet.
TEST_P(SyncTest, SyncToDeviceOverAFleetTree) {
    const Binding binding = GetParam();
    ASSERT_TRUE(CreateDirectoryW(Desktop(L"Out").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Desktop(L"Out\\sub").c_str(), nullptr));
    PutDesktopAt(L"Out\\same.txt", vt::PatternBytes(100, 1), old);
    // The same trap as day2.txt in the other direction: equal size, and the source is older than
    // the file it has to replace.
    PutDesktopAt(L"Out\\changed.txt", vt::PatternBytes(200, 2), older);
    PutDesktopAt(L"Out\\" + kAccented, vt::PatternBytes(30, 3), old);
    // No fault is set in this test, so this file is expected to arrive: 3000 bytes in pieces of
    // 1024 that replace a shorter target.
    PutDesktopAt(L"Out\\bad.txt", vt::PatternBytes(3000, 4), old);
    PutDesktopAt(L"Out\\sub\\inner.txt", vt::PatternBytes(40, 5), old);
    MakeDeviceFolder(L"\\In");
    PutDeviceAt(L"\\In\\same.txt", vt::PatternBytes(100, 1), old);
    PutDeviceAt(L"\\In\\changed.txt", vt::PatternBytes(200, 6), old);
    PutDeviceAt(L"\\In\\bad.txt", vt::PatternBytes(10, 7), older);
    // Has no counterpart on the desktop. A sync adds and replaces but must not delete, so this
    // file has to survive.
    PutDeviceAt(L"\\In\\device-only.txt", vt::PatternBytes(10, 8), older);
    devicekit::SetPieceSize(1024);
    const std::wstring target = L"\\In\\New\\Deeper";
    Answer answer;
    SyncFigures figures;
    // Four files differ or are new and same.txt is unchanged. sub does not exist on the device, so
    // it has to be made before inner.txt can go into it.
    Sync(binding, L"SyncToDevice", {S(Desktop(L"Out")), S(L"\\In"), S(L"*"), B(true)}, answer, figures);
    ASSERT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
    EXPECT_EQ(figures.copied, 4);  // changed, accented, bad, sub\inner
    EXPECT_EQ(figures.skipped, 1);
    EXPECT_EQ(figures.failed, 0);
    for (const std::wstring& name : {std::wstring(L"same.txt"), std::wstring(L"changed.txt"), kAccented,
                                     std::wstring(L"bad.txt"), std::wstring(L"sub\\inner.txt")})
        ExpectSameFile(Desktop(L"Out\\" + name), DeviceHost(L"\\In\\" + name));
    EXPECT_TRUE(vt::FileExists(DeviceHost(L"\\In\\device-only.txt"))) << "nothing is deleted";

    // Into a folder two levels deep that does not exist: made; then nothing to do.
    Sync(binding, L"SyncToDevice", {S(Desktop(L"Out\\sub")), S(target)}, answer, figures);
    ASSERT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
    EXPECT_EQ(figures.copied, 1);
    ExpectSameFile(Desktop(L"Out\\sub\\inner.txt"), DeviceHost(target + L"\\inner.txt"));
    standIn.Clear();
    Sync(binding, L"SyncToDevice", {S(Desktop(L"Out")), S(L"\\In\\"), S(L"*"), B(true)}, answer, figures);
    EXPECT_EQ(figures.copied, 0);
    EXPECT_EQ(figures.skipped, 5);
    const std::wstring journal = Journal();
    // One listing for \In and one for \In\sub. The folder New, made just above, exists on the
    // device alone and costs no listing, because the desktop's tree decides where the run goes.
    EXPECT_EQ(Count(journal, L"CeFindAllFiles"), 2);
    EXPECT_EQ(Count(journal, L"CeCreateFile"), 0);
    // Nothing was to be done, so no folder may be made again either.
    EXPECT_EQ(Count(journal, L"CeCreateDirectory"), 0);
}

// One file whose copy fails on its way to the device: the others are copied, the failure
// is listed with its code, and the device file it would have replaced is as it was.
TEST_P(SyncTest, SyncToDeviceGoesOnAfterAFailedFile) {
    const Binding binding = GetParam();
    ASSERT_TRUE(CreateDirectoryW(Desktop(L"Out").c_str(), nullptr));
    PutDesktopAt(L"Out\\a.txt", vt::PatternBytes(10, 1), old);
    PutDesktopAt(L"Out\\b.txt", vt::PatternBytes(20, 2), old);
    PutDesktopAt(L"Out\\c.txt", vt::PatternBytes(30, 3), old);
    MakeDeviceFolder(L"\\In");
    PutDeviceAt(L"\\In\\b.txt", vt::PatternBytes(5, 9), older);
    // The second file's temporary cannot be made (the desktop's order decides which file).
    SyncSink sink;
    Advised advised(static_cast<IVantrelDevice*>(object), &sink);
    ASSERT_EQ(advised.result, S_OK);
    // The first file opened for writing on the device goes through and the second is refused.
    // Nothing here fixes which name comes second, so the test takes it from the failure list.
    standIn.SetFault(L"open_write", 1, 1, ERROR_WRITE_PROTECT, 0);
    Answer answer;
    SyncFigures figures;
    Sync(binding, L"SyncToDevice", {S(Desktop(L"Out")), S(L"\\In")}, answer, figures);
    ASSERT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
    EXPECT_EQ(figures.copied, 2);
    EXPECT_EQ(figures.failed, 1);
    ASSERT_EQ(figures.failures.size(), 1u);
    // The failure names the source with its full desktop path; the part after the last backslash
    // is the name the two sides share.
    const std::wstring failedName = figures.failures[0].path.substr(figures.failures[0].path.rfind(L'\\') + 1);
    EXPECT_EQ(figures.failures[0].code, Device(ERROR_WRITE_PROTECT));
    EXPECT_EQ(answer.lastError, L"") << "a run that went on is no failure of the call";
    // What Bytes must give for each device file if its copy was the one that failed. b.txt was
    // there before; a.txt and c.txt were not, and the two-byte value stands for a file that is
    // absent.
    std::map<std::wstring, std::vector<std::uint8_t>> was = {
        {L"a.txt", {0xDE, 0xAD}}, {L"b.txt", vt::PatternBytes(5, 9)}, {L"c.txt", {0xDE, 0xAD}}};
    for (const auto& file : was) {
        if (file.first == failedName) EXPECT_EQ(Bytes(DeviceHost(L"\\In\\" + file.first)), file.second);
        else ExpectSameFile(Desktop(L"Out\\" + file.first), DeviceHost(L"\\In\\" + file.first));
    }
    EXPECT_EQ(Tree(DeviceHost(L"\\In")).size(), 3u) << "no temporary left";
    // FileDone follows each file, with what happened to it.
    EXPECT_TRUE(sink.wellFormed);
    // One event for each file, the failed one included, so a client can follow the run without
    // reading the result.
    ASSERT_EQ(sink.fileDone.size(), 3u);
    int copiedEvents = 0;
    for (const auto& done : sink.fileDone) {
        const std::wstring name = done.source.substr(done.source.rfind(L'\\') + 1);
        EXPECT_EQ(done.target, L"\\In\\" + name);
        EXPECT_EQ(done.copied, name != failedName);
        // The code in the event is the same as in the failure list, and 0 for a file that was
        // copied.
        EXPECT_EQ(done.code, name == failedName ? Device(ERROR_WRITE_PROTECT) : 0);
        copiedEvents += done.copied;
    }
    EXPECT_EQ(copiedEvents, 2);
}

// A link that drops in the middle stops the run with the link's code; the file under way
// is as it was, and a rerun finishes the job.
TEST_F(SyncTest, ALinkDropStopsTheRunAndARerunFinishesIt) {
    for (const bool toDevice : {false, true}) {
        SCOPED_TRACE(toDevice ? "to the device" : "from the device");
        // Both trees are made anew for each direction; after the first pass the two sides hold
        // equal files, and the second would have nothing to copy.
        vt::RemoveTree(desktopRoot);
        ASSERT_TRUE(CreateDirectoryW(desktopRoot.c_str(), nullptr));
        vt::RemoveTree(deviceRoot);
        ASSERT_TRUE(CreateDirectoryW(deviceRoot.c_str(), nullptr));
        MakeDeviceFolder(L"\\F");
        ASSERT_TRUE(CreateDirectoryW(Desktop(L"F").c_str(), nullptr));
        for (int i = 0; i < 6; ++i) {
            const std::wstring name = L"f" + std::to_wstring(i) + L".bin";
            if (toDevice) {
                PutDesktopAt(L"F\\" + name, vt::PatternBytes(1000, i + 1), old);
            } else {
                PutDeviceAt(L"\\F\\" + name, vt::PatternBytes(1000, i + 1), old);
            }
        }
        standIn.Clear();
        // The files have 1000 bytes each, so two pass whole and the link drops 500 bytes into the
        // third.
        standIn.Configure(L"linkdrop bytes=2500");  // in the middle of the third file
        Answer answer;
        SyncFigures figures;
        const std::vector<Arg> args = toDevice ? std::vector<Arg>{S(Desktop(L"F")), S(L"\\F")}
                                               : std::vector<Arg>{S(L"\\F"), S(Desktop(L"F"))};
        const wchar_t* member = toDevice ? L"SyncToDevice" : L"SyncFromDevice";
        Sync(Binding::Early, member, args, answer, figures);
        // Unlike the failure of one file, a lost link is the outcome of the call itself. The code
        // lies in the Win32 facility and not in the one Device uses, since it belongs to the link
        // and not to a file on the device.
        EXPECT_EQ(answer.hr, static_cast<HRESULT>(0x800704D4)) << Narrow(answer.lastError);
        EXPECT_NE(answer.lastError.find(L"Run it again"), std::wstring::npos) << Narrow(answer.lastError);
        // A stopped run answers no result object, so a caller cannot mistake a partial count for a
        // finished one.
        EXPECT_EQ(V_DISPATCH(&answer.value), nullptr);
        const std::wstring targetHost = toDevice ? DeviceHost(L"\\F") : Desktop(L"F");
        const auto partial = Tree(targetHost);
        EXPECT_EQ(partial.size(), 2u) << "two whole files, nothing of the third";
        // Nothing is reset in between: the same device object has to work again after the drop.
        // The two whole files are skipped, and the broken one and the three not yet started are
        // copied.
        Sync(Binding::Early, member, args, answer, figures);
        ASSERT_EQ(answer.hr, S_OK) << Narrow(answer.lastError);
        EXPECT_EQ(figures.copied, 4);
        EXPECT_EQ(figures.skipped, 2);
        EXPECT_EQ(Tree(targetHost).size(), 6u);
        for (int i = 0; i < 6; ++i) {
            const std::wstring name = L"f" + std::to_wstring(i) + L".bin";
            if (toDevice) ExpectSameFile(Desktop(L"F\\" + name), DeviceHost(L"\\F\\" + name));
            else ExpectSameFile(DeviceHost(L"\\F\\" + name), Desktop(L"F\\" + name));
        }
    }
}

// Progress counts the bytes of the whole run; a cancel stops it with the file under way
// as it was, and what was done before stays done.
TEST_F(SyncTest, ProgressCoversTheWholeRunAndCancelStopsIt) {
    MakeDeviceFolder(L"\\F");
    ASSERT_TRUE(CreateDirectoryW(Desktop(L"F").c_str(), nullptr));
    // Four files of 3000 bytes make a total of 12000. With pieces of 1000 and no minimum interval,
    // the number of events can be foretold, which the cancel below needs.
    for (int i = 0; i < 4; ++i) PutDeviceAt(L"\\F\\f" + std::to_wstring(i) + L".bin", vt::PatternBytes(3000, i + 1), old);
    devicekit::SetProgressInterval(0);
    devicekit::SetPieceSize(1000);
    {
        // The inner scope ends this sink before the second run. The order matters: advised is
        // declared after sink and so is destroyed before it.
        SyncSink sink;
        Advised advised(static_cast<IVantrelDevice*>(object), &sink);
        // Events 1 to 4 belong to the first file, so the sixth comes after the second piece of the
        // second file.
        sink.cancelAt = 6;  // four events a file (three pieces and the end): within the second
        Answer answer;
        SyncFigures figures;
        Sync(Binding::Early, L"SyncFromDevice", {S(L"\\F"), S(Desktop(L"F"))}, answer, figures);
        EXPECT_EQ(answer.hr, E_ABORT) << Narrow(answer.lastError);
        EXPECT_NE(answer.lastError.find(L"was cancelled"), std::wstring::npos);
        EXPECT_EQ(sink.done.size(), 6u);
        for (size_t i = 0; i < sink.done.size(); ++i) {
            EXPECT_EQ(sink.total[i], 12000.0) << "the run's total";
            if (i) {
                // Equal neighbours are allowed: the event at the end of a file can repeat the
                // count of its last piece. What must not happen is a count that starts again with
                // each file.
                EXPECT_GE(sink.done[i], sink.done[i - 1]);
            }
        }
        // The file that was cancelled gets no FileDone; the one event is for the file finished
        // before it.
        ASSERT_EQ(sink.fileDone.size(), 1u);
        // Which file came first is up to the listing's order, so its name is read from the desktop
        // folder and then compared with the event.
        const auto left = Tree(Desktop(L"F"));
        ASSERT_EQ(left.size(), 1u) << "the first file copied, nothing of the second";
        EXPECT_EQ(sink.fileDone[0].target, Desktop(L"F\\" + left[0]));
        ExpectSameFile(DeviceHost(L"\\F\\" + left[0]), Desktop(L"F\\" + left[0]));
    }
    SyncSink sink;
    Advised advised(static_cast<IVantrelDevice*>(object), &sink);
    Answer answer;
    SyncFigures figures;
    // A second run without a reset: the file finished before the cancel is skipped and the other
    // three are copied.
    Sync(Binding::Early, L"SyncFromDevice", {S(L"\\F"), S(Desktop(L"F"))}, answer, figures);
    ASSERT_EQ(answer.hr, S_OK);
    EXPECT_EQ(figures.copied, 3);
    EXPECT_EQ(figures.skipped, 1);
    ASSERT_FALSE(sink.done.empty());
    // The total covers what has to be copied and not the whole folder: three files of 3000 bytes
    // give 9000, since the skipped file moves no bytes.
    EXPECT_EQ(sink.done.back(), 9000.0) << "the last event is the whole run";
    EXPECT_EQ(sink.total.back(), 9000.0);
    // FileDone comes for the skipped file as well, so three copies and one skip make four events.
    EXPECT_EQ(sink.fileDone.size(), 4u);
}

// What stops a run before it starts is raised, with the side in the code.
TEST_P(SyncTest, WhatStopsTheRunIsRaised) {
    const Binding binding = GetParam();
    MakeDeviceFolder(L"\\F");
    ASSERT_TRUE(CreateDirectoryW(Desktop(L"F").c_str(), nullptr));
    struct Row {
        const char* name;
        const wchar_t* member;
        std::vector<Arg> args;
        HRESULT expected;
    };
    // The code's facility tells the side: Device codes for the device (0x80040003 for a missing
    // folder), HRESULT_FROM_WIN32 for the desktop (0x80070002), and E_INVALIDARG for an argument
    // that is wrong in itself, such as a wildcard in a folder or a path given as the pattern.
    const Row rows[] = {
        {"a missing device folder", L"SyncFromDevice", {S(L"\\nope"), S(Desktop(L"F"))}, Device(ERROR_PATH_NOT_FOUND)},
        {"a missing desktop folder", L"SyncToDevice", {S(Desktop(L"nope")), S(L"\\F")},
         HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {"a desktop file for a folder", L"SyncToDevice", {S(Desktop(L"F\\x.txt")), S(L"\\F")},
         HRESULT_FROM_WIN32(ERROR_DIRECTORY)},
        {"a wildcard folder", L"SyncFromDevice", {S(L"\\F\\*"), S(Desktop(L"F"))}, E_INVALIDARG},
        {"a path as the pattern", L"SyncToDevice", {S(Desktop(L"F")), S(L"\\F"), S(L"a\\*")}, E_INVALIDARG},
        {"a relative device folder", L"SyncToDevice", {S(Desktop(L"F")), S(L"F")}, Device(ERROR_PATH_NOT_FOUND)},
    };
    // The row that passes a file where a folder is expected needs this file, so it is made before
    // the rows run.
    PutDesktop(L"F\\x.txt", {1});
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.name) + ", " + BindingName(binding));
        Answer answer;
        Call(binding, row.member, row.args, answer);
        EXPECT_EQ(answer.hr, row.expected) << "0x" << std::hex << answer.hr << " " << Narrow(answer.lastError);
        EXPECT_EQ(answer.lastErrorCode, row.expected);
        // The text says what was being attempted, whatever the reason, so a message logged alone
        // can still be placed.
        EXPECT_NE(answer.lastError.find(L"Syncing "), std::wstring::npos) << Narrow(answer.lastError);
    }
    // Takes the device's storage away, so the run cannot start at all. No exact code is expected
    // here, just a failure that comes with a text.
    standIn.SetRoot(nullptr);
    Answer answer;
    Call(binding, L"SyncFromDevice", {S(L"\\F"), S(Desktop(L"F"))}, answer);
    EXPECT_TRUE(FAILED(answer.hr));
    EXPECT_FALSE(answer.lastError.empty());
    // Puts the root back, so that what follows on this device finds its files again.
    standIn.SetRoot(deviceRoot.c_str());
}

// Runs each TEST_P once early-bound and once late-bound. The lambda puts the binding's name at the
// end of the test's name in place of a bare index; GoogleTest accepts only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(BothBindings, SyncTest, ::testing::Values(Binding::Early, Binding::Late),
                         [](const ::testing::TestParamInfo<Binding>& info) {
                             return std::string(BindingName(info.param));
                         });

}  // namespace
}  // namespace dk
