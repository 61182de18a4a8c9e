// Emulated flash: the top of the 32-bit address space backed by an image.
// The window is host memory with an unreadable guard page right after its
// top; any other page of it can be made unreadable too, so that a read past
// a region faults the test instead of passing silently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace host {

class FlashWindow {
  public:
    static constexpr uint32_t kPageSize = 0x1000;
    // The window ends at the top of the 32-bit space (4 GiB).
    static constexpr uint64_t kTop = 0x100000000ull;

    // A window of `size` bytes (a multiple of 4 KiB) ending at 4 GiB, erased.
    explicit FlashWindow(uint32_t size = 0x1000000);
    ~FlashWindow();
    FlashWindow(const FlashWindow&) = delete;
    FlashWindow& operator=(const FlashWindow&) = delete;

    uint32_t base() const { return base_; }
    uint32_t size() const { return size_; }
    bool Contains(uint32_t address, uint64_t length = 1) const {
        return address >= base_ && uint64_t(address) + length <= kTop;
    }

    // Host pointer for a flash address, or null outside the window.
    uint8_t* At(uint32_t address) const;

    // Writes bytes at an address; they must lie inside the window.
    void Write(uint32_t address, std::span<const uint8_t> bytes);
    std::vector<uint8_t> Read(uint32_t address, uint32_t length) const;
    // Every byte of the window set to 0xFF (erased flash).
    void Erase();
    // The whole window's contents (size() bytes) replaced.
    void Load(std::span<const uint8_t> image);
    std::vector<uint8_t> Image() const { return Read(base_, size_); }

    // Makes the page holding `address` unreadable until ClearGuards; the
    // address should be the first byte past a page-aligned region end.
    void Guard(uint32_t address);
    void ClearGuards();
    // Whether the page holding `address` is made unreadable by Guard.
    bool Guarded(uint32_t address) const;

    // For runs of the shipped image, which reads flash in place: the window's
    // bytes are also shown, read-only, at their real addresses, from base()
    // up to the last page of the 32-bit space (which this process cannot
    // map; reads of it are emulated). Both views share the same bytes, and
    // guards apply to both. Only one window at a time has this view: a later
    // call on another window moves it there. False, with `error` set, when
    // the addresses are in use or the bytes cannot be shared.
    bool MapAlias(std::string& error);
    bool alias_mapped() const;
    // The first address past the real-address view (the last page's start).
    static constexpr uint32_t kAliasEnd = 0xFFFFF000u;

  private:
    uint32_t base_;
    uint32_t size_;
    uint8_t* memory_; // size_ bytes, then one PROT_NONE page
    size_t mapping_size_;
    std::vector<uint32_t> guards_;
    int shared_fd_ = -1; // the bytes, once shared with the real-address view
    bool ShareBytes(std::string& error);
};

} // namespace host
