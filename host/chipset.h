// The emulated SoC chipset behind the module's MMIO seam:
//  - PCI configuration space, memory-mapped at 0xE0000000, with the P2SB
//    bridge at bus 0, device 13, function 0 (every other function reads all
//    ones). The P2SB has a vendor id, a command register whose bit 1 turns
//    on memory decoding, SBREG_BAR, the SBI message registers and the hide
//    control at 0xE1. Hidden, its configuration space reads all ones and
//    ignores writes, except the hide control, which still takes them.
//  - The private register window at SBREG_BAR AND 0xFF000000 (16 MiB): it
//    answers 32-bit aligned accesses while the BAR is programmed (base
//    neither 0 nor 0xFF000000) and memory decoding is on, hidden or not.
//  - SBI messages: writing SBISTAT with bit 0 set runs the message that
//    SBIADDR, SBIRID (byte enables), SBIEXTADDR and SBIDATA describe, at
//    that moment: opcode 06h reads the register into SBIDATA, 07h writes it.
//  - Four GPIO communities (port ids 0xC4, 0xC5, 0xC9, 0xC8 with 80, 80, 20
//    and 35 pads): PAD_OWN and DW0 of each pad. Ownership cannot be changed
//    from the host; a DW0 write to a pad the host does not own is dropped;
//    DW0's RX state (bit 1) is the level on the pin and cannot be written.
//  - The power-management status byte at 0xFE043020.
//
// Both roads to a private register are recorded, decoded, in private_log();
// accesses nothing serves (another PCI function, a window that does not
// decode, a partial window access, a configuration write to the hidden
// P2SB) are recorded in strays(). The raw MMIO accesses are in the
// platform's access log as always.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "host/platform.h"

namespace host {

// Bits 9..8 of DW0 (TX disable, RX disable).
enum class PadMode : uint32_t {
    TxRx = 0x000,   // both buffers enabled
    Input = 0x100,  // only RX enabled
    Output = 0x200, // only TX enabled
    Off = 0x300,    // both disabled
};

class Chipset : public MmioDevice {
  public:
    static constexpr uint32_t kEcamBase = 0xE0000000u;
    static constexpr uint32_t kEcamSize = 0x10000000u; // 256 buses
    static constexpr uint32_t kP2sbConfig = 0xE0068000u;
    static constexpr uint32_t kWindowSize = 0x01000000u;
    static constexpr uint32_t kPmcStatusAddress = 0xFE043020u;
    static constexpr uint32_t kDefaultSbregBar = 0xD0000000u;
    static constexpr uint16_t kVendorId = 0x5AB0;
    static constexpr uint16_t kDeviceId = 0x0D00;

    // Register offsets of the P2SB's configuration space.
    static constexpr uint32_t kVendorIdReg = 0x00, kCommandReg = 0x04, kSbregBarReg = 0x10,
                              kSbiAddr = 0xD0, kSbiData = 0xD4, kSbiStat = 0xD8, kSbiRid = 0xDA,
                              kSbiExtAddr = 0xDC, kHideControl = 0xE1;
    static constexpr uint16_t kMemoryEnable = 1u << 1;

    struct Community {
        uint8_t port;
        uint8_t pads;
    };
    static constexpr std::array<Community, 4> kCommunities = {
        Community{0xC4, 80}, Community{0xC5, 80}, Community{0xC9, 20}, Community{0xC8, 35}};
    static constexpr uint16_t kPadOwnBase = 0x20;
    static constexpr uint16_t kDw0Base = 0x600;
    static constexpr uint32_t kDw0TxState = 1u << 0;
    static constexpr uint32_t kDw0RxState = 1u << 1;
    static constexpr uint32_t kDw0ModeMask = 0x300;

    // A board as firmware finds it: P2SB hidden, SBREG_BAR 0xD0000000,
    // memory decoding on, power-management status 0, every pad a host-owned
    // input seeing low. Attaches itself to the platform.
    explicit Chipset(Platform& platform);
    ~Chipset() override;
    Chipset(const Chipset&) = delete;
    Chipset& operator=(const Chipset&) = delete;

    // ---- P2SB ----
    void SetHidden(bool hidden) { hidden_ = hidden; }
    bool hidden() const { return hidden_; }
    void SetSbregBar(uint32_t value);
    uint32_t sbreg_bar() const;
    void SetMemoryDecoding(bool on);
    bool memory_decoding() const;
    // Base of the window while it decodes, 0 otherwise.
    uint32_t window_base() const;
    // A register of the P2SB's configuration space as stored, hidden or not.
    uint32_t ConfigRegister(uint32_t offset, int width) const;

