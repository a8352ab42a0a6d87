// A C++ client of the device class, Pelbrook_Vantrel.Device, with its Progress events:
// a sink of DVantrelDeviceEvents connected through IConnectionPointContainer and
// IConnectionPoint::Advise, as VBA's WithEvents and .NET's event binding do behind the
// scenes. Built from the header that widl generates from the device type library
// (VantrelDeviceInterface.h, identifiers in VantrelDeviceInterface_i.c).
//
//   device_events.exe [desktop-folder]
//
// It makes a 1 MiB desktop file, sends it to the handheld's root folder showing the
// progress, fetches it back once cancelling at the first event (the copy fails with
// E_ABORT and leaves no desktop file), then again to the end, compares, and deletes the
// files on both sides. The desktop folder is the argument, else the environment variable
// VANTREL_DESKTOP, else the current folder. Exit code: the number of steps that did not
// answer as expected.
#include <windows.h>
#include <ocidl.h>
#include <oleauto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "VantrelDeviceInterface.h"

namespace {

class Text {
public:
    explicit Text(const std::wstring& text) : bstr_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    Text() = default;
    ~Text() { SysFreeString(bstr_); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    BSTR* operator&() { return &bstr_; }
    BSTR get() const { return bstr_; }
    const wchar_t* c_str() const { return bstr_ ? bstr_ : L""; }

private:
    BSTR bstr_ = nullptr;
};

struct Apartment {
    HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ~Apartment() {
        if (SUCCEEDED(result)) CoUninitialize();
    }
};

template <typename T>
class Ref {
public:
    Ref() = default;
    ~Ref() {
        if (p_) p_->Release();
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T** put() { return &p_; }
    void** put_void() { return reinterpret_cast<void**>(&p_); }
    T* operator->() const { return p_; }
    T* get() const { return p_; }

private:
    T* p_ = nullptr;
};

// The sink: the component calls Invoke with dispatch identifier 1 (Progress) and the
// arguments in reverse order: rgvarg[2] bytesDone, rgvarg[1] bytesTotal, rgvarg[0]
// cancel, a VARIANT_BOOL by reference. It lives on the stack of main, so its counting
// only keeps COM's rules.
class ProgressSink : public IDispatch {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) ||
            IsEqualIID(riid, DIID_DVantrelDeviceEvents)) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&references_); }
    STDMETHODIMP_(ULONG) Release() override { return InterlockedDecrement(&references_); }
    STDMETHODIMP GetTypeInfoCount(UINT* count) override {
        if (count) *count = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* parameters, VARIANT*, EXCEPINFO*,
                        UINT*) override {
        if (id != 1 || !parameters || parameters->cArgs != 3) return DISP_E_MEMBERNOTFOUND;
        VARIANT& done = parameters->rgvarg[2];
        VARIANT& total = parameters->rgvarg[1];
        VARIANT& cancel = parameters->rgvarg[0];
        if (V_VT(&done) != VT_R8 || V_VT(&total) != VT_R8 || V_VT(&cancel) != (VT_BYREF | VT_BOOL))
            return DISP_E_TYPEMISMATCH;
        ++events;
        lastDone = V_R8(&done);
        lastTotal = V_R8(&total);
        std::wprintf(L"    progress: %.0f of %.0f bytes\n", lastDone, lastTotal);
        if (cancelNow) *V_BOOLREF(&cancel) = VARIANT_TRUE;
        return S_OK;
    }

    int events = 0;
    double lastDone = -1;
    double lastTotal = -1;
    bool cancelNow = false;

private:
    LONG references_ = 1;
};

int unexpected = 0;

void Expect(bool held, const wchar_t* step, const std::wstring& detail = L"") {
    if (held) {
        std::wprintf(L"%ls: as expected.\n", step);
    } else {
        std::wprintf(L"%ls did not answer as expected%ls%ls\n", step, detail.empty() ? L"" : L": ", detail.c_str());
        ++unexpected;
    }
}

std::wstring Hex(HRESULT result) {
    wchar_t text[16];
    std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(result));
    return text;
}

// The text of the last call's failure, as the component keeps it.
std::wstring LastError(IVantrelDevice* device) {
    Text text;
    device->get_LastError(&text);
    return text.c_str();
}

