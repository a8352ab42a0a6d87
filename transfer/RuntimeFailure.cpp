/*
 * Turns a Windows error code into the text a RuntimeFailure carries, falling back to the number
 * when the system offers none.
 */
#include "RuntimeFailure.h"

#include <memory>

namespace {
struct LocalFreeDeleter {
    void operator()(wchar_t* text) const { LocalFree(text); }
};
}  // namespace

std::wstring DescribeError(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // The system allocated this text, so LocalFree must release it even if the assignment below
    // throws.
    const std::unique_ptr<wchar_t, LocalFreeDeleter> systemText(text);
    std::wstring description;
    if (length != 0 && text) description.assign(text, length);
    while (!description.empty() &&
           (description.back() == L'\n' || description.back() == L'\r' || description.back() == L' '))
        description.pop_back();
    // The cast makes the number signed: 0xFFFFFFFF would read "Error -1".
    if (description.empty()) description = L"Error " + std::to_wstring(static_cast<long>(code));
    return description;
}
