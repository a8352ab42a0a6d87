// Connected and Disconnect: the shared link itself.
#include "VantrelDevice.h"

#include "OwnedSession.h"
#include "RapiApi.h"
#include "SharedLink.h"

using namespace devicekit;

HRESULT VantrelDevice::Connected(LONG timeoutMs, VARIANT_BOOL* answer) {
    trace::Call call("VantrelDevice.Connected");
    call.Argument(static_cast<DWORD>(timeoutMs));
    if (!answer) return Traced(call, Fail(E_POINTER, L"Invalid pointer."));
    *answer = VARIANT_FALSE;
    bool up = false;
    HRESULT startCode = S_OK;
    std::wstring startText;
    FailureSource startSource = FailureSource::None;
    const HRESULT ran = Run([&] {
        const DWORD timeout = timeoutMs < 0 ? DefaultStartTimeout() : static_cast<DWORD>(timeoutMs);
        LinkUse use(timeout, LinkUse::Quiet{});
        if (use.Up()) {
            // A link held from an earlier call may have gone since: one call tells, and a
            // link failure starts it again within the same wait (the one confirmation of a
            // link failure, which also serves a library without CeGetFileAttributes).
            if (LinkConfirmedDown()) {
                NoteLinkFailed();
                use.Renew();
            }
        }
        up = use.Up();
        startCode = use.StartCode();
        startText = use.StartText();
        startSource = use.StartSource();
    });
    if (FAILED(ran)) return Traced(call, ran);
    // False is an answer, not a failure: the start's code and text stay for the caller.
    if (!up) Note(startCode, startText, startSource);
    *answer = up ? VARIANT_TRUE : VARIANT_FALSE;
    automation::TraceAnswer(call, answer);
    return Traced(call, S_OK);
}

HRESULT VantrelDevice::Disconnect() {
    trace::Call call("VantrelDevice.Disconnect");
    return Traced(call, Run([] { devicekit::Release(); }));
}
