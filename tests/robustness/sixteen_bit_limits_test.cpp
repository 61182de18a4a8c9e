// Values at the 16-bit HOB length limit: a pending setting and a trace record
// at the largest size that still gets its HOB (the Foundation rounds every
// HOB length up to 8), and one past it. The
// oversize case is refused whole and leaves nothing behind; it is never
// stored shortened.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "host/boot.h"
#include "settings/setting_ppi.h"
#include "startup/trace_log.h"

namespace {

constexpr EFI_GUID kKeyGuid = MakeGuid("5EE1C0DE-0000-4000-8000-00000000B16B");
// The largest HOB the Foundation makes is 0xFFF8 bytes (lengths are rounded
// up to 8 and must stay 16-bit).
constexpr uint32_t kLargestHobData = 0xFFF8 - GUID_HOB_HEADER_SIZE;

std::vector<uint8_t> Pattern(uint32_t n) {
    std::vector<uint8_t> v(n);
    for (uint32_t i = 0; i < n; ++i) {
        v[i] = uint8_t(i * 7 + 1);
    }
    return v;
}

class SixteenBitLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        emu_.RunModuleEntry();
        auto found = emu_.foundation().FindPpis(SETTING_PPI_GUID);
        ASSERT_EQ(found.size(), 1u);
        ppi_ = static_cast<const SETTING_PPI*>(found.front()->Ppi);
    }
    host::Emulator emu_{1u << 20};
    const SETTING_PPI* ppi_ = nullptr;
};

TEST_F(SixteenBitLimits, WriteSettingStoresTheLargestValueWholeAndRefusesLarger) {
    struct Case {
        const char* name;
        uint32_t size;
        EFI_STATUS status;
    };
    const uint32_t largest = kLargestHobData - sizeof(PENDING_SETTING); // 65472
    static_assert(PENDING_MAX_CAPACITY == 65472);
    // Every size whose record's HOB would pass 0xFFF8 once rounded up to 8 is
    // refused before anything is looked up or made, not left to CreateHob.
    const Case cases[] = {
        {"largest value whose record gets a HOB", largest, EFI_SUCCESS},
        {"one past: the record's HOB would pass 0xFFF8", largest + 1, EFI_BAD_BUFFER_SIZE},
        {"largest whose unrounded length fits 16 bits", 0xFFFF - 24 - 32, EFI_BAD_BUFFER_SIZE},
        {"one past that", 0xFFFF - 24 - 32 + 1, EFI_BAD_BUFFER_SIZE},
        {"wraps 16 bits to a small record", 0x10000 + 8, EFI_BAD_BUFFER_SIZE},
        {"wraps 32 bits", 0xFFFFFFF0u, EFI_BAD_BUFFER_SIZE},
    };
    uint32_t id = 0x700;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        // The data ends where the value ends; a larger size is never read.
        std::vector<uint8_t> data = Pattern(c.status == EFI_SUCCESS ? c.size : 16);
        size_t records = emu_.foundation().FindGuidHobs(PENDING_SETTING_GUID).size();
        uint32_t create_calls = emu_.foundation().CallCount(host::Service::CreateHob);
        EXPECT_EQ(ppi_->WriteSetting(emu_.services(), id, &kKeyGuid, c.size, data.data()),
                  c.status);
        auto after = emu_.foundation().FindGuidHobs(PENDING_SETTING_GUID);
        if (c.status != EFI_SUCCESS) {
            EXPECT_EQ(after.size(), records) << "a refused value left a record";
            EXPECT_EQ(emu_.foundation().CallCount(host::Service::CreateHob), create_calls)
                << "a HOB was asked for";
            continue;
        }
        ASSERT_EQ(after.size(), records + 1);
        auto* rec = reinterpret_cast<PENDING_SETTING*>(after.back());
        EXPECT_EQ(rec->Capacity, c.size);
        EXPECT_GE(GuidHobDataSize(GuidHobFromData(rec)), sizeof(PENDING_SETTING) + c.size);
        std::vector<uint8_t> back(c.size);
        uint32_t size = c.size;
        ASSERT_EQ(ppi_->ReadSetting(emu_.services(), id, &kKeyGuid, &size, back.data()),
                  EFI_SUCCESS);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(back, data);
    }
}

