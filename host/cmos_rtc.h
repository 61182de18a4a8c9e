// The emulated RTC CMOS RAM: 128 bytes behind the index port 0x70 and the
// data port 0x71. Bit 7 of an index write is the NMI mask, so an index of
// 0x80 or more selects the byte of its low 7 bits. The bytes belong to the
// board, not to a boot: they stay as they are across the boots of one run.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "host/platform.h"

namespace host {

class CmosRtc : public IoDevice {
  public:
    static constexpr uint16_t kIndexPort = 0x70;
    static constexpr uint16_t kDataPort = 0x71;
    static constexpr size_t kSize = 128;
    using Bytes = std::array<uint8_t, kSize>;

    // Blank CMOS: every byte 0, index 0, NMI not masked. Another port pair
    // (such as 0x72/0x73 of a second bank) may be given.
    explicit CmosRtc(uint16_t index_port = kIndexPort, uint16_t data_port = kDataPort)
        : index_port_(index_port), data_port_(data_port) {
        bytes_.fill(0);
    }

    // Claims the two ports on the platform.
    void Attach(Platform& platform) {
        platform.AttachIo(index_port_, index_port_, this);
        platform.AttachIo(data_port_, data_port_, this);
    }

    // IoDevice. Reading the index port gives 0xFF (it is write-only).
    uint8_t IoRead(uint16_t port) override;
    void IoWrite(uint16_t port, uint8_t value) override;

    // Direct access, as a test or tool sets up or inspects the board; these
    // neither move the index latch nor appear in the access log.
    uint8_t Get(uint8_t index) const { return bytes_[index & 0x7F]; }
    void Set(uint8_t index, uint8_t value) { bytes_[index & 0x7F] = value; }
    const Bytes& bytes() const { return bytes_; }
    void Fill(uint8_t value) { bytes_.fill(value); }

    // The index latch as last written, and whether that write masked NMI.
    uint8_t selected() const { return selected_; }
    bool nmi_masked() const { return nmi_masked_; }

    // The whole contents from exactly 128 bytes; std::invalid_argument with
    // the length found otherwise (nothing changed then).
    void Load(std::span<const uint8_t> bytes);
    // The whole contents from a file of exactly 128 bytes. std::runtime_error
    // naming the file and the problem (cannot be opened, wrong length, read
    // error); nothing changes then.
    void LoadFile(const std::string& path);
    // Writes the 128 bytes to a file (created or replaced). std::runtime_error
    // naming the file when it cannot be written.
    void SaveFile(const std::string& path) const;

  private:
    uint16_t index_port_;
    uint16_t data_port_;
    Bytes bytes_;
    uint8_t selected_ = 0;
    bool nmi_masked_ = false;
};

} // namespace host
