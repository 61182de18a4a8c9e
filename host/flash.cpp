#include "host/flash.h"
#include "host/high_memory.h"

#include <sys/mman.h>

#include <unistd.h>

#include <cstdio>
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

// The window whose bytes are shown at their real addresses, and the range
// that view covers.
const FlashWindow* g_alias_owner = nullptr;
uintptr_t g_alias_start = 0;
size_t g_alias_size = 0;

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
    if (g_alias_owner == this) {
        munmap(reinterpret_cast<void*>(g_alias_start), g_alias_size);
        FenceHighMemoryAgain(g_alias_start, g_alias_size);
        g_alias_owner = nullptr;
        g_alias_size = 0;
    }
    munmap(memory_, mapping_size_);
    if (shared_fd_ >= 0) {
        close(shared_fd_);
    }
}

bool FlashWindow::ShareBytes(std::string& error) {
    if (shared_fd_ >= 0) {
        return true;
    }
    int fd = memfd_create("flash-window", 0);
    if (fd < 0 || ftruncate(fd, size_) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        error = "cannot make a shared file for the flash window";
        return false;
    }
    // Guarded pages cannot be read: lift the guards while copying.
    std::vector<uint32_t> guards = guards_;
    ClearGuards();
    for (size_t done = 0; done < size_;) {
        ssize_t n = pwrite(fd, memory_ + done, size_ - done, off_t(done));
        if (n <= 0) {
            close(fd);
            error = "cannot copy the flash window into its shared file";
            return false;
        }
        done += size_t(n);
    }
    if (mmap(memory_, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) == MAP_FAILED) {
        close(fd);
        error = "cannot map the flash window's shared file";
        return false;
    }
    shared_fd_ = fd;
    for (uint32_t page : guards) {
        Guard(page);
    }
    return true;
}

bool FlashWindow::alias_mapped() const {
    return g_alias_owner == this;
}

bool FlashWindow::MapAlias(std::string& error) {
    if (g_alias_owner == this) {
        return true;
    }
    if (!ShareBytes(error)) {
        return false;
    }
    if (g_alias_size != 0) {
        munmap(reinterpret_cast<void*>(g_alias_start), g_alias_size);
        FenceHighMemoryAgain(g_alias_start, g_alias_size);
        g_alias_owner = nullptr;
        g_alias_size = 0;
    }
    const size_t size = base_ < kAliasEnd ? size_t(kAliasEnd - base_) : 0;
    if (size != 0) {
        void* want = reinterpret_cast<void*>(uintptr_t(base_));
        ReleaseHighMemory(uintptr_t(base_), size);
        void* p = mmap(want, size, PROT_READ, MAP_SHARED | MAP_FIXED_NOREPLACE, shared_fd_, 0);
        if (p == MAP_FAILED || p != want) {
            if (p != MAP_FAILED) {
                munmap(p, size);
            }
            FenceHighMemoryAgain(uintptr_t(base_), size);
            char buf[96];
            std::snprintf(
                buf, sizeof buf,
                "cannot show the flash window at its address 0x%08X: the address is in use", base_);
            error = buf;
            return false;
        }
    }
    g_alias_owner = this;
    g_alias_start = uintptr_t(base_);
    g_alias_size = size;
    for (uint32_t page : guards_) {
        if (page < kAliasEnd) {
            mprotect(reinterpret_cast<void*>(uintptr_t(page)), kPageSize, PROT_NONE);
        }
    }
    return true;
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
    if (shared_fd_ >= 0) {
        // Shared with the real-address view: erased in place.
        std::memset(memory_, 0xFF, size_);
        return;
    }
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
    if (g_alias_owner == this && page < kAliasEnd) {
        mprotect(reinterpret_cast<void*>(uintptr_t(page)), kPageSize, PROT_NONE);
    }
    guards_.push_back(page);
}

void FlashWindow::ClearGuards() {
    for (uint32_t page : guards_) {
        mprotect(memory_ + (page - base_), kPageSize, PROT_READ | PROT_WRITE);
        if (g_alias_owner == this && page < kAliasEnd) {
            mprotect(reinterpret_cast<void*>(uintptr_t(page)), kPageSize, PROT_READ);
        }
    }
    guards_.clear();
}

bool FlashWindow::Guarded(uint32_t address) const {
    const uint32_t page = address & ~(kPageSize - 1);
    for (uint32_t g : guards_) {
        if (g == page) {
            return true;
        }
    }
    return false;
}

} // namespace host
