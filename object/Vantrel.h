// The Vantrel automation object: its one data member LastError and the members of its
// default dual interface _Vantrel. Dispatch passes through to the type library.
#pragma once

#include "DeviceLock.h"

#include "ComCall.h"
#include "Module.h"
#include "RapiApi.h"
#include "Trace.h"
#include "PathText.h"
#include "VantrelInterface.h"

#include <windows.h>
#include <oaidl.h>

#include <initializer_list>
#include <string>

class Vantrel final : public _Vantrel, public ISupportErrorInfo {
public:
    Vantrel() = default;  // holds a reference count of 1
    ~Vantrel();
    Vantrel(const Vantrel&) = delete;
    Vantrel& operator=(const Vantrel&) = delete;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IDispatch
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID locale, ITypeInfo** typeInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID locale,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID locale, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* exception, UINT* argumentError) override;

    // ISupportErrorInfo
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override;

    // _Vantrel, in the order of the interface
    HRESULT STDMETHODCALLTYPE get_LastError(BSTR* LastError) override;
    HRESULT STDMETHODCALLTYPE put_LastError(BSTR LastError) override;
    HRESULT STDMETHODCALLTYPE CopyFileFromPocketPC(BSTR* PocketPCFile, BSTR* DeskTopPCFile,
                                                   VARIANT_BOOL* Answer) override;
    HRESULT STDMETHODCALLTYPE CopyFileToPocketPC(BSTR* DeskTopPCFile, BSTR* PocketPCFile,
                                                 VARIANT_BOOL* Answer) override;
    HRESULT STDMETHODCALLTYPE DestroyPocketPCFile(BSTR strFileName, VARIANT_BOOL* Answer) override;
    HRESULT STDMETHODCALLTYPE Get_LastError(BSTR* Answer) override;
    HRESULT STDMETHODCALLTYPE GetDLLVersion(BSTR* Answer) override;
    HRESULT STDMETHODCALLTYPE MoveFromPPC(BSTR* fileDeskTop, BSTR* filePPC, VARIANT_BOOL* Answer) override;
    HRESULT STDMETHODCALLTYPE MoveToPPC(BSTR* fileDeskTop, BSTR* filePPC, VARIANT_BOOL* Answer) override;
    HRESULT STDMETHODCALLTYPE SearchForPocketPCFile(BSTR* fName, VARIANT_BOOL* Answer) override;

private:
    // Replaces LastError whole; throws std::bad_alloc and leaves the old text then.
    void StoreLastError(const std::wstring& text);

    // A device method: False with the device library's message when rapi.dll cannot be
    // loaded (before the method's own work, so no other text is stored then); otherwise
    // the body's answer. The call's trace line gets the answer, result and LastError.
    template <class Body>
    HRESULT AnswerDeviceMethod(trace::Call& call, VARIANT_BOOL* answer, std::initializer_list<BSTR*> references,
                               Body&& body) noexcept {
        const HRESULT result = AnswerBoolean(answer, references, [&] {
            // A call that arrives while this thread's device work calls out (an event
            // handler, or a message its wait dispatched) does not run inside that work.
            std::wstring busy;
            if (DeviceCallReentered(&busy)) {
                StoreLastError(busy);
                return false;
            }
            if (!DeviceLibraryReady()) {
                StoreLastError(DeviceLibraryMessage());
                return false;
            }
            try {
                return body();
            } catch (const DeviceBusy& refused) {
                StoreLastError(refused.text);
                return false;
            }
        });
        if (call) {
            call.Answer(!answer ? "(no answer)" : *answer ? "True" : "False");
            call.Result(result);
            call.Detail("LastError", lastError_, SysStringLen(lastError_));
        }
        return result;
    }

    // The bodies of the device methods; each answers True or False.
    bool CopyFromDevice(BSTR* PocketPCFile, BSTR* DeskTopPCFile);
    bool CopyToDevice(BSTR* DeskTopPCFile, BSTR* PocketPCFile);
    bool Destroy(BSTR strFileName);
    bool MoveFromDevice(BSTR* fileDeskTop, BSTR* filePPC);
    bool MoveToDevice(BSTR* fileDeskTop, BSTR* filePPC);
    bool Search(BSTR* fName);
    // True when a search shows the device file with exactly `expected` bytes.
    static bool ConfirmDeviceFileSize(const PathText& devicePath, long long expected);

    // What a copy to the device leaves for the move that called it: the bytes it sent
    // (-1 after a failure), and a half-written device file it could not delete inside the
    // move's bracket, which the move deletes once its own bracket has closed.
    static std::wstring PartialFileNote(const PathText& devicePath);
    long long bytesSentByCopy_ = -1;
    bool movingToDevice_ = false;
    bool partialDeviceFileLeft_ = false;

    ModuleReference moduleReference_;
    volatile LONG references_ = 1;
    BSTR lastError_ = nullptr;  // no string at all until a text is stored
};
