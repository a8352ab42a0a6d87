// What VantrelDevice adds to streamed copies and to many small calls, measured side by
// side in one run (bash scripts/bench-device.sh; bench/README.md). The object is held
// directly (vantrel_core), so that the piece size can be swept; the device is the stand-in
// over a scratch folder. Every figure is the median over the runs of a ratio of two times
// taken in the same run.
#include "RapiApi.h"
#include "SharedLink.h"
#include "StandInControl.h"
#include "StreamedCopy.h"
#include "VantrelDeviceInterface.h"
#include "VantrelDevice.h"

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

// Ends the process with status 1 through std::exit, which does not unwind main's locals, so
// nothing after the failing step is measured or cleaned up. The code may be a Win32 error or an
// HRESULT; both print as eight hex digits, so error 5 shows as 0x00000005, and 0 means the caller
// had no code to give.
[[noreturn]] void Fail(const char* what, long code = 0) {
    std::printf("device_bench: %s (0x%08lX)\n", what, static_cast<unsigned long>(code));
    std::exit(1);
}

// Seconds from the performance counter. The starting point is arbitrary, so only the difference of
// two readings means anything. The frequency is fixed while the system runs, so it is asked for
// once, in the static's initializer.
double Now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// Takes its values by copy, so that sorting does not disturb the order of the runs in the caller's
// vector. An odd count gives the middle value and an even one the mean of the middle two: {1.0,
// 1.4, 1.1, 1.2} gives 1.15. The vector must hold at least one value.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// GetTempPathW ends its answer with a backslash, so the name is appended as it is. The process id
// in the name keeps two benches running at once out of each other's folders.
std::wstring Scratch(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + name + L"-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Makes a file of exactly the given size, replacing one that is there. The bytes follow a pattern
// that repeats every 256 bytes.
void WriteSized(const std::wstring& path, DWORD bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) Fail("cannot write a source file", GetLastError());
    std::vector<BYTE> piece(1 << 20);
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<BYTE>(i * 31 + 7);
    DWORD left = bytes;
    while (left) {
        // The last write is cut to what is left: 50 MiB goes out as 50 full pieces of 1 MiB, a
        // 1000-byte file as a single write of 1000.
        const DWORD n = left < piece.size() ? left : static_cast<DWORD>(piece.size());
        DWORD written = 0;
        WriteFile(file, piece.data(), n, &written, nullptr);
        left -= n;
    }
    CloseHandle(file);
}

