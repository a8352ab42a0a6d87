// A long run through the real artifact (Pelbrook_Vantrel.dll loaded by path, objects from
// its class factory): 10,000 mixed calls of every method, early-bound and late-bound, with
// device faults injected on some. Afterwards nothing is open on the device, the process's
// handle count and private memory are back near where they stood after a warm-up, and
// the DLL agrees that every object is gone.
#include "StandInControl.h"
#include "VantrelInterface.h"
#include "VantrelTestSupport.h"

#include <gtest/gtest.h>
#include <psapi.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using vt::Bstr;
using vt::Narrow;

// These match the signatures and the calling convention of the two standard COM server exports,
// which the test fetches by name below; a mismatch would corrupt the call.
typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFn)();

// One sample of the process's use. The source strings record how each figure was obtained and are
// printed beside it, because a count taken by probing is not comparable with one from the system
// call.
struct Usage {
    DWORD handles = 0;
    SIZE_T privateBytes = 0;
    const char* handleSource = "GetProcessHandleCount";
    const char* memorySource = "PrivateUsage";
};

// Wine answers 0 for the process's handle count and private usage; there the figures come
// from the handle table itself (every valid handle value) and from the committed private
// pages of the address space, which measure the same things.
DWORD CountHandlesByProbing() {
    DWORD count = 0;
    // Handle values are multiples of four, so this tries 4, 8, up to 0xFFFC, which is 16,383
    // probes. A value counts when the system can report its flags; handles above that range are
    // not seen.
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
    }
    return count;
}

SIZE_T CommittedPrivateBytes() {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION region;
    // Each step starts where the last region ended. VirtualQuery returns 0 once the address passes
    // the user range, and that ends the walk.
    for (const char* address = nullptr;
         VirtualQuery(address, &region, sizeof(region)) == sizeof(region);
         address = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        // Reserved but uncommitted ranges, mapped files and loaded images are left out, so what
        // remains is mostly heaps and stacks.
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        if (static_cast<const char*>(region.BaseAddress) + region.RegionSize < address) break;  // wrapped
    }
    return total;
}

Usage Measure() {
    Usage usage;
    if (!GetProcessHandleCount(GetCurrentProcess(), &usage.handles) || usage.handles == 0) {
        usage.handles = CountHandlesByProbing();
        usage.handleSource = "valid handle values";
    }
    // PrivateUsage exists only in the extended structure, and cb tells the call which of the two
    // it was given. If the call fails, privateBytes stays 0 and the fallback below takes over.
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof(counters);
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                             sizeof(counters)))
        usage.privateBytes = counters.PrivateUsage;
    if (usage.privateBytes == 0) {
        usage.privateBytes = CommittedPrivateBytes();
        usage.memorySource = "committed private pages";
    }
    return usage;
}

// Gives the folder without a trailing backslash: C:\\t\\run.exe becomes C:\\t, so callers add
// their own separator.
std::wstring FolderOfProgram() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

// A xorshift generator: the same seed gives the same sequence, so a failing call number can be
// reached again.
class Rng {
public:
    // A state of zero would stay zero through every shift and xor, so a zero seed is replaced by
    // 1.
    explicit Rng(unsigned seed) : state_(seed ? seed : 1) {}
    unsigned Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // Answers 0 to n - 1; n must not be zero.
    unsigned Below(unsigned n) { return Next() % n; }

private:
    unsigned state_;
};