TEST_F(SixteenBitLimits, ReadCacheRecordsOnlyWhatFitsARecord) {
    struct Case {
        const char* name;
        uint32_t room;
        bool cached;
    };
    // The read's own status comes back either way; only the record depends
    // on the room.
    const Case cases[] = {
        {"a small buffer", 16, true},
        {"largest room a record can copy", kLargestHobData - sizeof(PENDING_SETTING), true},
        {"one past: the record's HOB would pass 0xFFF8",
         kLargestHobData - sizeof(PENDING_SETTING) + 1, false},
        {"largest whose unrounded length fits 16 bits", 0xFFFF - 24 - 32, false},
        {"past 16 bits", 0x10000 + 8, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::Emulator emu(1u << 20);
        emu.RunModuleEntry();
        auto* ppi = static_cast<const SETTING_PPI*>(
            emu.foundation().FindPpis(SETTING_PPI_GUID).front()->Ppi);
        std::vector<uint8_t> buffer(c.room, 0x3C);
        uint32_t size = c.room;
        // 0x9042 is found nowhere on this board: a miss, cached when it fits.
        EFI_STATUS st =
            ppi->ReadSetting(emu.services(), 0x9042, &PLATFORM_SETTING_GUID, &size, buffer.data());
        EXPECT_EQ(st, EFI_NOT_FOUND);
        size_t cached = 0;
        const size_t records_after_read =
            emu.foundation().FindGuidHobs(PENDING_SETTING_GUID).size();
        for (uint8_t* d : emu.foundation().FindGuidHobs(PENDING_SETTING_GUID)) {
            auto* rec = reinterpret_cast<PENDING_SETTING*>(d);
            if (rec->SettingId == 0x9042) {
                ++cached;
                EXPECT_EQ(rec->Capacity, c.room);
                EXPECT_EQ(rec->Flags, PENDING_VALID | PENDING_FROM_READ | PENDING_READ_MISS);
            }
        }
        EXPECT_EQ(cached, c.cached ? 1u : 0u);
        if (!c.cached || c.room < 0x1000) {
            continue;
        }
        // The largest record takes the largest value in place, read back whole.
        std::vector<uint8_t> value = Pattern(c.room);
        EXPECT_EQ(
            ppi->WriteSetting(emu.services(), 0x9042, &PLATFORM_SETTING_GUID, c.room, value.data()),
            EFI_SUCCESS);
        EXPECT_EQ(emu.foundation().FindGuidHobs(PENDING_SETTING_GUID).size(), records_after_read);
        std::vector<uint8_t> back(c.room);
        size = c.room;
        ASSERT_EQ(
            ppi->ReadSetting(emu.services(), 0x9042, &PLATFORM_SETTING_GUID, &size, back.data()),
            EFI_SUCCESS);
        EXPECT_EQ(size, c.room);
        EXPECT_EQ(back, value);
    }
}

TEST_F(SixteenBitLimits, TraceRecordsAtTheLargestHobAndOnePast) {
    // A record of payload n needs n + 9 bytes, in a HOB of n + 13 data bytes.
    struct Case {
        const char* name;
        uint32_t payload;
        bool written;
    };
    const Case cases[] = {
        {"largest record that gets its HOB", kLargestHobData - 4 - 9, true},
        {"one past", kLargestHobData - 4 - 9 + 1, false},
        {"past what any HOB holds", TRACE_RECORD_MAX_PAYLOAD + 1, false},
        {"size + 9 would wrap", 0xFFFFFFFCu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::Emulator emu(1u << 20);
        std::vector<uint8_t> payload =
            Pattern(c.written || c.payload <= kLargestHobData ? c.payload : 16);
        emu.foundation().AddGuidHob(TRACE_LOG_GUID, std::vector<uint8_t>{4, 0, 0, 0, 0, 0, 0, 0});
        size_t hobs = emu.foundation().Hobs().size();
        TraceAppend(1, reinterpret_cast<EFI_PEI_FILE_HANDLE>(uintptr_t(0xFFF81234u)),
                    payload.data(), c.payload);
        auto logs = emu.foundation().FindGuidHobs(TRACE_LOG_GUID);
        if (!c.written) {
            EXPECT_EQ(emu.foundation().Hobs().size(), hobs) << "a refused record made a HOB";
            EXPECT_EQ(logs.size(), 1u);
            continue;
        }
        ASSERT_EQ(logs.size(), 2u);
        uint8_t* data = logs.back();
        EXPECT_EQ(LoadU32(data), 4 + 9 + c.payload);
        EXPECT_EQ(LoadU32(data + 4 + 5), c.payload);
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), data + 4 + 9));
    }
}

} // namespace
