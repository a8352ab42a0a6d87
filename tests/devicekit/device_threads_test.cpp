// Hosts that call back and cross apartments, under each kind of library the documentation
// leaves open (openings counted per thread; one session per process whose second opening
// is refused; one whose second opening answers S_OK): a Progress handler that calls a
// device object of another apartment, a handler that calls a Vantrel object, and three
// multithreaded-apartment threads with one single-threaded one using both classes in a
// loop. Every call answers in bounded time (a watchdog ends the program), no device-class
// call from a multithreaded thread fails, a call refused as busy says so, no temporary
// file stays, and the process's handles stay flat.
#include "DeviceClassSupport.h"
#include "DeviceLock.h"
#include "../ProcessHandles.h"

#include <cstdio>
#include <memory>

namespace dk {
namespace {

constexpr DWORD kWatchdogMs = 60000;
constexpr HRESULT kBusy = HRESULT_FROM_WIN32(ERROR_BUSY);

const wchar_t* const kKinds[] = {L"session thread", L"session process", L"session process-ok"};

// A call by name through IDispatch, as a client in another apartment makes it (through
// the standard IDispatch proxy). A failure raised with error information answers its own
// code and text.
HRESULT CallByName(IDispatch* target, const wchar_t* name, WORD flags, std::vector<VARIANT> args, VARIANT* result,
                   std::wstring* text = nullptr) {
    DISPID id = 0;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = target->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) return hr;
    std::reverse(args.begin(), args.end());
    DISPPARAMS params{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    EXCEPINFO exception{};
    hr = target->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, result, &exception, nullptr);
    for (VARIANT& arg : args) VariantClear(&arg);
    if (hr == DISP_E_EXCEPTION) {
        hr = exception.scode;
        if (text && exception.bstrDescription) *text = exception.bstrDescription;
    }
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    return hr;
}

VARIANT Text(const std::wstring& text) {
    VARIANT value;
    VariantInit(&value);
    V_VT(&value) = VT_BSTR;
    V_BSTR(&value) = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return value;
}

VARIANT Flag(bool flag) {
    VARIANT value;
    VariantInit(&value);
    V_VT(&value) = VT_BOOL;
    V_BOOL(&value) = flag ? VARIANT_TRUE : VARIANT_FALSE;
    return value;
}

bool SaysBusy(const std::wstring& text) { return text.find(L"busy") != std::wstring::npos; }

// Vantrel's search through IDispatch: true, or false with its LastError.
bool Search(IDispatch* vantrel, const std::wstring& path, std::wstring& lastError) {
    VARIANT answer;
    VariantInit(&answer);
    const HRESULT hr = CallByName(vantrel, L"SearchForPocketPCFile", DISPATCH_METHOD, {Text(path)}, &answer);
    const bool found = SUCCEEDED(hr) && V_VT(&answer) == VT_BOOL && V_BOOL(&answer) == VARIANT_TRUE;
    VariantClear(&answer);
    if (!found) {
        VARIANT text;
        VariantInit(&text);
        CallByName(vantrel, L"LastError", DISPATCH_PROPERTYGET, {}, &text);
        lastError = V_VT(&text) == VT_BSTR && V_BSTR(&text) ? V_BSTR(&text) : L"(call failed)";
        VariantClear(&text);
    }
    return found;
}

// A thread in an apartment of its own, bounded by the watchdog: a program whose calls
// hang is ended with a failure rather than left to hang.
class ApartmentThread {
public:
    ApartmentThread(DWORD model, std::function<void()> work) : model_(model), work_(std::move(work)) {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~ApartmentThread() { Join(); }
    void Join() {
        if (!thread_) return;
        if (WaitForSingleObject(thread_, kWatchdogMs) != WAIT_OBJECT_0) {
            std::fprintf(stderr, "watchdog: a thread did not answer within %lu ms\n", kWatchdogMs);
            std::fflush(stderr);
            ExitProcess(3);
        }
        CloseHandle(thread_);
        thread_ = nullptr;
    }

private:
    static DWORD WINAPI Run(void* self) {
        auto* me = static_cast<ApartmentThread*>(self);
        CoInitializeEx(nullptr, me->model_);
        me->work_();
        CoUninitialize();
        return 0;
    }
    DWORD model_;
    std::function<void()> work_;
    HANDLE thread_ = nullptr;
};

// A single-threaded apartment that makes objects and serves calls into them (pumping its
// messages) until it is stopped: the host apartment of clients in other apartments.
class HostApartment {
public:
    // make() runs on the host thread; each object's IDispatch is marshalled out.
    explicit HostApartment(std::function<std::vector<IUnknown*>()> make) : make_(std::move(make)) {
        ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, Run, this, 0, &threadId_);
        WaitForSingleObject(ready_, kWatchdogMs);
    }
    ~HostApartment() {
        PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
        if (WaitForSingleObject(thread_, kWatchdogMs) != WAIT_OBJECT_0) ExitProcess(3);
        CloseHandle(thread_);
        CloseHandle(ready_);
        for (IStream* stream : streams_)
            if (stream) CoReleaseMarshalData(stream), stream->Release();
    }
    // The object's IDispatch in the calling apartment (once per object).
    IDispatch* Take(size_t index) {
        IDispatch* proxy = nullptr;
        CoGetInterfaceAndReleaseStream(streams_[index], IID_IDispatch, reinterpret_cast<void**>(&proxy));
        streams_[index] = nullptr;
        return proxy;
    }

private:
    static DWORD WINAPI Run(void* self) {
        auto* me = static_cast<HostApartment*>(self);
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        MSG message;
        PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE);  // the thread's queue, for the quit
        std::vector<IUnknown*> objects = me->make_();
        for (IUnknown* object : objects) {
            IStream* stream = nullptr;
            CoMarshalInterThreadInterfaceInStream(IID_IDispatch, object, &stream);
            me->streams_.push_back(stream);
        }
        SetEvent(me->ready_);
        while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
        for (IUnknown* object : objects) object->Release();
        CoUninitialize();
        return 0;
    }
    std::function<std::vector<IUnknown*>()> make_;
    std::vector<IStream*> streams_;
    HANDLE ready_ = nullptr;
    HANDLE thread_ = nullptr;
    DWORD threadId_ = 0;
};

