// The VantrelDevice automation object, on the module's automation base: IVantrelDevice
// (dual; dispatch passes through to the second type library), ISupportErrorInfo,
// IProvideClassInfo2 and a connection point for DVantrelDeviceEvents. Every member writes
// its trace line: a trace::Call named "VantrelDevice.<member>" with its arguments, ended
// by Traced(call, result). Each member family has a file of its own:
//   VantrelDevice.cpp   identity, error reporting, LastError, LastErrorCode, LastErrorSource
//   Connection.cpp      Connected, Disconnect
//   Listing.cpp         Files
//   FileFacts.cpp       FileSize, FileModified, IsFolder
//   Folders.cpp         CreateFolder, RemoveFolder, DeleteFile
//   Copies.cpp          CopyToDevice, CopyFromDevice, MoveToDevice, MoveFromDevice
//   DeviceFacts.cpp     DeviceName, OSVersion, FreeSpace, TotalSpace, SpecialFolder, StartProgram
//   Entries.cpp         Entries (and the entry objects)
//   Sync.cpp            SyncFromDevice, SyncToDevice (and their result objects)
#pragma once

#include "AutomationObject.h"
#include "DeviceFailure.h"
#include "ProgIds.h"
#include "ProgressEvents.h"
#include "Trace.h"
#include "TypeLibrary.h"
#include "VantrelDeviceInterface.h"

#include <windows.h>
#include <oaidl.h>
#include <ocidl.h>

#include <string>

class VantrelDevice final
    : public automation::Object<IVantrelDevice, IID_IVantrelDevice, typelibrary::DeviceLibrary, kVantrelDeviceProgId,
                                IProvideClassInfo2, IConnectionPointContainer> {
public:
    VantrelDevice();  // holds a reference count of 1
    ~VantrelDevice() override;

    // IProvideClassInfo2
    HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** typeInfo) override;
    HRESULT STDMETHODCALLTYPE GetGUID(DWORD kind, GUID* guid) override;

    // IConnectionPointContainer
    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** points) override;
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** point) override;

    // IVantrelDevice, in the order of the interface
    HRESULT STDMETHODCALLTYPE Connected(LONG timeoutMs, VARIANT_BOOL* answer) override;
    HRESULT STDMETHODCALLTYPE get_LastError(BSTR* text) override;
    HRESULT STDMETHODCALLTYPE get_LastErrorCode(LONG* code) override;
    HRESULT STDMETHODCALLTYPE Files(BSTR pattern, VARIANT* names) override;
    HRESULT STDMETHODCALLTYPE FileSize(BSTR path, double* bytes) override;
    HRESULT STDMETHODCALLTYPE FileModified(BSTR path, DATE* modified) override;
    HRESULT STDMETHODCALLTYPE IsFolder(BSTR path, VARIANT_BOOL* answer) override;
    HRESULT STDMETHODCALLTYPE CreateFolder(BSTR path) override;
    HRESULT STDMETHODCALLTYPE RemoveFolder(BSTR path) override;
    // DeleteFile is DeleteFileW here, as in every C++ client that includes windows.h.
    HRESULT STDMETHODCALLTYPE DeleteFile(BSTR path) override;
    HRESULT STDMETHODCALLTYPE CopyToDevice(BSTR desktopPath, BSTR devicePath, VARIANT_BOOL overwrite) override;
    HRESULT STDMETHODCALLTYPE CopyFromDevice(BSTR devicePath, BSTR desktopPath, VARIANT_BOOL overwrite) override;
    HRESULT STDMETHODCALLTYPE MoveToDevice(BSTR desktopPath, BSTR devicePath, VARIANT_BOOL overwrite) override;
    HRESULT STDMETHODCALLTYPE MoveFromDevice(BSTR devicePath, BSTR desktopPath, VARIANT_BOOL overwrite) override;
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE get_LastErrorSource(BSTR* side) override;
    HRESULT STDMETHODCALLTYPE get_DeviceName(BSTR* name) override;
    HRESULT STDMETHODCALLTYPE get_OSVersion(BSTR* version) override;
    HRESULT STDMETHODCALLTYPE FreeSpace(BSTR path, double* bytes) override;
    HRESULT STDMETHODCALLTYPE TotalSpace(BSTR path, double* bytes) override;
    HRESULT STDMETHODCALLTYPE SpecialFolder(LONG folderId, BSTR* path) override;
    HRESULT STDMETHODCALLTYPE StartProgram(BSTR path, BSTR arguments, LONG* processId) override;
    HRESULT STDMETHODCALLTYPE Entries(BSTR pattern, VARIANT_BOOL recursive, IVantrelEntries** entries) override;
    HRESULT STDMETHODCALLTYPE SyncFromDevice(BSTR deviceFolder, BSTR desktopFolder, BSTR pattern,
                                             VARIANT_BOOL recursive, IVantrelSyncResult** result) override;
    HRESULT STDMETHODCALLTYPE SyncToDevice(BSTR desktopFolder, BSTR deviceFolder, BSTR pattern,
                                           VARIANT_BOOL recursive, IVantrelSyncResult** result) override;

    // Raises Progress (for the copies) on the caller's thread, which waits for the work of
    // the session thread; true when a sink asked to cancel. During a sync the figures are
    // those of the whole run: the bytes of the files done before this one are added, and
    // the total is the run's.
    bool RaiseProgress(double bytesDone, double bytesTotal);
    bool HasProgressSinks() { return events_.HasSinks(); }
    // FileDone of a sync, raised on the caller's thread as Progress is.
    void RaiseFileDone(const std::wstring& source, const std::wstring& target, bool copied, HRESULT code);
    struct RunProgress {
        bool active = false;
        double done = 0;
        double total = 0;
    };
    RunProgress& RunFigures() { return run_; }

