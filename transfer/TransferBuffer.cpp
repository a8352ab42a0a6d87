#include "TransferBuffer.h"

#include <new>

// Fresh pages from the system are already zero, and pages never touched cost nothing:
// a small copy does not pay for writing five megabytes of zeros.
TransferBuffer::TransferBuffer(std::size_t bytes)
    : bytes_(bytes ? bytes : 1),
      data_(static_cast<BYTE*>(VirtualAlloc(nullptr, bytes_, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {
    if (!data_) throw std::bad_alloc();
}

TransferBuffer::~TransferBuffer() { VirtualFree(data_, 0, MEM_RELEASE); }
