/*
 * Shared fuzz helpers. Fail reports a broken property and aborts. Reader takes values off the
 * front of the input and yields zeros and empty spans once it is used up. GuardedBuffer maps
 * writable pages followed by one no-access page and copies each input flush against that page.
 */
#include "support/fuzz_support.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fuzz {

void Fail(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

uint8_t Reader::U8() {
    return pos_ < size_ ? data_[pos_++] : 0;
}

uint16_t Reader::U16() {
    uint16_t lo = U8();
    // The first byte read is the low one, so the bytes 0x34, 0x12 give 0x1234; U32 builds on this
    // the same way.
    return static_cast<uint16_t>(lo | (uint16_t(U8()) << 8));
}

uint32_t Reader::U32() {
    uint32_t lo = U16();
    return lo | (uint32_t(U16()) << 16);
}

std::span<const uint8_t> Reader::Bytes(size_t n) {
    size_t take = n < left() ? n : left();
    std::span<const uint8_t> out(data_ + pos_, take);
    pos_ += take;
    return out;
}

std::span<const uint8_t> Reader::Rest() {
    return Bytes(left());
}

GuardedBuffer::GuardedBuffer(size_t capacity) {
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    // Rounds the capacity up to whole pages, so 5000 bytes on 4096-byte pages becomes 8192; the
    // extra page in mapping_ is the guard.
    capacity_ = (capacity + page - 1) / page * page;
    mapping_ = capacity_ + page;
    void* p = mmap(nullptr, mapping_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::runtime_error("cannot map a guarded buffer");
    }
    memory_ = static_cast<uint8_t*>(p);
    mprotect(memory_ + capacity_, page, PROT_NONE);
}

GuardedBuffer::~GuardedBuffer() {
    munmap(memory_, mapping_);
}

uint8_t* GuardedBuffer::Place(std::span<const uint8_t> bytes) {
    if (bytes.size() > capacity_) {
        throw std::length_error("input larger than the guarded buffer");
    }
    // Aligning the end rather than the start makes the byte after the last one the guard page; an
    // empty span gets the guard page's own address.
    uint8_t* start = memory_ + capacity_ - bytes.size();
    // An empty span's data may be null, so memcpy is not called with it.
    if (!bytes.empty()) {
        std::memcpy(start, bytes.data(), bytes.size());
    }
    return start;
}

} // namespace fuzz