    // ---- Private registers (no record) ----
    // All ones for a port no endpoint answers.
    uint32_t PrivateRegister(uint8_t port, uint16_t offset) const;
    void SetPrivateRegister(uint8_t port, uint16_t offset, uint32_t value);

    // ---- GPIO pads, by group (index into kCommunities) ----
    uint32_t Dw0(int group, int pad) const;
    void SetDw0(int group, int pad, uint32_t value);
    PadMode Mode(int group, int pad) const;
    void SetPadMode(int group, int pad, PadMode mode);
    bool Tx(int group, int pad) const; // level driven
    void SetPadTx(int group, int pad, bool high);
    void SetPadRx(int group, int pad, bool high); // level on the pin
    // Owner 0 (host) to 3; `nibble_high` fills the two upper bits of the
    // pad's PAD_OWN nibble, which carry no owner.
    uint8_t Owner(int group, int pad) const;
    void SetPadOwner(int group, int pad, uint8_t owner, uint8_t nibble_high = 0);
    // Mode, level (TX of an output, RX of an input, both otherwise) and owner.
    void SetPad(int group, int pad, PadMode mode, bool level, uint8_t owner = 0);
    static uint16_t Dw0Offset(int pad) { return uint16_t(kDw0Base + 16 * pad); }
    static uint16_t PadOwnOffset(int pad) { return uint16_t(kPadOwnBase + 4 * (pad / 8)); }

    // ---- Power management ----
    void SetPmcStatus(uint8_t value) { pmc_status_ = value; }
    uint8_t pmc_status() const { return pmc_status_; }
    // A planted fault: the next reads of the status byte answer `values` in
    // turn, then pmc_status() again (a byte that changes while a boot runs).
    void SetPmcStatusNextReads(std::vector<uint8_t> values) {
        pmc_next_reads_.assign(values.begin(), values.end());
    }

    // ---- Records ----
    enum class Route { Window, Sideband };
    struct PrivateAccess {
        Route route;
        bool write;
        uint8_t port;
        uint16_t offset;
        uint32_t value;   // read or written (as sent)
        bool accepted;    // false: no endpoint, no register, or the write was refused
        std::string note; // why not accepted
    };
    const std::vector<PrivateAccess>& private_log() const { return private_log_; }
    struct Stray {
        uint32_t address;
        int width;
        bool write;
        uint32_t value;
        std::string why;
    };
    const std::vector<Stray>& strays() const { return strays_; }
    // Writes of the hide control, in order (the value written).
    const std::vector<uint8_t>& hide_writes() const { return hide_writes_; }
    void ClearRecords();

    // ---- MmioDevice ----
    uint32_t MmioRead(uint32_t address, int width) override;
    void MmioWrite(uint32_t address, int width, uint32_t value) override;

  private:
    struct Pads {
        std::vector<uint32_t> dw0;
        std::vector<uint32_t> pad_own; // one register per eight pads
    };

    void Attach();
    uint32_t ConfigRead(uint32_t offset, int width);
    void ConfigWrite(uint32_t offset, int width, uint32_t value);
    void RunMessage(uint16_t stat);
    // One private register access from either road; returns the value read.
    uint32_t PrivateAccessOnce(Route route, bool write, uint8_t port, uint16_t offset,
                               uint32_t value, uint32_t byte_mask);
    Pads* PadsOf(uint8_t port);
    const Pads* PadsOf(uint8_t port) const;
    Pads& Group(int group);
    const Pads& Group(int group) const;
    void AddStray(uint32_t address, int width, bool write, uint32_t value, std::string why);

    Platform& platform_;
    std::array<uint8_t, 0x100> config_{};
    bool hidden_ = true;
    uint8_t pmc_status_ = 0;
    std::deque<uint8_t> pmc_next_reads_;
    std::array<Pads, 4> pads_;
    std::map<uint32_t, uint32_t> other_registers_; // (port << 16 | offset) of a community
    std::vector<PrivateAccess> private_log_;
    std::vector<Stray> strays_;
    std::vector<uint8_t> hide_writes_;
};

std::string FormatPrivateAccess(const Chipset::PrivateAccess& a);

} // namespace host
