#include "VantrelModule.h"

#include "RapiApi.h"
#include "ThreadRecords.h"

#include <new>

namespace {

struct ThreadData {
    std::wstring pendingMessage;  // empty at first
    ExceptionState exceptions;    // used by the DLL's exception runtime only
};

// Constant-initialised: usable before and after the module's static constructors run.
ThreadRecords<ThreadData> threads;

}  // namespace

void SetPendingMessage(const std::wstring& text) {
    ThreadData* mine = threads.Mine();
    if (!mine) throw std::bad_alloc();
    mine->pendingMessage = text;
}

std::wstring GetPendingMessage() {
    const ThreadData* mine = threads.Existing();
    return mine ? mine->pendingMessage : std::wstring();
}

bool ReserveThreadData() { return threads.Reserve(); }
void ReleaseThreadData() { threads.ThreadEnded(); }
void ReleaseAllThreadData() { threads.ReleaseAll(); }

ExceptionState* ThreadExceptionState() {
    ThreadData* mine = threads.Mine();
    return mine ? &mine->exceptions : nullptr;
}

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
