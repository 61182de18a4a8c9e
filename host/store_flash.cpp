/*
 * Emulates NOR flash for the store writer on a FlashWindow. The constructor fills the STORE_FLASH
 * table with static functions that recover this object from Context. Program splits each call into
 * page-sized pieces, and each piece and each block erase asks PowerGone first. Each then advances
 * op_index_; only a completed one is added to counts_ and ops_. CutAt places the cut relative to
 * op_index_, so the cut is counted from the next operation on.
 */
#include "host/store_flash.h"

#include <cstdio>

namespace host {

const char* CutModeName(CutMode mode) {
    switch (mode) {
    case CutMode::Before:
        return "before";
    case CutMode::TornLowBit:
        return "torn (lowest bit)";
    case CutMode::TornHighBits:
        return "torn (all but the lowest bit)";
    case CutMode::EraseLowHalf:
        return "half erased (first half)";
    case CutMode::EraseHighHalf:
        return "half erased (second half)";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

StoreFlash::StoreFlash(FlashWindow& window) : window_(window) {
    flash_.Context = this;
    flash_.Read = &StoreFlash::Read;
    flash_.Program = &StoreFlash::Program;
    flash_.EraseBlock = &StoreFlash::EraseBlock;
    flash_.BlockSize = kBlockSize;
}

void StoreFlash::CutAt(uint64_t op, CutMode mode) {
    cut_armed_ = true;
    // op_index_ is never reset, not even by ResetCounts, so the cut is an absolute index. For
    // example, CutAt(3) when 10 operations are done cuts operation 13.
    cut_op_ = op_index_ + op;
    cut_mode_ = mode;
    cut_happened_ = false;
}

void StoreFlash::NoCut() {
    cut_armed_ = false;
    cut_happened_ = false;
}

void StoreFlash::ResetCounts() {
    counts_ = {};
    ops_.clear();
}

bool StoreFlash::PowerGone(bool* at_cut) {
    *at_cut = false;
    if (!cut_armed_) {
        return false;
    }
    // Once the cut operation has been seen, every later operation fails, even if cut_op_ was
    // passed in some other way.
    if (cut_happened_ || op_index_ > cut_op_) {
        return true;
    }
    if (op_index_ == cut_op_) {
        *at_cut = true;
        cut_happened_ = true;
    }
    return false;
}

BOOLEAN StoreFlash::Read(void* context, uint32_t address, void* buffer, uint32_t length) {
    auto* self = static_cast<StoreFlash*>(context);
    if (!self->window_.Contains(address, length)) {
        return FALSE;
    }
    const uint8_t* p = self->window_.At(address);
    std::copy(p, p + length, static_cast<uint8_t*>(buffer));
    return TRUE;
}

bool StoreFlash::ProgramPage(uint32_t address, const uint8_t* data, uint32_t length) {
    bool at_cut = false;
    if (PowerGone(&at_cut)) {
        return false;
    }
    uint8_t* p = window_.At(address);
    // length is at least 1 here because Program returns early on zero. These are the bits the last
    // byte clears: 0xFF under data 0xF0 gives 0x0F, so last_byte_bits is 4.
    uint8_t last_clears = uint8_t(p[length - 1] & ~data[length - 1]);
    FlashOp op{false, address, length, uint8_t(__builtin_popcount(last_clears))};
    // Only the first 0-to-1 request is kept. The AND below still runs, so such a bit simply stays
    // 0.
    for (uint32_t i = 0; i < length && violation_.empty(); ++i) {
        if ((~p[i] & data[i]) != 0) {
            char text[96];
            std::snprintf(text, sizeof text, "program of 0x%02X over 0x%02X at 0x%08X", data[i],
                          p[i], address + i);
            violation_ = text;
        }
    }
    if (at_cut) {
        if (cut_mode_ == CutMode::TornLowBit || cut_mode_ == CutMode::TornHighBits) {
            for (uint32_t i = 0; i + 1 < length; ++i) {
                p[i] &= data[i];
            }
            // x & -x keeps the lowest set bit. For 0x0C that is 0x04: TornLowBit clears 0x04,
            // TornHighBits clears 0x08.
            uint8_t lowest = uint8_t(last_clears & -last_clears);
            uint8_t cleared =
                cut_mode_ == CutMode::TornLowBit ? lowest : uint8_t(last_clears ^ lowest);
            p[length - 1] &= uint8_t(~cleared);
        }
        // The cut operation takes up an index but is neither counted nor logged. Before mode
        // writes nothing at all.
        ++op_index_;
        return false;
    }
    for (uint32_t i = 0; i < length; ++i) {
        p[i] &= data[i];
    }
    ++op_index_;
    ++counts_.programs;
    counts_.bytes_programmed += length;
    ops_.push_back(op);
    return true;
}

BOOLEAN StoreFlash::Program(void* context, uint32_t address, const void* data, uint32_t length) {
    auto* self = static_cast<StoreFlash*>(context);
    if (length == 0) {
        return TRUE;
    }
    if (!self->window_.Contains(address, length)) {
        return FALSE;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t done = 0;
    while (done < length) {
        uint32_t at = address + done;
        // For example, address 0x1F0 with length 0x20 is two page operations of 0x10 bytes each,
        // split at 0x200.
        uint32_t room = kPageSize - at % kPageSize;
        uint32_t n = length - done < room ? length - done : room;
        if (!self->ProgramPage(at, bytes + done, n)) {
            return FALSE;
        }
        done += n;
    }
    return TRUE;
}

BOOLEAN StoreFlash::EraseBlock(void* context, uint32_t address) {
    auto* self = static_cast<StoreFlash*>(context);
    // A misaligned or out-of-window erase fails before PowerGone, so it uses no operation index.
    if (address % kBlockSize != 0 || !self->window_.Contains(address, kBlockSize)) {
        return FALSE;
    }
    bool at_cut = false;
    if (self->PowerGone(&at_cut)) {
        return FALSE;
    }
    uint8_t* p = self->window_.At(address);
    if (at_cut) {
        if (self->cut_mode_ == CutMode::EraseLowHalf) {
            std::fill(p, p + kBlockSize / 2, 0xFF);
        } else if (self->cut_mode_ == CutMode::EraseHighHalf) {
            std::fill(p + kBlockSize / 2, p + kBlockSize, 0xFF);
        }
        ++self->op_index_;
        return FALSE;
    }
    std::fill(p, p + kBlockSize, 0xFF);
    ++self->op_index_;
    ++self->counts_.erases;
    self->counts_.bytes_erased += kBlockSize;
    self->ops_.push_back(FlashOp{true, address, kBlockSize, 0});
    return TRUE;
}

} // namespace host
