// DeviceName, OSVersion, FreeSpace, TotalSpace, SpecialFolder, StartProgram: what the
// device says of itself, and the programs it starts.
#include "VantrelDevice.h"

#include "DeviceHandles.h"
#include "SharedLink.h"

#include <cwchar>
#include <vector>

using namespace devicekit;

namespace {

// Where the device keeps the name its Device ID setting shows.
constexpr const wchar_t* kIdentKey = L"Ident";
constexpr const wchar_t* kNameValue = L"Name";
// A device name is a few characters; a registry answer past this is no name.
constexpr DWORD kNameLimitBytes = 64 * 1024;

BSTR AnswerText(const std::wstring& text) {
    BSTR answer = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!answer) throw std::bad_alloc();
    return answer;
}

// A registry function answered `status` (not ERROR_SUCCESS): the link's failure when it
// reports one, else the device's code.
[[noreturn]] void ThrowRegistryFailure(const std::wstring& what, LONG status) {
    if (LinkFailed()) ThrowDeviceCallFailure(what);
    if (status == ERROR_FILE_NOT_FOUND)
        ThrowFailure(DeviceCode(ERROR_FILE_NOT_FOUND),
                     what + L" failed: the device's registry holds no name (HKEY_LOCAL_MACHINE\\Ident, value Name)"
                            L" (device error 2).");
    ThrowDeviceError(what, static_cast<DWORD>(status));
}

// The device's figures for the store that holds `path`.
void StoreSpace(BSTR path, const std::wstring& whatPrefix, double& freeBytes, double& totalBytes) {
    const PathText device(path);
    const std::wstring what = whatPrefix + device.ToString();
    CheckSingleDevicePath(device, what);
    RequireDeviceFunction("CeGetDiskFreeSpaceEx");
    LinkUse use;
    ULARGE_INTEGER available{}, total{}, totalFree{};
    if (!CeGetDiskFreeSpaceEx(device.CStr(), &available, &total, &totalFree)) ThrowDeviceCallFailure(what);
    freeBytes = static_cast<double>(available.QuadPart);
    totalBytes = static_cast<double>(total.QuadPart);
}

}  // namespace

HRESULT VantrelDevice::get_DeviceName(BSTR* name) {
    trace::Call call("VantrelDevice.DeviceName.get");
    if (!name) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    *name = nullptr;
    return Traced(call, Run([&] {
        const std::wstring what = L"Reading the device's name";
        RequireDeviceFunction("CeRegOpenKeyEx");
        RequireDeviceFunction("CeRegQueryValueEx");
        RequireDeviceFunction("CeRegCloseKey");
        LinkUse use;
        DeviceRegistryKey key;
        // The device supports no access mask (0). The key is only read, which a device in
        // its restricted mode allows even for the keys it protects.
        LONG status = CeRegOpenKeyEx(HKEY_LOCAL_MACHINE, kIdentKey, 0, 0, key.Out());
        if (status != ERROR_SUCCESS) ThrowRegistryFailure(what, status);
        std::vector<BYTE> data(64 * sizeof(wchar_t));
        DWORD type = REG_NONE;
        DWORD size = static_cast<DWORD>(data.size());
        status = CeRegQueryValueEx(key.Get(), kNameValue, nullptr, &type, data.data(), &size);
        if (status == ERROR_MORE_DATA && size > data.size() && size <= kNameLimitBytes) {
            data.resize(size);
            status = CeRegQueryValueEx(key.Get(), kNameValue, nullptr, &type, data.data(), &size);
        }
        if (status != ERROR_SUCCESS) ThrowRegistryFailure(what, status);
        if (type != REG_SZ)
            ThrowFailure(DeviceCode(ERROR_INVALID_DATA),
                         what + L" failed: the name in the device's registry is not text (type " +
                             std::to_wstring(type) + L").");
        // The stored text may or may not count its terminator: it ends at the first NUL.
        const size_t characters = (size < data.size() ? size : data.size()) / sizeof(wchar_t);
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), characters);
        text.resize(wcsnlen(text.c_str(), text.size()));
        *name = AnswerText(text);
    }));
}

