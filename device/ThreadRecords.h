// Per-thread data of one module, kept in one TLS slot of the module's own instead of
// compiler thread-local variables: MinGW emulates those with a slot per load of a DLL that
// is never given back, so a host that unloads and reloads the DLL runs out of slots.
//
// The slot is taken by Reserve when the DLL loads, or else at the first use (with a
// compare-exchange, so that programs linking the code directly work as the DLL does), and
// given back by ReleaseAll. A thread's record
// is made at its first use; when the thread ends its data goes back to new and the record
// waits for the next thread, so short threads leave nothing behind. Every record stays on
// one list until ReleaseAll frees them all. No lock: a record is claimed by one
// compare-exchange and pushed onto the list by another, and records are never unlinked
// while the module is in use.
#pragma once

#include <windows.h>

#include <atomic>
#include <new>

// The C++ runtime's per-thread exception state (__cxa_eh_globals of the Itanium C++ ABI,
// as GCC lays it out on x86): a DLL keeps it in its own thread records instead of the
// runtime's emulated thread-local variable (ExceptionGlobals.cpp).
struct ExceptionState {
    void* caughtExceptions = nullptr;
    unsigned int uncaughtExceptions = 0;
};

// Defined once by each DLL that links ExceptionGlobals.cpp: the calling thread's exception
// state, or nullptr when none can be had.
ExceptionState* ThreadExceptionState();

// ExceptionGlobals.cpp: frees what the C++ runtime keeps for exceptions, at the DLL's unload.
void ReleaseExceptionRuntime();

template <class Data>
class ThreadRecords {
public:
    constexpr ThreadRecords() = default;
    ThreadRecords(const ThreadRecords&) = delete;
    ThreadRecords& operator=(const ThreadRecords&) = delete;

    // The calling thread's data, made on its first use; nullptr when no memory or no TLS
    // slot is left, or once ReleaseAll has run. Keeps the thread's last-error code.
    Data* Mine() {
        const DWORD lastError = GetLastError();
        Data* data = nullptr;
        const DWORD slot = closed_.load() ? TLS_OUT_OF_INDEXES : Slot();
        if (slot != TLS_OUT_OF_INDEXES) {
            Record* record = static_cast<Record*>(TlsGetValue(slot));
            if (!record && (record = Claim()) != nullptr && !TlsSetValue(slot, record)) {
                Return(record);
                record = nullptr;
            }
            if (record) data = &record->data;
        }
        SetLastError(lastError);
        return data;
    }

    // The calling thread's data if it has made any; nullptr otherwise.
    Data* Existing() const {
        const DWORD slot = slot_.load();
        if (slot == TLS_OUT_OF_INDEXES) return nullptr;
        const DWORD lastError = GetLastError();
        Record* record = static_cast<Record*>(TlsGetValue(slot));
        SetLastError(lastError);
        return record ? &record->data : nullptr;
    }

    // The module loads (DLL_PROCESS_ATTACH): takes the slot now, so that a DLL that could
    // not have one never loads. Without it every thread would share the fallback state
    // that callers of Mine() keep for a missing record, the C++ runtime's exception state
    // among it. False when no slot is left.
    bool Reserve() { return !closed_.load() && Slot() != TLS_OUT_OF_INDEXES; }

    // The calling thread ends (DLL_THREAD_DETACH): its data is released.
    void ThreadEnded() {
        const DWORD slot = slot_.load();
        if (slot == TLS_OUT_OF_INDEXES) return;
        Record* record = static_cast<Record*>(TlsGetValue(slot));
        if (!record) return;
        TlsSetValue(slot, nullptr);
        Return(record);
    }

    // The module unloads (DLL_PROCESS_DETACH by FreeLibrary): frees the data of every thread,
    // the records and the slot. No other thread may be using the records then.
    void ReleaseAll() {
        closed_.store(true);
        const DWORD slot = slot_.exchange(TLS_OUT_OF_INDEXES);
        for (Record* record = records_.exchange(nullptr); record;) {
            Record* next = record->next;
            record->~Record();
            HeapFree(GetProcessHeap(), 0, record);
            record = next;
        }
        if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
    }

private:
    struct Record {
        Data data;
        Record* next = nullptr;
        std::atomic<bool> inUse{true};
    };

    DWORD Slot() {
        const DWORD slot = slot_.load();
        if (slot != TLS_OUT_OF_INDEXES) return slot;
        const DWORD fresh = TlsAlloc();
        if (fresh == TLS_OUT_OF_INDEXES) return fresh;
        DWORD expected = TLS_OUT_OF_INDEXES;
        if (slot_.compare_exchange_strong(expected, fresh)) return fresh;
        TlsFree(fresh);  // another thread was first
        return expected;
    }

    // A record left by an ended thread, or a new one. The process heap, not operator new:
    // the exception runtime comes here, and the nothrow operator new itself throws and
    // catches inside.
    Record* Claim() {
        for (Record* record = records_.load(); record; record = record->next) {
            bool free = false;
            if (record->inUse.compare_exchange_strong(free, true)) return record;
        }
        void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(Record));
        if (!memory) return nullptr;
        Record* record = new (memory) Record();
        record->next = records_.load();
        while (!records_.compare_exchange_weak(record->next, record)) {
        }
        return record;
    }

    // The data goes back to new (releasing what it holds) and the record to the pool.
    static void Return(Record* record) {
        record->data.~Data();
        new (&record->data) Data();
        record->inUse.store(false);
    }

    std::atomic<DWORD> slot_{TLS_OUT_OF_INDEXES};
    std::atomic<Record*> records_{nullptr};
    std::atomic<bool> closed_{false};
};
