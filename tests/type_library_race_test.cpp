// The shared type information under hosts that load, use and drop the DLL from many
// threads at once: single-threaded apartments creating objects and calling them late-bound
// while COM frees unused libraries (DllCanUnloadNow lets the type information go), and
// threads making their first late-bound calls together right after each load of the DLL.
// The system's type-library loader fails when one thread loads a library while another
// lets the last reference to it go; the DLL must never do that. Run under the heap check.
// VANTREL_RACE_RUNS (default 3) repeats each host.
#include "VantrelInterface.h"

#include <gtest/gtest.h>
#include <objbase.h>
#include <oleauto.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFn)();

int Runs() {
    const char* text = std::getenv("VANTREL_RACE_RUNS");
    const int runs = text ? std::atoi(text) : 0;
    return runs > 0 ? runs : 3;
}

std::wstring FolderOfProgram() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

// Late-bound calls on one object: names to ids, GetDLLVersion, a name that is not there,
// and the type information a caller keeps for a moment. Answers how many went wrong.
int LateBoundCalls(IDispatch* dispatch) {
    int wrong = 0;
    LPOLESTR name = const_cast<LPOLESTR>(L"GetDLLVersion");
    DISPID id = DISPID_UNKNOWN;
    if (dispatch->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id) != S_OK) ++wrong;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    if (dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr, nullptr) != S_OK ||
        V_VT(&result) != VT_BSTR || std::wstring(V_BSTR(&result)) != L"1.0.40")
        ++wrong;
    VariantClear(&result);
    LPOLESTR unknown = const_cast<LPOLESTR>(L"NoSuchMember");
    if (dispatch->GetIDsOfNames(IID_NULL, &unknown, 1, LOCALE_USER_DEFAULT, &id) != DISP_E_UNKNOWNNAME) ++wrong;
    ITypeInfo* typeInfo = nullptr;
    if (dispatch->GetTypeInfo(0, LOCALE_USER_DEFAULT, &typeInfo) == S_OK) {
        BSTR memberName = nullptr;
        if (typeInfo->GetDocumentation(0x60030004, &memberName, nullptr, nullptr, nullptr) != S_OK ||
            std::wstring(memberName ? memberName : L"") != L"GetDLLVersion")
            ++wrong;
        SysFreeString(memberName);
        typeInfo->Release();
    } else {
        ++wrong;
    }
    return wrong;
}

struct Apartment {
    HANDLE start = nullptr;
    int rounds = 0;
    // Frees unused libraries after every object, and between objects asks the DLL's
    // DllCanUnloadNow itself as COM does, many times.
    CanUnloadNowFn canUnloadNow = nullptr;
    int wrong = 0;
    int created = 0;
};

DWORD WINAPI WorkInApartment(void* argument) {
    Apartment& a = *static_cast<Apartment*>(argument);
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        a.wrong = 1;
        return 1;
    }
    WaitForSingleObject(a.start, INFINITE);
    for (int round = 0; round < a.rounds; ++round) {
        IDispatch* dispatch = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_Vantrel, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                       reinterpret_cast<void**>(&dispatch)))) {
            ++a.created;
            a.wrong += LateBoundCalls(dispatch);
            dispatch->Release();
        } else {
            ++a.wrong;
        }
        if (a.canUnloadNow || round % 4 == 3) CoFreeUnusedLibrariesEx(0, 0);
        for (int i = 0; a.canUnloadNow && i < 50; ++i) a.canUnloadNow();
    }
    CoFreeUnusedLibrariesEx(0, 0);
    CoUninitialize();
    return 0;
}