HRESULT VantrelDevice::get_OSVersion(BSTR* version) {
    trace::Call call("VantrelDevice.OSVersion.get");
    if (!version) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    *version = nullptr;
    return Traced(call, Run([&] {
        const std::wstring what = L"Reading the device's version";
        RequireDeviceFunction("CeGetVersionEx");
        LinkUse use;
        CEOSVERSIONINFO info{};
        info.dwOSVersionInfoSize = sizeof(info);  // the device refuses any other size
        if (!CeGetVersionEx(&info)) ThrowDeviceCallFailure(what);
        *version = AnswerText(std::to_wstring(info.dwMajorVersion) + L"." + std::to_wstring(info.dwMinorVersion) +
                              L"." + std::to_wstring(info.dwBuildNumber));
    }));
}

HRESULT VantrelDevice::FreeSpace(BSTR path, double* bytes) {
    trace::Call call("VantrelDevice.FreeSpace");
    call.ArgumentString(path);
    if (!bytes) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    *bytes = 0;
    return Traced(call, Run([&] {
        double available = 0, total = 0;
        StoreSpace(path, L"Reading the free space of the store that holds ", available, total);
        *bytes = available;
    }));
}

HRESULT VantrelDevice::TotalSpace(BSTR path, double* bytes) {
    trace::Call call("VantrelDevice.TotalSpace");
    call.ArgumentString(path);
    if (!bytes) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    *bytes = 0;
    return Traced(call, Run([&] {
        double available = 0, total = 0;
        StoreSpace(path, L"Reading the size of the store that holds ", available, total);
        *bytes = total;
    }));
}

HRESULT VantrelDevice::SpecialFolder(LONG folderId, BSTR* path) {
    trace::Call call("VantrelDevice.SpecialFolder");
    call.Argument(static_cast<DWORD>(folderId));
    if (!path) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    *path = nullptr;
    return Traced(call, Run([&] {
        const std::wstring what = L"Reading the path of the device's special folder " + std::to_wstring(folderId);
        RequireDeviceFunction("CeGetSpecialFolderPath");
        LinkUse use;
        wchar_t buffer[MAX_PATH + 1] = {};
        // The length is in characters; the last one stays a terminator whatever comes back.
        if (CeGetSpecialFolderPath(static_cast<int>(folderId), MAX_PATH, buffer) == 0) ThrowDeviceCallFailure(what);
        // Read up to the terminator: the documentation leaves open whether the answer counts it.
        const size_t length = wcsnlen(buffer, MAX_PATH);
        if (length == 0)
            ThrowFailure(E_FAIL, what + L" failed: the device answered an empty path.", FailureSource::Device);
        *path = AnswerText(std::wstring(buffer, length));
    }));
}

HRESULT VantrelDevice::StartProgram(BSTR path, BSTR arguments, LONG* processId) {
    trace::Call call("VantrelDevice.StartProgram");
    call.ArgumentString(path);
    call.ArgumentString(arguments);
    if (!processId) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    *processId = 0;
    return Traced(call, Run([&] {
        const PathText program(path);
        const PathText given(arguments);
        const std::wstring what = L"Starting " + program.ToString() + L" on the device";
        CheckSingleDevicePath(program, what);
        // A NUL would cut the command line short: the program would start with other arguments.
        if (given.HasEmbeddedNul())
            ThrowFailure(E_INVALIDARG, what + L" failed: its arguments hold a NUL character.");
        RequireDeviceFunction("CeCreateProcess");
        LinkUse use;
        CE_PROCESS_INFORMATION started{};
        // The program's name is given; the command line holds the arguments alone (none: NULL).
        if (!CeCreateProcess(program.CStr(), given.Length() ? given.CStr() : nullptr, nullptr, nullptr, FALSE, 0,
                             nullptr, nullptr, nullptr, &started)) {
            const DWORD error = CeGetLastError();
            if (LinkFailed()) ThrowDeviceCallFailure(what, error);
            if (error == ERROR_ACCESS_DENIED)
                ThrowFailure(DeviceCode(ERROR_ACCESS_DENIED),
                             what + L" failed: the device refused it (device error 5). A device whose security "
                                    L"policy runs it in restricted mode starts no program for the desktop.");
            ThrowDeviceError(what, error);
        }
        // The program runs on; only the desktop's handles to it are given back.
        DeviceObject process(started.hProcess ? started.hProcess : INVALID_HANDLE_VALUE);
        DeviceObject thread(started.hThread ? started.hThread : INVALID_HANDLE_VALUE);
        *processId = static_cast<LONG>(started.dwProcessId);
    }));
}
