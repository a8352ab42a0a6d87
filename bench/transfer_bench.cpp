// Transfer benchmark: what the Vantrel object adds to moving a file to the device and
// back, measured side by side in one run against the same work done by hand with direct
// calls of the same device stand-in and plain Win32 file calls.
//
// The object is the real artifact: Pelbrook_Vantrel.dll from this folder, through
// LoadLibrary + DllGetClassObject (no registration needed). It is called early-bound
// (the _Vantrel vtable) and late-bound (IDispatch::Invoke by the DISPIDs that
// GetIDsOfNames answers, arguments as variables by reference, as VB6 passes them).
//
// Each figure is the median of repeated runs; the variants take turns within each run so
// that drift of the machine touches all of them alike. A ratio is one variant's time /
// another's in the same run, median over the runs. The headline compares like with like:
// the object against direct calls that also take a fresh buffer for each copy and flush
// the desktop file that the copy from the device writes (as the object does, so that a
// move never deletes the device file before its desktop copy is on the disk). What the
// fresh buffer and the flush cost on their own is reported beside it.
//
//   transfer_bench.exe [runs] [small-calls]     (defaults 15 and 50)
#include <initguid.h>

#include "RapiApi.h"
#include "StandInControl.h"
#include "VantrelInterface.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr DWORD kTransfer = 5242880;
const IID kNoIid = {};  // IID_NULL, which dispatch calls take

[[noreturn]] void Fail(const char* what, long code = 0) {
    std::printf("transfer_bench: %s (0x%08lX)\n", what, static_cast<unsigned long>(code));
    std::exit(1);
}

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

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::wstring ScratchFolder(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + name + L"-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

void WriteFileWhole(const std::wstring& path, const std::vector<BYTE>& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE ||
        (!bytes.empty() && !WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)))
        Fail("cannot write a desktop file", GetLastError());
    CloseHandle(file);
}

std::vector<BYTE> ReadFileWhole(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    LARGE_INTEGER size;
    GetFileSizeEx(file, &size);
    std::vector<BYTE> bytes(static_cast<std::size_t>(size.QuadPart));
    DWORD read = 0;
    if (!bytes.empty()) ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr);
    CloseHandle(file);
    return bytes;
}

// The object, created through the DLL's own class object.
_Vantrel* CreateVantrel(HMODULE dll) {
    using GetClassObject = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    auto get = reinterpret_cast<GetClassObject>(reinterpret_cast<void*>(GetProcAddress(dll, "DllGetClassObject")));
    if (!get) Fail("Pelbrook_Vantrel.dll has no DllGetClassObject");
    IClassFactory* factory = nullptr;
    HRESULT hr = get(CLSID_Vantrel, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) Fail("DllGetClassObject failed", hr);
    _Vantrel* object = nullptr;
    hr = factory->CreateInstance(nullptr, IID__Vantrel, reinterpret_cast<void**>(&object));
    factory->Release();
    if (FAILED(hr)) Fail("CreateInstance failed", hr);
    return object;
}

// One round trip: the desktop file to a new device file, then the device file to a
// second desktop file. Each variant answers whether both halves succeeded.
struct Paths {
    std::wstring desktopSource;
    std::wstring desktopBack;
    std::wstring device;
};

class EarlyBound {
public:
    EarlyBound(_Vantrel* object, const Paths& paths)
        : object_(object),
          source_(SysAllocString(paths.desktopSource.c_str())),
          back_(SysAllocString(paths.desktopBack.c_str())),
          device_(SysAllocString(paths.device.c_str())) {}
    ~EarlyBound() {
        SysFreeString(source_);
        SysFreeString(back_);
        SysFreeString(device_);
    }
    bool operator()() {
        VARIANT_BOOL to = VARIANT_FALSE, from = VARIANT_FALSE;
        if (FAILED(object_->CopyFileToPocketPC(&source_, &device_, &to))) return false;
        if (FAILED(object_->CopyFileFromPocketPC(&device_, &back_, &from))) return false;
        return to == VARIANT_TRUE && from == VARIANT_TRUE;
    }

private:
    _Vantrel* object_;
    BSTR source_, back_, device_;
};

