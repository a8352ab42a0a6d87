// What a late-bound call hands the standard dispatch: the frame and every level of every
// argument checked first, each argument made a value of its parameter's type, and each
// optional argument left out filled with its default from the type library.
//
// A parameter's type decides how its argument goes on:
//   BSTR* (by reference)  the parameter's own type as it is; a script's string variable as
//                         a reference to the caller's string; anything else as a reference
//                         to a string that the call owns
//   BSTR (by value)       a string as it is; anything else as a string that the call owns
//   any other type        converted to that type (a number, a Boolean)
// What may stand for an argument: Empty, a string or a number (Booleans and dates are
// numbers to the automation clients), in place or through a few references. Null, arrays,
// objects and null pointers at any level are refused: standard dispatch would run the
// member with an object's default value.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>
#include <vector>

namespace automation {

// The frame of the arguments: E_INVALIDARG for arrays that are missing or counts that
// cannot be.
HRESULT CheckFrame(const DISPPARAMS* params);

// One parameter the caller gives (the answer is none of them).
struct Parameter {
    VARTYPE type = VT_EMPTY;  // VT_BYREF | VT_BSTR for a BSTR*
    bool optional = false;
    // The default of an optional one: a number or a Boolean in `fallback`, a string's text
    // in `fallbackText` (the VARIANT holds no string, so the table copies freely); an
    // optional one without a default goes as a missing argument.
    bool hasDefault = false;
    VARIANT fallback{};
    std::wstring fallbackText;
};

struct Member {
    DISPID id = DISPID_UNKNOWN;
    INVOKEKIND kind = INVOKE_FUNC;
    UINT required = 0;  // the parameters up to the last one that is not optional
    std::vector<Parameter> parameters;
};

// The members of one interface as its type information describes them, every one of
// them, whatever their number. Throws std::bad_alloc.
HRESULT ReadMembers(ITypeInfo* typeInfo, std::vector<Member>& members);

// The member table of one interface, read at its first use and then shared by every
// thread: reading a function's description from a dual interface's dispatch view costs an
// allocation each time.
class MemberCache {
public:
    // The member `id` called as `flags` asks, from the shared table, or from `local` (read
    // here) while another thread is writing the shared one; null when there is none.
    HRESULT Find(ITypeInfo* typeInfo, DISPID id, WORD flags, std::vector<Member>& local, const Member*& found);

private:
    std::vector<Member> shared_;
    volatile LONG state_ = 0;  // 0 none, 1 being written, 2 ready
};

class LateBoundCall {
public:
    static constexpr UINT kNoneRefused = 0xFFFFFFFF;

    LateBoundCall() = default;
    ~LateBoundCall();
    LateBoundCall(const LateBoundCall&) = delete;
    LateBoundCall& operator=(const LateBoundCall&) = delete;

    // DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT, DISP_E_PARAMNOTFOUND (a named argument
    // no parameter has, or a required parameter given neither way), or DISP_E_TYPEMISMATCH
    // and other conversion failures. Refused() then tells the argument's position in
    // rgvarg, where one is to blame. Throws std::bad_alloc.
    HRESULT Prepare(MemberCache& members, ITypeInfo* typeInfo, DISPID id, WORD flags, const DISPPARAMS& given);
    DISPPARAMS* Params() { return &params_; }
    UINT Refused() const { return refused_; }

private:
    HRESULT HandOn(const Parameter& parameter, const VARIANTARG& argument, size_t slot);

    std::vector<VARIANTARG> arguments_;
    std::vector<BSTR> texts_;      // strings this call made, one slot per argument
    std::vector<bool> converted_;  // arguments_ slots that hold a value this call made
    std::vector<Member> local_;
    DISPID propertyPut_ = DISPID_PROPERTYPUT;
    DISPPARAMS params_{};
    UINT refused_ = kNoneRefused;
};

}  // namespace automation
