// The automation base of every class of this module: IUnknown (one reference count, the
// module lock), ISupportErrorInfo, IDispatch passing through to the interface's type
// information with every late-bound argument screened first (LateBoundCall.h), the one
// writer of error information, the boundary no C++ exception crosses, and the end of each
// public call's trace line.
//
//   class Vantrel final : public automation::Object<_Vantrel, IID__Vantrel,
//                                                    typelibrary::VantrelLibrary, kVantrelProgId>
//
// Further interfaces of a class (Extra...) are listed after the ProgID; the class answers
// for them in OtherInterface().
#pragma once

#include "LateBoundCall.h"
#include "Module.h"
#include "RuntimeFailure.h"
#include "Trace.h"
#include "TypeLibrary.h"

#include <windows.h>
#include <oaidl.h>

#include <initializer_list>
#include <new>

namespace automation {

// Sets the thread's error information: `iid` the interface, `source` the ProgID. Never throws.
void SetErrorInformation(REFIID iid, const wchar_t* source, const wchar_t* description) noexcept;

// The end of a public call's trace line: its answer as True or False.
inline void TraceAnswer(trace::Call& call, const VARIANT_BOOL* answer) noexcept {
    if (call) call.Answer(!answer ? "(no answer)" : *answer ? "True" : "False");
}

// The arguments given by reference, for a call's trace line (a null reference shows as null).
inline void TraceArguments(trace::Call& call, std::initializer_list<BSTR*> references) noexcept {
    if (!call) return;
    for (BSTR* reference : references) call.ArgumentString(reference ? *reference : nullptr);
}

template <class Interface, const IID& Iid, typelibrary::EmbeddedLibrary& (*Library)(), const wchar_t* ProgId,
          class... Extra>
class Object : public Interface, public ISupportErrorInfo, public Extra... {
public:
    Object() = default;  // holds a reference count of 1
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDispatch) || IsEqualIID(riid, Iid)) {
            *object = static_cast<Interface*>(this);
        } else if (IsEqualIID(riid, IID_ISupportErrorInfo)) {
            *object = static_cast<ISupportErrorInfo*>(this);
        } else if (!(*object = OtherInterface(riid))) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&references_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        const LONG left = InterlockedDecrement(&references_);
        if (left == 0) delete this;
        return static_cast<ULONG>(left);
    }

    // IDispatch: a pass-through to the type information of the interface.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** typeInfo) override {
        if (!typeInfo) return E_POINTER;
        *typeInfo = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return GuardResult([&] { return Library().NewReference(Iid, typeInfo); });
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        if (!ids) return E_POINTER;
        // Standard dispatch reads the first name whatever the count.
        if (count == 0 || !names) return E_INVALIDARG;
        for (UINT i = 0; i < count; ++i) {
            if (!names[i]) return E_INVALIDARG;
        }
        return GuardResult([&] {
            SharedTypeInfo typeInfo(Library(), Iid);
            if (FAILED(typeInfo.Result())) return typeInfo.Result();
            return typeInfo->GetIDsOfNames(names, count, ids);
        });
    }
    // Nothing the caller passes reaches the standard dispatch unchecked: the frame, the
    // member and its argument count, and every level of every argument come first.
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override {
        if (!IsEqualIID(riid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
        const HRESULT frame = CheckFrame(params);
        if (FAILED(frame)) return frame;
        return GuardResult([&] {
            SharedTypeInfo typeInfo(Library(), Iid);
            if (FAILED(typeInfo.Result())) return typeInfo.Result();
            LateBoundCall call;
            const HRESULT prepared = call.Prepare(Members(), typeInfo.Get(), id, flags, *params);
            if (FAILED(prepared)) {
                if (argumentError && call.Refused() != LateBoundCall::kNoneRefused) *argumentError = call.Refused();
                return prepared;
            }
            return typeInfo->Invoke(static_cast<Interface*>(this), id, flags, call.Params(), result, exception,
                                    argumentError);
        });
    }

    // ISupportErrorInfo
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
        return IsEqualIID(riid, Iid) ? S_OK : S_FALSE;
    }

protected:
    // One of the Extra interfaces, or nullptr.
    virtual void* OtherInterface(REFIID) { return nullptr; }

    // The one error-information writer: sets it and answers `result`. Never throws.
    static HRESULT ReportFailure(HRESULT result, const wchar_t* description) noexcept {
        SetErrorInformation(Iid, ProgId, description);
        return result;
    }
    // A null pointer where a member needs one: a failed call, with its description.
    static HRESULT NullPointer() noexcept { return ReportFailure(E_POINTER, L"Invalid pointer"); }

    // Runs a body that answers a result code; a C++ exception becomes a failure result
    // with the standard error information.
    template <class Body>
    static HRESULT GuardResult(Body&& body) noexcept {
        try {
            return body();
        } catch (const std::bad_alloc&) {
            return ReportFailure(E_OUTOFMEMORY, L"Out of memory");
        } catch (const RuntimeFailure& failure) {
            return ReportFailure(E_FAIL, failure.Description().c_str());
        } catch (...) {
            return ReportFailure(E_UNEXPECTED, L"Unexpected failure");
        }
    }
    template <class Body>
    static HRESULT GuardBoundary(Body&& body) noexcept {
        return GuardResult([&] {
            body();
            return S_OK;
        });
    }

    // The end of a public call's trace line: the result, then the object's LastError.
    HRESULT Traced(trace::Call& call, HRESULT result) const noexcept {
        if (call) {
            call.Result(result);
            TraceLastError(call);
        }
        return result;
    }
    // The end of the trace line of a member that answers text: the result, then the text.
    static HRESULT TracedText(trace::Call& call, HRESULT result, const BSTR* answer) noexcept {
        if (call) {
            call.Result(result);
            if (answer && *answer) call.Detail("text", *answer, SysStringLen(*answer));
        }
        return result;
    }
    virtual void TraceLastError(trace::Call& call) const noexcept = 0;

private:
    // The interface's members as its type library describes them, read once.
    static MemberCache& Members() {
        static MemberCache members;
        return members;
    }

    ModuleReference moduleReference_;
    volatile LONG references_ = 1;
};

}  // namespace automation