class ThreadsTest : public DeviceClassTest {
protected:
    void SetUp() override {
        DeviceClassTest::SetUp();
        SetDeviceLockPatience(100);
    }
    void TearDown() override {
        SetDeviceLockPatience(1000);
        standIn.Configure(L"session thread");
        DeviceClassTest::TearDown();
    }
    void Use(const wchar_t* kind) {
        standIn.Clear();
        standIn.Configure(L"session thread");
        standIn.Configure(kind);
        standIn.Configure(L"start delay=20");
    }
    // No temporary file of either side stays.
    void ExpectNoTemporaryFiles() {
        for (const std::wstring& name : Tree(deviceRoot)) EXPECT_EQ(name.find(L"~vt"), std::wstring::npos) << Narrow(name);
        for (const std::wstring& name : Tree(desktopRoot))
            EXPECT_EQ(name.find(L"~vt"), std::wstring::npos) << Narrow(name);
    }
};

// A Progress handler calls a device object that lives in another apartment (a host STA),
// from an STA and from an MTA caller. That call waits for the device lock, which the copy
// holds while it raises the event: it gives up as busy instead of waiting for good, the
// copy ends well, and nothing hangs.
TEST_F(ThreadsTest, AProgressHandlerCallsAnotherApartmentsDeviceObject) {
    const std::vector<std::uint8_t> data = vt::PatternBytes(256 * 1024, 3);
    PutDesktop(L"big", data);
    PutDevice(L"\\seen.txt", vt::PatternBytes(3));
    devicekit::SetPieceSize(64 * 1024);
    devicekit::SetProgressInterval(0);
    // One host for the whole test: each apartment that the platform's COM makes and ends
    // keeps two handles of its own under Wine.
    HostApartment host([] { return std::vector<IUnknown*>{static_cast<IVantrelDevice*>(new VantrelDevice())}; });
    IDispatch* other = host.Take(0);
    ASSERT_NE(other, nullptr);
    DWORD handlesAfterFirst = 0;
    for (int round = 0; round < 2; ++round) {
        for (const wchar_t* kind : kKinds) {
            for (const DWORD model : {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED}) {
                SCOPED_TRACE(Narrow(kind) + (model == COINIT_MULTITHREADED ? " MTA caller" : " STA caller"));
                Use(kind);
                IStream* stream = nullptr;
                CoMarshalInterThreadInterfaceInStream(IID_IDispatch, other, &stream);
                HRESULT copied = E_UNEXPECTED;
                int calls = 0, answered = 0, refusedAsBusy = 0;
                std::string unexpected;
                ApartmentThread caller(model, [&] {
                    IDispatch* remote = nullptr;
                    CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, reinterpret_cast<void**>(&remote));
                    VantrelDevice* mine = new VantrelDevice();
                    ProgressSink sink;
                    sink.during = [&] {
                        ++calls;
                        VARIANT size;
                        VariantInit(&size);
                        std::wstring text;
                        const HRESULT hr =
                            CallByName(remote, L"FileSize", DISPATCH_METHOD, {Text(L"\\seen.txt")}, &size, &text);
                        if (hr == S_OK) {
                            ++answered;
                        } else if (hr == kBusy && SaysBusy(text)) {
                            ++refusedAsBusy;
                        } else {
                            unexpected = Narrow(text) + " " + std::to_string(hr);
                        }
                    };
                    {
                        Advised advised(static_cast<IVantrelDevice*>(mine), &sink);
                        copied = mine->CopyToDevice(Bstr(Desktop(L"big")).Get(), Bstr(L"\\big").Get(), VARIANT_TRUE);
                    }
                    mine->Release();
                    if (remote) remote->Release();
                });
                caller.Join();
                EXPECT_EQ(copied, S_OK);
                EXPECT_TRUE(Bytes(DeviceHost(L"\\big")) == data);
                EXPECT_GT(calls, 0);
                EXPECT_EQ(answered + refusedAsBusy, calls) << unexpected;
                ExpectNoTemporaryFiles();
            }
        }
        if (round == 0) handlesAfterFirst = vt::OpenHandleCount();
    }
    EXPECT_LE(vt::OpenHandleCount(), handlesAfterFirst + 2) << "handles stay flat";
    other->Release();
}

