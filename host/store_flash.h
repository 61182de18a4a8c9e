// The store writer's flash interface on the emulated flash: NOR flash as the
// writer sees it (programming only clears bits, an erase sets a whole block),
// with a count of every operation and a power cut at any one of them.
//
// Operations are counted as the flash does them: an erase per block, a
// program per page (a program call that spans pages is one operation per
// page it touches). A cut at operation n completes operations 0 .. n-1; the
// n-th is then not done, or done with its last byte torn (only some of the
// bits it clears cleared), or, for an erase, done to one half of the block
// only; it and every later operation fail, as they do when the power is gone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/flash.h"
#include "store_writer/store_writer.h"

namespace host {

struct FlashOpCounts {
    uint64_t programs = 0; // page programs
    uint64_t erases = 0;   // block erases
    uint64_t bytes_programmed = 0;
    uint64_t bytes_erased = 0;
};

// How the operation at the cut ends.
enum class CutMode {
    Before,       // not done at all
    TornLowBit,   // a program: its last byte gets only the lowest of the bits it clears
    TornHighBits, // a program: its last byte gets all of them but the lowest
    EraseLowHalf, // an erase: only the block's first half is erased
    EraseHighHalf // an erase: only its second half
};
const char* CutModeName(CutMode mode);

// One operation as done (or attempted).
struct FlashOp {
    bool erase = false;
    uint32_t address = 0;
    uint32_t length = 0;
    uint8_t last_byte_bits = 0; // programs: how many bits the last byte clears
};

class StoreFlash {
  public:
    static constexpr uint32_t kBlockSize = 0x1000;
    static constexpr uint32_t kPageSize = 256;

    explicit StoreFlash(FlashWindow& window);
    StoreFlash(const StoreFlash&) = delete;
    StoreFlash& operator=(const StoreFlash&) = delete;

    const STORE_FLASH* flash() const { return &flash_; }

    // Power fails at the operation numbered `op` from now on (0: the next).
    void CutAt(uint64_t op, CutMode mode);
    void NoCut();
    bool cut_happened() const { return cut_happened_; }

    const FlashOpCounts& counts() const { return counts_; }
    // The operations done since the last ResetCounts, in order.
    const std::vector<FlashOp>& ops() const { return ops_; }
    void ResetCounts();
    // The first program that asked a bit to go from 0 to 1 (empty: none).
    const std::string& violation() const { return violation_; }

  private:
    static BOOLEAN Read(void* context, uint32_t address, void* buffer, uint32_t length);
    static BOOLEAN Program(void* context, uint32_t address, const void* data, uint32_t length);
    static BOOLEAN EraseBlock(void* context, uint32_t address);
    bool ProgramPage(uint32_t address, const uint8_t* data, uint32_t length);
    // True when the operation about to be done is past the cut (it fails);
    // `at_cut` tells whether it is the one the cut falls on.
    bool PowerGone(bool* at_cut);

    FlashWindow& window_;
    STORE_FLASH flash_;
    FlashOpCounts counts_;
    std::vector<FlashOp> ops_;
    uint64_t op_index_ = 0;
    bool cut_armed_ = false;
    uint64_t cut_op_ = 0;
    CutMode cut_mode_ = CutMode::Before;
    bool cut_happened_ = false;
    std::string violation_;
};

} // namespace host
