#include "host/flash.h"

#include <sys/mman.h>

#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace host {

namespace {

// A file of erased flash (all 0xFF) per window size, made once per process.
// Mapping it privately over a window erases the window without touching its
// pages: each page is read from the file when first used and copied only
// when written. -1 when the system has no anonymous files.
// Where windows are asked to go (a hint; any free place is taken otherwise).
constexpr uintptr_t kMappingHint = 0x70000000u;

int ErasedTemplate(uint32_t size) {
    static std::map<uint32_t, int> templates;
    auto it = templates.find(size);
    if (it != templates.end()) {
        return it->second;
    }
    int fd = memfd_create("erased-flash", 0);
    if (fd >= 0) {
        std::vector<uint8_t> chunk(1u << 16, 0xFF);
        for (uint32_t done = 0; done < size; done += uint32_t(chunk.size())) {
            if (write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) {
                close(fd);
                fd = -1;
                break;
            }
        }
    }
    templates[size] = fd;
    return fd;
}

} // namespace

FlashWindow::FlashWindow(uint32_t size)
    : base_(static_cast<uint32_t>(kTop - size)), size_(size), memory_(nullptr), mapping_size_(0) {
    if (size == 0 || size % kPageSize != 0) {
        throw std::invalid_argument("flash window size must be a non-zero multiple of 4 KiB");
    }
    mapping_size_ = size_t(size) + kPageSize;
    // The same address is asked for each time, so that a window made after
    // another one was destroyed reuses its place: under qemu-i386 unhinted
    // mappings march up the 32-bit space and, after some hundred windows in
    // one process, reach addresses ASan does not cover.
    void* p = mmap(reinterpret_cast<void*>(kMappingHint), mapping_size_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::runtime_error("cannot map the flash window");
    }
    memory_ = static_cast<uint8_t*>(p);
#if defined(__SANITIZE_ADDRESS__)
    // Mappings of earlier windows or heap blocks may have left their shadow
    // poisoned at these addresses; the window is plain memory.
    ASAN_UNPOISON_MEMORY_REGION(memory_, size_);
#endif
    // The page after the top of the window is never readable: nothing lies
    // above 4 GiB.
    mprotect(memory_ + size_, kPageSize, PROT_NONE);
    Erase();
}

FlashWindow::~FlashWindow() {
    munmap(memory_, mapping_size_);
}

uint8_t* FlashWindow::At(uint32_t address) const {
    if (!Contains(address)) {
        return nullptr;
    }
    return memory_ + (address - base_);
}

void FlashWindow::Write(uint32_t address, std::span<const uint8_t> bytes) {
    if (!Contains(address, bytes.size())) {
        throw std::out_of_range("flash write outside the flash window");
    }
    std::memcpy(At(address), bytes.data(), bytes.size());
}

std::vector<uint8_t> FlashWindow::Read(uint32_t address, uint32_t length) const {
    if (!Contains(address, length)) {
        throw std::out_of_range("flash read outside the flash window");
    }
    const uint8_t* p = At(address);
    return std::vector<uint8_t>(p, p + length);
}

void FlashWindow::Erase() {
    ClearGuards();
    int fd = ErasedTemplate(size_);
    if (fd >= 0 && mmap(memory_, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0) !=
                       MAP_FAILED) {
        return;
    }
    std::memset(memory_, 0xFF, size_);
}

void FlashWindow::Load(std::span<const uint8_t> image) {
    if (image.size() != size_) {
        throw std::invalid_argument("flash image size differs from the flash window");
    }
    ClearGuards();
    std::memcpy(memory_, image.data(), size_);
}

void FlashWindow::Guard(uint32_t address) {
    if (!Contains(address)) {
        return; // past the top: the permanent guard page already covers it
    }
    uint32_t page = address & ~(kPageSize - 1);
    mprotect(memory_ + (page - base_), kPageSize, PROT_NONE);
    guards_.push_back(page);
}

void FlashWindow::ClearGuards() {
    for (uint32_t page : guards_) {
        mprotect(memory_ + (page - base_), kPageSize, PROT_READ | PROT_WRITE);
    }
    guards_.clear();
}

} // namespace host
