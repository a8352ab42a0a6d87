// The boundary of every member: no C++ exception crosses it. A failure that is no answer
// becomes a failure result with the standard error information for the client.
#pragma once

#include "RuntimeFailure.h"
#include "Trace.h"

#include <windows.h>
#include <oleauto.h>

#include <initializer_list>
#include <new>
#include <string>

// An inner member called through the interface failed: its result and error information
// are passed on unchanged.
struct PassedOnFailure {
    HRESULT result;
};

inline void PassOnIfFailed(HRESULT result) {
    if (FAILED(result)) throw PassedOnFailure{result};
}

// Sets the thread's error information and answers the result code. Never throws.
HRESULT ReportFailure(HRESULT result, const wchar_t* description);

// Runs a body that answers a result code; a C++ exception becomes a failure result with
// the standard error information, as in GuardBoundary.
template <class Body>
HRESULT GuardResult(Body&& body) noexcept {
    try {
        return body();
    } catch (const PassedOnFailure& failure) {
        return failure.result;
    } catch (const std::bad_alloc&) {
        return ReportFailure(E_OUTOFMEMORY, L"Out of memory");
    } catch (const RuntimeFailure& failure) {
        return ReportFailure(E_FAIL, failure.Description().c_str());
    } catch (...) {
        return ReportFailure(E_UNEXPECTED, L"Unexpected failure");
    }
}

template <class Body>
HRESULT GuardBoundary(Body&& body) noexcept {
    return GuardResult([&] {
        body();
        return S_OK;
    });
}

// A null pointer where a member needs one: a failed call, with its description.
inline HRESULT NullPointer() noexcept { return ReportFailure(E_POINTER, L"Invalid pointer"); }

// A member that answers a Boolean: False unless the body runs to its end and says True.
// Without the strings it was given by reference the member answers False and E_POINTER.
template <class Body>
HRESULT AnswerBoolean(VARIANT_BOOL* answer, std::initializer_list<BSTR*> references, Body&& body) noexcept {
    if (!answer) return NullPointer();
    *answer = VARIANT_FALSE;
    for (BSTR* reference : references) {
        if (!reference) return NullPointer();
    }
    return GuardBoundary([&] { *answer = body() ? VARIANT_TRUE : VARIANT_FALSE; });
}

// A member that answers text: no string unless the body runs to its end.
template <class Body>
HRESULT AnswerText(BSTR* answer, Body&& body) noexcept {
    if (!answer) return NullPointer();
    *answer = nullptr;
    return GuardBoundary([&] { *answer = body(); });
}

// The arguments given by reference, for a call's trace line (a null reference shows as null).
inline void TraceArguments(trace::Call& call, std::initializer_list<BSTR*> references) noexcept {
    if (!call) return;
    for (BSTR* reference : references) call.ArgumentString(reference ? *reference : nullptr);
}

// A copy of a BSTR, byte for byte (null stays null); throws std::bad_alloc.
BSTR CopyText(BSTR text);
BSTR AllocateText(const std::wstring& text);