// Drives one object through a stretch of calls and keeps the tallies the test adds up. The object
// pointer is borrowed, while the IDispatch pointer is a reference of its own, so this must be
// destroyed before the caller's last Release.
class LongRun {
public:
    LongRun(_Vantrel* object, StandIn& standIn, const std::wstring& deviceRoot, const std::wstring& desktopRoot)
        : object_(object), standIn_(standIn), deviceRoot_(deviceRoot), desktopRoot_(desktopRoot) {
        object_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch_));
        // The order fixes the index that Step passes to LateBound: 0 searches, 1 copies from the
        // device, 2 moves to it.
        const wchar_t* names[] = {L"SearchForPocketPCFile", L"CopyFileFromPocketPC", L"MoveToPPC"};
        for (int i = 0; i < 3; ++i) {
            LPOLESTR name = const_cast<LPOLESTR>(names[i]);
            dispatch_->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &ids_[i]);
        }
    }
    ~LongRun() { dispatch_->Release(); }

    // One call of some method; answers false when an answer is not what it must be.
    void Step(unsigned n, Rng& rng) {
        // Only four names exist on each side, so calls keep meeting files that earlier calls
        // created, moved or deleted.
        const std::wstring device = L"\\f" + std::to_wstring(rng.Below(4)) + L".bin";
        const std::wstring desktop = desktopRoot_ + L"\\f" + std::to_wstring(rng.Below(4)) + L".bin";
        // Every fifth call with a fault somewhere in its device calls.
        if (n % 5 == 0) {
            static const wchar_t* const ops[] = {L"init", L"find", L"open_read", L"open_write",
                                                 L"read", L"write", L"short_write", L"delete"};
            // After the operation name come the matching calls to let through first (0 or 1), how
            // many to fail, the error code, and the byte count for a short write. Multiples of
            // five land on cases 0 and 5 below, for example 40 and 25.
            standIn_.SetFault(ops[rng.Below(8)], rng.Below(2), 1, 5, 1);
        }
        Bstr dev(device), desk(desktop);
        VARIANT_BOOL answer = 1;  // poisoned: neither True nor False
        HRESULT hr = S_OK;
        switch (n % 10) {
            case 0: hr = object_->CopyFileToPocketPC(desk.Ref(), dev.Ref(), &answer); break;
            case 1: hr = object_->CopyFileFromPocketPC(dev.Ref(), desk.Ref(), &answer); break;
            case 2: hr = object_->SearchForPocketPCFile(dev.Ref(), &answer); break;
            case 3: hr = object_->MoveToPPC(desk.Ref(), dev.Ref(), &answer); break;
            case 4: hr = object_->MoveFromPPC(desk.Ref(), dev.Ref(), &answer); break;
            case 5: hr = object_->DestroyPocketPCFile(dev.Get(), &answer); break;
            case 6: {
                Bstr text;
                // Of the calls ending in 6, n = 6 and 26 read the last error, while 16 and 36 read
                // the version. Neither has a Boolean answer, so False is filled in to pass the
                // check below.
                hr = n % 20 == 6 ? object_->Get_LastError(text.Out()) : object_->GetDLLVersion(text.Out());
                answer = VARIANT_FALSE;
                break;
            }
            case 7: hr = LateBound(0, {&dev}, answer); break;
            case 8: hr = LateBound(1, {&dev, &desk}, answer); break;
            case 9: hr = LateBound(2, {&desk, &dev}, answer); break;
        }
        // False is a proper answer, also under a fault: the methods report a failed operation
        // through the answer and still return S_OK. An untouched answer keeps its 1 and is counted
        // as bad.
        if (hr != S_OK || (answer != VARIANT_TRUE && answer != VARIANT_FALSE)) {
            ++badAnswers;
            if (badAnswers < 5) ADD_FAILURE() << "call " << n << " answered hr=" << std::hex << hr << " answer=" << answer;
        }
        if (answer == VARIANT_TRUE) ++trueAnswers;
        // Keep some files in play on both sides.
        if (n % 7 == 0) vt::WriteWholeFile(desktop, vt::PatternBytes(1 + rng.Below(200), n));
        // The device path starts with a backslash, so it joins straight onto the root folder. The
        // file is written there directly, without a device call, and holds 1 to 200 bytes.
        if (n % 11 == 0) vt::WriteWholeFile(deviceRoot_ + device, vt::PatternBytes(1 + rng.Below(200), n));
        if (n % 100 == 99) {
            if (standIn_.OpenHandles() != 0 || standIn_.OpenBrackets() != 0) {
                ++leftOpen;
                if (leftOpen < 5) ADD_FAILURE() << "after call " << n << ": handles " << standIn_.OpenHandles()
                                                << ", brackets " << standIn_.OpenBrackets();
            }
            standIn_.Clear();  // the journal keeps its last lines; start it afresh
        }
    }

    int badAnswers = 0;
    int leftOpen = 0;
    int trueAnswers = 0;

private:
    // Through IDispatch with script-style by-reference variables.
    HRESULT LateBound(int which, std::vector<Bstr*> args, VARIANT_BOOL& answer) {
        std::vector<VARIANT> variables(args.size()), refs(args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            V_VT(&variables[i]) = VT_BSTR;
            V_BSTR(&variables[i]) = args[i]->Get();
            // DISPPARAMS holds arguments last first. For {dev, desk}, refs[1] points to dev and
            // refs[0] to desk. Both vectors have their full size from the start, so these pointers
            // stay valid during Invoke.
            V_VT(&refs[args.size() - 1 - i]) = VT_BYREF | VT_VARIANT;
            V_VARIANTREF(&refs[args.size() - 1 - i]) = &variables[i];
        }
        DISPPARAMS params{refs.data(), nullptr, static_cast<UINT>(refs.size()), 0};
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr = dispatch_->Invoke(ids_[which], IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                                             &result, nullptr, nullptr);
        // A result that is not a Boolean becomes 1, which Step counts as a bad answer. Only the
        // result is cleared here; the argument strings still belong to the caller's Bstr objects.
        answer = V_VT(&result) == VT_BOOL ? V_BOOL(&result) : 1;
        VariantClear(&result);
        return hr;
    }

    _Vantrel* object_;
    IDispatch* dispatch_ = nullptr;
    DISPID ids_[3] = {};
    StandIn& standIn_;
    std::wstring deviceRoot_, desktopRoot_;
};

