// The connection point of DVantrelDeviceEvents: sinks advise through IConnectionPoint
// and get Progress through IDispatch::Invoke (dispid 1), as every automation client's
// event binding expects: WithEvents, WScript.ConnectObject, .NET's and C++ sinks.
#pragma once

#include <windows.h>
#include <ocidl.h>
#include <olectl.h>

#include <string>
#include <utility>
#include <vector>

namespace devicekit {

class ProgressEvents final : public IConnectionPoint {
public:
    // The container is the object that holds this one; references go to it.
    explicit ProgressEvents(IConnectionPointContainer* container) : container_(container) {
        InitializeCriticalSection(&sinksLock_);
    }
    ~ProgressEvents();
    ProgressEvents(const ProgressEvents&) = delete;
    ProgressEvents& operator=(const ProgressEvents&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return container_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return container_->Release(); }

    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override;
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override;
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** connections) override;

    bool HasSinks();
    // Raises Progress on every sink; true when one of them set cancel. A sink that fails
    // or is gone meanwhile is passed over.
    bool Raise(double bytesDone, double bytesTotal);
    // Raises FileDone (dispid 2) on every sink.
    void RaiseFileDone(const std::wstring& source, const std::wstring& target, bool copied, HRESULT code);

private:
    IConnectionPointContainer* container_;
    // The object may be called from several threads at once (threading model Both).
    CRITICAL_SECTION sinksLock_;
    std::vector<std::pair<DWORD, IDispatch*>> sinks_;
    DWORD nextCookie_ = 1;
};

// An enumeration of the one connection point, for EnumConnectionPoints.
HRESULT EnumerateOnePoint(IConnectionPoint* point, IEnumConnectionPoints** points);

}  // namespace devicekit
