// What a late-bound call hands the standard dispatch: every argument checked at every
// level first. One of its parameter's own type goes as it is, a script's string variable
// as a reference to the caller's string, and every other one as a string that this
// object owns, of the parameter's kind. Every parameter of every member is a string.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <vector>

// How a member is called late-bound, read from its description in the type library.
struct MemberShape {
    UINT arguments = 0;        // parameters the caller gives (the answer is none of them)
    bool byReference = false;  // BSTR* parameters; else BSTR by value
};

// The member `id` called as `flags` asks; DISP_E_MEMBERNOTFOUND when there is none.
HRESULT FindMember(ITypeInfo* typeInfo, DISPID id, WORD flags, MemberShape& shape);

// The frame of the arguments: E_INVALIDARG for arrays that are missing or counts that
// cannot be.
HRESULT CheckFrame(const DISPPARAMS* params);

// For the screening of other classes' members: the value an argument stands for, through
// at most a few references, or null when it is no string, number or Empty, or holds a null
// pointer at any level; and the text of such a value, as standard dispatch converts it
// (a string byte for byte). Throws std::bad_alloc.
const VARIANT* ResolveArgument(const VARIANTARG& argument);
HRESULT ArgumentText(const VARIANT& value, BSTR& text);

class LateBoundArguments {
public:
    LateBoundArguments() = default;
    ~LateBoundArguments();
    LateBoundArguments(const LateBoundArguments&) = delete;
    LateBoundArguments& operator=(const LateBoundArguments&) = delete;

    // Prepares the arguments of `given` (its frame checked, its count the member's). An
    // argument that is no string, number or Empty, or that holds a null pointer at any
    // level, is refused: DISP_E_TYPEMISMATCH with its position in rgvarg in `refused`.
    // Throws std::bad_alloc.
    HRESULT Prepare(const DISPPARAMS& given, const MemberShape& shape, UINT& refused);
    DISPPARAMS* Params() { return &params_; }

private:
    std::vector<VARIANTARG> arguments_;
    std::vector<BSTR> owned_;  // one slot per argument, freed with this object
    DISPPARAMS params_{};
};
