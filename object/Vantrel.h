// The Vantrel automation object: its one data member LastError and the members of its
// default dual interface _Vantrel, on the module's automation base.
//   Vantrel.cpp       LastError and the informational members
//   Copies.cpp        CopyFileFromPocketPC, CopyFileToPocketPC
//   Moves.cpp         MoveFromPPC, MoveToPPC
//   DeviceLookup.cpp  SearchForPocketPCFile, DestroyPocketPCFile
#pragma once

#include "AutomationObject.h"
#include "PathText.h"
#include "ProgIds.h"
#include "DeviceLock.h"
#include "RapiApi.h"
#include "Trace.h"
#include "TypeLibrary.h"
#include "VantrelInterface.h"

#include <windows.h>
#include <oaidl.h>

#include <initializer_list>
#include <string>

class Vantrel final
    : public automation::Object<_Vantrel, IID__Vantrel, typelibrary::VantrelLibrary, kVantrelProgId> {
public:
    Vantrel() = default;  // holds a reference count of 1
    ~Vantrel() override;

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
    void TraceLastError(trace::Call& call) const noexcept override;

    // Replaces LastError whole; throws std::bad_alloc and leaves the old text then.
    void StoreLastError(const std::wstring& text);

    // A member that answers a Boolean: False unless the body runs to its end and says True.
    // Without the strings it was given by reference the member answers False and E_POINTER.
    template <class Body>
    HRESULT AnswerBoolean(VARIANT_BOOL* answer, std::initializer_list<BSTR*> references, Body&& body) noexcept {
        if (!answer) return NullPointer();
        *answer = VARIANT_FALSE;
        for (BSTR* reference : references) {
            if (!reference) return NullPointer();
        }
        return GuardBoundary([&] { *answer = body() ? VARIANT_TRUE : VARIANT_FALSE; });
    }

    // A member that answers text: no string unless the body runs to its end.
    template <class Body>
    HRESULT AnswerText(BSTR* answer, Body&& body) noexcept {
        if (!answer) return NullPointer();
        *answer = nullptr;
        return GuardBoundary([&] { *answer = body(); });
    }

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
        automation::TraceAnswer(call, answer);
        return Traced(call, result);
    }

    // The bodies of the device methods; each answers True or False and stores LastError.
    bool MoveFromPPCBody(const PathText& desktopPath, const PathText& devicePath);
    bool MoveToPPCBody(const PathText& desktopPath, const PathText& devicePath);
    bool SearchBody(const PathText& path);
    bool DestroyBody(const PathText& path);
    // Deletes a device file in a connection bracket of its own (nested in the caller's).
    static bool DeleteInBracket(const PathText& path);
    // True when a search shows the device file with exactly `expected` bytes.
    static bool ConfirmDeviceFileSize(const PathText& devicePath, long long expected);

    BSTR lastError_ = nullptr;  // no string at all until a text is stored
};

// A copy of a BSTR, byte for byte (null stays null); throws std::bad_alloc.
BSTR CopyText(BSTR text);
BSTR AllocateText(const std::wstring& text);
