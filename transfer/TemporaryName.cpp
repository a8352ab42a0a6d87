#include "TemporaryName.h"

#include <windows.h>

namespace {

// Digits that every file system of either side takes in a name.
const wchar_t kDigits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";

// A start that differs between processes and threads, so that two copies into one folder
// seldom try the same name (a name that is taken is passed over all the same); the tries
// of one copy count up from it, so that each try is another name.
unsigned Seed() { return GetCurrentProcessId() * 2654435761u ^ GetCurrentThreadId() * 40503u; }

std::wstring Digits(unsigned value, std::size_t count, unsigned base) {
    std::wstring digits(count, L'0');
    for (std::size_t i = count; i-- > 0; value /= base) digits[i] = kDigits[value % base];
    return digits;
}

}  // namespace

std::wstring TemporaryName(std::size_t folderLength, wchar_t role, unsigned attempt, std::size_t limit) {
    if (folderLength >= limit) return std::wstring();
    const std::size_t room = limit - folderLength;
    const unsigned value = Seed() + attempt;
    if (room >= 12) return std::wstring(L"~vt") + role + Digits(value, 4, 16) + L".tmp";
    // Short of room: as many base-36 digits as fit after a tilde, or a single digit.
    if (room >= 2) return L"~" + Digits(value, room - 1 > 6 ? 6 : room - 1, 36);
    return Digits(value, 1, 36);
}
