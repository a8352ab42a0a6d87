// The component's settings: DWORD values under HKCU\Software\Pelbrook_Vantrel, else under
// HKLM\Software\Pelbrook_Vantrel, in the caller's own registry view. A missing key or value,
// or one that is not a DWORD, counts as not set.
#pragma once

#include <windows.h>

// True and the value when the setting is there (HKCU first); false otherwise.
bool ReadDwordSetting(const wchar_t* name, DWORD& value);

// A string value read the same way (HKCU first); false when it is not there.
bool ReadTextSetting(const wchar_t* name, wchar_t* text, DWORD capacity);
