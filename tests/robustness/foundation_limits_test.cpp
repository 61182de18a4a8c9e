// The emulated Foundation refuses what a real one refuses, and the module's
// HOB and pool helpers refuse sizes that do not fit the 16-bit HobLength
// instead of making a shorter HOB than was asked for.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/ppi.h"
#include "host/pei_foundation.h"
#include "host/platform.h"

namespace {

constexpr EFI_GUID kGuidA = MakeGuid("0B1D5A10-0000-4000-8000-000000000001");
constexpr EFI_GUID kGuidB = MakeGuid("0B1D5A10-0000-4000-8000-000000000002");
constexpr EFI_GUID kGuidC = MakeGuid("0B1D5A10-0000-4000-8000-000000000003");

EFI_STATUS EFIAPI CountingNotify(PEI_SERVICES, const EFI_PEI_NOTIFY_DESCRIPTOR*, void*) {
    return EFI_SUCCESS;
}

// Members start in declaration order, so platform_ must come before pei_, which is built on it,
// and services_ is read from pei_ only after pei_ exists.
class FoundationLimits : public ::testing::Test {
  protected:
    host::Platform platform_;
    host::PeiFoundation pei_{platform_};
    PEI_SERVICES services_ = pei_.services();

    // The HOB list as a byte snapshot, from its start to past the end HOB.
    std::vector<uint8_t> ListBytes() const {
        auto hobs = pei_.Hobs();
        auto* first = reinterpret_cast<const uint8_t*>(pei_.hob_list());
        // The snapshot runs from the list start through the last HOB that Hobs() reports, plus 8
        // more bytes, so a header written just past that HOB also shows up as a change.
        auto* end = reinterpret_cast<const uint8_t*>(hobs.back()) + hobs.back()->HobLength + 8;
        return {first, end};
    }
};

TEST_F(FoundationLimits, CreateHobRefusesLengthsThatWouldWrapWhenRounded) {
    struct Case {
        const char* name;
        uint16_t length;
        bool made;
    };
    // The largest 16-bit multiple of 8 is 0xFFF8. From 0xFFF9 on, rounding up wraps: (0xFFF9 + 7)
    // & ~7 is 0x10000, which is 0 in 16 bits. Lengths under 8 cannot hold the 8-byte generic
    // header, and 9 rounds up to 16.
    const Case cases[] = {
        {"largest, already a multiple of 8", 0xFFF8, true},
        {"one past: rounding would wrap", 0xFFF9, false},
        {"0xFFFA", 0xFFFA, false},
        {"0xFFFF", 0xFFFF, false},
        {"shorter than a header", 7, false},
        {"zero", 0, false},
        {"a bare header", 8, true},
        {"rounded up to 8", 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh foundation, so a HOB made by one case cannot change the next
        // case's count or free space.
        host::PeiFoundation pei(platform_);
        PEI_SERVICES s = pei.services();
        size_t hobs_before = pei.Hobs().size();
        // The out pointer starts as a recognisable non-null value, so a failing case can show that
        // CreateHob left it untouched.
        void* hob = reinterpret_cast<void*>(uintptr_t(0x1234));
        EFI_STATUS st = (*s)->CreateHob(s, EFI_HOB_TYPE_GUID_EXTENSION, c.length, &hob);
        if (c.made) {
            ASSERT_EQ(st, EFI_SUCCESS);
            auto* h = static_cast<EFI_HOB_GENERIC_HEADER*>(hob);
            // For example, length 9 gives (9 + 7) & ~7 = 16.
            EXPECT_EQ(h->HobLength, (c.length + 7) & ~7);
            EXPECT_GE(h->HobLength, c.length);
            EXPECT_EQ(pei.Hobs().size(), hobs_before + 1);
        } else {
            EXPECT_TRUE(EfiError(st));
            EXPECT_EQ(hob, reinterpret_cast<void*>(uintptr_t(0x1234)))
                << "out pointer written on failure";
            EXPECT_EQ(pei.Hobs().size(), hobs_before);
        }
    }
}

TEST_F(FoundationLimits, GuidHobPayloadsAtTheLargestSizeThatFitsAndOnePast) {
    // A GUID HOB's data plus its 24-byte header must give a length the
    // Foundation accepts (at most 0xFFF8); anything larger is refused whole,
    // including sizes that would wrap the 16-bit length or 32-bit arithmetic.
    struct Case {
        const char* name;
        uint32_t n;
        bool made;
    };
    // 0xFFF8 - 24 = 0xFFE0 data bytes make exactly 0xFFF8 with the header, and 0xFFE1 makes
    // 0xFFF9. The 16-bit wrap case asks for 0xFFF8 bytes, giving 0x10010, whose low 16 bits are
    // 0x10: too small for even the header. The 32-bit case gives 0xFFFFFFF0 + 24 = 8 after
    // wrapping.
    const Case cases[] = {
        {"largest that fits", 0xFFF8 - 24, true},
        {"one past", 0xFFF8 - 24 + 1, false},
        {"largest the helper passes on", GUID_HOB_MAX_DATA, false},
        {"one past what 16 bits hold", GUID_HOB_MAX_DATA + 1, false},
        {"16-bit wrap to a small HOB", 0x10000 - 24 + 16, false},
        {"32-bit wrap", 0xFFFFFFF0u, false},
        {"empty", 0, true},
    };
    // HobNewGuid gets no services pointer, so it must reach the same foundation on its own. Every
    // case is run through both helpers.
    for (bool through_idt : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (through_idt ? " (HobNewGuid)" : " (HobCreateGuid)"));
            host::PeiFoundation pei(platform_);
            size_t hobs_before = pei.Hobs().size();
            // The free space is recorded so a refused request can also be shown to have used none
            // of it.
            uint32_t left_before = pei.hob_space_left();
            void* data = through_idt ? HobNewGuid(&kGuidA, c.n)
                                     : HobCreateGuid(pei.services(), &kGuidA, c.n);
            if (c.made) {
                ASSERT_NE(data, nullptr);
                HOB_POINTER h = GuidHobFromData(data);
                // The check is at-least rather than equal because the HOB length is rounded up to
                // a multiple of 8, so the data area can be longer than asked.
                EXPECT_GE(GuidHobDataSize(h), c.n) << "HOB shorter than the data asked for";
                EXPECT_EQ(pei.FindGuidHobs(kGuidA).size(), 1u);
            } else {
                EXPECT_EQ(data, nullptr);
                EXPECT_EQ(pei.Hobs().size(), hobs_before) << "a truncated HOB was made";
                EXPECT_EQ(pei.hob_space_left(), left_before);
            }
        }
    }
}

