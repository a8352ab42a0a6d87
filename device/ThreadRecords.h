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
//
// A thread can call in after its own thread-end notification (a host's thread_local
// destructor, run later in the thread's exit): the slot marks such a thread, its record
// keeps a handle to the thread, and the record is taken back by a later claim once the
// thread has gone.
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
            void* value = TlsGetValue(slot);
            Record* record = value == Ended() ? nullptr : static_cast<Record*>(value);
            if (!record && (record = Claim(value == Ended())) != nullptr && !TlsSetValue(slot, record)) {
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
        void* value = TlsGetValue(slot);
        SetLastError(lastError);
        return value && value != Ended() ? &static_cast<Record*>(value)->data : nullptr;
    }

    // The module loads (DLL_PROCESS_ATTACH): takes the slot now, so that a DLL that could
    // not have one never loads. Without it every thread would share the fallback state
    // that callers of Mine() keep for a missing record, the C++ runtime's exception state
    // among it. False when no slot is left.
    bool Reserve() { return !closed_.load() && Slot() != TLS_OUT_OF_INDEXES; }

    // The calling thread ends (DLL_THREAD_DETACH): its data is released, and the thread
    // is marked as one that will not be told again.
    void ThreadEnded() {
        const DWORD slot = slot_.load();
        if (slot == TLS_OUT_OF_INDEXES) return;
        void* value = TlsGetValue(slot);
        TlsSetValue(slot, Ended());
        if (value && value != Ended()) Return(static_cast<Record*>(value));
    }

    // The module unloads (DLL_PROCESS_DETACH by FreeLibrary): frees the data of every thread,
    // the records and the slot. No other thread may be using the records then.
    void ReleaseAll() {
        closed_.store(true);
        const DWORD slot = slot_.exchange(TLS_OUT_OF_INDEXES);
        for (Record* record = records_.exchange(nullptr); record;) {
            Record* next = record->next;
            if (record->endedOwner) CloseHandle(record->endedOwner);
            record->~Record();
            HeapFree(GetProcessHeap(), 0, record);
            record = next;
        }
        if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
    }

private:
    enum State { kFree, kInUse, kEndedThread, kChanging };

    struct Record {
        Data data;
        Record* next = nullptr;
        std::atomic<int> state{kChanging};
        // kEndedThread: the thread that has it, whose end no notification tells.
        HANDLE endedOwner = nullptr;
    };

    // The slot's value for a thread past its thread-end notification that has no record.
    static void* Ended() { return reinterpret_cast<void*>(static_cast<UINT_PTR>(1)); }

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
    Record* Claim(bool threadEnded) {
        Record* record = nullptr;
        for (Record* each = records_.load(); each && !record; each = each->next) {
            int free = kFree;
            if (each->state.compare_exchange_strong(free, kChanging)) record = each;
        }
        // Records of ended threads that called in late, once those threads have gone.
        // Taken first, so that only one claimer ever waits on the record's handle.
        for (Record* each = records_.load(); each && !record; each = each->next) {
            int ended = kEndedThread;
            if (!each->state.compare_exchange_strong(ended, kChanging)) continue;
            if (!each->endedOwner || WaitForSingleObject(each->endedOwner, 0) != WAIT_OBJECT_0) {
                each->state.store(kEndedThread);  // its thread is still running
                continue;
            }
            CloseHandle(each->endedOwner);
            each->endedOwner = nullptr;
            each->data.~Data();
            new (&each->data) Data();
            record = each;
        }
        if (!record) {
            void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(Record));
            if (!memory) return nullptr;
            record = new (memory) Record();
            record->next = records_.load();
            while (!records_.compare_exchange_weak(record->next, record)) {
            }
        }
        // Without a handle to the thread the record stays its own until ReleaseAll.
        if (threadEnded &&
            !DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &record->endedOwner,
                             SYNCHRONIZE, FALSE, 0))
            record->endedOwner = nullptr;
        record->state.store(threadEnded ? kEndedThread : kInUse);
        return record;
    }

    // The data goes back to new (releasing what it holds) and the record to the pool.
    static void Return(Record* record) {
        if (record->endedOwner) CloseHandle(record->endedOwner);
        record->endedOwner = nullptr;
        record->data.~Data();
        new (&record->data) Data();
        record->state.store(kFree);
    }

    std::atomic<DWORD> slot_{TLS_OUT_OF_INDEXES};
    std::atomic<Record*> records_{nullptr};
    std::atomic<bool> closed_{false};
};
