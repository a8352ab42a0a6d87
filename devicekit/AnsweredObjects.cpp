/*
 * Copies texts into BSTRs and steps through a fixed list of dispatch items for a COM client. The
 * enumerator holds its own reference to each item until its destructor runs, so it can outlive the
 * collection. Next, Skip and Reset move one position, which Clone copies.
 */
#include "AnsweredObjects.h"

namespace devicekit {

HRESULT TextOut(const std::wstring& text, BSTR* out) noexcept {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

ItemEnumerator::ItemEnumerator(std::vector<IDispatch*> items, size_t position)
    : items_(std::move(items)), position_(position) {
    for (IDispatch* item : items_) item->AddRef();
}

ItemEnumerator::~ItemEnumerator() {
    for (IDispatch* item : items_) item->Release();
}

HRESULT ItemEnumerator::QueryInterface(REFIID riid, void** object) {
    if (!object) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumVARIANT)) {
        *object = static_cast<IEnumVARIANT*>(this);
        AddRef();
        return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG ItemEnumerator::Release() {
    const LONG left = InterlockedDecrement(&references_);
    if (left == 0) delete this;
    // The count comes from the local, since the object may already be deleted.
    return static_cast<ULONG>(left);
}

HRESULT ItemEnumerator::Next(ULONG wanted, VARIANT* out, ULONG* fetched) {
    // Without fetched, the result alone must tell the count, so one item at most may be asked for.
    if (!out || (wanted != 1 && !fetched)) return E_POINTER;
    ULONG given = 0;
    while (given < wanted && position_ < items_.size()) {
        VariantInit(&out[given]);
        V_VT(&out[given]) = VT_DISPATCH;
        V_DISPATCH(&out[given]) = items_[position_++];
        V_DISPATCH(&out[given])->AddRef();
        ++given;
    }
    if (fetched) *fetched = given;
    // With 3 items at position 2, Next(2) gives one item and S_FALSE.
    return given == wanted ? S_OK : S_FALSE;
}

HRESULT ItemEnumerator::Skip(ULONG count) {
    // Comparing with the remainder keeps position_ within the list and avoids an overflowing sum.
    const size_t left = items_.size() - position_;
    if (count > left) {
        position_ = items_.size();
        return S_FALSE;
    }
    position_ += count;
    return S_OK;
}

HRESULT ItemEnumerator::Reset() {
    position_ = 0;
    return S_OK;
}

HRESULT ItemEnumerator::Clone(IEnumVARIANT** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    // The vector copy can throw too, before the constructor adds any reference.
    try {
        *copy = new ItemEnumerator(items_, position_);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace devicekit