// Owns one BSTR for as long as the struct lives. A temporary such as Bstr(text).value stays valid
// until the end of the full expression, so it can be passed straight to a call. It must not be
// copied, since both copies would free the same string.
struct Bstr {
    explicit Bstr(const std::wstring& text) : value(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    ~Bstr() { SysFreeString(value); }
    BSTR value;
};

// The device calls the object makes for one copy to the device, made directly in the
// link that is up: a temporary name, the pieces, the close, the size confirmed, the old
// file deleted and the new one renamed.
void DirectToDevice(const std::wstring& desktop, const std::wstring& device, DWORD piece, std::vector<BYTE>& buffer) {
    // The buffer must hold at least `piece` bytes; main allocates it once for all direct copies,
    // so no allocation is timed here.
    HANDLE source = CreateFileW(desktop.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    LARGE_INTEGER size;
    GetFileSizeEx(source, &size);
    CE_FIND_DATA found;
    // Whether the target is there is settled before anything is written; the answer decides on the
    // delete near the end.
    HANDLE search = CeFindFirstFile(device.c_str(), &found);
    const bool exists = search != INVALID_HANDLE_VALUE;
    if (exists) CeFindClose(search);
    // The temporary file sits in the target's own folder, so the last step is a plain rename. For
    // \many\f3 the name is \many\~direct.tmp; for \big.bin the folder part is empty and the name
    // is \~direct.tmp. The device path must contain a backslash.
    const std::wstring temporary = device.substr(0, device.rfind(L'\\')) + L"\\~direct.tmp";
    // CREATE_NEW refuses a name that is taken. The rename at the end frees the name again, which
    // lets a hundred copies in a row into one folder all use it.
    HANDLE target = CeCreateFile(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target == INVALID_HANDLE_VALUE) Fail("direct: cannot create the device file", CeGetLastError());
    unsigned long long done = 0;
    while (done < static_cast<unsigned long long>(size.QuadPart)) {
        DWORD got = 0, sent = 0;
        ReadFile(source, buffer.data(), piece, &got, nullptr);
        // A read that yields nothing ends the loop even when `done` is short of the size; without
        // this a file that shrank meanwhile would keep it spinning.
        if (!got) break;
        CeWriteFile(target, buffer.data(), got, &sent, nullptr);
        done += got;
    }
    // The device file takes the desktop file's modification time, set while the handle is still
    // open. The changed-files part of section 6 depends on this: after a direct copy the two times
    // agree.
    FILETIME modified;
    GetFileTime(source, nullptr, nullptr, &modified);
    CeSetFileTime(target, nullptr, nullptr, &modified);
    CeCloseHandle(target);
    // Only the round trip matters here; the answer is not compared with anything.
    search = CeFindFirstFile(temporary.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) CeFindClose(search);
    // A move on the device does not overwrite, so the old file has to go before the new one can
    // take its name.
    if (exists) CeDeleteFile(device.c_str());
    CeMoveFile(temporary.c_str(), device.c_str());
    CloseHandle(source);
}

// The same for a copy from the device: a temporary file beside the target, flushed, then
// put in place of the target.
void DirectFromDevice(const std::wstring& device, const std::wstring& desktop, DWORD piece, std::vector<BYTE>& buffer) {
    // One lookup supplies both the size that bounds the loop and the time given to the desktop
    // file later.
    CE_FIND_DATA found;
    HANDLE search = CeFindFirstFile(device.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) Fail("direct: no device file", CeGetLastError());
    CeFindClose(search);
    // The size comes as two 32-bit halves. The high half is widened before the shift, so files of
    // 4 GiB and more add up correctly: high 1 and low 0 give 4,294,967,296.
    const unsigned long long total = (static_cast<unsigned long long>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    const std::wstring folder = desktop.substr(0, desktop.rfind(L'\\'));
    wchar_t temporary[MAX_PATH];
    // With 0 as its number, GetTempFileNameW picks an unused name and also creates the empty file,
    // which is why the next open asks for TRUNCATE_EXISTING. Keeping it in the target's folder
    // keeps both on one volume, as ReplaceFileW requires.
    GetTempFileNameW(folder.c_str(), L"~dr", 0, temporary);
    HANDLE target = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    HANDLE source = CeCreateFile(device.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    unsigned long long done = 0;
    while (done < total) {
        DWORD got = 0, put = 0;
        CeReadFile(source, buffer.data(), piece, &got, nullptr);
        if (!got) break;
        WriteFile(target, buffer.data(), got, &put, nullptr);
        done += got;
    }
    CeCloseHandle(source);
    // The data is forced to disk before the file takes the target's name. The time is set after
    // the last write, since a later write would change it again.
    FlushFileBuffers(target);
    SetFileTime(target, nullptr, nullptr, &found.ftLastWriteTime);
    CloseHandle(target);
    // ReplaceFileW needs a target that exists, while MoveFileExW without the replace flag needs
    // one that does not, so the choice depends on whether the desktop file is there.
    if (GetFileAttributesW(desktop.c_str()) != INVALID_FILE_ATTRIBUTES)
        ReplaceFileW(desktop.c_str(), temporary, nullptr, REPLACEFILE_WRITE_THROUGH, nullptr, nullptr);
    else
        MoveFileExW(temporary, desktop.c_str(), MOVEFILE_WRITE_THROUGH);
}

// Declared ahead because the sink's Invoke calls it before its definition.
SIZE_T PrivateBytes();

// A sink that only counts (the cost of the events themselves).
class CountingSink : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        // The events interface is a dispinterface, reached through IDispatch::Invoke, so one
        // pointer serves all three ids.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, DIID_DVantrelDeviceEvents)) {
            *out = this;
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // The counts are constants because the sink is a local variable of main and is never deleted
    // by a release. Whoever advises it must unadvise before its block ends.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        // Counts every call whatever its DISPID, so the figure is events of all kinds, not of one
        // kind only.
        ++events;
        // Sampling walks the whole address space on each event. It is off by default and stays off
        // in section 4, where it would swamp the times being compared.
        if (sample) peak = std::max(peak, PrivateBytes());
        return S_OK;
    }
    long events = 0;
    bool sample = false;
    // Only ever rises here; the caller sets it to the starting level before each measurement.
    SIZE_T peak = 0;
};

// Committed private memory of the process, counted region by region (Wine leaves the
// process counters' PrivateUsage at 0).
SIZE_T PrivateBytes() {
    SIZE_T total = 0;
    MEMORY_BASIC_INFORMATION region;
    // Steps from region to region until VirtualQuery fails, which it does past the end of the user
    // address space.
    for (BYTE* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
         at = static_cast<BYTE*>(region.BaseAddress) + region.RegionSize) {
        // MEM_PRIVATE leaves out loaded images and mapped files, and MEM_COMMIT leaves out address
        // space that is merely reserved.
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        // Stops if the end of a region wraps round below its start; otherwise the walk would begin
        // again from the bottom and never finish.
        if (static_cast<BYTE*>(region.BaseAddress) + region.RegionSize < at) break;
    }
    return total;
}

double Seconds(const std::function<void()>& work) {
    const double start = Now();
    work();
    return Now() - start;
}

// Ends the bench on a failed call, so that a copy that gave up early cannot enter the figures as a
// fast one. Success codes other than S_OK pass.
void Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) Fail(what, hr);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    StandIn standIn;
    if (!standIn.Bind()) Fail("the stand-in rapi.dll is not loaded");
    const std::wstring device = Scratch(L"device-bench-device");
    const std::wstring desktop = Scratch(L"device-bench-desktop");
    // From here device paths are resolved under this folder: \big.bin on the device is big.bin in
    // the scratch folder. Sections 5 and 6 rely on this when they prepare device folders with
    // plain Win32 calls.
    standIn.SetRoot(device.c_str());
    const DWORD big = 50u << 20;
    WriteSized(desktop + L"\\big.bin", big);
    // Read before anything changes the piece size. It is the reference of the sweep, the value
    // restored after it, and the size of the buffer used by the direct copies.
    const DWORD chosen = devicekit::PieceSize();
    std::vector<BYTE> buffer(chosen);

