/*
 * Holds two one-shot faults, one that fails a call and one that drops the link at it, and decides
 * by function name and count when each strikes. Control lines arrive through ApplyCallFaultLine()
 * and environment values through ResetCallFaults(); both parse their words into g_fail or g_drop.
 * TakeCallFault() then counts the calls until the chosen one comes. Both slots are read and
 * written under g_lock, and Publish() derives g_anyArmed from them before the lock is let go.
 */
#include "CallFaults.h"

#include "StandInState.h"

#include <cwchar>
#include <cwctype>
#include <vector>

namespace standin {
namespace {

struct Armed {
    std::wstring function;  // empty: not armed
    DWORD callNumber = 0;   // 1-based, counted from arming
    DWORD seen = 0;
    DWORD error = ERROR_ACCESS_DENIED;
    bool after = false;
};

CriticalSection g_lock;
Armed g_fail, g_drop;
volatile LONG g_anyArmed = 0;  // device calls skip the lock while nothing is armed

std::vector<std::wstring> Words(const std::wstring& text) {
    std::vector<std::wstring> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && std::iswspace(text[i])) ++i;
        const size_t start = i;
        while (i < text.size() && !std::iswspace(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// False for a text without words, and `armed` then keeps what it had. Otherwise the slot starts
// afresh, so its count begins at 0 again.
bool Parse(const std::wstring& rest, bool drop, Armed& armed) {
    const std::vector<std::wstring> words = Words(rest);
    if (words.empty()) return false;
    armed = Armed{};
    armed.function = words[0];
    for (size_t i = 1; i < words.size(); ++i) {
        const size_t equals = words[i].find(L'=');
        if (equals == std::wstring::npos) {
            if (drop && _wcsicmp(words[i].c_str(), L"after") == 0) armed.after = true;
            continue;
        }
        const std::wstring key = words[i].substr(0, equals);
        const DWORD number = std::wcstoul(words[i].c_str() + equals + 1, nullptr, 0);
        if (_wcsicmp(key.c_str(), L"n") == 0) armed.callNumber = number;
        else if (!drop && _wcsicmp(key.c_str(), L"error") == 0) armed.error = number;
    }
    if (armed.callNumber == 0) armed = Armed{};  // calls count from 1
    return true;
}

// Call with g_lock held, after any change to g_fail or g_drop.
void Publish() { InterlockedExchange(&g_anyArmed, !g_fail.function.empty() || !g_drop.function.empty()); }

std::wstring Environment(LPCWSTR name) {
    wchar_t value[512];
    // A value of up to 511 characters fits with its terminator; a longer one reads as unset.
    const DWORD size = GetEnvironmentVariableW(name, value, 512);
    return size == 0 || size >= 512 ? std::wstring() : std::wstring(value, size);
}

// Whether this call is the armed one; counts it.
bool Hit(Armed& armed, const wchar_t* function) {
    if (armed.function.empty() || _wcsicmp(armed.function.c_str(), function) != 0) return false;
    // With n=3, `seen` becomes 1 and 2 without a hit, and the third call matches. Calls of other
    // functions do not count.
    if (++armed.seen != armed.callNumber) return false;
    armed.function.clear();  // once
    return true;
}

}  // namespace

bool ApplyCallFaultLine(const std::wstring& command, const std::wstring& rest) {
    const bool drop = _wcsicmp(command.c_str(), L"calldrop") == 0;
    if (!drop && _wcsicmp(command.c_str(), L"callfault") != 0) return false;
    ExclusiveLock lock(g_lock);
    Parse(rest, drop, drop ? g_drop : g_fail);
    Publish();
    return true;
}

void ResetCallFaults() {
    const std::wstring fail = Environment(L"VANTREL_DEVICE_CALL_FAULT");
    const std::wstring drop = Environment(L"VANTREL_DEVICE_CALL_DROP");
    ExclusiveLock lock(g_lock);
    g_fail = Armed{};
    g_drop = Armed{};
    if (!fail.empty()) Parse(fail, false, g_fail);
    if (!drop.empty()) Parse(drop, true, g_drop);
    Publish();
}

CallFault TakeCallFault(const wchar_t* function, DWORD& error) {
    if (!InterlockedCompareExchange(&g_anyArmed, 0, 0)) return CallFault::None;
    // A call that the entry check refuses never reaches the device: it does not count.
    HRESULT failure = S_OK;
    if (LinkDown() || !SessionReady(failure)) return CallFault::None;
    ExclusiveLock lock(g_lock);
    CallFault answer = CallFault::None;
    if (Hit(g_fail, function)) {
        error = g_fail.error;
        answer = CallFault::Fail;
    }
    // Both slots are asked, so both counts advance on the same call; when both hit, the drop wins.
    if (Hit(g_drop, function)) answer = g_drop.after ? CallFault::DropAfter : CallFault::DropBefore;
    Publish();
    return answer;
}

}  // namespace standin