// Four apartments create objects and call them late-bound; a fifth does the same and frees
// unused libraries after every object, so the DLL's DllCanUnloadNow runs (and lets the type
// information go) while the others are inside GetIDsOfNames, Invoke or GetTypeInfo.
TEST(TypeLibraryRace, ApartmentsCallingLateBoundWhileUnusedLibrariesAreFreed) {
    constexpr int kCallers = 4;
    constexpr int kRounds = 150;
    // The freeing apartment's own hold on the DLL, so that it can call DllCanUnloadNow.
    HMODULE module = LoadLibraryW((FolderOfProgram() + L"\\Pelbrook_Vantrel.dll").c_str());
    ASSERT_NE(module, nullptr);
    const auto canUnloadNow =
        reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(canUnloadNow, nullptr);
    for (int run = 0; run < Runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        HANDLE start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Apartment apartments[kCallers + 1];
        HANDLE threads[kCallers + 1];
        for (int i = 0; i <= kCallers; ++i) {
            apartments[i].start = start;
            apartments[i].rounds = kRounds;
            apartments[i].canUnloadNow = i == kCallers ? canUnloadNow : nullptr;
            threads[i] = CreateThread(nullptr, 0, WorkInApartment, &apartments[i], 0, nullptr);
            ASSERT_NE(threads[i], nullptr);
        }
        SetEvent(start);
        ASSERT_EQ(WaitForMultipleObjects(kCallers + 1, threads, TRUE, 120000), WAIT_OBJECT_0);
        for (int i = 0; i <= kCallers; ++i) {
            CloseHandle(threads[i]);
            EXPECT_EQ(apartments[i].wrong, 0) << "apartment " << i;
            EXPECT_EQ(apartments[i].created, kRounds) << "apartment " << i;
        }
        CloseHandle(start);
    }
    FreeLibrary(module);
}

struct Caller {
    IClassFactory* factory = nullptr;
    HANDLE start = nullptr;
    volatile LONG* wrong = nullptr;
};

DWORD WINAPI CallRightAfterTheLoad(void* argument) {
    Caller& c = *static_cast<Caller*>(argument);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    WaitForSingleObject(c.start, INFINITE);
    IDispatch* dispatch = nullptr;
    if (SUCCEEDED(c.factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
        for (int i = 0; i < 3; ++i) InterlockedExchangeAdd(c.wrong, LateBoundCalls(dispatch));
        dispatch->Release();
    } else {
        InterlockedIncrement(c.wrong);
    }
    CoUninitialize();
    return 0;
}

// Each load of the DLL: eight threads make their first late-bound calls at once (each
// finds no type information yet), then the DLL is unloaded and loaded again.
TEST(TypeLibraryRace, ThreadsCallingLateBoundRightAfterEachLoad) {
    constexpr int kThreads = 8;
    constexpr int kCycles = 100;
    const std::wstring dllPath = FolderOfProgram() + L"\\Pelbrook_Vantrel.dll";
    for (int run = 0; run < Runs(); ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        volatile LONG wrong = 0;
        for (int cycle = 0; cycle < kCycles; ++cycle) {
            HMODULE module = LoadLibraryW(dllPath.c_str());
            ASSERT_NE(module, nullptr);
            const auto getClassObject = reinterpret_cast<GetClassObjectFn>(
                reinterpret_cast<void (*)()>(GetProcAddress(module, "DllGetClassObject")));
            const auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(
                reinterpret_cast<void (*)()>(GetProcAddress(module, "DllCanUnloadNow")));
            ASSERT_TRUE(getClassObject && canUnloadNow);
            Caller caller;
            ASSERT_EQ(getClassObject(CLSID_Vantrel, IID_IClassFactory, reinterpret_cast<void**>(&caller.factory)), S_OK);
            caller.start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            caller.wrong = &wrong;
            HANDLE threads[kThreads];
            for (HANDLE& thread : threads) thread = CreateThread(nullptr, 0, CallRightAfterTheLoad, &caller, 0, nullptr);
            SetEvent(caller.start);
            WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
            for (HANDLE thread : threads) CloseHandle(thread);
            CloseHandle(caller.start);
            caller.factory->Release();
            EXPECT_EQ(canUnloadNow(), S_OK);
            FreeLibrary(module);
            ASSERT_EQ(GetModuleHandleW(dllPath.c_str()), nullptr) << "cycle " << cycle;
        }
        EXPECT_EQ(wrong, 0);
    }
}

}  // namespace

// The last line says that every test ran to its end and passed: a crash after a thread
// has ended can leave the process with exit status 0 under Wine.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int failed = RUN_ALL_TESTS();
    if (!failed) std::printf("type library race: every run of every host passed\n");
    return failed;
}
