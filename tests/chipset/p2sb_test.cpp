// Private register access through the P2SB: the choice between the window
// and a sideband message, the SBI register sequences, and the unhide and
// re-hide around every access.
#include "chipset/p2sb.h"

#include <algorithm>

#include "chipset_fixture.h"

namespace chipset_test {
namespace {

using Route = host::Chipset::Route;

using P2sbTest = ChipsetTest;

// Values written to the hide control during one access.
const std::vector<uint8_t> kShowThenHide = {0x00, 0x01};
const std::vector<uint8_t> kNoHideWrite = {};

// Each row sets the BAR, the decoding bit and hidden state, then does one read and one write, and
// both must take the row's route. The window address keeps only the BAR's top byte, puts the port
// in bits 16 to 23 and adds the offset. For example, D0000000, C4 and 600 give D0C40600, and
// D0ABCDE4, C4 and 004 give D0C40004. A top byte of 00 or FF, decoding off, or an offset that is
// not a multiple of four all send the access by message.
TEST_F(P2sbTest, WindowOnlyForProgrammedBarWithDecodingAndAlignedOffset) {
    struct Case {
        const char* name;
        uint32_t bar;
        bool decoding;
        uint16_t offset;
        Route route;
        uint32_t window_address; // for the window rows
    } cases[] = {
        // Usable window.
        {"BAR D0000000, aligned", 0xD0000000, true, 0x600, Route::Window, 0xD0C40600},
        {"BAR low bits set are ignored", 0xD0ABCDE4, true, 0x004, Route::Window, 0xD0C40004},
        // Unusable window: a message even for an aligned offset.
        {"BAR top byte 00", 0x00000000, true, 0x600, Route::Sideband, 0},
        {"BAR top byte 00, low bits set", 0x00FFF004, true, 0x600, Route::Sideband, 0},
        {"BAR top byte FF", 0xFF000000, true, 0x600, Route::Sideband, 0},
        {"memory decoding off", 0xD0000000, false, 0x600, Route::Sideband, 0},
        // Unaligned offsets go by message even with a usable window.
        {"offset 602", 0xD0000000, true, 0x602, Route::Sideband, 0},
        {"offset 601", 0xD0000000, true, 0x601, Route::Sideband, 0},
        {"offset 603", 0xD0000000, true, 0x603, Route::Sideband, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chip().SetSbregBar(c.bar);
        chip().SetMemoryDecoding(c.decoding);
        chip().SetHidden(true);
        chip().SetPrivateRegister(0xC4, c.offset, 0x13572468);
        // Recording starts after the setup calls, so the log below holds only the read and the
        // write.
        StartRecording();

        EXPECT_EQ(PrivateRead32(0xC4, c.offset), 0x13572468u);
        PrivateWrite32(0xC4, c.offset, 0xA5A55A58);
        EXPECT_EQ(chip().PrivateRegister(0xC4, c.offset), 0xA5A55A58u);

        const auto& log = chip().private_log();
        // One entry for the read and one for the write, each to the same port and offset and each
        // accepted.
        ASSERT_EQ(log.size(), 2u);
        for (const auto& a : log) {
            EXPECT_EQ(a.route, c.route);
            EXPECT_EQ(a.port, 0xC4);
            EXPECT_EQ(a.offset, c.offset);
            EXPECT_TRUE(a.accepted) << a.note;
        }
        // Only window rows appear as memory cycles, at the computed address; message rows are
        // checked by route alone.
        if (c.route == Route::Window) {
            auto mmio = Mmio();
            char read[40], write[40];
            std::snprintf(read, sizeof read, "mem R32 %08X=13572468", c.window_address);
            std::snprintf(write, sizeof write, "mem W32 %08X=A5A55A58", c.window_address);
            EXPECT_NE(std::find(mmio.begin(), mmio.end(), read), mmio.end());
            EXPECT_NE(std::find(mmio.begin(), mmio.end(), write), mmio.end());
        }
        // No cycle went astray, and the device is hidden again as it was before, whichever route
        // was taken.
        EXPECT_TRUE(chip().strays().empty());
        EXPECT_TRUE(chip().hidden());
        if (c.route == Route::Window) {
            // Asked with the device shown, PrivateRegAddress must give the same address the window
            // accesses used.
            chip().SetHidden(false);
            EXPECT_EQ(PrivateRegAddress(0xC4, c.offset), c.window_address);
        }
    }
}

TEST_F(P2sbTest, MmioUsableAnswersFromTheVisibleDevice) {
    struct Case {
        const char* name;
        uint32_t bar;
        bool decoding;
        BOOLEAN usable;
    } cases[] = {
        {"programmed, decoding", 0xD0000000, true, TRUE},
        {"programmed at 01000000", 0x01000000, true, TRUE},
        {"programmed at FE000000", 0xFE000000, true, TRUE},
        {"top byte 00", 0x00F00000, true, FALSE},
        {"top byte FF", 0xFFF00000, true, FALSE},
        {"decoding off", 0xD0000000, false, FALSE},
    };
    chip().SetHidden(false);
    for (const Case& c : cases) {
        chip().SetSbregBar(c.bar);
        chip().SetMemoryDecoding(c.decoding);
        // With the device shown, the answer depends only on the decoding bit and on a BAR top byte
        // that is neither 00 nor FF. The low BAR bits do not matter, as 00F00000 and FFF00000
        // show.
        EXPECT_EQ(P2sbMmioUsable(), c.usable) << c.name;
    }
}

// The exact sequence of one access in each of the four combinations of
// visibility and road, from the first access to the last.
TEST_F(P2sbTest, HiddenDeviceIsShownForTheAccessAndHiddenAfterIt) {
    // Both roads first read the vendor ID at config 00, which gives FFFF while hidden and 5AB0
    // when shown; only a hidden device gets E1=00 before the access and E1=01 after it. The BAR at
    // 10 and the command register at 04 are read next, where 0006 has memory decoding (bit 1) set
    // and 0004 has it clear. The window road reads the BAR again before its memory cycle. The
    // message road writes DC, D4, D0, DA and then D8, and takes the result from D4.
    struct Case {
        const char* name;
        bool hidden;
        bool decoding;
        std::vector<std::string> expected;
    } cases[] = {
        {"hidden, window",
         true,
         true,
         {"cfg R16 00=FFFF", "cfg W8 E1=00", "cfg R32 10=D0000000", "cfg R16 04=0006",
          "cfg R32 10=D0000000", "mem R32 D0C40600=00000100", "cfg W8 E1=01"}},
        {"visible, window",
         false,
         true,
         {"cfg R16 00=5AB0", "cfg R32 10=D0000000", "cfg R16 04=0006", "cfg R32 10=D0000000",
          "mem R32 D0C40600=00000100"}},
        {"hidden, message",
         true,
         false,
         {"cfg R16 00=FFFF", "cfg W8 E1=00", "cfg R32 10=D0000000", "cfg R16 04=0004",
          "cfg W32 DC=00000000", "cfg W32 D4=00000000", "cfg W32 D0=C4000600", "cfg W16 DA=F000",
          "cfg W16 D8=0601", "cfg R32 D4=00000100", "cfg W8 E1=01"}},
        {"visible, message",
         false,
         false,
         {"cfg R16 00=5AB0", "cfg R32 10=D0000000", "cfg R16 04=0004", "cfg W32 DC=00000000",
          "cfg W32 D4=00000000", "cfg W32 D0=C4000600", "cfg W16 DA=F000", "cfg W16 D8=0601",
          "cfg R32 D4=00000100"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        chip().SetHidden(c.hidden);
        chip().SetMemoryDecoding(c.decoding);
        StartRecording();
        EXPECT_EQ(PrivateRead32(0xC4, 0x600), 0x100u); // pad 0 of group 0: a host input
        EXPECT_EQ(Mmio(), c.expected);
        EXPECT_EQ(chip().hidden(), c.hidden);
        // The hide control is written only when the device was hidden on entry: 00 to show it,
        // then 01 to hide it again.
        EXPECT_EQ(chip().hide_writes(), c.hidden ? kShowThenHide : kNoHideWrite);
    }
}

// For all four pairs of decoding and visibility, the write must reach the pad register and leave
// visibility as it was found. The trace starts with the vendor-ID probe and, if the device was
// hidden, ends with the re-hide write.
TEST_F(P2sbTest, WriteLeavesTheDeviceAsItFoundItOnBothRoads) {
    for (bool decoding : {true, false}) {
        for (bool hidden : {true, false}) {
            SCOPED_TRACE(testing::Message() << "decoding " << decoding << ", hidden " << hidden);
            chip().SetHidden(hidden);
            chip().SetMemoryDecoding(decoding);
            StartRecording();
            PrivateWrite32(0xC5, 0x650, 0x201);
            EXPECT_EQ(chip().Dw0(1, 5), 0x201u);
            EXPECT_EQ(chip().hidden(), hidden);
            EXPECT_EQ(chip().hide_writes(), hidden ? kShowThenHide : kNoHideWrite);
            auto mmio = Mmio();
            ASSERT_FALSE(mmio.empty());
            EXPECT_EQ(mmio.front(), hidden ? "cfg R16 00=FFFF" : "cfg R16 00=5AB0");
            if (hidden) {
                EXPECT_EQ(mmio.back(), "cfg W8 E1=01");
            }
        }
    }
}

TEST_F(P2sbTest, UnhideReportsVisibilityAndAcceptsNoPlaceToStoreIt) {
    chip().SetHidden(true);
    // 0xAA is neither TRUE nor FALSE, so the checks below prove P2sbUnhide stored into it. The
    // first call reports the device as not visible and shows it; the second call then reports
    // TRUE.
    BOOLEAN visible = 0xAA;
    EXPECT_EQ(P2sbUnhide(&visible), EFI_SUCCESS);
    EXPECT_EQ(visible, FALSE);
    EXPECT_FALSE(chip().hidden());
    EXPECT_EQ(P2sbUnhide(&visible), EFI_SUCCESS);
    EXPECT_EQ(visible, TRUE);

    chip().SetHidden(true);
    StartRecording();
    // With nowhere to store the answer, P2sbUnhide still probes the vendor ID and shows the
    // device; it does not hide it again.
    EXPECT_EQ(P2sbUnhide(nullptr), EFI_SUCCESS);
    EXPECT_FALSE(chip().hidden());
    EXPECT_EQ(Mmio(), (std::vector<std::string>{"cfg R16 00=FFFF", "cfg W8 E1=00"}));
}

TEST_F(P2sbTest, SidebandMessagesWriteTheSbiRegistersInTheirOrder) {
    chip().SetHidden(false);
    chip().SetPrivateRegister(0xC5, 0x0020, 0x00300000);

    StartRecording();
    // In a read message, DC and D4 are zeroed, then D0 gets the port in its top byte and the
    // offset below (C5000020). DA is written next and D8 last, and then the data is read from D4.
    EXPECT_EQ(SbiRead32(0xC5, 0x0020), 0x00300000u);
    EXPECT_EQ(Mmio(), (std::vector<std::string>{"cfg W32 DC=00000000", "cfg W32 D4=00000000",
                                                "cfg W32 D0=C5000020", "cfg W16 DA=F000",
                                                "cfg W16 D8=0601", "cfg R32 D4=00300000"}));

    StartRecording();
    // A write message orders its steps differently: D0 and DA first, then DC, then the data in D4.
    // D8 still comes last, with 0701 in place of the read's 0601.
    SbiWrite32(0xC9, 0x0730, 0x00000201);
    EXPECT_EQ(Mmio(), (std::vector<std::string>{"cfg W32 D0=C9000730", "cfg W16 DA=F000",
                                                "cfg W32 DC=00000000", "cfg W32 D4=00000201",
                                                "cfg W16 D8=0701"}));
    EXPECT_EQ(chip().Dw0(2, 19), 0x201u);
    // The message reaches the register as one private write of port C9, offset 0730.
    EXPECT_EQ(Private(), (std::vector<std::string>{"W C9:0730=00000201"}));
}

// The emulated P2SB ignores a message built while it is hidden: a sequence
// that forgot to show the device reads all ones and changes nothing.
TEST_F(P2sbTest, MessagesToAHiddenDeviceReachNothing) {
    // While the device is hidden, the read returns all ones and the write leaves pad 0 of group 0
    // at 0x100. The private log stays empty and the cycles are recorded as strays.
    chip().SetHidden(true);
    StartRecording();
    EXPECT_EQ(SbiRead32(0xC4, 0x600), 0xFFFFFFFFu);
    SbiWrite32(0xC4, 0x600, 0x201);
    EXPECT_EQ(chip().Dw0(0, 0), 0x100u);
    EXPECT_TRUE(chip().private_log().empty());
    EXPECT_FALSE(chip().strays().empty());
}

TEST_F(P2sbTest, AbsentEndpointReadsAllOnes) {
    chip().SetHidden(true);
    for (bool decoding : {true, false}) {
        // Port A0 has no endpoint, so on either route the read returns all ones, and the device is
        // hidden again afterwards.
        chip().SetMemoryDecoding(decoding);
        EXPECT_EQ(PrivateRead32(0xA0, 0x600), 0xFFFFFFFFu) << "decoding " << decoding;
    }
    EXPECT_TRUE(chip().hidden());
}

} // namespace
} // namespace chipset_test
