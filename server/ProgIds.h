// The ProgIDs of the classes of this module: the source of their error information, and
// the names they are registered under.
#pragma once

inline constexpr wchar_t kVantrelProgId[] = L"Pelbrook_Vantrel.Vantrel";
inline constexpr wchar_t kVantrelDeviceProgId[] = L"Pelbrook_Vantrel.Device";
