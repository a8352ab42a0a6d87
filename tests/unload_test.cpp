// The built DLL in a host that unloads and reloads it, as COM does for
// CoFreeUnusedLibraries, and that runs many short threads: neither may cost the process a
// TLS slot or memory for good. This program links neither the product's code nor the
// device library, so Pelbrook_Vantrel.dll and the stand-in rapi.dll it loads at its first
// device call come and go with each load.
#include "StandInControl.h"
#include "VantrelInterface.h"

#include <gtest/gtest.h>
#include <oleauto.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

typedef HRESULT(STDAPICALLTYPE* GetClassObjectFn)(REFCLSID, REFIID, void**);
typedef HRESULT(STDAPICALLTYPE* CanUnloadNowFn)();

std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

std::wstring FolderOfProgram() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

// The index TlsAlloc hands out next: the lowest free one.
DWORD LowestFreeTlsIndex() {
    const DWORD index = TlsAlloc();
    if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
    return index;
}

// Committed private pages of the address space: the heap, thread stacks, TLS arrays.
// (Wine answers 0 for the process's PrivateUsage.)
long long CommittedPrivateBytes() {
    long long total = 0;
    MEMORY_BASIC_INFORMATION region;
    for (const char* address = nullptr; VirtualQuery(address, &region, sizeof(region)) == sizeof(region);
         address = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        if (static_cast<const char*>(region.BaseAddress) + region.RegionSize < address) break;  // wrapped
    }
    return total;
}

class OwnedBstr {
public:
    explicit OwnedBstr(const std::wstring& text)
        : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    OwnedBstr() = default;
    ~OwnedBstr() { SysFreeString(text_); }
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;
    BSTR* Ref() { return &text_; }
    std::wstring Str() const { return text_ ? std::wstring(text_, SysStringLen(text_)) : std::wstring(); }

private:
    BSTR text_ = nullptr;
};

template <class Interface>
class Owned {
public:
    Owned() = default;
    ~Owned() { Reset(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Interface** Out() {
        Reset();
        return &pointer_;
    }
    Interface* operator->() const { return pointer_; }
    Interface* get() const { return pointer_; }
    void Reset() {
        if (pointer_) pointer_->Release();
        pointer_ = nullptr;
    }

private:
    Interface* pointer_ = nullptr;
};

// CopyFileToPocketPC of a desktop file that does not exist: the load stores its failure
// in the calling thread's pending message (through a C++ exception inside the DLL), and the
// method copies it into LastError. Answers LastError, or a note of what went wrong.
std::wstring StoreAPendingMessage(IClassFactory* factory, const std::wstring& missingDesktopFile,
                                  const std::wstring& deviceFile = L"\\copy.txt") {
    Owned<_Vantrel> object;
    HRESULT hr = factory->CreateInstance(nullptr, IID__Vantrel, reinterpret_cast<void**>(object.Out()));
    if (FAILED(hr)) return L"CreateInstance failed";
    OwnedBstr desktop(missingDesktopFile), device(deviceFile), lastError;
    VARIANT_BOOL answer = VARIANT_TRUE;
    hr = object->CopyFileToPocketPC(desktop.Ref(), device.Ref(), &answer);
    if (hr != S_OK || answer != VARIANT_FALSE) return L"CopyFileToPocketPC did not answer False";
    if (object->Get_LastError(lastError.Ref()) != S_OK) return L"Get_LastError failed";
    return lastError.Str();
}

// The text the failed load leaves (the pending message, copied into LastError).
bool IsLoadFailure(const std::wstring& lastError, const std::wstring& desktopFile) {
    return lastError.find(L"Error cccurred while reading " + desktopFile + L"\r\n") == 0;
}

// Binds the controls of the stand-in that the DLL loads at its first device call, once a
// call has loaded it: binding first would load rapi.dll for this program, which would then
// hold it beyond the DLL's unload. Answers what went wrong, or nothing.
std::string BindLoadedStandIn(IClassFactory* factory, StandIn& standIn) {
    if (GetModuleHandleW(L"rapi.dll")) return "rapi.dll was loaded before any device call";
    Owned<_Vantrel> object;
    if (FAILED(factory->CreateInstance(nullptr, IID__Vantrel, reinterpret_cast<void**>(object.Out()))))
        return "CreateInstance failed";
    OwnedBstr version;
    if (object->GetDLLVersion(version.Ref()) != S_OK || GetModuleHandleW(L"rapi.dll"))
        return "GetDLLVersion failed or loaded rapi.dll";
    OwnedBstr path(L"\\");
    VARIANT_BOOL answer = VARIANT_FALSE;
    if (object->SearchForPocketPCFile(path.Ref(), &answer) != S_OK) return "SearchForPocketPCFile failed";
    if (!GetModuleHandleW(L"rapi.dll")) return "the first device call did not load rapi.dll";
    return standIn.Bind() ? std::string() : "stand-in controls not found";
}

// The product DLL loaded by its full path for the life of this object, with its class object.
class LoadedServer {
public:
    explicit LoadedServer(const std::wstring& path) : module_(LoadLibraryW(path.c_str())) {
        if (!module_) {
            error_ = "LoadLibrary error " + std::to_string(GetLastError());
            return;
        }
        getClassObject_ = reinterpret_cast<GetClassObjectFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "DllGetClassObject")));
        canUnloadNow_ =
            reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(module_, "DllCanUnloadNow")));
        if (!getClassObject_ || !canUnloadNow_) {
            error_ = "exports missing";
            return;
        }
        const HRESULT hr = getClassObject_(CLSID_Vantrel, IID_IClassFactory, reinterpret_cast<void**>(factory_.Out()));
        if (FAILED(hr)) error_ = "DllGetClassObject failed";
    }
    ~LoadedServer() { Unload(); }
    LoadedServer(const LoadedServer&) = delete;
    LoadedServer& operator=(const LoadedServer&) = delete;

    const std::string& error() const { return error_; }
    IClassFactory* factory() const { return factory_.get(); }

    // Releases the class object, asks DllCanUnloadNow and frees the DLL; answers its answer.
    HRESULT Unload() {
        if (!module_) return S_OK;
        factory_.Reset();
        const HRESULT canUnload = canUnloadNow_ ? canUnloadNow_() : E_FAIL;
        FreeLibrary(module_);
        module_ = nullptr;
        return canUnload;
    }

