// PLATFORM_STATUS_PPI as other modules find it after the entry point ran, on
// both builds.
#include "chipset/platform_status.h"

#include "chipset_fixture.h"
#include "foundation/guids.h"
#include "foundation/mem.h"

namespace chipset_test {
namespace {

class PlatformStatusTest : public ChipsetTest,
                           public ::testing::WithParamInterface<pei_test::Build> {
  protected:
    void SetUp() override {
        // RunOn selects the build named by the parameter; after a fatal failure or a skip, SetUp
        // returns before running the entry point. The entry point must then install exactly one
        // PLATFORM_STATUS PPI. Recording starts only after that, so the module's own start-up
        // accesses are not counted.
        RunOn(GetParam(), emu);
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        ASSERT_EQ(emu.RunModuleEntry(), EFI_SUCCESS);
        auto found = emu.foundation().FindPpis(PLATFORM_STATUS_PPI_GUID);
        ASSERT_EQ(found.size(), 1u);
        descriptor = found[0];
        bytes = static_cast<const uint8_t*>(descriptor->Ppi);
        StartRecording();
    }

    // Members are read from their packed offsets, as a caller of the PPI does.
    template <typename F>
    F Member(uint32_t offset) const {
        // Each member is a 32-bit pointer at a packed offset such as 5 or 9, which need not be
        // aligned, so it is loaded with LoadU32 and widened to a function pointer.
        return reinterpret_cast<F>(uintptr_t(LoadU32(bytes + offset)));
    }

    const EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
    const uint8_t* bytes = nullptr;
};

TEST_P(PlatformStatusTest, InstalledAsOneTerminatedEntryWithTheDeclaredHeader) {
    // 0x80000010 is the PPI flag together with the terminate-list bit, so this descriptor is the
    // whole list, and it must be the module's own PlatformStatusPpiDescriptor.
    EXPECT_EQ(descriptor->Flags, 0x80000010u);
    EXPECT_TRUE(IsModules(descriptor, &PlatformStatusPpiDescriptor));
    EXPECT_EQ(LoadU32(bytes), 1u);
    EXPECT_EQ(bytes[4], 0x21);
}

TEST_P(PlatformStatusTest, CmosIntactFollowsBit2OfThePowerManagementStatus) {
    struct Case {
        uint8_t status;
        BOOLEAN intact;
    } cases[] = {
        {0x00, TRUE}, {0xFB, TRUE}, {0x02, TRUE}, {0x04, FALSE}, {0xFF, FALSE}, {0x0C, FALSE},
    };
    // The query at offset 9 reads one byte and returns FALSE when bit 2 is set. For example, 0xFB
    // (every bit but 2) gives TRUE, while 0x0C gives FALSE. That single byte read must be the
    // whole trace.
    auto intact = Member<PLATFORM_STATUS_QUERY>(9);
    for (const Case& c : cases) {
        chip().SetPmcStatus(c.status);
        StartRecording();
        EXPECT_EQ(intact(emu.services()), c.intact) << "status " << int(c.status);
        char read[32];
        std::snprintf(read, sizeof read, "mem R8 FE043020=%02X", c.status);
        EXPECT_EQ(Mmio(), std::vector<std::string>{read});
    }
}

TEST_P(PlatformStatusTest, OtherMembersAnswerWithoutTouchingHardware) {
    // The members at offsets 5, 17, 21, 25 and 29 return EFI_UNSUPPORTED, and the query at 13
    // returns FALSE. The empty platform log shows that none of them touched the hardware.
    for (uint32_t offset : {5u, 17u, 21u, 25u, 29u}) {
        EXPECT_EQ(Member<PLATFORM_STATUS_FUNCTION>(offset)(emu.services()), EFI_UNSUPPORTED)
            << "offset " << offset;
    }
    EXPECT_EQ(Member<PLATFORM_STATUS_QUERY>(13)(emu.services()), FALSE);
    EXPECT_TRUE(emu.platform().log().empty());
}

INSTANTIATE_TEST_SUITE_P(Builds, PlatformStatusTest, PEI_BOTH_BUILDS, pei_test::BuildParamName);

} // namespace
} // namespace chipset_test