TEST_F(FoundationLimits, PoolRequestsAtTheLargestSizeThatFitsAndOnePast) {
    // Pool before permanent memory is a memory-pool HOB: 8 header bytes plus
    // the block, under the same 16-bit length limit.
    struct Case {
        const char* name;
        uint32_t size;
        bool made;
    };
    // 0xFFF8 - 8 = 0xFFF0 is the largest block. 0x10010 + 8 = 0x10018 keeps only 0x18 in 16 bits,
    // a 24-byte HOB holding a 16-byte block. 0xFFFFFFFC + 8 wraps to 4 in 32 bits.
    const Case cases[] = {
        {"largest that fits", 0xFFF8 - 8, true},
        {"one past", 0xFFF8 - 8 + 1, false},
        {"16 bits", 0xFFFF, false},
        {"past 16 bits", 0x10000, false},
        {"wraps 16 bits to a small block", 0x10010, false},
        {"32-bit wrap", 0xFFFFFFFCu, false},
        {"a descriptor", 12, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::PeiFoundation pei(platform_);
        PEI_SERVICES s = pei.services();
        size_t hobs_before = pei.Hobs().size();
        void* block = nullptr;
        EFI_STATUS st = (*s)->AllocatePool(s, c.size, &block);
        if (c.made) {
            ASSERT_EQ(st, EFI_SUCCESS);
            // The block starts right after the pool HOB's 8-byte generic header, so the header
            // sits 8 bytes before it.
            auto* h = reinterpret_cast<EFI_HOB_GENERIC_HEADER*>(static_cast<uint8_t*>(block) - 8);
            EXPECT_EQ(h->HobType, EFI_HOB_TYPE_MEMORY_POOL);
            EXPECT_GE(h->HobLength, c.size + 8);
        } else {
            EXPECT_TRUE(EfiError(st));
            EXPECT_EQ(block, nullptr);
            EXPECT_EQ(pei.Hobs().size(), hobs_before);
        }
    }
}

TEST_F(FoundationLimits, HobSpaceThatRunsOutRefusesTheHobThatDoesNotFit) {
    // With 56 bytes, a 40-byte HOB (already a multiple of 8) leaves 16. Then 17 rounds to 24, a
    // GUID HOB with 8 data bytes needs 32, and the pool HOB needs 24, so all three exceed 16. An
    // exact 16 still fits and leaves 0.
    pei_.SetHobSpaceLeft(56);
    void* hob = nullptr;
    ASSERT_EQ((*services_)->CreateHob(services_, EFI_HOB_TYPE_GUID_EXTENSION, 40, &hob),
              EFI_SUCCESS);
    ASSERT_EQ(pei_.hob_space_left(), 16u);
    std::vector<uint8_t> before = ListBytes();
    EXPECT_TRUE(
        EfiError((*services_)->CreateHob(services_, EFI_HOB_TYPE_GUID_EXTENSION, 17, &hob)));
    EXPECT_EQ(HobCreateGuid(services_, &kGuidA, 8), nullptr);
    EXPECT_EQ(NewPpiDescriptor(), nullptr) << "pool (a 24-byte HOB here) comes from the same space";
    EXPECT_EQ(ListBytes(), before) << "a refused HOB changed the list";
    // What still fits exactly is made.
    EXPECT_EQ((*services_)->CreateHob(services_, EFI_HOB_TYPE_GUID_EXTENSION, 16, &hob),
              EFI_SUCCESS);
    EXPECT_EQ(pei_.hob_space_left(), 0u);
    EXPECT_EQ(pei_.Hobs().back()->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
}

TEST_F(FoundationLimits, InstallPpiWithABadEntryRollsTheWholeListBack) {
    // Static storage gives the two interfaces fixed, distinct addresses that stay valid after
    // InstallPpi returns.
    static int interface_a, interface_b;
    struct Case {
        const char* name;
        EFI_PEI_PPI_DESCRIPTOR list[3];
    };
    // In each case the first entry is valid, so the LocatePpi check below shows that one bad entry
    // later in the list keeps the earlier entries from being installed too.
    const Case cases[] = {
        {"second entry lacks the PPI flag",
         {{EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA, &interface_a},
          {0, &kGuidB, &interface_b},
          {PPI_FLAGS_LAST, &kGuidC, nullptr}}},
        {"last entry is a notify descriptor",
         {{EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA, &interface_a},
          {EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidB, &interface_b},
          {NOTIFY_FLAGS_DISPATCH_LAST, &kGuidC, nullptr}}},
        {"an entry without a GUID",
         {{EFI_PEI_PPI_DESCRIPTOR_PPI, &kGuidA, &interface_a},
          {EFI_PEI_PPI_DESCRIPTOR_PPI, nullptr, &interface_b},
          {PPI_FLAGS_LAST, &kGuidC, nullptr}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::PeiFoundation pei(platform_);
        PEI_SERVICES s = pei.services();
        size_t before = pei.ppis().size();
        EXPECT_EQ((*s)->InstallPpi(s, c.list), EFI_INVALID_PARAMETER);
        EXPECT_EQ(pei.ppis().size(), before);
        void* found = nullptr;
        EXPECT_EQ((*s)->LocatePpi(s, &kGuidA, 0, nullptr, &found), EFI_NOT_FOUND)
            << "first entry stayed";
    }
}

TEST_F(FoundationLimits, NotifyPpiWithABadEntryRollsTheWholeListBack) {
    // The first entry is a valid notify descriptor. The second carries the PPI flag inside a
    // notify list, which makes the whole call invalid.
    const EFI_PEI_NOTIFY_DESCRIPTOR list[] = {
        {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH, &kGuidA, &CountingNotify},
        {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kGuidB,
         &CountingNotify},
    };
    size_t before = pei_.notifications().size();
    EXPECT_EQ((*services_)->NotifyPpi(services_, list), EFI_INVALID_PARAMETER);
    EXPECT_EQ(pei_.notifications().size(), before);
    // Installing the awaited PPI afterwards runs nothing.
    static int interface;
    const EFI_PEI_PPI_DESCRIPTOR ppi = {PPI_FLAGS_LAST, &kGuidA, &interface};
    // Had the first notification been kept, installing a kGuidA PPI would run its callback and
    // notify_runs would not be empty.
    pei_.InstallFromLaterModule(&ppi);
    EXPECT_TRUE(pei_.notify_runs().empty());

    // The flags are valid here; only the callback is null, and that alone must be refused.
    const EFI_PEI_NOTIFY_DESCRIPTOR no_callback = {NOTIFY_FLAGS_DISPATCH_LAST, &kGuidA, nullptr};
    EXPECT_EQ((*services_)->NotifyPpi(services_, &no_callback), EFI_INVALID_PARAMETER);
    EXPECT_EQ(pei_.notifications().size(), before);
}

TEST_F(FoundationLimits, ReInstallPpiOfADescriptorThatIsNotInstalledChangesNothing) {
    static int old_interface, new_interface;
    const EFI_PEI_PPI_DESCRIPTOR installed = {PPI_FLAGS_LAST, &kGuidA, &old_interface};
    // ReInstallPpi is expected to match the installed descriptor by address, not by contents, so
    // this copy yields EFI_NOT_FOUND.
    const EFI_PEI_PPI_DESCRIPTOR look_alike = installed; // same contents, another address
    const EFI_PEI_PPI_DESCRIPTOR replacement = {PPI_FLAGS_LAST, &kGuidA, &new_interface};
    ASSERT_EQ((*services_)->InstallPpi(services_, &installed), EFI_SUCCESS);

    EXPECT_EQ((*services_)->ReInstallPpi(services_, &look_alike, &replacement), EFI_NOT_FOUND);
    EXPECT_EQ((*services_)->ReInstallPpi(services_, nullptr, &replacement), EFI_INVALID_PARAMETER);
    const EFI_PEI_PPI_DESCRIPTOR not_a_ppi = {NOTIFY_FLAGS_DISPATCH_LAST, &kGuidA, &new_interface};
    // A replacement carrying notify flags instead of the PPI flag is refused even though the old
    // descriptor is installed.
    EXPECT_EQ((*services_)->ReInstallPpi(services_, &installed, &not_a_ppi), EFI_INVALID_PARAMETER);

    // After the three refused calls, the database still holds the original descriptor, and lookups
    // still return the old interface.
    ASSERT_EQ(pei_.FindPpis(kGuidA).size(), 1u);
    EXPECT_EQ(pei_.FindPpis(kGuidA)[0], &installed);
    void* found = nullptr;
    ASSERT_EQ((*services_)->LocatePpi(services_, &kGuidA, 0, nullptr, &found), EFI_SUCCESS);
    EXPECT_EQ(found, &old_interface);
}

} // namespace