class LateBound {
public:
    LateBound(IDispatch* dispatch, const Paths& paths)
        : dispatch_(dispatch),
          source_(SysAllocString(paths.desktopSource.c_str())),
          back_(SysAllocString(paths.desktopBack.c_str())),
          device_(SysAllocString(paths.device.c_str())) {
        LPOLESTR names[] = {const_cast<LPOLESTR>(L"CopyFileToPocketPC"), const_cast<LPOLESTR>(L"CopyFileFromPocketPC")};
        HRESULT hr = dispatch_->GetIDsOfNames(kNoIid, &names[0], 1, LOCALE_USER_DEFAULT, &toId_);
        if (SUCCEEDED(hr)) hr = dispatch_->GetIDsOfNames(kNoIid, &names[1], 1, LOCALE_USER_DEFAULT, &fromId_);
        if (FAILED(hr)) Fail("GetIDsOfNames failed", hr);
    }
    ~LateBound() {
        SysFreeString(source_);
        SysFreeString(back_);
        SysFreeString(device_);
    }
    bool operator()() { return Call(toId_, &source_, &device_) && Call(fromId_, &device_, &back_); }

private:
    // Arguments go in reverse order; each is a string variable passed by reference.
    bool Call(DISPID id, BSTR* first, BSTR* second) {
        VARIANTARG arguments[2];
        arguments[1].vt = VT_BSTR | VT_BYREF;
        arguments[1].pbstrVal = first;
        arguments[0].vt = VT_BSTR | VT_BYREF;
        arguments[0].pbstrVal = second;
        DISPPARAMS params = {arguments, nullptr, 2, 0};
        VARIANT result;
        VariantInit(&result);
        const HRESULT hr =
            dispatch_->Invoke(id, kNoIid, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
        const bool ok = SUCCEEDED(hr) && result.vt == VT_BOOL && result.boolVal == VARIANT_TRUE;
        VariantClear(&result);
        return ok;
    }

    IDispatch* dispatch_;
    BSTR source_, back_, device_;
    DISPID toId_ = 0, fromId_ = 0;
};

// The same work by hand: one bracket per half, as the object opens. With `fresh`, each
// half takes a new zero-filled buffer from the system, as each copy of the object must;
// with `flush`, the desktop file written from the device is flushed before it is closed,
// as the object's copy from the device does; with `temporary`, it is written under another
// name in its folder and put in place afterwards (ReplaceFileW over a target that is there,
// MoveFileExW with MOVEFILE_WRITE_THROUGH otherwise), as the object does.
class Direct {
public:
    Direct(const Paths& paths, bool fresh, bool flush, bool temporary = false)
        : paths_(paths), fresh_(fresh), flush_(flush), temporary_(temporary), kept_(kTransfer) {}
    bool operator()() { return ToDevice() && FromDevice(); }

private:
    struct Bracket {
        Bracket() {
            RAPIINIT init = {sizeof(RAPIINIT), nullptr, S_OK};
            ok = SUCCEEDED(CeRapiInitEx(&init));
        }
        ~Bracket() { CeRapiUninit(); }
        bool ok;
    };

    // The buffer of one half: the kept one, or a fresh one released when the half ends.
    class Buffer {
    public:
        explicit Buffer(Direct& owner)
            : fresh_(owner.fresh_ ? static_cast<BYTE*>(VirtualAlloc(nullptr, kTransfer + 1, MEM_COMMIT | MEM_RESERVE,
                                                                     PAGE_READWRITE))
                                  : nullptr),
              data_(owner.fresh_ ? fresh_ : owner.kept_.data()) {
            if (owner.fresh_ && !fresh_) Fail("VirtualAlloc failed", GetLastError());
        }
        ~Buffer() {
            if (fresh_) VirtualFree(fresh_, 0, MEM_RELEASE);
        }
        BYTE* data() { return data_; }

    private:
        BYTE* fresh_;
        BYTE* data_;
    };