// A handler calls a Vantrel object of its own thread: refused at once as busy (False with
// LastError), and its closing never ends the session beneath the copy.
TEST_F(ThreadsTest, AProgressHandlerCallsAVantrelObject) {
    const std::vector<std::uint8_t> data = vt::PatternBytes(256 * 1024, 5);
    PutDesktop(L"big", data);
    PutDevice(L"\\seen.txt", vt::PatternBytes(3));
    devicekit::SetPieceSize(64 * 1024);
    devicekit::SetProgressInterval(0);
    for (const wchar_t* kind : kKinds) {
        for (const DWORD model : {COINIT_APARTMENTTHREADED, COINIT_MULTITHREADED}) {
            SCOPED_TRACE(Narrow(kind) + (model == COINIT_MULTITHREADED ? " MTA caller" : " STA caller"));
            Use(kind);
            HRESULT copied = E_UNEXPECTED;
            int calls = 0, refused = 0;
            std::wstring lastError;
            ApartmentThread caller(model, [&] {
                VantrelDevice* mine = new VantrelDevice();
                _Vantrel* vantrel = vt::NewVantrel();
                ProgressSink sink;
                sink.during = [&] {
                    ++calls;
                    Bstr path(L"\\seen.txt");
                    VARIANT_BOOL found = VARIANT_TRUE;
                    vantrel->SearchForPocketPCFile(path.Ref(), &found);
                    Bstr text;
                    vantrel->get_LastError(text.Out());
                    lastError = text.Str();
                    if (found == VARIANT_FALSE && SaysBusy(lastError)) ++refused;
                };
                {
                    Advised advised(static_cast<IVantrelDevice*>(mine), &sink);
                    copied = mine->CopyToDevice(Bstr(Desktop(L"big")).Get(), Bstr(L"\\big").Get(), VARIANT_TRUE);
                }
                // Outside the handler the same object works again.
                Bstr path(L"\\seen.txt");
                VARIANT_BOOL found = VARIANT_FALSE;
                vantrel->SearchForPocketPCFile(path.Ref(), &found);
                if (found != VARIANT_TRUE) lastError = L"after the copy: not found";
                vantrel->Release();
                mine->Release();
            });
            caller.Join();
            EXPECT_EQ(copied, S_OK);
            EXPECT_TRUE(Bytes(DeviceHost(L"\\big")) == data);
            EXPECT_GT(calls, 0);
            EXPECT_EQ(refused, calls) << Narrow(lastError);
            ExpectNoTemporaryFiles();
        }
    }
}

