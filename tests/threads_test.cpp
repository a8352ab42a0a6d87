// Threads and apartments: four single-threaded apartments working at once, each with its
// own objects and device files, keep their own pending message and brackets and get
// every answer right; and an object called from another apartment through standard
// marshalling (the type-library marshaller of the registered DLL) works.
#include "RuntimeFailure.h"
#include "VantrelTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using vt::Bstr;
using vt::Narrow;

// gtest assertions are not safe off the main thread here: workers collect their failures.
struct Failures {
    // No lock guards this: a worker thread fills its own list, and the main thread reads it once
    // the wait for that thread has ended.
    std::vector<std::string> lines;
    void Check(bool ok, const std::string& what) {
        // Capped at 20 lines so that one fault repeated over 40 rounds does not bury the rest.
        if (!ok && lines.size() < 20) lines.push_back(what);
    }
};

std::string Text(const std::wstring& text) { return "\"" + Narrow(text) + "\""; }

struct Worker {
    int index = 0;
    std::wstring deviceRoot, desktopRoot;
    HANDLE start = nullptr;
    int rounds = 0;
    Failures failures;
    // Stays -1 if the thread leaves before its rounds are done, which fails the check for a depth
    // of 2.
    LONG maxDepth = -1;
};

std::wstring LastErrorOf(_Vantrel* object) {
    Bstr text;
    object->get_LastError(text.Out());
    return text.Str();
}

// Runs the same cycle of copy, search, move and delete in each round, with two objects taking
// turns on one thread. Every step goes through expect, which checks the answer, the error text and
// the bracket depth at once, so a mix-up shows at the step where it happens.
DWORD WINAPI WorkInApartment(void* argument) {
    Worker& w = *static_cast<Worker*>(argument);
    Failures& f = w.failures;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        f.Check(false, "CoInitializeEx");
        return 1;
    }
    StandIn standIn;
    standIn.Bind();
    _Vantrel* a = vt::NewVantrel();
    _Vantrel* b = vt::NewVantrel();
    // Thread 2 works in the desktop folder t2 and on the device files \t2_0.bin to \t2_2.bin, so
    // threads never touch each other's files and a wrong result points to shared state instead.
    const std::wstring tag = L"t" + std::to_wstring(w.index);
    const std::wstring folder = w.desktopRoot + L"\\" + tag;
    CreateDirectoryW(folder.c_str(), nullptr);
    // Objects and folders are ready before this wait, so the rounds of all threads overlap from
    // the start.
    WaitForSingleObject(w.start, INFINITE);

    for (int round = 0; round < w.rounds; ++round) {
        const std::string where = "thread " + std::to_string(w.index) + " round " + std::to_string(round) + ": ";
        // Size and seed both depend on thread and round: thread 3 in round 39 gets 50 + 273 + 3 =
        // 326 bytes from seed 3039. Bytes from another thread or an earlier round would therefore
        // not match.
        const auto data = vt::PatternBytes(50 + round * 7 + w.index, w.index * 1000 + round);
        Bstr source(folder + L"\\source.bin"), back(folder + L"\\back.bin"), moved(folder + L"\\moved.bin");
        // Three names in rotation: round 3 uses the name of round 0 again, so what an earlier
        // round left behind would be noticed.
        Bstr device(L"\\" + tag + L"_" + std::to_wstring(round % 3) + L".bin");
        Bstr missing(folder + L"\\missing.bin");
        vt::WriteWholeFile(source.Str(), data);
        std::vector<std::uint8_t> bytes;
        // 1 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a call that never sets its
        // answer fails both expectations.
        VARIANT_BOOL answer = 1;

        // The call under test is written as the hr argument, so it has finished and filled answer
        // before this body runs. LastError is read from the object that made the call, before its
        // next call can replace the text.
        auto expect = [&](const char* step, HRESULT hr, bool wanted, _Vantrel* object, const std::wstring& text) {
            f.Check(hr == S_OK, where + step + " failed with hr " + std::to_string(hr));
            f.Check(answer == (wanted ? VARIANT_TRUE : VARIANT_FALSE), where + step + " answered " + std::to_string(answer));
            const std::wstring got = LastErrorOf(object);
            f.Check(got == text, where + step + " LastError " + Text(got) + ", expected " + Text(text));
            f.Check(standIn.BracketDepth() == 0, where + step + " left a bracket open on its thread");
            // Back to the neutral value, so the next step cannot pass on this step's answer.
            answer = 1;
        };

        expect("copy to device", a->CopyFileToPocketPC(source.Ref(), device.Ref(), &answer), true, a, L"");
        f.Check(vt::ReadWholeFile(w.deviceRoot + device.Str(), bytes) && bytes == data, where + "device file differs");
        expect("search", b->SearchForPocketPCFile(device.Ref(), &answer), true, b, L"");
        expect("copy back", a->CopyFileFromPocketPC(device.Ref(), back.Ref(), &answer), true, a, L"");
        f.Check(vt::ReadWholeFile(back.Str(), bytes) && bytes == data, where + "copied-back file differs");
        // The two move methods take the desktop path first in both directions, while the copy
        // methods take source, then destination.
        expect("move from device", b->MoveFromPPC(moved.Ref(), device.Ref(), &answer), true, b, L"");
        f.Check(!vt::FileExists(w.deviceRoot + device.Str()), where + "moved device file still there");
        expect("move to device", a->MoveToPPC(moved.Ref(), device.Ref(), &answer), true, a, L"");
        f.Check(!vt::FileExists(moved.Str()), where + "moved desktop file still there");
        f.Check(vt::ReadWholeFile(w.deviceRoot + device.Str(), bytes) && bytes == data, where + "moved file differs");
        expect("destroy", b->DestroyPocketPCFile(device.Get(), &answer), true, b, L"");
        // A missing file is an ordinary answer: the call returns S_OK with VARIANT_FALSE, and the
        // explanation, such as "\t2_0.bin Not Found.", is in LastError.
        expect("search again", a->SearchForPocketPCFile(device.Ref(), &answer), false, a, device.Str() + L" Not Found.");

        // A failed load leaves its text in this thread's pending message, and nothing the
        // other threads do meanwhile replaces it.
        const std::wstring reading =
            L"Error cccurred while reading " + missing.Str() + L"\r\nError Description: " + DescribeError(ERROR_FILE_NOT_FOUND);
        // The expected text has to match letter for letter, including the spelling "cccurred". The
        // system's part comes from DescribeError rather than a fixed string, so the comparison
        // does not depend on the language of the system.
        expect("copy a missing file", b->CopyFileToPocketPC(missing.Ref(), device.Ref(), &answer), false, b, reading);
        f.Check(!vt::FileExists(w.deviceRoot + device.Str()), where + "a failed copy left a device file");
        // Gives the other threads a chance to run their own failing copies before the message is
        // read again.
        Sleep(1);
        f.Check(GetPendingMessage() == reading, where + "pending message " + Text(GetPendingMessage()));
    }
    w.maxDepth = standIn.MaxBracketDepth();
    // Both objects are released while COM is still initialised on the thread that created them.
    a->Release();
    b->Release();
    CoUninitialize();
    return 0;
}

