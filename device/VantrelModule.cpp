#include "VantrelModule.h"

#include "RapiApi.h"

namespace {

// Trivially destructible, so thread exit runs none of our code; the text itself is
// released when the next one replaces it.
thread_local std::wstring* pendingMessage = nullptr;

}  // namespace

void SetPendingMessage(const std::wstring& text) {
    if (!pendingMessage) {
        pendingMessage = new std::wstring(text);
    } else {
        *pendingMessage = text;
    }
}

std::wstring GetPendingMessage() { return pendingMessage ? *pendingMessage : std::wstring(); }

void ConnectDevice() {
    RAPIINIT init{};
    init.cbSize = sizeof(init);
    init.heRapiInit = nullptr;
    init.hrRapiInit = S_OK;
    const HRESULT started = CeRapiInitEx(&init);
    // A library whose session is not counted refuses a nested start with this code; the
    // outer bracket is then still open, which is all a nested caller needs.
    if (started == S_OK || started == CERAPI_E_ALREADYINITIALIZED) return;

    struct CloseFailedStart {
        ~CloseFailedStart() { CeRapiUninit(); }
    } closeFailedStart;
    const HRESULT code = CeRapiGetError();
    SetPendingMessage(L"Failed to initialise RAPI with device with error " +
                      std::to_wstring(static_cast<long>(code)));
}