    // Both pointers are the same object: `early` goes through the interface, while `object`
    // reaches FindConnectionPoint. The one Release after section 4 ends both.
    VantrelDevice* object = new VantrelDevice();
    IVantrelDevice* early = object;
    const Bstr deskBig(desktop + L"\\big.bin"), devBig(L"\\big.bin"), deskBack(desktop + L"\\back.bin");
    // Not timed. It puts big.bin on the device, so every timed copy to the device in section 1,
    // direct or through the object, replaces an existing file.
    Check(early->CopyToDevice(deskBig.value, devBig.value, VARIANT_TRUE), "first copy");

    std::printf("device_bench: VantrelDevice held directly, stand-in rapi.dll, %d runs, piece %lu bytes\n", runs,
                static_cast<unsigned long>(chosen));

    // 1. 50 MiB each way, object / the same device calls made directly (the link up for both).
    std::vector<double> toRatio, fromRatio, toTimes, fromTimes;
    for (int run = 0; run < runs; ++run) {
        RAPIINIT init{sizeof init, nullptr, S_OK};
        // Opening and closing the link are inside the timed part.
        const double direct = Seconds([&] {
            CeRapiInitEx(&init);
            DirectToDevice(desktop + L"\\big.bin", L"\\big.bin", chosen, buffer);
            CeRapiUninit();
        });
        const double viaObject = Seconds([&] { Check(early->CopyToDevice(deskBig.value, devBig.value, VARIANT_TRUE), "to"); });
        const double directBack = Seconds([&] {
            CeRapiInitEx(&init);
            DirectFromDevice(L"\\big.bin", desktop + L"\\back.bin", chosen, buffer);
            CeRapiUninit();
        });
        const double objectBack =
            Seconds([&] { Check(early->CopyFromDevice(devBig.value, deskBack.value, VARIANT_TRUE), "from"); });
        // Each ratio pairs two times from the same run, so a slow spell of the machine tends to
        // hit both and cancel out; the median is then taken over ratios, not over times.
        toRatio.push_back(viaObject / direct);
        fromRatio.push_back(objectBack / directBack);
        toTimes.push_back(viaObject);
        fromTimes.push_back(objectBack);
    }
    std::printf("50 MiB streamed copy, object / the same device calls made directly (goal <= 1.05):\n");
    std::printf("  to the device    %.3f   (object %.3f s)\n", Median(toRatio), Median(toTimes));
    std::printf("  from the device  %.3f   (object %.3f s)\n", Median(fromRatio), Median(fromTimes));

