// The module's HOB and PPI helpers on the emulated Foundation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "foundation/ppi.h"
#include "foundation/services.h"
#include "host/boot.h"

namespace {

// Names as the finders take them: any data length is found.
constexpr HOB_NAME kName = MakeHobName("0F0E0D0C-0B0A-0908-0706-050403020100", 0);
constexpr HOB_NAME kOther = MakeHobName("12345678-9ABC-DEF0-1234-56789ABCDEF0", 0);

class HobHelpers : public ::testing::Test {
  protected:
    host::Emulator emu;
    PEI_SERVICES s() { return emu.services(); }
    void* Add(const HOB_NAME& g, uint8_t tag) {
        uint8_t data[4] = {tag, 0, 0, 0};
        return emu.foundation().AddGuidHob(g.Name, data);
    }
    void AddPool() {
        void* p = nullptr;
        ASSERT_EQ(emu.foundation().AllocatePool(12, &p), EFI_SUCCESS);
    }
};

TEST_F(HobHelpers, ServicesAreFoundThroughTheIdt) {
    EXPECT_EQ(PeiServicesFromIdt(), s());
}

TEST_F(HobHelpers, FindFirstAndNextYieldEachHobOfANameOnceInCreationOrder) {
    // GUID HOBs of two names with memory-pool HOBs between them.
    Add(kName, 1);
    AddPool();
    Add(kOther, 9);
    Add(kName, 2);
    AddPool();
    Add(kName, 3);

    HOB_POINTER cursor = nullptr;
    std::vector<uint8_t> tags;
    for (void* d = HobFindFirst(s(), &kName, &cursor); d != nullptr;
         d = HobFindNext(s(), &kName, &cursor)) {
        tags.push_back(*static_cast<uint8_t*>(d));
        EXPECT_EQ(GuidHobData(cursor), d);
    }
    EXPECT_EQ(tags, (std::vector<uint8_t>{1, 2, 3}));
    // The cursor rests on the end-of-list HOB and stays there.
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
    EXPECT_EQ(HobFindNext(s(), &kName, &cursor), nullptr);
    EXPECT_EQ(cursor->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
}

TEST_F(HobHelpers, FindFromStartsAtTheGivenHobItself) {
    void* first = Add(kName, 1);
    void* second = Add(kName, 2);
    HOB_POINTER start = GuidHobFromData(first);
    EXPECT_EQ(HobFindFrom(&kName, start), start);
    EXPECT_EQ(HobFindFrom(&kName, HobNext(start)), GuidHobFromData(second));
    EXPECT_EQ(HobFindFrom(&kOther, HobListHead()), nullptr);
    EXPECT_EQ(HobFindFrom(&kName, nullptr), nullptr);
    EXPECT_EQ(HobNextGuidExtension(HobListHead()), start);
}

// HOBs of a Name shorter than its least data are passed by as if they had
// another Name, whichever finder walks the list; lengths are exact (not
// rounded up to 8), so one byte short is one byte short.
TEST_F(HobHelpers, FindersPassByHobsShorterThanTheNameNeeds) {
    constexpr HOB_NAME kNeeds20 = MakeHobName("0F0E0D0C-0B0A-0908-0706-050403020100", 20);
    struct Case {
        const char* name;
        std::vector<uint32_t> sizes; // data bytes of each HOB of the Name, in list order
        std::vector<size_t> found;   // the ones the finders yield
    };
    const Case cases[] = {
        {"no data", {0}, {}},
        {"one byte short", {19}, {}},
        {"exactly long enough", {20}, {0}},
        {"longer", {21}, {0}},
        {"the first long enough is the first found", {19, 8, 20, 0, 24}, {2, 4}},
        {"the last long enough is the last found", {20, 19}, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::Emulator e;
        std::vector<void*> data;
        for (uint32_t i = 0; i < c.sizes.size(); ++i) {
            std::vector<uint8_t> bytes(c.sizes[i], uint8_t(0xA0 + i));
            data.push_back(e.foundation().AddGuidHobExact(kNeeds20.Name, bytes));
            uint8_t other[4] = {0xEE, 0xEE, 0xEE, 0xEE};
            e.foundation().AddGuidHobExact(kOther.Name, other); // an odd length between
        }
        std::vector<size_t> first_next, from;
        HOB_POINTER cursor = nullptr;
        for (void* d = HobFindFirst(e.services(), &kNeeds20, &cursor); d != nullptr;
             d = HobFindNext(e.services(), &kNeeds20, &cursor)) {
            first_next.push_back(size_t(std::find(data.begin(), data.end(), d) - data.begin()));
        }
        for (HOB_POINTER h = HobFindFrom(&kNeeds20, HobListHead()); h != nullptr;
             h = HobFindFrom(&kNeeds20, HobNext(h))) {
            from.push_back(
                size_t(std::find(data.begin(), data.end(), GuidHobData(h)) - data.begin()));
        }
        EXPECT_EQ(first_next, c.found);
        EXPECT_EQ(from, c.found);
        // A Name that needs no data finds every HOB of it, however short.
        size_t all = 0;
        for (void* d = HobFindFirst(e.services(), &kName, &cursor); d != nullptr;
             d = HobFindNext(e.services(), &kName, &cursor)) {
            ++all;
        }
        EXPECT_EQ(all, c.sizes.size());
    }
}

// A HOB whose HobLength is below a header (0 would hold a walk on it for
// ever, 1 to 7 would step into its own header) ends every walk: what lies
// behind it is not reached, and the cursor rests on it as on the end.
TEST_F(HobHelpers, AHobShorterThanAHeaderEndsEveryWalk) {
    for (uint16_t length : {0, 1, 7}) {
        SCOPED_TRACE("HobLength " + std::to_string(length));
        host::Emulator e;
        uint8_t tag1[4] = {1, 0, 0, 0};
        uint8_t tag2[4] = {2, 0, 0, 0};
        void* first = e.foundation().AddGuidHob(kName.Name, tag1);
        HOB_POINTER broken = GuidHobFromData(e.foundation().AddGuidHob(kName.Name, tag2));
        std::memcpy(reinterpret_cast<uint8_t*>(broken) + 2, &length, sizeof length);
        e.foundation().AddGuidHob(kName.Name, tag2); // behind it: never reached

        HOB_POINTER cursor = nullptr;
        EXPECT_EQ(HobFindFirst(e.services(), &kName, &cursor), first);
        EXPECT_EQ(HobFindNext(e.services(), &kName, &cursor), nullptr);
        EXPECT_EQ(cursor, broken);
        EXPECT_EQ(HobFindNext(e.services(), &kName, &cursor), nullptr);
        EXPECT_EQ(cursor, broken) << "a cursor on the HOB that ends the list stays there";
        EXPECT_EQ(HobFindFirst(e.services(), &kOther, &cursor), nullptr);
        EXPECT_EQ(cursor, broken);
        EXPECT_EQ(HobFindFrom(&kName, broken), nullptr);
        EXPECT_EQ(HobNextGuidExtension(broken), nullptr);
    }
}

TEST_F(HobHelpers, FindFirstWithoutAHobListGivesNull) {
    emu.foundation().FailCall(host::Service::GetHobList, 1, true);
    HOB_POINTER cursor = reinterpret_cast<HOB_POINTER>(1);
    EXPECT_EQ(HobFindFirst(s(), &kName, &cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(HobFindNext(s(), &kName, &cursor), nullptr);
    EXPECT_EQ(HobListHead(), nullptr);
    EXPECT_EQ(HobFindFrom(&kName, HobListHead()), nullptr);
}

TEST_F(HobHelpers, CreateGuidSizes) {
    struct Case {
        const char* name;
        uint32_t n;
        bool made;
        uint16_t hob_length;
    } cases[] = {
        {"empty data", 0, true, 24},
        {"rounded by the Foundation", 5, true, 32},
        {"largest whose rounded length fits", 0xFFF8 - 24, true, 0xFFF8},
        {"length fits 16 bits but the Foundation refuses it", 0xFFF9 - 24, false, 0},
        {"largest 16-bit length", 0xFFFF - 24, false, 0},
        {"one past 16 bits (would wrap to 0)", 0x10000 - 24, false, 0},
        {"huge", 0xFFFFFFF0u, false, 0},
    };
    for (const Case& c : cases) {
        for (bool through_idt : {false, true}) {
            size_t hobs_before = emu.foundation().Hobs().size();
            void* d =
                through_idt ? HobNewGuid(&kName.Name, c.n) : HobCreateGuid(s(), &kName.Name, c.n);
            EXPECT_EQ(d != nullptr, c.made) << c.name;
            EXPECT_EQ(emu.foundation().Hobs().size(), hobs_before + (c.made ? 1 : 0)) << c.name;
            if (d != nullptr) {
                HOB_POINTER h = GuidHobFromData(d);
                EXPECT_EQ(h->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
                EXPECT_EQ(h->HobLength, c.hob_length) << c.name;
                EXPECT_TRUE(GuidEqual(&reinterpret_cast<EFI_HOB_GUID_TYPE*>(h)->Name, &kName.Name));
            }
        }
    }
}

TEST_F(HobHelpers, CreateFailureGivesNullAndNoHob) {
    emu.foundation().FailCall(host::Service::CreateHob, 1, true);
    size_t before = emu.foundation().Hobs().size();
    EXPECT_EQ(HobCreateGuid(s(), &kName.Name, 8), nullptr);
    EXPECT_EQ(HobNewGuid(&kName.Name, 8), nullptr);
    EXPECT_EQ(HobNewExtension(320), nullptr);
    EXPECT_EQ(emu.foundation().Hobs().size(), before);
}

TEST_F(HobHelpers, NewExtensionKeepsTheLengthAndWritesNoName) {
    HOB_POINTER h = HobNewExtension(320);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(h->HobLength, 320);
    EXPECT_EQ(HobNewExtension(0x10000), nullptr);
}

TEST_F(HobHelpers, NewPpiDescriptorIsZeroFilledPoolOrNull) {
    emu.foundation().SetNewHobFill(0xAF); // pool is not zeroed by the Foundation
    EFI_PEI_PPI_DESCRIPTOR* d = NewPpiDescriptor();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Flags, 0u);
    EXPECT_EQ(d->Guid, nullptr);
    EXPECT_EQ(d->Ppi, nullptr);
    emu.foundation().FailCall(host::Service::AllocatePool, 2);
    EXPECT_EQ(NewPpiDescriptor(), nullptr);
}

} // namespace
