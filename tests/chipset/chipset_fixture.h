// Shared set-up of the chipset tests: an emulated board (its chipset
// included) made current for the module's seam, and the MMIO part of the
// access log in a compact form that a failing comparison prints readably.
// Tests that reach the module only through its entry point and its PPIs run
// on both builds (RunOn); those that call the module's routines directly
// (the P2SB accessors, the pad-owner and DW0 helpers) run on the host build
// only, since the image exports none of them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/boot.h"
#include "tests/shipped_image.h"

namespace chipset_test {

class ChipsetTest : public ::testing::Test {
  protected:
    ChipsetTest() { emu.platform().MakeCurrent(); }

    // Forget what set-up did, so a test sees only its own accesses.
    void StartRecording() {
        emu.platform().ClearLog();
        chip().ClearRecords();
    }

    host::Chipset& chip() { return emu.chipset(); }

    // Makes `board` run the given build; the image when it is the shipped
    // one (the test fails or is skipped when the image is missing).
    void RunOn(pei_test::Build build, host::Emulator& board) {
        if (build == pei_test::Build::Image) {
            PEI_SHIPPED_IMAGE(image);
            std::string error;
            ASSERT_TRUE(board.UseImage(image, error)) << error;
        }
    }
    // Whether `address` is the module's object: the host build's `object`,
    // or an address inside the image when the board runs it.
    bool IsModules(const void* address, const void* object) {
        if (emu.image() != nullptr) {
            return emu.image()->Contains(uint32_t(reinterpret_cast<uintptr_t>(address)));
        }
        return address == object;
    }

    // MMIO accesses in order: "cfg W8 E1=00" for the P2SB's configuration
    // space (offset from its base), "mem R32 D0C40600=12345678" elsewhere.
    std::vector<std::string> Mmio() {
        std::vector<std::string> out;
        for (const host::Access& a : emu.platform().log()) {
            if (a.kind != host::AccessKind::MmioRead && a.kind != host::AccessKind::MmioWrite) {
                continue;
            }
            char buf[64];
            bool cfg = a.address >= host::Chipset::kP2sbConfig &&
                       a.address < host::Chipset::kP2sbConfig + 0x1000;
            std::snprintf(buf, sizeof buf, "%s %c%d %0*X=%0*X", cfg ? "cfg" : "mem",
                          a.kind == host::AccessKind::MmioRead ? 'R' : 'W', a.width * 8,
                          cfg ? 2 : 8, cfg ? a.address - host::Chipset::kP2sbConfig : a.address,
                          a.width * 2, a.value);
            out.push_back(buf);
        }
        return out;
    }

    // The private register accesses the chipset served, as "R C5:0650" or
    // "W C5:0650=00000201".
    std::vector<std::string> Private() {
        std::vector<std::string> out;
        for (const auto& a : emu.chipset().private_log()) {
            char buf[48];
            if (a.write) {
                std::snprintf(buf, sizeof buf, "W %02X:%04X=%08X", a.port, a.offset, a.value);
            } else {
                std::snprintf(buf, sizeof buf, "R %02X:%04X", a.port, a.offset);
            }
            out.push_back(buf);
        }
        return out;
    }

    host::Emulator emu;
};

} // namespace chipset_test