std::vector<char> ReadAll(const std::wstring& path) {
    std::vector<char> bytes;
    if (FILE* file = _wfopen(path.c_str(), L"rb")) {
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
        std::fclose(file);
    }
    return bytes;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring desktop;
    if (argc > 1) {
        desktop = argv[1];
    } else {
        wchar_t buffer[MAX_PATH];
        const DWORD n = GetEnvironmentVariableW(L"VANTREL_DESKTOP", buffer, MAX_PATH);
        desktop = (n > 0 && n < MAX_PATH) ? buffer : L".";
    }
    const std::wstring source = desktop + L"\\events-source.bin";
    const std::wstring back = desktop + L"\\events-back.bin";
    const std::wstring onDevice = L"\\events-sample.bin";

    // 1 MiB of a pattern that shows a shifted or short copy.
    std::vector<char> content(1 << 20);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    if (FILE* file = _wfopen(source.c_str(), L"wb")) {
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    } else {
        std::wprintf(L"Cannot write %ls\n", source.c_str());
        return 1;
    }

    Apartment apartment;
    Ref<IVantrelDevice> device;
    HRESULT hr = CoCreateInstance(CLSID_VantrelDevice, nullptr, CLSCTX_INPROC_SERVER, IID_IVantrelDevice,
                                  device.put_void());
    if (FAILED(hr)) {
        std::wprintf(L"Cannot create Pelbrook_Vantrel.Device (is the DLL registered?): %ls\n", Hex(hr).c_str());
        DeleteFileW(source.c_str());
        return 1;
    }

    // Connect the sink to the class's connection point for DVantrelDeviceEvents.
    ProgressSink sink;
    Ref<IConnectionPointContainer> container;
    Ref<IConnectionPoint> point;
    DWORD cookie = 0;
    hr = device->QueryInterface(IID_IConnectionPointContainer, container.put_void());
    if (SUCCEEDED(hr)) hr = container->FindConnectionPoint(DIID_DVantrelDeviceEvents, point.put());
    if (SUCCEEDED(hr)) hr = point->Advise(&sink, &cookie);
    Expect(SUCCEEDED(hr), L"Connecting the progress sink", Hex(hr));

    VARIANT_BOOL connected = VARIANT_FALSE;
    hr = device->Connected(-1, &connected);
    Expect(SUCCEEDED(hr) && connected == VARIANT_TRUE, L"Connected", LastError(device.get()));

    std::wprintf(L"Sending %ls to the device as %ls\n", source.c_str(), onDevice.c_str());
    Text sourceText(source), deviceText(onDevice), backText(back);
    hr = device->CopyToDevice(sourceText.get(), deviceText.get(), VARIANT_TRUE);
    Expect(SUCCEEDED(hr) && sink.events > 0 && sink.lastDone == sink.lastTotal &&
               sink.lastTotal == static_cast<double>(content.size()),
           L"CopyToDevice with progress, the last event at the end",
           Hex(hr) + L" " + LastError(device.get()) + L", " + std::to_wstring(sink.events) + L" events");

    std::wprintf(L"Fetching it back, cancelling at the first event\n");
    sink.events = 0;
    sink.cancelNow = true;
    hr = device->CopyFromDevice(deviceText.get(), backText.get(), VARIANT_TRUE);
    long code = 0;
    device->get_LastErrorCode(&code);
    Expect(hr == E_ABORT && code == E_ABORT && sink.events == 1 &&
               GetFileAttributesW(back.c_str()) == INVALID_FILE_ATTRIBUTES,
           L"CopyFromDevice cancelled: E_ABORT, no desktop file",
           Hex(hr) + L" " + LastError(device.get()));
    std::wprintf(L"  LastError: %ls\n", LastError(device.get()).c_str());

    std::wprintf(L"Fetching it back to the end\n");
    sink.cancelNow = false;
    hr = device->CopyFromDevice(deviceText.get(), backText.get(), VARIANT_TRUE);
    Expect(SUCCEEDED(hr) && ReadAll(back) == content, L"CopyFromDevice: the same bytes came back",
           Hex(hr) + L" " + LastError(device.get()));

    hr = device->DeleteFile(deviceText.get());
    Expect(SUCCEEDED(hr), L"DeleteFile on the device", Hex(hr) + L" " + LastError(device.get()));
    if (point.get()) point->Unadvise(cookie);
    DeleteFileW(source.c_str());
    DeleteFileW(back.c_str());

    if (unexpected == 0) {
        std::wprintf(L"Every step answered as expected.\n");
    } else {
        std::wprintf(L"%d steps did not answer as expected.\n", unexpected);
    }
    return unexpected;
}
