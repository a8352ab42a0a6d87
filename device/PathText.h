// A caller's path string as the component sees it: the counted UTF-16 text of a BSTR,
// passed on exactly as given. A null BSTR is the empty string.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <string>
#include <utility>

class PathText {
public:
    // Keeps its own NUL-terminated copy of the counted characters: a BSTR of an odd byte
    // length has one more byte after its counted text, which with the terminator reads as
    // one more character to any API that takes a C string. Throws std::bad_alloc.
    explicit PathText(BSTR text) : text_(text ? std::wstring(text, SysStringLen(text)) : std::wstring()) {}
    // A path the component made itself (a temporary name beside a target).
    explicit PathText(std::wstring text) : text_(std::move(text)) {}

    // For the file systems, which take NUL-terminated names.
    const wchar_t* CStr() const { return text_.c_str(); }

    // A NUL inside the counted text would make a C-string API act on a shorter,
    // different name, so such a path names nothing for either file system.
    bool HasEmbeddedNul() const { return text_.find(L'\0') != std::wstring::npos; }

    // The whole counted text, for messages.
    const std::wstring& ToString() const { return text_; }

    UINT Length() const { return static_cast<UINT>(text_.size()); }

private:
    std::wstring text_;
};

inline std::wstring operator+(const std::wstring& left, const PathText& path) { return left + path.ToString(); }
inline std::wstring operator+(const wchar_t* left, const PathText& path) { return left + path.ToString(); }
inline std::wstring operator+(const PathText& path, const wchar_t* right) { return path.ToString() + right; }
