// The board the setting and store benchmarks run on: the emulated platform
// with trusted CMOS and a primary store region of 0x7000 bytes filled to the
// end with realistic records, booted once so that SETTING_PPI is installed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/efi_types.h"
#include "host/boot.h"

namespace bench {

// Without a flash directory the primary store region starts here.
constexpr uint32_t kPrimaryStore = 0xFFF00000u;
constexpr uint32_t kStoreSize = 0x7000;

// Keys of the region whose place in it the benchmarks rely on. All of them
// are under PLATFORM_SETTING_GUID.
struct StoreKeys {
    uint32_t first;       // the region's first record
    uint32_t middle;      // a record about half way through
    uint32_t last;        // the region's last record
    uint32_t packed_bool; // a 4-byte packed boolean (class 0x1000), about half way
    uint32_t records;     // records in the region
    uint32_t used;        // bytes up to the end of the last record
};

// The region's bytes (exactly kStoreSize) and where its keys went.
std::vector<uint8_t> BuildRealisticStore(StoreKeys* keys);

// A booted board: trusted CMOS, the realistic store, ModuleEntry run once.
class Board {
  public:
    Board();
    PEI_SERVICES services() { return emu_.services(); }
    host::Emulator& emu() { return emu_; }
    const StoreKeys& keys() const { return keys_; }
    // A new boot of the same board (HOBs and PPIs made anew).
    void Reboot();

  private:
    host::Emulator emu_;
    StoreKeys keys_{};
};

} // namespace bench
