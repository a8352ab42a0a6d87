// What a late-bound call of IVantrelDevice hands the standard dispatch: the frame and
// every level of every argument checked first (as for Vantrel: LateBoundArguments.h), each
// argument turned into a value of its parameter's type that this object owns, and each
// optional argument left out filled with its default from the type library.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <vector>

namespace devicekit {

class DeviceLateBound {
public:
    DeviceLateBound() = default;
    ~DeviceLateBound();
    DeviceLateBound(const DeviceLateBound&) = delete;
    DeviceLateBound& operator=(const DeviceLateBound&) = delete;

    // DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT, DISP_E_NONAMEDARGS, or
    // DISP_E_TYPEMISMATCH (and other conversion failures) with the position in rgvarg in
    // `refused`. Throws std::bad_alloc.
    HRESULT Prepare(ITypeInfo* typeInfo, DISPID id, WORD flags, const DISPPARAMS& given, UINT& refused);
    DISPPARAMS* Params() { return &params_; }

private:
    std::vector<VARIANTARG> arguments_;
    DISPPARAMS params_{};
};

}  // namespace devicekit
