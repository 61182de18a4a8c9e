/*
 * Emulates the chipset as one MMIO device that claims the whole ECAM range, the private-register
 * window at the BAR's top byte and the power-management status byte, then routes each access by
 * address in MmioRead and MmioWrite. Configuration writes land byte by byte in a 256-byte array;
 * changing the BAR's top byte re-registers the window through Attach, and a write covering SBISTAT
 * with busy set runs a sideband message at once. Window accesses and sideband messages both end in
 * PrivateAccessOnce, which decodes port and offset into PAD_OWN, DW0 or a map of other registers
 * and appends a private-log record. Reads that nothing serves are recorded as strays and answer
 * all ones.
 */
#include "host/chipset.h"

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace host {

namespace {

// Only the BAR's top byte places the window, so it is always 16 MiB aligned; a top byte of 0x00 or
// 0xFF counts as unprogrammed (see Programmed).
constexpr uint32_t kBarBaseMask = 0xFF000000u;
constexpr uint32_t kPmcSize = 4;
constexpr uint32_t kConfigSize = 0x1000; // one function's configuration space
constexpr uint8_t kOpcodeRead = 0x06;
constexpr uint8_t kOpcodeWrite = 0x07;
constexpr uint16_t kStatBusy = 1u << 0;
constexpr uint16_t kStatUnsuccessful = 1u << 1; // status field (bits 2..1) = 01b

// Width 4 is special-cased because 1u << 32 is undefined in C++; widths 1 and 2 give 0xFF and
// 0xFFFF.
uint32_t Ones(int width) {
    return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

bool Inside(uint32_t address, uint32_t base, uint32_t size) {
    // The end is summed in 64 bits: for base 0xFF000000 and size 0x01000000 a 32-bit sum would
    // wrap to 0 and nothing would be inside.
    return address >= base && uint64_t(address) < uint64_t(base) + size;
}

bool Programmed(uint32_t base) {
    return base != 0 && base != kBarBaseMask;
}

// The mask of the bytes enabled by the four byte-enable bits.
uint32_t ByteMask(uint32_t enables) {
    uint32_t mask = 0;
    for (int i = 0; i < 4; ++i) {
        if (enables & (1u << i)) {
            mask |= 0xFFu << (8 * i);
        }
    }
    return mask;
}

} // namespace

Chipset::Chipset(Platform& platform) : platform_(platform) {
    for (size_t g = 0; g < kCommunities.size(); ++g) {
        // Every pad starts as a host-owned input seeing low: DW0 = 0x100 and a zero PAD_OWN
        // nibble; PAD_OWN holds one register per eight pads, rounded up, so 35 pads get 5
        // registers.
        pads_[g].dw0.assign(kCommunities[g].pads, uint32_t(PadMode::Input));
        pads_[g].pad_own.assign((kCommunities[g].pads + 7) / 8, 0);
    }
    config_[0x00] = uint8_t(kVendorId);
    config_[0x01] = uint8_t(kVendorId >> 8);
    config_[0x02] = uint8_t(kDeviceId);
    config_[0x03] = uint8_t(kDeviceId >> 8);
    // 0x04 is bit 2, beside memory enable in bit 1, so the command byte starts as 0x06.
    config_[kCommandReg] = uint8_t(kMemoryEnable | 0x04); // memory decoding, bus master
    // Done last, because SetSbregBar also calls Attach, which registers every range this device
    // answers.
    SetSbregBar(kDefaultSbregBar);
}

Chipset::~Chipset() {
    // Leaves the platform no pointer to a destroyed device.
    platform_.DetachMmio(this);
}

void Chipset::Attach() {
    // Detaching first drops the old window range when the BAR moves; the window is registered
    // whenever the BAR is programmed, and memory decoding is checked on each access instead.
    platform_.DetachMmio(this);
    platform_.AttachMmio(kEcamBase, kEcamSize, this);
    uint32_t base = sbreg_bar() & kBarBaseMask;
    if (Programmed(base)) {
        platform_.AttachMmio(base, kWindowSize, this);
    }
    platform_.AttachMmio(kPmcStatusAddress, kPmcSize, this);
}

// ---------------------------------------------------------------- P2SB ----

uint32_t Chipset::ConfigRegister(uint32_t offset, int width) const {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) {
        uint32_t o = offset + uint32_t(i);
        uint8_t b = o == kHideControl ? uint8_t(hidden_ ? 1 : 0) : config_.at(o);
        v |= uint32_t(b) << (8 * i);
    }
    return v;
}

void Chipset::SetSbregBar(uint32_t value) {
    // Stores all four bytes directly, bypassing the read-only low 24 bits that ConfigWrite
    // enforces.
    for (int i = 0; i < 4; ++i) {
        config_[kSbregBarReg + i] = uint8_t(value >> (8 * i));
    }
    Attach();
}

uint32_t Chipset::sbreg_bar() const {
    return ConfigRegister(kSbregBarReg, 4);
}

void Chipset::SetMemoryDecoding(bool on) {
    config_[kCommandReg] = uint8_t(on ? (config_[kCommandReg] | kMemoryEnable)
                                      : (config_[kCommandReg] & ~kMemoryEnable));
}

bool Chipset::memory_decoding() const {
    return (config_[kCommandReg] & kMemoryEnable) != 0;
}

uint32_t Chipset::window_base() const {
    // Example: BAR 0xD0000000 with decoding on gives 0xD0000000; BAR 0xFF000000 or decoding off
    // gives 0.
    uint32_t base = sbreg_bar() & kBarBaseMask;
    return Programmed(base) && memory_decoding() ? base : 0;
}

uint32_t Chipset::ConfigRead(uint32_t offset, int width) {
    if (hidden_) {
        return Ones(width);
    }
    return ConfigRegister(offset, width);
}

void Chipset::ConfigWrite(uint32_t offset, int width, uint32_t value) {
    bool dropped = false;
    bool bar_changed = false;
    // Bytes are handled in address order, so bytes above the hide control in the same write
    // already see its new hidden state.
    for (int i = 0; i < width; ++i) {
        uint32_t o = offset + uint32_t(i);
        uint8_t b = uint8_t(value >> (8 * i));
        if (o == kHideControl) {
            // The hide control takes writes whether the device is hidden or not.
            hide_writes_.push_back(b);
            hidden_ = (b & 1) != 0;
        } else if (hidden_) {
            dropped = true;
        } else if (o < 4 || (o >= kSbregBarReg && o < kSbregBarReg + 3)) {
            // Ids are read-only; the BAR's low 24 bits are fixed (16 MiB window).
        } else {
            // Only the top BAR byte is writable, and only a real change to it moves the window.
            bar_changed |= o == kSbregBarReg + 3 && config_[o] != b;
            config_[o] = b;
        }
    }
    // One dropped byte makes the whole write a single stray, and the function returns before any
    // re-attach or sideband message.
    if (dropped) {
        AddStray(kP2sbConfig + offset, width, true, value,
                 "configuration write to the hidden P2SB");
        return;
    }
    if (bar_changed) {
        Attach();
    }
    // The message starts only when the write includes SBISTAT's low byte; a 32-bit write at 0xD8
    // stores SBIRID's new byte enables first, and the message uses them.
    bool covers_stat = offset <= kSbiStat && kSbiStat < offset + uint32_t(width);
    if (covers_stat && !hidden_) {
        uint16_t stat = uint16_t(ConfigRegister(kSbiStat, 2));
        if (stat & kStatBusy) {
            RunMessage(stat);
        }
    }
}

void Chipset::RunMessage(uint16_t stat) {
    // Reads the registers as currently stored: port in SBIADDR bits 31..24, offset in bits 15..0,
    // byte enables in SBIRID bits 15..12, opcode in SBISTAT's high byte.
    uint32_t addr = ConfigRegister(kSbiAddr, 4);
    uint32_t ext = ConfigRegister(kSbiExtAddr, 4);
    uint32_t rid = ConfigRegister(kSbiRid, 2);
    uint32_t data = ConfigRegister(kSbiData, 4);
    uint8_t opcode = uint8_t(stat >> 8);
    uint8_t port = uint8_t(addr >> 24);
    uint16_t offset = uint16_t(addr);
    uint32_t mask = ByteMask((rid >> 12) & 0xF);
    uint16_t result = 0;
    // A nonzero extended address or any opcode other than 06h/07h touches no register; it is
    // logged as refused and the status field becomes 01b.
    if ((opcode != kOpcodeRead && opcode != kOpcodeWrite) || ext != 0) {
        private_log_.push_back({Route::Sideband, opcode == kOpcodeWrite, port, offset, data, false,
                                ext != 0 ? "extended address not 0" : "unknown opcode"});
        result = kStatUnsuccessful;
    } else if (opcode == kOpcodeRead) {
        // Masking leaves the disabled bytes 0 in SBIDATA.
        uint32_t v = PrivateAccessOnce(Route::Sideband, false, port, offset, 0, mask) & mask;
        for (int i = 0; i < 4; ++i) {
            config_[kSbiData + i] = uint8_t(v >> (8 * i));
        }
    } else {
        PrivateAccessOnce(Route::Sideband, true, port, offset, data, mask);
    }
    // The message is done: busy clear, the opcode and the status remain.
    uint16_t done = uint16_t((stat & 0xFF00) | result);
    // Example: a read message with stat 0x0601 completes as 0x0600; an unknown opcode 0x05
    // completes as 0x0502.
    config_[kSbiStat] = uint8_t(done);
    config_[kSbiStat + 1] = uint8_t(done >> 8);
}

// ---------------------------------------------------- private registers ----

Chipset::Pads* Chipset::PadsOf(uint8_t port) {
    // Reuses the const lookup, so both overloads decode ports identically.
    return const_cast<Pads*>(std::as_const(*this).PadsOf(port));
}

const Chipset::Pads* Chipset::PadsOf(uint8_t port) const {
    for (size_t g = 0; g < kCommunities.size(); ++g) {
        if (kCommunities[g].port == port) {
            return &pads_[g];
        }
    }
    return nullptr;
}

uint32_t Chipset::PrivateAccessOnce(Route route, bool write, uint8_t port, uint16_t offset,
                                    uint32_t value, uint32_t byte_mask) {
    PrivateAccess rec{route, write, port, offset, value, true, ""};
    Pads* pads = PadsOf(port);
    // An unknown port reads all ones and the access is recorded as refused.
    uint32_t result = 0xFFFFFFFFu;
    if (pads == nullptr) {
        rec.accepted = false;
        rec.note = "no endpoint at this port id";
    } else if (offset >= kPadOwnBase && offset < kPadOwnBase + 4 * pads->pad_own.size() &&
               (offset & 3) == 0) {
        // Example: 80 pads give 10 PAD_OWN registers at 0x20..0x44; an unaligned offset in that
        // range falls through to the other decodings.
        uint32_t& reg = pads->pad_own[(offset - kPadOwnBase) / 4];
        if (write) {
            rec.accepted = false;
            rec.note = "PAD_OWN is not writable from the host";
        } else {
            result = reg;
        }
    } else if (offset >= kDw0Base && (offset - kDw0Base) % 16 == 0 &&
               size_t((offset - kDw0Base) / 16) < pads->dw0.size()) {
        // DW0 of pad n sits at 0x600 + 16n; offsets between two DW0s (such as 0x604) are stored in
        // the map.
        size_t pad = (offset - kDw0Base) / 16;
        uint32_t& reg = pads->dw0[pad];
        if (!write) {
            result = reg;
        } else {
            // The owner is the low two bits of the pad's 4-bit nibble: pad 10 uses register 1,
            // bits 9..8.
            uint32_t own = pads->pad_own[pad / 8] >> (4 * (pad % 8)) & 3;
            if (own != 0) {
                rec.accepted = false;
                rec.note = "pad owned by agent " + std::to_string(own);
            } else {
                uint32_t merged = (reg & ~byte_mask) | (value & byte_mask);
                // The byte-enabled bytes merge into the old value, then bit 1 is restored from it,
                // so a write never changes the pin's level.
                reg = (merged & ~kDw0RxState) | (reg & kDw0RxState); // RX state is the pin's
            }
        }
    } else {
        // Any other register of the community: plain storage, 0 until written.
        uint32_t key = uint32_t(port) << 16 | offset;
        uint32_t& reg = other_registers_[key];
        if (write) {
            reg = (reg & ~byte_mask) | (value & byte_mask);
        } else {
            result = reg;
        }
    }
    // A write keeps the value as sent in the record; a read records the value returned.
    if (!write) {
        rec.value = result;
    }
    private_log_.push_back(rec);
    return result;
}

// Same decoding as PrivateAccessOnce, but with no record and no ownership rule; unwritten other
// registers read 0.
uint32_t Chipset::PrivateRegister(uint8_t port, uint16_t offset) const {
    const Pads* pads = PadsOf(port);
    if (pads == nullptr) {
        return 0xFFFFFFFFu;
    }
    if (offset >= kPadOwnBase && offset < kPadOwnBase + 4 * pads->pad_own.size() &&
        (offset & 3) == 0) {
        return pads->pad_own[(offset - kPadOwnBase) / 4];
    }
    if (offset >= kDw0Base && (offset - kDw0Base) % 16 == 0 &&
        size_t((offset - kDw0Base) / 16) < pads->dw0.size()) {
        return pads->dw0[(offset - kDw0Base) / 16];
    }
    auto it = other_registers_.find(uint32_t(port) << 16 | offset);
    return it == other_registers_.end() ? 0 : it->second;
}

void Chipset::SetPrivateRegister(uint8_t port, uint16_t offset, uint32_t value) {
    // Unlike firmware writes, this sets PAD_OWN and DW0's RX bit too, and an unknown port throws
    // instead of being recorded as refused.
    Pads* pads = PadsOf(port);
    if (pads == nullptr) {
        throw std::invalid_argument("no GPIO community at this port id");
    }
    if (offset >= kPadOwnBase && offset < kPadOwnBase + 4 * pads->pad_own.size() &&
        (offset & 3) == 0) {
        pads->pad_own[(offset - kPadOwnBase) / 4] = value;
    } else if (offset >= kDw0Base && (offset - kDw0Base) % 16 == 0 &&
               size_t((offset - kDw0Base) / 16) < pads->dw0.size()) {
        pads->dw0[(offset - kDw0Base) / 16] = value;
    } else {
        other_registers_[uint32_t(port) << 16 | offset] = value;
    }
}

// ---------------------------------------------------------------- pads ----

Chipset::Pads& Chipset::Group(int group) {
    return const_cast<Pads&>(std::as_const(*this).Group(group));
}

const Chipset::Pads& Chipset::Group(int group) const {
    // Group is range-checked here; pad indices are checked by the at() calls of each caller.
    if (group < 0 || size_t(group) >= pads_.size()) {
        throw std::out_of_range("GPIO group out of range");
    }
    return pads_[size_t(group)];
}

uint32_t Chipset::Dw0(int group, int pad) const {
    return Group(group).dw0.at(size_t(pad));
}

void Chipset::SetDw0(int group, int pad, uint32_t value) {
    Group(group).dw0.at(size_t(pad)) = value;
}

PadMode Chipset::Mode(int group, int pad) const {
    return PadMode(Dw0(group, pad) & kDw0ModeMask);
}

void Chipset::SetPadMode(int group, int pad, PadMode mode) {
    uint32_t& r = Group(group).dw0.at(size_t(pad));
    r = (r & ~kDw0ModeMask) | uint32_t(mode);
}

bool Chipset::Tx(int group, int pad) const {
    return (Dw0(group, pad) & kDw0TxState) != 0;
}

void Chipset::SetPadTx(int group, int pad, bool high) {
    uint32_t& r = Group(group).dw0.at(size_t(pad));
    r = high ? (r | kDw0TxState) : (r & ~kDw0TxState);
}

void Chipset::SetPadRx(int group, int pad, bool high) {
    uint32_t& r = Group(group).dw0.at(size_t(pad));
    r = high ? (r | kDw0RxState) : (r & ~kDw0RxState);
}

uint8_t Chipset::Owner(int group, int pad) const {
    const Pads& p = Group(group);
    (void)p.dw0.at(size_t(pad));
    // The discarded at() above throws for a pad past the group's last, before pad_own is indexed
    // without a check.
    return uint8_t(p.pad_own[size_t(pad) / 8] >> (4 * (pad % 8)) & 3);
}

void Chipset::SetPadOwner(int group, int pad, uint8_t owner, uint8_t nibble_high) {
    Pads& p = Group(group);
    (void)p.dw0.at(size_t(pad));
    uint32_t shift = 4 * uint32_t(pad % 8);
    // Example: owner 2 with nibble_high 1 makes nibble 0x6; the shift puts pad 9's nibble in bits
    // 7..4 of register 1.
    uint32_t nibble = (owner & 3u) | (uint32_t(nibble_high & 3u) << 2);
    uint32_t& r = p.pad_own[size_t(pad) / 8];
    r = (r & ~(0xFu << shift)) | (nibble << shift);
}

void Chipset::SetPad(int group, int pad, PadMode mode, bool level, uint8_t owner) {
    SetPadMode(group, pad, mode);
    // Example: an output driven high gets TX 1 and RX 0, an input high gets TX 0 and RX 1, and
    // TxRx gets both.
    bool tx = mode != PadMode::Input;
    bool rx = mode != PadMode::Output;
    SetPadTx(group, pad, tx && level);
    SetPadRx(group, pad, rx && level);
    SetPadOwner(group, pad, owner);
}

// ------------------------------------------------------------- records ----

void Chipset::AddStray(uint32_t address, int width, bool write, uint32_t value, std::string why) {
    strays_.push_back({address, width, write, value, std::move(why)});
}

void Chipset::ClearRecords() {
    // Only the logs are cleared; registers, pads and the hidden state are kept.
    private_log_.clear();
    strays_.clear();
    hide_writes_.clear();
}

// ---------------------------------------------------------- MmioDevice ----

uint32_t Chipset::MmioRead(uint32_t address, int width) {
    // Only the status byte's own address answers; the other three bytes of its four-byte range
    // read 0, and each planted value is consumed by exactly one read.
    if (Inside(address, kPmcStatusAddress, kPmcSize)) {
        if (address != kPmcStatusAddress) {
            return 0;
        }
        if (!pmc_next_reads_.empty()) {
            uint8_t value = pmc_next_reads_.front();
            pmc_next_reads_.pop_front();
            return value;
        }
        return pmc_status_;
    }
    uint32_t base = sbreg_bar() & kBarBaseMask;
    if (Programmed(base) && Inside(address, base, kWindowSize)) {
        if (!memory_decoding()) {
            AddStray(address, width, false, 0, "window read with memory decoding off");
            return Ones(width);
        }
        // Window reads must be whole aligned 32-bit registers; partial ones are strays answering
        // all ones.
        if (width != 4 || (address & 3) != 0) {
            AddStray(address, width, false, 0, "window read not a whole aligned register");
            return Ones(width);
        }
        return PrivateAccessOnce(Route::Window, false, uint8_t(address >> 16), uint16_t(address), 0,
                                 0xFFFFFFFFu);
    }
    if (Inside(address, kP2sbConfig, kConfigSize)) {
        uint32_t offset = address - kP2sbConfig;
        // Alignment is checked against the access width: a 2-byte read at offset 0xD9 is a stray.
        if ((offset & uint32_t(width - 1)) != 0) {
            AddStray(address, width, false, 0, "misaligned configuration read");
            return Ones(width);
        }
        // Offsets 0x100..0xFFF are not stored; they read 0 while visible and all ones while
        // hidden, with no stray.
        if (offset >= config_.size()) {
            return hidden_ ? Ones(width) : 0; // extended space: nothing implemented
        }
        return ConfigRead(offset, width);
    }
    // Reaches here for any other function in the ECAM range.
    return Ones(width); // no other PCI function is present
}

void Chipset::MmioWrite(uint32_t address, int width, uint32_t value) {
    // The status byte is read-only; every write in its range is recorded as a stray and dropped.
    if (Inside(address, kPmcStatusAddress, kPmcSize)) {
        AddStray(address, width, true, value, "write to the power-management status");
        return;
    }
    uint32_t base = sbreg_bar() & kBarBaseMask;
    // The window is tried before P2SB configuration space, with the same decoding and size rules
    // as MmioRead.
    if (Programmed(base) && Inside(address, base, kWindowSize)) {
        if (!memory_decoding()) {
            AddStray(address, width, true, value, "window write with memory decoding off");
        } else if (width != 4 || (address & 3) != 0) {
            AddStray(address, width, true, value, "window write not a whole aligned register");
        } else {
            PrivateAccessOnce(Route::Window, true, uint8_t(address >> 16), uint16_t(address), value,
                              0xFFFFFFFFu);
        }
        return;
    }
    if (Inside(address, kP2sbConfig, kConfigSize)) {
        uint32_t offset = address - kP2sbConfig;
        if ((offset & uint32_t(width - 1)) != 0) {
            AddStray(address, width, true, value, "misaligned configuration write");
        } else if (offset >= config_.size()) {
            AddStray(address, width, true, value,
                     "write to the P2SB's extended configuration space");
        } else {
            ConfigWrite(offset, width, value);
        }
        return;
    }
    AddStray(address, width, true, value, "configuration write to an absent PCI function");
}

std::string FormatPrivateAccess(const Chipset::PrivateAccess& a) {
    char buf[96];
    // Example: "window   write port C5 offset 0020 <- 00000000 (refused)", followed by ": " and
    // the note; the 96-byte buffer holds the longest such line.
    std::snprintf(buf, sizeof buf, "%s %s port %02X offset %04X %s %08X%s",
                  a.route == Chipset::Route::Window ? "window  " : "sideband",
                  a.write ? "write" : "read ", a.port, a.offset, a.write ? "<-" : "->", a.value,
                  a.accepted ? "" : " (refused)");
    std::string s = buf;
    if (!a.accepted && !a.note.empty()) {
        s += ": " + a.note;
    }
    return s;
}

} // namespace host
