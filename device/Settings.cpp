/*
 * Each reader walks the two roots in order and stops at the first that yields a value of the right
 * type, so a per-user value of the wrong type falls through to the machine-wide one instead of
 * ending the search.
 */
#include "Settings.h"

#include <initializer_list>

namespace {

constexpr const wchar_t* SettingsKey = L"Software\\Pelbrook_Vantrel";

// RegQueryValueExW with a counted buffer; the key is closed on every way out.
bool QueryValue(HKEY root, const wchar_t* name, DWORD expectedType, void* data, DWORD& size) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, SettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    const LONG status = RegQueryValueExW(key, name, nullptr, &type, static_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == expectedType;
}

}  // namespace

bool ReadDwordSetting(const wchar_t* name, DWORD& value) {
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        // Read into a local, so the caller's value changes only on success.
        DWORD data = 0;
        DWORD size = sizeof(data);
        if (QueryValue(root, name, REG_DWORD, &data, size) && size == sizeof(data)) {
            value = data;
            return true;
        }
    }
    return false;
}

bool ReadTextSetting(const wchar_t* name, wchar_t* text, DWORD capacity) {
    if (!text || capacity == 0) return false;
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        // One character is held back for the terminator: a capacity of 1024 offers 2046 bytes, so
        // the index below is at most 1023.
        DWORD size = (capacity - 1) * sizeof(wchar_t);
        if (QueryValue(root, name, REG_SZ, text, size)) {
            text[size / sizeof(wchar_t)] = L'\0';  // the registry does not promise a terminator
            return true;
        }
    }
    return false;
}