TEST(Threads, FourApartmentsWorkAtOnceEachOnItsOwn) {
    StandIn standIn;
    ASSERT_TRUE(standIn.Bind());
    standIn.Clear();
    const std::wstring deviceRoot = vt::MakeScratchFolder(L"vantrel-threads-device");
    const std::wstring desktopRoot = vt::MakeScratchFolder(L"vantrel-threads-desktop");
    standIn.SetRoot(deviceRoot.c_str());
    // Manual reset, so a single SetEvent lets all four threads go. An auto-reset event would wake
    // just one.
    HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);

    // The threads work directly on these array elements, which therefore have to stay in place
    // until the wait below has seen every thread end.
    Worker workers[4];
    HANDLE threads[4];
    for (int i = 0; i < 4; ++i) {
        workers[i].index = i;
        workers[i].deviceRoot = deviceRoot;
        workers[i].desktopRoot = desktopRoot;
        workers[i].start = start;
        workers[i].rounds = 40;
        threads[i] = CreateThread(nullptr, 0, WorkInApartment, &workers[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    SetEvent(start);
    // TRUE waits for all four, for at most 100 seconds together.
    ASSERT_EQ(WaitForMultipleObjects(4, threads, TRUE, 100000), WAIT_OBJECT_0) << "the threads did not finish";
    for (int i = 0; i < 4; ++i) {
        CloseHandle(threads[i]);
        // Reported from here because the workers only collect their failures.
        for (const auto& line : workers[i].failures.lines) ADD_FAILURE() << line;
        // Each thread nested two deep in its own moves, never deeper: no other thread's
        // brackets counted on it.
        EXPECT_EQ(workers[i].maxDepth, 2) << "thread " << i;
    }
    EXPECT_EQ(standIn.OpenHandles(), 0);
    EXPECT_EQ(standIn.OpenBrackets(), 0);
    CloseHandle(start);
    standIn.Clear();
    vt::RemoveTree(deviceRoot);
    vt::RemoveTree(desktopRoot);
}

// --- Across apartments ---------------------------------------------------------------

struct Caller {
    // Ownership passes to the thread: CoGetInterfaceAndReleaseStream releases the stream, so the
    // test does not.
    IStream* stream = nullptr;
    std::wstring deviceRoot, desktopRoot;
    // Kept only to compare addresses. Calling it from the other thread would bypass the
    // marshalling.
    _Vantrel* original = nullptr;
    Failures failures;
    // Remains -1 when no proxy was obtained, so the check for 0 fails as well.
    LONG depthHere = -1;
};

// Uses the object through a proxy, first by its own interface and then late-bound, and records how
// deep brackets went on this thread. The test compares that with the depth in the object's own
// apartment.
DWORD WINAPI CallFromAnotherApartment(void* argument) {
    Caller& c = *static_cast<Caller*>(argument);
    Failures& f = c.failures;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    _Vantrel* proxy = nullptr;
    const HRESULT unmarshalled = CoGetInterfaceAndReleaseStream(c.stream, IID__Vantrel, reinterpret_cast<void**>(&proxy));
    f.Check(unmarshalled == S_OK && proxy, "unmarshalling failed: " + std::to_string(unmarshalled));
    if (proxy) {
        // Had both sides shared an apartment, COM would have handed back the plain pointer and the
        // calls below would prove nothing about marshalling.
        f.Check(proxy != c.original, "got the object itself, not a proxy");
        StandIn standIn;
        standIn.Bind();
        const auto data = vt::PatternBytes(300, 9);
        vt::WriteWholeFile(c.deviceRoot + L"\\marshal.bin", data);
        Bstr device(L"\\marshal.bin"), desktop(c.desktopRoot + L"\\marshal.bin"), missing(L"\\missing.bin");
        VARIANT_BOOL answer = 1;
        HRESULT hr = proxy->SearchForPocketPCFile(device.Ref(), &answer);
        f.Check(hr == S_OK && answer == VARIANT_TRUE, "search through the proxy: " + std::to_string(hr));
        answer = 1;
        hr = proxy->CopyFileFromPocketPC(device.Ref(), desktop.Ref(), &answer);
        f.Check(hr == S_OK && answer == VARIANT_TRUE, "copy through the proxy: " + std::to_string(hr));
        // These parameters are BSTR*, which the marshaller may carry in both directions, so the
        // texts are compared again after the calls.
        f.Check(device.Str() == L"\\marshal.bin" && desktop.Str() == c.desktopRoot + L"\\marshal.bin",
                "the in/out strings came back changed");
        std::vector<std::uint8_t> bytes;
        f.Check(vt::ReadWholeFile(c.desktopRoot + L"\\marshal.bin", bytes) && bytes == data, "copied bytes differ");
        answer = 1;
        hr = proxy->DestroyPocketPCFile(missing.Get(), &answer);
        f.Check(hr == S_OK && answer == VARIANT_FALSE, "destroy of a missing file: " + std::to_string(hr));
        const std::wstring text = LastErrorOf(proxy);
        // This wording differs from that of a failed search: it begins with "File" and has no full
        // stop at the end.
        f.Check(text == L"File \\missing.bin Not Found", "LastError through the proxy " + Text(text));

        // Late-bound through the same proxy, with a script-style variable.
        IDispatch* dispatch = nullptr;
        proxy->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
        f.Check(dispatch != nullptr, "no IDispatch on the proxy");
        if (dispatch) {
            LPOLESTR name = const_cast<LPOLESTR>(L"SearchForPocketPCFile");
            DISPID id = DISPID_UNKNOWN;
            f.Check(dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id) == S_OK, "GetIDsOfNames");
            VARIANT variable, reference, result;
            V_VT(&variable) = VT_BSTR;
            // Only borrows the string that device owns. Clearing variable as well as letting
            // device go would free it twice, so only result is cleared.
            V_BSTR(&variable) = device.Get();
            // The shape in which a script passes a variable: a reference to a VARIANT that holds
            // the string. The call has to look through both layers to reach the path.
            V_VT(&reference) = VT_BYREF | VT_VARIANT;
            V_VARIANTREF(&reference) = &variable;
            // One positional argument and no named ones.
            DISPPARAMS params{&reference, nullptr, 1, 0};
            VariantInit(&result);
            hr = dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
            f.Check(hr == S_OK && V_VT(&result) == VT_BOOL && V_BOOL(&result) == VARIANT_TRUE,
                    "late-bound search through the proxy: " + std::to_string(hr));
            VariantClear(&result);
            dispatch->Release();
        }
        // The calls ran in the object's apartment: none opened a bracket on this thread.
        c.depthHere = standIn.MaxBracketDepth();
        // The proxy belongs to this apartment and has to go before CoUninitialize.
        proxy->Release();
    }
    CoUninitialize();
    return 0;
}

TEST(Threads, AnObjectWorksFromAnotherApartmentThroughMarshalling) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    wchar_t program[MAX_PATH];
    GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring dllPath(program);
    // Expects the DLL beside the test program: a program at C:\out\tests.exe looks in C:\out.
    dllPath = dllPath.substr(0, dllPath.find_last_of(L'\\')) + L"\\Pelbrook_Vantrel.dll";
    // The marshaller finds the interface through the registered type library.
    HMODULE dll = LoadLibraryW(dllPath.c_str());
    ASSERT_NE(dll, nullptr);
    auto registerServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(reinterpret_cast<void*>(GetProcAddress(dll, "DllRegisterServer")));
    ASSERT_NE(registerServer, nullptr);
    // Has to come before CoCreateInstance, which finds the class through its registration.
    ASSERT_EQ(registerServer(), S_OK);

    StandIn standIn;
    ASSERT_TRUE(standIn.Bind());
    standIn.Clear();
    Caller caller;
    caller.deviceRoot = vt::MakeScratchFolder(L"vantrel-marshal-device");
    caller.desktopRoot = vt::MakeScratchFolder(L"vantrel-marshal-desktop");
    standIn.SetRoot(caller.deviceRoot.c_str());

    _Vantrel* object = nullptr;
    // Created through COM from the registered DLL, unlike the other test, which makes its objects
    // directly with NewVantrel.
    ASSERT_EQ(CoCreateInstance(CLSID_Vantrel, nullptr, CLSCTX_INPROC_SERVER, IID__Vantrel,
                               reinterpret_cast<void**>(&object)),
              S_OK);
    caller.original = object;
    // Done on the object's own thread and before the other one starts, so the stream is complete
    // when that thread reads it.
    ASSERT_EQ(CoMarshalInterThreadInterfaceInStream(IID__Vantrel, object, &caller.stream), S_OK);
    HANDLE thread = CreateThread(nullptr, 0, CallFromAnotherApartment, &caller, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    // This apartment serves the calls while it waits.
    DWORD which = 0;
    // Calls from the proxy reach a single-threaded apartment as window messages, and this wait
    // dispatches them. A plain WaitForSingleObject would block both sides: the other thread
    // waiting for an answer, this one for the thread to end.
    EXPECT_EQ(CoWaitForMultipleHandles(0, 60000, 1, &thread, &which), S_OK);
    CloseHandle(thread);
    for (const auto& line : caller.failures.lines) ADD_FAILURE() << line;
    // Read together with the next check: no bracket on the calling thread and at least one here
    // shows where the work was done.
    EXPECT_EQ(caller.depthHere, 0);
    EXPECT_GE(standIn.MaxBracketDepth(), 1) << "the calls did not run in the object's apartment";
    EXPECT_EQ(standIn.OpenHandles(), 0);
    EXPECT_EQ(standIn.OpenBrackets(), 0);
    {
        Bstr text;
        EXPECT_EQ(object->get_LastError(text.Out()), S_OK);
        EXPECT_EQ(text.Str(), L"");  // the late-bound search was the last call
    }
    object->Release();
    standIn.Clear();
    vt::RemoveTree(caller.deviceRoot);
    vt::RemoveTree(caller.desktopRoot);
    CoUninitialize();
}

}  // namespace