private:
    HMODULE module_;
    GetClassObjectFn getClassObject_ = nullptr;
    CanUnloadNowFn canUnloadNow_ = nullptr;
    Owned<IClassFactory> factory_;
    std::string error_;
};

class UnloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        dllPath = FolderOfProgram() + L"\\Pelbrook_Vantrel.dll";
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        deviceRoot = std::wstring(temp) + L"vantrel-unload-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(deviceRoot.c_str(), nullptr);
        missingDesktopFile = deviceRoot + L"\\no such desktop file.txt";
        DeleteFileW((deviceRoot + L"\\copy.txt").c_str());  // a folder of an earlier run with the same id
        ASSERT_EQ(GetModuleHandleW(L"Pelbrook_Vantrel.dll"), nullptr);
        ASSERT_EQ(GetModuleHandleW(L"rapi.dll"), nullptr) << "the device library must come and go with the DLL";
    }
    void TearDown() override {
        DeleteFileW((deviceRoot + L"\\copy.txt").c_str());
        RemoveDirectoryW(deviceRoot.c_str());
    }

    // One whole use of the DLL: load, create, a call that stores a pending message,
    // release, DllCanUnloadNow, FreeLibrary. Answers what went wrong, or nothing.
    std::string Cycle() {
        std::wstring lastError;
        HRESULT canUnload = S_OK;
        {
            LoadedServer server(dllPath);
            if (!server.error().empty()) return server.error();
            StandIn standIn;  // the stand-in that came with this load
            const std::string unbound = BindLoadedStandIn(server.factory(), standIn);
            if (!unbound.empty()) return unbound;
            standIn.SetRoot(deviceRoot.c_str());
            lastError = StoreAPendingMessage(server.factory(), missingDesktopFile);
            canUnload = server.Unload();
        }
        if (!IsLoadFailure(lastError, missingDesktopFile))
            return "the call gave LastError \"" + Narrow(lastError) + "\"";
        if (canUnload != S_OK) return "DllCanUnloadNow answered " + std::to_string(canUnload);
        if (GetModuleHandleW(dllPath.c_str())) return "the DLL is still loaded after FreeLibrary";
        if (GetModuleHandleW(L"rapi.dll")) return "rapi.dll is still loaded after FreeLibrary";
        return std::string();
    }

    std::wstring dllPath;
    std::wstring deviceRoot;
    std::wstring missingDesktopFile;
};