    // 2. Piece sizes: each copy's time against the chosen size's, in the same run; with no
    // delay per call, and with 1 ms per device call (a link where round trips count).
    const DWORD sizes[] = {16u << 10, 64u << 10, 256u << 10, 1u << 20, 4u << 20};
    for (const DWORD delay : {0u, 1u}) {
        standIn.Configure((L"delay call=" + std::to_wstring(delay)).c_str());
        std::printf("piece size sweep, 50 MiB there and back, time / time at %lu bytes (delay per call %lu ms):\n",
                    static_cast<unsigned long>(chosen), static_cast<unsigned long>(delay));
        std::vector<std::vector<double>> ratios(sizeof sizes / sizeof *sizes);
        // One run is enough with the delay, and more would take long: at 16 KiB, 50 MiB is 3200
        // pieces each way, so 1 ms per piece alone adds about 6.4 s to a round trip.
        const int sweepRuns = delay ? 1 : runs;
        for (int run = 0; run < sweepRuns; ++run) {
            const auto roundTrip = [&] {
                Check(early->CopyToDevice(deskBig.value, devBig.value, VARIANT_TRUE), "sweep");
                Check(early->CopyFromDevice(devBig.value, deskBack.value, VARIANT_TRUE), "sweep");
            };
            for (size_t i = 0; i < ratios.size(); ++i) {
                // The chosen size right before each: both under the same conditions.
                devicekit::SetPieceSize(chosen);
                const double reference = Seconds(roundTrip);
                // Applies to the copies that start after it; the reference above has just run at
                // the chosen size. When sizes[i] equals the chosen size, the ratio should come out
                // near 1 and shows the noise of the method.
                devicekit::SetPieceSize(sizes[i]);
                ratios[i].push_back(Seconds([&] {
                                        Check(early->CopyToDevice(deskBig.value, devBig.value, VARIANT_TRUE), "sweep");
                                        Check(early->CopyFromDevice(devBig.value, deskBack.value, VARIANT_TRUE), "sweep");
                                    }) /
                                    reference);
            }
        }
        // Puts the chosen size back, since the later sections compare with direct copies made in
        // pieces of that size.
        devicekit::SetPieceSize(chosen);
        for (size_t i = 0; i < ratios.size(); ++i)
            std::printf("  %8lu bytes  %.3f\n", static_cast<unsigned long>(sizes[i]), Median(ratios[i]));
    }
    standIn.Configure(L"delay call=0");

    // 3. Private memory: its peak during copies there and back (sampled at every piece by a
    // sink), less what the process had before, by file size: flat when streaming works.
    {
        CountingSink sampler;
        sampler.sample = true;
        IConnectionPoint* point = nullptr;
        object->FindConnectionPoint(DIID_DVantrelDeviceEvents, &point);
        DWORD cookie = 0;
        point->Advise(&sampler, &cookie);
        // An interval of 0 lets an event through for every piece, so memory is sampled all along
        // the copy and not just every 100 ms.
        devicekit::SetProgressInterval(0);
        std::printf("private memory during a copy there and back, peak less before (KiB), by file size:\n");
        for (const DWORD mebibytes : {1u, 16u, 50u, 200u}) {
            const std::wstring source = desktop + L"\\sized.bin";
            WriteSized(source, mebibytes << 20);
            const Bstr deskSized(source), devSized(L"\\sized.bin");
            // Taken after WriteSized has released its own 1 MiB buffer and after the strings are
            // allocated, so neither counts towards the copy.
            const SIZE_T before = PrivateBytes();
            // Starting the peak at the level before keeps the unsigned subtraction below from
            // wrapping if no sample rises above it.
            sampler.peak = before;
            Check(early->CopyToDevice(deskSized.value, devSized.value, VARIANT_TRUE), "sized");
            Check(early->CopyFromDevice(devSized.value, deskBack.value, VARIANT_TRUE), "sized");
            std::printf("  %4lu MiB  %ld\n", static_cast<unsigned long>(mebibytes),
                        static_cast<long>((sampler.peak - before) / 1024));
            // Both sized files go before the next round, so each size is copied to a device name
            // that is free.
            DeleteFileW(source.c_str());
            Check(early->DeleteFile(devSized.value), "sized delete");
        }
        // Back to the 100 ms that section 4 takes as its paced case. The sink is unadvised before
        // it goes out of scope, because its reference counts would not keep it alive.
        devicekit::SetProgressInterval(100);
        point->Unadvise(cookie);
        point->Release();
    }

