/*
 * Emulates the RTC CMOS as an index/data port pair over a byte array, and loads or saves its whole
 * contents as a raw file of exactly kSize bytes. Writing the index port selects the byte that
 * later data-port reads and writes use. A size mismatch or I/O failure throws an error naming the
 * file.
 */
#include "host/cmos_rtc.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace host {

uint8_t CmosRtc::IoRead(uint16_t port) {
    if (port == data_port_) {
        return bytes_[selected_];
    }
    // Every other port, including the index port, reads 0xFF.
    return 0xFF;
}

void CmosRtc::IoWrite(uint16_t port, uint8_t value) {
    if (port == index_port_) {
        // Example: writing 0x8E selects byte 0x0E and sets the NMI mask bit, which is kept apart
        // from the selection.
        selected_ = value & 0x7F;
        nmi_masked_ = (value & 0x80) != 0;
    } else if (port == data_port_) {
        bytes_[selected_] = value;
    }
}

void CmosRtc::Load(std::span<const uint8_t> bytes) {
    // Only the exact size is accepted; nothing is copied on mismatch.
    if (bytes.size() != kSize) {
        throw std::invalid_argument("CMOS contents must be " + std::to_string(kSize) +
                                    " bytes, got " + std::to_string(bytes.size()));
    }
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

void CmosRtc::LoadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error(path + ": cannot open CMOS file: " + std::strerror(errno));
    }
    std::vector<uint8_t> data;
    // A read error (a directory opens but cannot be read) can surface as an
    // exception of the stream buffer that does not name the file.
    try {
        data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception& e) {
        throw std::runtime_error(path + ": cannot read CMOS file: " + e.what());
    }
    // Catches read errors that set badbit without throwing.
    if (in.bad()) {
        throw std::runtime_error(path + ": cannot read CMOS file");
    }
    if (data.size() != kSize) {
        throw std::runtime_error(path + ": a CMOS file must be " + std::to_string(kSize) +
                                 " bytes, this one is " + std::to_string(data.size()));
    }
    Load(data);
}

void CmosRtc::SaveFile(const std::string& path) const {
    // Truncation discards any earlier contents; the flush surfaces write errors before the check
    // below.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw std::runtime_error(path + ": cannot create CMOS file: " + std::strerror(errno));
    }
    out.write(reinterpret_cast<const char*>(bytes_.data()), std::streamsize(bytes_.size()));
    out.flush();
    if (!out) {
        throw std::runtime_error(path + ": cannot write CMOS file");
    }
}

} // namespace host