TEST_F(UnloadTest, AThousandLoadsAndUnloadsKeepEveryTlsSlotAndMemoryFlat) {
    constexpr int kCycles = 1000;
    // The first use brings in what the system keeps for the process (COM and heap state).
    ASSERT_EQ(Cycle(), "");
    ASSERT_EQ(Cycle(), "");
    const DWORD indexBefore = LowestFreeTlsIndex();
    const long long memoryBefore = CommittedPrivateBytes();
    const DWORD started = GetTickCount();
    int failures = 0;
    for (int i = 0; i < kCycles; ++i) {
        const std::string problem = Cycle();
        if (!problem.empty() && ++failures <= 3) ADD_FAILURE() << "cycle " << i << ": " << problem;
        const DWORD index = LowestFreeTlsIndex();
        if (index != indexBefore && ++failures <= 3)
            ADD_FAILURE() << "cycle " << i << ": lowest free TLS index " << index << ", was " << indexBefore;
    }
    const DWORD elapsed = GetTickCount() - started;
    const DWORD indexAfter = LowestFreeTlsIndex();
    const long long memoryAfter = CommittedPrivateBytes();
    const double bytesPerCycle = static_cast<double>(memoryAfter - memoryBefore) / kCycles;
    std::printf("%d load/unload cycles in %lu ms: lowest free TLS index %lu before, %lu after; "
                "committed private memory %lld -> %lld bytes, %.1f bytes per cycle\n",
                kCycles, static_cast<unsigned long>(elapsed), static_cast<unsigned long>(indexBefore),
                static_cast<unsigned long>(indexAfter), memoryBefore, memoryAfter, bytesPerCycle);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(indexAfter, indexBefore);
    // A slot or a text kept per load would show as hundreds of bytes a cycle.
    EXPECT_LT(bytesPerCycle, 64.0) << memoryBefore << " -> " << memoryAfter;
}

// A host whose TLS slots other modules have used up: the DLL, which keeps each thread's
// message and C++ exception state in a slot of its own, refuses to load rather than run
// with every thread sharing one exception state (a crash once two threads handle
// exceptions at once) and every call failing for want of memory. Once slots are free, it
// loads again.
TEST_F(UnloadTest, WithNoTlsSlotLeftTheDllRefusesToLoad) {
    std::vector<DWORD> taken;
    for (DWORD index = TlsAlloc(); index != TLS_OUT_OF_INDEXES; index = TlsAlloc()) taken.push_back(index);
    ASSERT_FALSE(taken.empty());
    HMODULE module = LoadLibraryW(dllPath.c_str());
    const DWORD loadError = GetLastError();
    if (module) {
        // What a host would see of a loaded DLL: its first call that stores a message.
        std::string seen = "loaded";
        {
            LoadedServer server(dllPath);
            StandIn standIn;
            if (server.error().empty() && BindLoadedStandIn(server.factory(), standIn).empty()) {
                standIn.SetRoot(deviceRoot.c_str());
                seen += ", and a call gave LastError \"" + Narrow(StoreAPendingMessage(server.factory(), missingDesktopFile)) + "\"";
            }
        }
        FreeLibrary(module);
        ADD_FAILURE() << "with " << taken.size() << " slots taken the DLL " << seen;
    } else {
        std::printf("with all %u free TLS slots taken, LoadLibrary failed with error %lu\n",
                    static_cast<unsigned>(taken.size()), static_cast<unsigned long>(loadError));
    }
    EXPECT_EQ(GetModuleHandleW(dllPath.c_str()), nullptr);
    for (DWORD index : taken) TlsFree(index);
    EXPECT_EQ(Cycle(), "") << "once slots are free again";
}

struct ThreadWork {
    IClassFactory* factory;
    StandIn* standIn;
    std::wstring missingDesktopFile;
    std::wstring lastError;
};

DWORD WINAPI StoreAndEnd(void* parameter) {
    auto* work = static_cast<ThreadWork*>(parameter);
    work->lastError = StoreAPendingMessage(work->factory, work->missingDesktopFile);
    return 0;
}

// Runs `count` threads one after another, each storing its own pending message; answers
// how many did not end as they should.
int RunShortThreads(ThreadWork& work, int count) {
    int bad = 0;
    for (int i = 0; i < count; ++i) {
        work.lastError.clear();
        HANDLE thread = CreateThread(nullptr, 64 * 1024, StoreAndEnd, &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!thread) {
            ++bad;
            continue;
        }
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        work.standIn->Clear();  // its journal would grow by the thread's calls
        if (!IsLoadFailure(work.lastError, work.missingDesktopFile)) ++bad;
    }
    return bad;
}