    // 4. Progress events: a sink advised (an event at most every 100 ms, and every piece)
    // against none.
    {
        CountingSink sink;
        IConnectionPoint* point = nullptr;
        object->FindConnectionPoint(DIID_DVantrelDeviceEvents, &point);
        std::vector<double> paced, everyPiece;
        long pacedEvents = 0, pieceEvents = 0;
        for (int run = 0; run < runs; ++run) {
            // Timed before the sink is advised, so this copy has no listener and serves as the
            // base for both ratios of the run.
            const double none = Seconds([&] { Check(early->CopyToDevice(deskBig.value, devBig.value, VARIANT_TRUE), "ev"); });
            DWORD cookie = 0;
            point->Advise(&sink, &cookie);
            sink.events = 0;
            const double withSink =
                Seconds([&] { Check(early->CopyToDevice(deskBig.value, devBig.value, VARIANT_TRUE), "ev"); });
            // Overwritten in each run, so the printed counts belong to the last run while the
            // ratios are medians over all of them.
            pacedEvents = sink.events;
            devicekit::SetProgressInterval(0);
            sink.events = 0;
            const double withAll =
                Seconds([&] { Check(early->CopyToDevice(deskBig.value, devBig.value, VARIANT_TRUE), "ev"); });
            pieceEvents = sink.events;
            // Restored inside the loop, as the next run's paced copy needs the 100 ms again.
            devicekit::SetProgressInterval(100);
            point->Unadvise(cookie);
            paced.push_back(withSink / none);
            everyPiece.push_back(withAll / none);
        }
        point->Release();
        std::printf("progress events, 50 MiB to the device, time with a C++ sink / without:\n");
        std::printf("  at most every 100 ms  %.3f  (%ld events)\n", Median(paced), pacedEvents);
        std::printf("  every piece           %.3f  (%ld events)\n", Median(everyPiece), pieceEvents);
    }
    early->Release();

    // 5. A start that costs 100 ms: a listing and 100 small copies through one object,
    // against the same device calls made directly under one start.
    {
        CreateDirectoryW((device + L"\\many").c_str(), nullptr);
        CreateDirectoryW((desktop + L"\\many").c_str(), nullptr);
        for (int i = 0; i < 100; ++i) WriteSized(desktop + L"\\many\\f" + std::to_wstring(i), 1000);
        standIn.Configure(L"start delay=100");
        std::vector<double> ratios, objectTimes, directTimes;
        for (int run = 0; run < runs; ++run) {
            const double direct = Seconds([&] {
                RAPIINIT init{sizeof init, nullptr, S_OK};
                CeRapiInitEx(&init);
                // CeRapiInitEx returns before the link is up and signals this event once the
                // attempt has ended. The wait puts the 100 ms start inside the direct time; it
                // gives up after 10 seconds.
                if (init.heRapiInit) WaitForSingleObject(init.heRapiInit, 10000);
                CE_FIND_DATA found;
                HANDLE search = CeFindFirstFile(L"\\many\\*", &found);
                if (search != INVALID_HANDLE_VALUE) {
                    // The entries are not used; the loop is there so that the whole listing is
                    // fetched.
                    while (CeFindNextFile(search, &found)) {
                    }
                    CeFindClose(search);
                }
                for (int i = 0; i < 100; ++i)
                    DirectToDevice(desktop + L"\\many\\f" + std::to_wstring(i), L"\\many\\f" + std::to_wstring(i), chosen,
                                   buffer);
                CeRapiUninit();
            });
            const double viaObject = Seconds([&] {
                // A new object for each run, created and released inside the timed part, so that
                // its start is paid within the measurement just as the direct side pays for its
                // own.
                VantrelDevice* one = new VantrelDevice();
                VARIANT names;
                VariantInit(&names);
                Check(one->Files(Bstr(L"\\many\\*").value, &names), "list");
                VariantClear(&names);
                for (int i = 0; i < 100; ++i)
                    Check(one->CopyToDevice(Bstr(desktop + L"\\many\\f" + std::to_wstring(i)).value,
                                            Bstr(L"\\many\\f" + std::to_wstring(i)).value, VARIANT_TRUE),
                          "small copy");
                one->Release();
            });
            ratios.push_back(viaObject / direct);
            objectTimes.push_back(viaObject);
            directTimes.push_back(direct);
        }
        // Removes the start delay, so section 6 measures only the cost per call.
        standIn.Configure(L"start now");
        std::printf("start of 100 ms, a listing and 100 small copies, one object / the same calls under one start "
                    "(goal <= 1.2):\n  %.3f   (object %.3f s, direct %.3f s)\n",
                    Median(ratios), Median(objectTimes), Median(directTimes));
    }