TEST(LongRun, TenThousandCallsLeaveNothingBehind) {
    const DWORD started = GetTickCount();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    const std::wstring dllPath = FolderOfProgram() + L"\\Pelbrook_Vantrel.dll";
    HMODULE dll = LoadLibraryW(dllPath.c_str());
    ASSERT_NE(dll, nullptr) << Narrow(dllPath) << " error " << GetLastError();
    // Asking the DLL itself for its class object needs no registration, so the objects are sure to
    // come from the file loaded above.
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
    auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(dll, "DllCanUnloadNow")));
    ASSERT_TRUE(getClassObject && canUnloadNow);

    StandIn standIn;
    ASSERT_TRUE(standIn.Bind());
    standIn.Clear();
    const std::wstring deviceRoot = vt::MakeScratchFolder(L"vantrel-longrun-device");
    const std::wstring desktopRoot = vt::MakeScratchFolder(L"vantrel-longrun-desktop");
    standIn.SetRoot(deviceRoot.c_str());

    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(CLSID_Vantrel, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
    // The caller owns the one reference returned. A fatal assertion cannot be used in a lambda
    // that returns a value, so the loop checks for null.
    auto create = [&] {
        _Vantrel* object = nullptr;
        EXPECT_EQ(factory->CreateInstance(nullptr, IID__Vantrel, reinterpret_cast<void**>(&object)), S_OK);
        return object;
    };

    Rng rng(12345);
    // Each object gets perObject / 2 = 500 calls, so the 10,500 calls use 21 objects and the
    // warm-up is exactly the first one's share.
    const unsigned warmUp = 500, calls = 10000, perObject = 1000;
    Usage before;
    int badAnswers = 0, leftOpen = 0, trueAnswers = 0;
    for (unsigned n = 0; n < warmUp + calls;) {
        // A fresh object now and then: creation and the last release are part of the run.
        _Vantrel* object = create();
        ASSERT_NE(object, nullptr);
        {
            // The inner scope ends the run, and with it the IDispatch reference, before the
            // Release below expects a count of zero.
            LongRun run(object, standIn, deviceRoot, desktopRoot);
            for (unsigned i = 0; i < perObject / 2 && n < warmUp + calls; ++i, ++n) {
                if (n == warmUp) {
                    standIn.Clear();
                    before = Measure();
                }
                run.Step(n, rng);
            }
            // These totals cover the warm-up calls as well.
            badAnswers += run.badAnswers;
            leftOpen += run.leftOpen;
            trueAnswers += run.trueAnswers;
        }
        EXPECT_EQ(object->Release(), 0u);
    }
    standIn.Clear();
    const Usage after = Measure();

    factory->Release();  // the class object is static: its count says nothing
    EXPECT_EQ(standIn.OpenHandles(), 0);
    EXPECT_EQ(standIn.OpenBrackets(), 0);
    EXPECT_EQ(badAnswers, 0);
    EXPECT_EQ(leftOpen, 0);
    // The mix must reach the successful paths too, not only the failures.
    EXPECT_GT(trueAnswers, 1000);
    EXPECT_EQ(canUnloadNow(), S_OK) << "an object or lock is still alive";

    // Subtracting as signed values lets a drop show as negative: 20 before and 18 after gives -2,
    // where unsigned arithmetic would wrap to a huge number.
    const long handleDelta = static_cast<long>(after.handles) - static_cast<long>(before.handles);
    const long long memoryDelta =
        static_cast<long long>(after.privateBytes) - static_cast<long long>(before.privateBytes);
    std::printf("long run: %u calls in %.1f s\n", calls, (GetTickCount() - started) / 1000.0);
    std::printf("handles (%s): before %lu, after %lu, delta %ld\n", after.handleSource, before.handles,
                after.handles, handleDelta);
    std::printf("private bytes (%s): before %lu, after %lu, delta %lld\n", after.memorySource,
                static_cast<unsigned long>(before.privateBytes), static_cast<unsigned long>(after.privateBytes),
                memoryDelta);
    std::printf("true answers: %d\n", trueAnswers);
    // The allowance absorbs background noise but not a steady leak: one handle lost per 1,000
    // calls would already give 10.
    EXPECT_LE(handleDelta, 4);
    // 262,144 bytes over 10,000 calls is about 26 bytes a call.
    EXPECT_LE(memoryDelta, 256 * 1024);

    vt::RemoveTree(deviceRoot);
    vt::RemoveTree(desktopRoot);
    CoUninitialize();
}

}  // namespace