TEST_F(UnloadTest, TwoThousandShortThreadsEachStoringAMessageKeepMemoryFlat) {
    constexpr int kThreads = 2000;
    // Long texts, so that a text kept per thread would show plainly.
    missingDesktopFile = deviceRoot + L"\\" + std::wstring(200, L'x') + L".txt";
    const DWORD indexBeforeLoad = LowestFreeTlsIndex();
    {
        LoadedServer server(dllPath);
        ASSERT_EQ(server.error(), "");
        StandIn standIn;
        ASSERT_EQ(BindLoadedStandIn(server.factory(), standIn), "");
        standIn.SetRoot(deviceRoot.c_str());
        ThreadWork work{server.factory(), &standIn, missingDesktopFile, std::wstring()};
        ASSERT_EQ(RunShortThreads(work, 50), 0) << "warm-up";
        const long long memoryBefore = CommittedPrivateBytes();
        const DWORD started = GetTickCount();
        EXPECT_EQ(RunShortThreads(work, kThreads), 0);
        const DWORD elapsed = GetTickCount() - started;
        const long long memoryAfter = CommittedPrivateBytes();
        const double bytesPerThread = static_cast<double>(memoryAfter - memoryBefore) / kThreads;
        std::printf("%d short threads in %lu ms: committed private memory %lld -> %lld bytes, "
                    "%.1f bytes per thread (each stored a text of %u characters: \"%s...\")\n",
                    kThreads, static_cast<unsigned long>(elapsed), memoryBefore, memoryAfter, bytesPerThread,
                    static_cast<unsigned>(work.lastError.size()), Narrow(work.lastError.substr(0, 40)).c_str());
        EXPECT_LT(bytesPerThread, 32.0) << memoryBefore << " -> " << memoryAfter;
        EXPECT_EQ(server.Unload(), S_OK);
    }
    EXPECT_EQ(LowestFreeTlsIndex(), indexBeforeLoad);
    EXPECT_EQ(GetModuleHandleW(dllPath.c_str()), nullptr);
}

struct ParkedWork {
    IClassFactory* factory;
    std::wstring missingDesktopFile;
    HANDLE stored;   // semaphore: one release per thread that has stored its message
    HANDLE release;  // event: the threads may end
    volatile LONG bad;
};

DWORD WINAPI StoreAndWait(void* parameter) {
    auto* work = static_cast<ParkedWork*>(parameter);
    // A device file of its own: threads copying side by side to one name would find it there.
    const std::wstring deviceFile = L"\\copy" + std::to_wstring(GetCurrentThreadId()) + L".txt";
    if (!IsLoadFailure(StoreAPendingMessage(work->factory, work->missingDesktopFile, deviceFile),
                       work->missingDesktopFile))
        InterlockedIncrement(&work->bad);
    ReleaseSemaphore(work->stored, 1, nullptr);
    WaitForSingleObject(work->release, INFINITE);
    return 0;
}

TEST_F(UnloadTest, TextsOfThreadsStillRunningGoWithTheDll) {
    constexpr int kRounds = 50;
    constexpr int kThreads = 8;
    missingDesktopFile = deviceRoot + L"\\" + std::wstring(200, L'y') + L".txt";
    // One round: load, threads that each store a message and stay, unload, let them end.
    auto round = [&]() -> std::string {
        ParkedWork work{nullptr, missingDesktopFile, CreateSemaphoreW(nullptr, 0, kThreads, nullptr),
                        CreateEventW(nullptr, TRUE, FALSE, nullptr), 0};
        std::vector<HANDLE> threads;
        std::string problem;
        {
            LoadedServer server(dllPath);
            if (!server.error().empty()) return server.error();
            StandIn standIn;
            const std::string unbound = BindLoadedStandIn(server.factory(), standIn);
            if (!unbound.empty()) return unbound;
            standIn.SetRoot(deviceRoot.c_str());
            work.factory = server.factory();
            for (int i = 0; i < kThreads; ++i)
                threads.push_back(CreateThread(nullptr, 64 * 1024, StoreAndWait, &work,
                                               STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
            for (int i = 0; i < kThreads; ++i) WaitForSingleObject(work.stored, INFINITE);
            if (server.Unload() != S_OK) problem = "DllCanUnloadNow refused";
        }
        if (problem.empty() && GetModuleHandleW(dllPath.c_str())) problem = "the DLL is still loaded";
        SetEvent(work.release);
        for (HANDLE thread : threads) {
            WaitForSingleObject(thread, INFINITE);
            CloseHandle(thread);
        }
        CloseHandle(work.stored);
        CloseHandle(work.release);
        if (problem.empty() && work.bad != 0) problem = std::to_string(work.bad) + " threads got another text";
        return problem;
    };
    for (int i = 0; i < 5; ++i) ASSERT_EQ(round(), "") << "warm-up " << i;
    const DWORD indexBefore = LowestFreeTlsIndex();
    const long long memoryBefore = CommittedPrivateBytes();
    for (int i = 0; i < kRounds; ++i) ASSERT_EQ(round(), "") << "round " << i;
    const long long memoryAfter = CommittedPrivateBytes();
    const double bytesPerThread = static_cast<double>(memoryAfter - memoryBefore) / (kRounds * kThreads);
    std::printf("%d unloads under %d running threads each: %.1f bytes per thread kept, lowest free TLS index %lu -> %lu\n",
                kRounds, kThreads, bytesPerThread, static_cast<unsigned long>(indexBefore),
                static_cast<unsigned long>(LowestFreeTlsIndex()));
    EXPECT_EQ(LowestFreeTlsIndex(), indexBefore);
    EXPECT_LT(bytesPerThread, 64.0) << memoryBefore << " -> " << memoryAfter;
}

}  // namespace
