// A caller's path string as the component sees it: the counted UTF-16 text of a BSTR,
// passed on exactly as given. A null BSTR is the empty string.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cwchar>
#include <string>

class PathText {
public:
    explicit PathText(BSTR text) : text_(text), length_(text ? SysStringLen(text) : 0) {}

    // For the file systems, which take NUL-terminated names.
    const wchar_t* CStr() const { return text_ ? text_ : L""; }

    // A NUL inside the counted text would make a C-string API act on a shorter,
    // different name, so such a path names nothing for either file system.
    bool HasEmbeddedNul() const { return length_ != 0 && std::wmemchr(text_, L'\0', length_) != nullptr; }

    // The whole counted text, for messages.
    std::wstring ToString() const { return std::wstring(CStr(), length_); }

    UINT Length() const { return length_; }

private:
    BSTR text_;
    UINT length_;
};

inline std::wstring operator+(const std::wstring& left, const PathText& path) { return left + path.ToString(); }
inline std::wstring operator+(const wchar_t* left, const PathText& path) { return left + path.ToString(); }
inline std::wstring operator+(const PathText& path, const wchar_t* right) { return path.ToString() + right; }