    bool ToDevice() {
        Buffer buffer(*this);
        Bracket bracket;
        HANDLE source = CreateFileW(paths_.desktopSource.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (source == INVALID_HANDLE_VALUE) return false;
        LARGE_INTEGER size;
        DWORD read = 0;
        const bool loaded = GetFileSizeEx(source, &size) && size.QuadPart <= kTransfer &&
                            (size.QuadPart == 0 ||
                             ReadFile(source, buffer.data(), static_cast<DWORD>(size.QuadPart), &read, nullptr));
        CloseHandle(source);
        if (!loaded) return false;
        // A new file, as the object creates it (replacing one costs the host more).
        HANDLE device = CeCreateFile(paths_.device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (device == INVALID_HANDLE_VALUE) return false;
        DWORD written = 0;
        const bool ok = CeWriteFile(device, buffer.data(), read, &written, nullptr) && written == read;
        CeCloseHandle(device);
        return ok;
    }

    bool FromDevice() {
        Buffer buffer(*this);
        Bracket bracket;
        HANDLE device = CeCreateFile(paths_.device.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
        if (device == INVALID_HANDLE_VALUE) return false;
        DWORD read = 0;
        const bool got = CeReadFile(device, buffer.data(), kTransfer, &read, nullptr) != FALSE;
        bool ok = false;
        const std::wstring written = temporary_ ? paths_.desktopBack + L".tmp" : paths_.desktopBack;
        if (got) {
            HANDLE back = CreateFileW(written.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (back != INVALID_HANDLE_VALUE) {
                DWORD written = 0;
                ok = (read == 0 || WriteFile(back, buffer.data(), read, &written, nullptr)) && written == read;
                if (flush_) ok = ok && FlushFileBuffers(back);
                ok = CloseHandle(back) && ok;
            }
            if (ok && temporary_) {
                const bool there = GetFileAttributesW(paths_.desktopBack.c_str()) != INVALID_FILE_ATTRIBUTES;
                ok = there ? ReplaceFileW(paths_.desktopBack.c_str(), written.c_str(), nullptr,
                                          REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != FALSE
                           : MoveFileExW(written.c_str(), paths_.desktopBack.c_str(), MOVEFILE_WRITE_THROUGH) != FALSE;
            }
        }
        CeCloseHandle(device);
        return ok;
    }

    const Paths& paths_;
    bool fresh_;
    bool flush_;
    bool temporary_;
    std::vector<BYTE> kept_;
};

struct Variant {
    const char* name;
    std::function<bool()> roundTrip;
    std::vector<double> seconds;  // one per run
    bool overExistingTarget = false;  // the desktop file written from the device is there already
};

// Runs every variant `calls` times per run, taking turns, and checks each result.
void Measure(std::vector<Variant>& variants, const Paths& paths, const std::wstring& deviceHost,
             const std::vector<BYTE>& content, int runs, int calls) {
    for (auto& variant : variants) variant.seconds.clear();
    for (int run = -1; run < runs; ++run) {  // run -1 warms up and is not kept
        for (std::size_t turn = 0; turn < variants.size(); ++turn) {
            Variant& variant = variants[(turn + static_cast<std::size_t>(run + 1)) % variants.size()];
            double spent = 0;
            for (int call = 0; call < calls; ++call) {
                DeleteFileW(deviceHost.c_str());  // the copy to the device wants a new file
                if (!variant.overExistingTarget)
                    DeleteFileW(paths.desktopBack.c_str());
                else if (GetFileAttributesW(paths.desktopBack.c_str()) == INVALID_FILE_ATTRIBUTES)
                    WriteFileWhole(paths.desktopBack, {0x17});
                const double start = Now();
                const bool ok = variant.roundTrip();
                spent += Now() - start;
                if (!ok) Fail(variant.name);
            }
            if (ReadFileWhole(paths.desktopBack) != content) Fail("the round trip changed the bytes");
            if (run >= 0) variant.seconds.push_back(spent / calls);
        }
    }
}

// Median over the runs of (a's time / b's time in the same run).
double Ratio(const Variant& a, const Variant& b) {
    std::vector<double> ratios;
    for (std::size_t run = 0; run < a.seconds.size() && run < b.seconds.size(); ++run)
        ratios.push_back(a.seconds[run] / b.seconds[run]);
    return Median(ratios);
}

enum {
    kDirectKept,
    kDirectFresh,
    kDirectFreshFlush,
    kDirectTemporary,
    kEarly,
    kLate,
    kDirectReplace,
    kEarlyReplace,
    kVariants
};

// Times, then the ratios: the object against like work by hand, and the two costs the
// object must pay that work by hand could leave out.
void Report(const char* title, const std::vector<Variant>& variants, double unit, const char* unitName) {
    std::printf("%s\n", title);
    for (const Variant& variant : variants)
        std::printf("  %-56s %10.3f %s\n", variant.name, Median(variant.seconds) * unit, unitName);
    const Variant& like = variants[kDirectTemporary];
    std::printf("  ratios, like with like (object / direct with a fresh buffer, the flush and the temporary file):\n");
    std::printf("    %-50s %.3f\n", "object early-bound", Ratio(variants[kEarly], like));
    std::printf("    %-50s %.3f\n", "object late-bound", Ratio(variants[kLate], like));
    std::printf("    %-50s %.3f\n", "object early-bound, over an existing target",
                Ratio(variants[kEarlyReplace], variants[kDirectReplace]));
    std::printf("  the object / direct written in place (fresh buffer and flush, no temporary file):\n");
    std::printf("    %-50s %.3f\n", "object early-bound", Ratio(variants[kEarly], variants[kDirectFreshFlush]));
    std::printf("  beside them, what two parts of that work cost (not part of the aim):\n");
    std::printf("    %-50s %.3f\n", "fresh buffer per half (fresh / kept, no flush)",
                Ratio(variants[kDirectFresh], variants[kDirectKept]));
    std::printf("    %-50s %.3f  (%.3f %s a flush)\n", "flush per copy from the device (flush / none)",
                Ratio(variants[kDirectFreshFlush], variants[kDirectFresh]),
                (Median(variants[kDirectFreshFlush].seconds) - Median(variants[kDirectFresh].seconds)) * unit,
                unitName);
    std::printf("    %-52s %.3f  (%.3f %s)\n", "temporary file + MoveFileExW (temporary / in place)",
                Ratio(variants[kDirectTemporary], variants[kDirectFreshFlush]),
                (Median(variants[kDirectTemporary].seconds) - Median(variants[kDirectFreshFlush].seconds)) * unit,
                unitName);
    std::printf("    %-52s %.3f  (%.3f %s)\n", "temporary file + ReplaceFileW (replace / in place)",
                Ratio(variants[kDirectReplace], variants[kDirectFreshFlush]),
                (Median(variants[kDirectReplace].seconds) - Median(variants[kDirectFreshFlush].seconds)) * unit,
                unitName);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const int smallCalls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 50;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) Fail("CoInitializeEx failed");

    HMODULE dll = LoadLibraryW(L"Pelbrook_Vantrel.dll");
    if (!dll) Fail("cannot load Pelbrook_Vantrel.dll", GetLastError());
    StandIn standIn;
    if (!standIn.Bind()) Fail("rapi.dll is not the device stand-in");
    standIn.Clear();
    const std::wstring deviceRoot = ScratchFolder(L"vantrel-bench-device");
    const std::wstring desktop = ScratchFolder(L"vantrel-bench-desktop");
    standIn.SetRoot(deviceRoot.c_str());

    _Vantrel* object = CreateVantrel(dll);
    IDispatch* dispatch = nullptr;
    if (FAILED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) Fail("no IDispatch");

    const Paths paths = {desktop + L"\\source.bin", desktop + L"\\back.bin", L"\\bench.bin"};
    const std::wstring deviceHost = deviceRoot + paths.device;
    EarlyBound early(object, paths);
    LateBound late(dispatch, paths);
    Direct direct(paths, false, false);
    Direct directFresh(paths, true, false);
    Direct directFreshFlush(paths, true, true);
    Direct directTemporary(paths, true, true, true);
    std::vector<Variant> variants = {
        {"direct (stand-in calls + Win32 files), kept buffer", [&] { return direct(); }, {}},
        {"direct, fresh buffer per half", [&] { return directFresh(); }, {}},
        {"direct, fresh buffer per half, desktop file flushed", [&] { return directFreshFlush(); }, {}},
        {"direct, fresh, flushed, temporary file moved in place", [&] { return directTemporary(); }, {}},
        {"object early-bound (vtable)", [&] { return early(); }, {}},
        {"object late-bound (IDispatch::Invoke)", [&] { return late(); }, {}},
        {"direct, fresh, flushed, temporary file replaces target", [&] { return directTemporary(); }, {}, true},
        {"object early-bound, over an existing target", [&] { return early(); }, {}, true},
    };
    if (variants.size() != kVariants) Fail("variant table");

    std::printf("transfer_bench: Pelbrook_Vantrel.dll through LoadLibrary + DllGetClassObject, "
                "device stand-in rapi.dll; %d runs\n",
                runs);

    std::vector<BYTE> big(kTransfer);
    for (DWORD i = 0; i < kTransfer; ++i) big[i] = static_cast<BYTE>(i * 2654435761u >> 24);
    WriteFileWhole(paths.desktopSource, big);
    Measure(variants, paths, deviceHost, big, runs, 1);
    Report("5,242,880 bytes to the device and back, one round trip (median):", variants, 1e3, "ms");
    const double bigRatio = Ratio(variants[kEarly], variants[kDirectTemporary]);

    const std::vector<BYTE> one = {0x42};
    WriteFileWhole(paths.desktopSource, one);
    Measure(variants, paths, deviceHost, one, runs, smallCalls);
    char title[128];
    std::snprintf(title, sizeof title, "1-byte file to the device and back, per round trip (median of runs of %d):",
                  smallCalls);
    Report(title, variants, 1e6, "us");

    std::printf("aim: the object adds at most 5%% to a 5 MiB transfer done by hand with the same fresh buffer, "
                "flush and temporary file (early-bound ratio %.3f): %s\n",
                bigRatio, bigRatio <= 1.05 ? "met" : "not met");

    dispatch->Release();
    object->Release();
    DeleteFileW(deviceHost.c_str());
    DeleteFileW(paths.desktopSource.c_str());
    DeleteFileW(paths.desktopBack.c_str());
    RemoveDirectoryW(deviceRoot.c_str());
    RemoveDirectoryW(desktop.c_str());
    CoUninitialize();
    return 0;
}
