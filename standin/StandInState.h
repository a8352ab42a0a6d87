// State of the device stand-in shared by its source files: connection brackets,
// per-thread errors, the device root, the handle table, faults, journal and the
// control/status files. Internal to rapi.dll.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

namespace standin {

// Codes the stand-in chooses where the device library leaves the choice to us.
constexpr DWORD kNotConnectedError = ERROR_DEVICE_NOT_CONNECTED;  // 1167, CeGetLastError
constexpr HRESULT kNotConnectedRapiError = static_cast<HRESULT>(0x8007048F);  // CeRapiGetError
constexpr HRESULT kInitFailed = E_FAIL;  // CeRapiInitEx with no device connected

// A critical section that lives as long as its static owner: made by the DLL's static
// constructors, before any export can be called (Windows XP has no slim reader/writer
// locks and no one-time initialisation).
class CriticalSection {
public:
    CriticalSection() { InitializeCriticalSection(&section_); }
    ~CriticalSection() { DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter() { EnterCriticalSection(&section_); }
    void Leave() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

class ExclusiveLock {
public:
    explicit ExclusiveLock(CriticalSection& lock) : lock_(lock) { lock_.Enter(); }
    ~ExclusiveLock() { lock_.Leave(); }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    CriticalSection& lock_;
};

// Readers take the lock as writers do; the name tells which side only reads.
using SharedLock = ExclusiveLock;

// --- Per-thread errors -------------------------------------------------------------
void SetDeviceError(DWORD code);  // what CeGetLastError answers on this thread
DWORD DeviceError();
void SetRapiError(HRESULT code);  // what CeRapiGetError answers on this thread
HRESULT RapiError();

// --- Connection brackets -------------------------------------------------------------
bool BracketOpen();      // on the calling thread
void OpenBracket();      // depth + 1
bool CloseBracket();     // by the current mode; false when none was open
LONG BracketDepth();
LONG MaxBracketDepth();  // since the last Clear
LONG OpenBrackets();     // all threads
void SetGenuineMode(bool genuine);
bool GenuineMode();
void ResetMaxDepth();
void ReleaseThreadState();     // the calling thread is ending
void ReleaseAllThreadState();  // the DLL is unloading

// --- Device root -------------------------------------------------------------------
void SetRoot(LPCWSTR hostFolder);  // NULL or empty: no device
void SetDefaultRoot(LPCWSTR hostFolder);  // only if no root was chosen yet
void SetControlNoDevice(bool noDevice);
bool DeviceConnected();  // a root is set and its folder exists
// Maps an absolute device path to the host path under the root. On refusal answers
// false with the device error to report (3 for a path that could leave the root).
bool MapPath(LPCWSTR devicePath, std::wstring& hostPath, DWORD& error);

// --- Faults ------------------------------------------------------------------------
enum class Op { Init, Find, OpenRead, OpenWrite, Read, Write, ShortWrite, Delete, ShortRead, OverRead, Count };
struct FaultHit {
    DWORD error = 0;
    DWORD value = 0;
};
bool ParseOp(LPCWSTR name, Op& op);
void SetFault(Op op, DWORD skip, DWORD times, DWORD error, DWORD value);
void ClearFaults();
// Counts one call of `op` against its fault; true when this call must fail.
bool TakeFault(Op op, FaultHit& hit);

// --- Handle table --------------------------------------------------------------------
enum class Kind { File, Search };
// A host handle owned by one entry of the table; closed when the last user lets go,
// so a read in progress on another thread keeps it valid past CeCloseHandle.
class HostObject {
public:
    HostObject(Kind kind, HANDLE host) : kind_(kind), host_(host) {}
    ~HostObject();
    HostObject(const HostObject&) = delete;
    HostObject& operator=(const HostObject&) = delete;
    Kind kind() const { return kind_; }
    HANDLE host() const { return host_; }

private:
    Kind kind_;
    HANDLE host_;
};
HANDLE AddHandle(Kind kind, HANDLE host);  // takes ownership of host
std::shared_ptr<HostObject> FindHandle(HANDLE handle, Kind kind);
bool RemoveHandle(HANDLE handle, Kind kind);
LONG OpenHandles();

// --- Journal -----------------------------------------------------------------------
void JournalAppend(std::wstring line);
void ClearJournal();
DWORD JournalCopy(LPWSTR buffer, DWORD capacity);
std::wstring Hex(ULONG_PTR value);  // 0x1F
std::wstring Dec(ULONG_PTR value);
std::wstring Ptr(const void* value);  // 0 or 0x...
std::wstring PathText(LPCWSTR path);  // (null) for NULL

// --- Control and status files ----------------------------------------------------------
void ClearAll();           // StandInClear
void RefreshControl();     // at every CeRapiInitEx
void WriteStatus();        // after CeRapiUninit, CeCloseHandle, CeFindClose
void EnsureStarted();      // reads the environment once

}  // namespace standin