    // 6. The fleet members with a device call costing 1 ms, each beside the same device
    // work done directly (the link up for the object, one start for the direct side).
    {
        standIn.Configure(L"delay call=1");
        CreateDirectoryW((device + L"\\fleet").c_str(), nullptr);
        CreateDirectoryW((desktop + L"\\fleet").c_str(), nullptr);
        for (int f = 0; f < 10; ++f) {
            const std::wstring folder = L"\\fleet\\d" + std::to_wstring(f);
            CreateDirectoryW((device + folder).c_str(), nullptr);
            for (int i = 0; i < 100; ++i) WriteSized(device + folder + L"\\f" + std::to_wstring(i) + L".txt", 100);
        }
        CreateDirectoryW((desktop + L"\\out").c_str(), nullptr);
        for (int i = 0; i < 100; ++i) WriteSized(desktop + L"\\out\\f" + std::to_wstring(i) + L".txt", 1000);
        VantrelDevice* one = new VantrelDevice();
        IVantrelSyncResult* result = nullptr;
        const Bstr fleet(L"\\fleet\\"), fleetFolder(L"\\fleet"), fleetDesktop(desktop + L"\\fleet"), all(L"*");
        const Bstr out(desktop + L"\\out"), in(L"\\in");
        // Not timed. The first pull fills the desktop side so that the timed pulls meet unchanged
        // files, and the first push does the same for \in. Each call hands back a new result
        // object, which is released before the variable is used again.
        Check(one->SyncFromDevice(fleetFolder.value, fleetDesktop.value, all.value, VARIANT_TRUE, &result), "first pull");
        result->Release();
        Check(one->SyncToDevice(out.value, in.value, all.value, VARIANT_FALSE, &result), "first push");
        result->Release();
        // The direct counterpart of both the listing and the unchanged sync: ten CeFindAllFiles
        // calls under one start, and with lookAtDesktop also one attribute lookup on the desktop
        // per entry found, as a sync has to compare the two sides.
        auto listDirect = [&](bool lookAtDesktop) {
            RAPIINIT init{sizeof init, nullptr, S_OK};
            CeRapiInitEx(&init);
            for (int f = 0; f < 10; ++f) {
                const std::wstring folder = L"\\fleet\\d" + std::to_wstring(f);
                DWORD count = 0;
                CE_FIND_DATA* found = nullptr;
                CeFindAllFiles((folder + L"\\*").c_str(), FAF_ATTRIBUTES | FAF_LASTWRITE_TIME | FAF_SIZE_HIGH |
                                                         FAF_SIZE_LOW | FAF_NAME, &count, &found);
                for (DWORD i = 0; lookAtDesktop && i < count; ++i) {
                    WIN32_FILE_ATTRIBUTE_DATA there;
                    GetFileAttributesExW((desktop + folder + L"\\" + found[i].cFileName).c_str(), GetFileExInfoStandard,
                                         &there);
                }
                // The array is allocated by RAPI, so it goes back through CeRapiFreeBuffer and not
                // through the C++ heap.
                if (found) CeRapiFreeBuffer(found);
            }
            CeRapiUninit();
        };
        std::vector<double> entriesRatio, unchangedRatio, changedRatio;
        long listedEntries = 0, skippedFiles = 0, copiedFiles = 0;
        for (int run = 0; run < runs; ++run) {
            const double directList = Seconds([&] { listDirect(false); });
            const double objectList = Seconds([&] {
                IVantrelEntries* entries = nullptr;
                Check(one->Entries(fleet.value, VARIANT_TRUE, &entries), "entries");
                LONG count = 0;
                entries->get_Count(&count);
                listedEntries = count;
                entries->Release();
            });
            entriesRatio.push_back(objectList / directList);

            const double directLook = Seconds([&] { listDirect(true); });
            const double objectSync = Seconds([&] {
                Check(one->SyncFromDevice(fleetFolder.value, fleetDesktop.value, all.value, VARIANT_TRUE, &result),
                      "unchanged pull");
                LONG skipped = 0;
                result->get_Skipped(&skipped);
                skippedFiles = skipped;
                result->Release();
            });
            unchangedRatio.push_back(objectSync / directLook);

            // 100 changed files: each desktop file gets a new time before each side's run.
            auto touch = [&](int stamp) {
                SYSTEMTIME now;
                GetSystemTime(&now);
                FILETIME time;
                SystemTimeToFileTime(&now, &time);
                ULARGE_INTEGER value{{time.dwLowDateTime, time.dwHighDateTime}};
                // FILETIME counts units of 100 ns, so 600,000,000 of them are one minute. Run 0
                // uses stamps 1 and 2 (one and two minutes back), run 1 uses 3 and 4, so
                // successive stamps lie about a minute apart and never repeat a time.
                value.QuadPart -= static_cast<ULONGLONG>(stamp) * 600000000ull;  // minutes apart
                time.dwLowDateTime = value.LowPart;
                time.dwHighDateTime = value.HighPart;
                for (int i = 0; i < 100; ++i) {
                    // Opened for attributes only: the contents and the size of 1000 bytes stay as
                    // they are, so the time alone marks the file as changed.
                    HANDLE file = CreateFileW((desktop + L"\\out\\f" + std::to_wstring(i) + L".txt").c_str(),
                                              FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
                    SetFileTime(file, nullptr, nullptr, &time);
                    CloseHandle(file);
                }
            };
            touch(2 * run + 1);
            const double directChanged = Seconds([&] {
                RAPIINIT init{sizeof init, nullptr, S_OK};
                CeRapiInitEx(&init);
                DWORD count = 0;
                CE_FIND_DATA* found = nullptr;
                // One listing of the target folder and then 100 copies, all under a single start.
                CeFindAllFiles(L"\\in\\*", FAF_ATTRIBUTES | FAF_LASTWRITE_TIME | FAF_SIZE_HIGH | FAF_SIZE_LOW | FAF_NAME,
                               &count, &found);
                if (found) CeRapiFreeBuffer(found);
                for (int i = 0; i < 100; ++i)
                    DirectToDevice(desktop + L"\\out\\f" + std::to_wstring(i) + L".txt",
                                   L"\\in\\f" + std::to_wstring(i) + L".txt", chosen, buffer);
                CeRapiUninit();
            });
            // A second stamp is needed because the direct copies have just given the device files
            // the desktop times; without it the object's sync would find both sides equal and have
            // nothing to copy.
            touch(2 * run + 2);
            const double objectChanged = Seconds([&] {
                // The copied count is kept for the report, where it shows whether the sync really
                // sent the 100 files.
                Check(one->SyncToDevice(out.value, in.value, all.value, VARIANT_FALSE, &result), "changed push");
                LONG copied = 0;
                result->get_Copied(&copied);
                copiedFiles = copied;
                result->Release();
            });
            changedRatio.push_back(objectChanged / directChanged);
        }
        one->Release();
        standIn.Configure(L"delay call=0");
        std::printf("fleet members, 1 ms per device call, object / the same device work done directly (goal <= 1.2):\n");
        std::printf("  Entries of %ld entries in 10 folders, recursive / ten CeFindAllFiles  %.3f\n", listedEntries,
                    Median(entriesRatio));
        std::printf("  sync of %ld unchanged files / the same listings and desktop looks    %.3f\n", skippedFiles,
                    Median(unchangedRatio));
        std::printf("  sync of %ld changed small files / the same calls under one start     %.3f\n", copiedFiles,
                    Median(changedRatio));
    }
    // Comes after the last release, since COM objects must not be used once the apartment is
    // closed.
    CoUninitialize();
    return 0;
}
