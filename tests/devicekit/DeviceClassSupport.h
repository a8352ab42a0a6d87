// The fixture of the VantrelDevice tests: COM (apartment), the stand-in bound, cleared and
// pointed at a fresh device folder, a fresh desktop folder, and one VantrelDevice object
// held directly. Members are called early-bound (the vtable) or late-bound (IDispatch,
// by name) through one helper, so that a table of cases runs both ways.
#pragma once

#include "StreamedCopy.h"
#include "SharedLink.h"
#include "VantrelDevice.h"
#include "VantrelDeviceInterface.h"
#include "VantrelTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dk {

using vt::Bstr;
using vt::Narrow;

enum class Binding { Early, Late };
inline const char* BindingName(Binding binding) { return binding == Binding::Early ? "early" : "late"; }

// One argument of a member call.
struct Arg {
    enum Kind { Text, Bool, Long } kind;
    std::wstring text;
    bool flag = false;
    LONG number = 0;
};
inline Arg S(const std::wstring& text) { return Arg{Arg::Text, text}; }
inline Arg B(bool flag) { return Arg{Arg::Bool, L"", flag}; }
inline Arg L(LONG number) { return Arg{Arg::Long, L"", false, number}; }

// What a call answered, and what the object says afterwards.
struct Answer {
    HRESULT hr = E_UNEXPECTED;
    VARIANT value;  // VT_EMPTY for members that answer nothing
    std::wstring lastError;
    LONG lastErrorCode = 0;
    std::wstring lastErrorSource;
    std::wstring errorInfo;  // the description a client reads (IErrorInfo or EXCEPINFO)
    Answer() { VariantInit(&value); }
    ~Answer() { VariantClear(&value); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    std::vector<std::wstring> Names() const;  // a Files answer, sorted
};

class DeviceClassTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Calls a member by name; an optional argument left out is left out both ways.
    void Call(Binding binding, const std::wstring& member, const std::vector<Arg>& args, Answer& answer);
    std::wstring DeviceHost(const std::wstring& devicePath) const { return deviceRoot + devicePath; }
    std::wstring Desktop(const std::wstring& name) const { return desktopRoot + L"\\" + name; }
    void PutDevice(const std::wstring& devicePath, const std::vector<std::uint8_t>& bytes);
    void MakeDeviceFolder(const std::wstring& devicePath);
    void PutDesktop(const std::wstring& name, const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> Bytes(const std::wstring& hostPath) const;
    // Every file and folder under a host folder, relative, sorted ("a", "sub\\b").
    static std::vector<std::wstring> Tree(const std::wstring& folder);
    std::wstring Journal() const;
    int Count(const std::wstring& journal, const std::wstring& function) const;

    vt::Bstr deviceRootBstr;
    StandIn standIn;
    std::wstring deviceRoot;
    std::wstring desktopRoot;
    VantrelDevice* object = nullptr;

private:
    bool comInitialised_ = false;
};

// LastErrorSource as documented for a code made on one side: the device's codes
// (FACILITY_ITF), a cancel, the caller's own codes; any other code the desktop's. Link
// failures, whose codes often look like the desktop's, are checked where they happen.
inline std::wstring SideOf(HRESULT code) {
    if (SUCCEEDED(code)) return L"";
    if (HRESULT_FACILITY(code) == FACILITY_ITF) return L"device";
    if (code == E_ABORT) return L"cancelled";
    if (code == E_INVALIDARG || code == E_POINTER || code == HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)) return L"argument";
    return L"desktop";
}

// A C++ event sink: counts Progress, keeps the figures, cancels at the chosen event.
class ProgressSink : public IDispatch {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                                     UINT*) override;

    ULONG references = 1;
    int cancelAt = 0;  // the event (1-based) that sets cancel; 0: never
    std::vector<double> done, total;
    bool wellFormed = true;  // every call had (VT_R8, VT_R8, VT_BYREF|VT_BOOL) and dispid 1
    std::function<void()> during;  // runs inside each event
};

// Advises a sink for the length of a scope.
class Advised {
public:
    Advised(IUnknown* object, IUnknown* sink);
    ~Advised();
    DWORD cookie = 0;
    HRESULT result = E_FAIL;

private:
    IConnectionPoint* point_ = nullptr;
};

}  // namespace dk
