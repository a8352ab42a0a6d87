// The byte array a copy moves a file through: by default elements 0 to TransferLimit (the
// one-request copies of Vantrel), or the piece size of a streamed copy; zero-filled,
// created anew for each copy and released when the copy returns.
#pragma once

#include <windows.h>

#include <cstddef>

constexpr DWORD TransferLimit = 5242880;  // the most one transfer reads or writes

class TransferBuffer {
public:
    static constexpr std::size_t Size = static_cast<std::size_t>(TransferLimit) + 1;

    explicit TransferBuffer(std::size_t bytes = Size);  // throws std::bad_alloc
    ~TransferBuffer();
    TransferBuffer(const TransferBuffer&) = delete;
    TransferBuffer& operator=(const TransferBuffer&) = delete;

    BYTE* Data() { return data_; }
    const BYTE* Data() const { return data_; }
    std::size_t Bytes() const { return bytes_; }

private:
    std::size_t bytes_;
    BYTE* data_;
};