private:
    void* OtherInterface(REFIID riid) override;
    void TraceLastError(trace::Call& call) const noexcept override;

    // Runs a member's body on the session thread (OwnedSession.h), under the device lock:
    // S_OK, LastError "" and LastErrorCode 0 when it ends; its failure (a
    // devicekit::DeviceFailure, or any C++ exception) becomes the member's failure HRESULT
    // with IErrorInfo, and LastError and LastErrorCode. A member called on a thread whose
    // device work is under way (from a Progress handler, or while that work's wait pumps
    // messages) is refused as busy, and so is one that would wait for a call that calls
    // out to its client for longer than the device lock's patience.
    template <class Body>
    HRESULT Run(Body&& body) noexcept;
    // A member's own refusals of its caller (a null pointer, a call while busy) fail here
    // directly, hence the default side.
    HRESULT Fail(HRESULT code, const std::wstring& text,
                 devicekit::FailureSource source = devicekit::FailureSource::Argument) noexcept;
    void Succeed() noexcept;
    // Connected's answer False: stored, never raised.
    void Note(HRESULT code, const std::wstring& text, devicekit::FailureSource source) noexcept;

    devicekit::ProgressEvents events_;
    // LastError and LastErrorCode: calls of several threads may end at once.
    mutable CRITICAL_SECTION lastLock_;
    std::wstring lastError_;
    HRESULT lastCode_ = S_OK;
    devicekit::FailureSource lastSource_ = devicekit::FailureSource::None;
    RunProgress run_;
};

#include "DeviceFailure.h"
#include "DeviceLock.h"
#include "OwnedSession.h"
#include "RuntimeFailure.h"

#include <new>

template <class Body>
HRESULT VantrelDevice::Run(Body&& body) noexcept {
    std::wstring busy;
    try {
        // This thread's own device work is under way: this call came from its event
        // handler or while its wait pumped messages, and must not run inside it.
        if (DeviceLockDepth() > 0) {
            if (!DeviceCallReentered(&busy))
                busy = L"The device is busy: a call of Pelbrook_Vantrel is under way on this thread; call again "
                       L"once it has returned.";
            return Fail(HRESULT_FROM_WIN32(ERROR_BUSY), busy);
        }
        if (EnterDeviceLock(&busy, L"a call of VantrelDevice") == 0) return Fail(HRESULT_FROM_WIN32(ERROR_BUSY), busy);
    } catch (...) {
        return Fail(E_OUTOFMEMORY, L"Out of memory.");
    }
    HRESULT code = S_OK;
    const wchar_t* fixedText = nullptr;
    std::wstring text;
    devicekit::FailureSource source = devicekit::FailureSource::Desktop;
    auto work = [&]() noexcept {
        try {
            body();
        } catch (const devicekit::DeviceFailure& failure) {
            code = failure.code;
            source = failure.source;
            try {
                text = failure.text;
            } catch (...) {
                text.clear();
            }
        } catch (const std::bad_alloc&) {
            code = E_OUTOFMEMORY;
            fixedText = L"Out of memory.";
        } catch (const RuntimeFailure& failure) {
            code = E_FAIL;
            try {
                text = failure.Description();
            } catch (...) {
                text.clear();
            }
        } catch (...) {
            code = E_UNEXPECTED;
            fixedText = L"Unexpected failure.";
        }
    };
    const bool ran = owned::RunWork(work);
    LeaveDeviceLock();
    owned::StopIfUnused();
    if (!ran) return Fail(E_OUTOFMEMORY, L"Out of memory.", devicekit::FailureSource::Desktop);
    if (FAILED(code)) return fixedText ? Fail(code, fixedText, source) : Fail(code, text, source);
    Succeed();
    return S_OK;
}