// Three MTA threads and one STA thread use both classes in a loop, with a delay per device
// call. The MTA threads call the device class directly (threading model Both) and Vantrel
// objects in a host STA, which serves them all on one thread; the STA thread has its own.
TEST_F(ThreadsTest, ThreeMtaThreadsAndOneStaUseBothClassesInALoop) {
    constexpr int kRounds = 8;
    PutDevice(L"\\seen.txt", vt::PatternBytes(3));
    PutDesktop(L"small", vt::PatternBytes(3000, 7));
    HostApartment host([] { return std::vector<IUnknown*>{vt::NewVantrel(), vt::NewVantrel(), vt::NewVantrel()}; });
    std::vector<IDispatch*> proxies;
    for (int i = 0; i < 3; ++i) proxies.push_back(host.Take(i));
    DWORD handlesAfterFirst = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (const wchar_t* kind : kKinds) {
            SCOPED_TRACE(Narrow(kind));
            Use(kind);
            standIn.Configure(L"delay call=2");
            struct Tally {
                int deviceCalls = 0, deviceFailures = 0, vantrelCalls = 0, vantrelBusy = 0, vantrelFailures = 0;
                std::wstring failure;
            } tallies[4];
            std::vector<IStream*> streams(3, nullptr);
            for (int i = 0; i < 3; ++i) CoMarshalInterThreadInterfaceInStream(IID_IDispatch, proxies[i], &streams[i]);
            auto loop = [&](int index, IDispatch* vantrelProxy, _Vantrel* vantrelDirect) {
                Tally& tally = tallies[index];
                VantrelDevice* device = new VantrelDevice();
                for (int round = 0; round < kRounds; ++round) {
                    const std::wstring target = L"\\t" + std::to_wstring(index) + L"_" + std::to_wstring(round);
                    double bytes = 0;
                    HRESULT hr = device->FileSize(Bstr(L"\\seen.txt").Get(), &bytes);
                    ++tally.deviceCalls;
                    if (hr != S_OK || bytes != 3) {
                        ++tally.deviceFailures;
                        Bstr text;
                        device->get_LastError(text.Out());
                        tally.failure = text.Str();
                    }
                    hr = device->CopyToDevice(Bstr(Desktop(L"small")).Get(), Bstr(target).Get(), VARIANT_TRUE);
                    ++tally.deviceCalls;
                    if (hr != S_OK) {
                        ++tally.deviceFailures;
                        Bstr text;
                        device->get_LastError(text.Out());
                        tally.failure = text.Str();
                    }
                    std::wstring lastError;
                    bool found = false;
                    if (vantrelProxy) {
                        found = Search(vantrelProxy, L"\\seen.txt", lastError);
                    } else {
                        Bstr path(L"\\seen.txt");
                        VARIANT_BOOL answer = VARIANT_FALSE;
                        vantrelDirect->SearchForPocketPCFile(path.Ref(), &answer);
                        found = answer == VARIANT_TRUE;
                        Bstr text;
                        vantrelDirect->get_LastError(text.Out());
                        lastError = text.Str();
                    }
                    ++tally.vantrelCalls;
                    if (!found) {
                        if (SaysBusy(lastError)) {
                            ++tally.vantrelBusy;
                        } else {
                            ++tally.vantrelFailures;
                            tally.failure = lastError;
                        }
                    }
                    Sleep(1);
                }
                device->Release();
            };
            {
                std::vector<std::unique_ptr<ApartmentThread>> threads;
                for (int i = 0; i < 3; ++i) {
                    threads.emplace_back(new ApartmentThread(COINIT_MULTITHREADED, [&, i] {
                        IDispatch* proxy = nullptr;
                        CoGetInterfaceAndReleaseStream(streams[i], IID_IDispatch, reinterpret_cast<void**>(&proxy));
                        loop(i, proxy, nullptr);
                        if (proxy) proxy->Release();
                    }));
                }
                threads.emplace_back(new ApartmentThread(COINIT_APARTMENTTHREADED, [&] {
                    _Vantrel* vantrel = vt::NewVantrel();
                    loop(3, nullptr, vantrel);
                    vantrel->Release();
                }));
                for (auto& thread : threads) thread->Join();
            }
            standIn.Configure(L"delay call=0");
            for (int i = 0; i < 4; ++i) {
                SCOPED_TRACE("thread " + std::to_string(i) + (i == 3 ? " (STA)" : " (MTA)"));
                EXPECT_EQ(tallies[i].deviceFailures, 0) << Narrow(tallies[i].failure);
                EXPECT_EQ(tallies[i].vantrelFailures, 0) << Narrow(tallies[i].failure);
                EXPECT_LT(tallies[i].vantrelBusy, tallies[i].vantrelCalls) << "some searches ran";
                for (int round = 0; round < kRounds; ++round) {
                    const std::wstring target = L"\\t" + std::to_wstring(i) + L"_" + std::to_wstring(round);
                    EXPECT_EQ(Bytes(DeviceHost(target)).size(), 3000u) << Narrow(target);
                }
            }
            ExpectNoTemporaryFiles();
            for (int i = 0; i < 4; ++i)
                for (int round = 0; round < kRounds; ++round)
                    DeleteFileW(DeviceHost(L"\\t" + std::to_wstring(i) + L"_" + std::to_wstring(round)).c_str());
        }
        if (pass == 0) handlesAfterFirst = vt::OpenHandleCount();
    }
    EXPECT_LE(vt::OpenHandleCount(), handlesAfterFirst + 2) << "handles stay flat";
    for (IDispatch* proxy : proxies) proxy->Release();
}

}  // namespace
}  // namespace dk
