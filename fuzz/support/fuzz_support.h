// Helpers shared by the fuzz targets: reading structured values from the
// fuzzer's bytes, placing bytes so that any read past them faults, and a
// check that stops the run with a message when a property does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz {

// Prints the message with the file and line, then aborts: libFuzzer saves the
// input as a crash. Used for properties, not for input validation.
[[noreturn]] void Fail(const char* file, int line, const char* what);

#define FUZZ_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            ::fuzz::Fail(__FILE__, __LINE__, #cond);                                               \
        }                                                                                          \
    } while (0)

// Takes values off the front of the input; once it is used up every value
// reads as 0 and every byte run is empty.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t left() const { return size_ - pos_; }

    uint8_t U8();
    uint16_t U16();
    uint32_t U32();
    bool Bool() { return (U8() & 1) != 0; }
    // A value in [0, bound); 0 when bound is 0.
    uint32_t Below(uint32_t bound) { return bound == 0 ? 0 : U32() % bound; }
    // Up to n bytes (fewer when the input runs out).
    std::span<const uint8_t> Bytes(size_t n);
    // Everything not read yet.
    std::span<const uint8_t> Rest();

  private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Host memory whose last byte is followed by an unreadable page: bytes placed
// with Place() end exactly at that page, so a read one byte past them faults.
class GuardedBuffer {
  public:
    explicit GuardedBuffer(size_t capacity);
    ~GuardedBuffer();
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;

    // Copies the bytes so that they end at the guard page; returns their
    // start. The bytes must fit the capacity.
    uint8_t* Place(std::span<const uint8_t> bytes);
    size_t capacity() const { return capacity_; }

  private:
    uint8_t* memory_;
    size_t capacity_; // readable bytes in front of the guard page
    size_t mapping_;
};

} // namespace fuzz
