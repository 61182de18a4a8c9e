// GUID HOBs of earlier modules shorter than what the module reads from them.
// For every Name the module looks up, an earlier module's HOB one byte short
// of the data read there (and one with no data) lies in front of a HOB
// filled with a pattern. Its leading bytes are those of a record that would
// do harm if read in full (addresses nothing is mapped at, a request, a valid
// pending record), and the bytes past its end are those of the HOBs behind
// it. The boot must go as it goes without the short HOB: the same HOBs, PPIs,
// CMOS contents and setting answers. No byte of the earlier HOBs may change
// but the Request word of the long-enough CMOS_REQUEST, and where a
// long-enough HOB of the Name follows, that one is used.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmos/cmos.h"
#include "flash_layout/flash_layout.h"
#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "host/board.h"
#include "settings/setting_context.h"
#include "settings/setting_ppi.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr EFI_GUID kPatternGuid = MakeGuid("5EE1C0DE-0000-4000-8000-00000000CAFE");
// An address at which nothing is mapped, as a u32 and as a u64.
constexpr uint32_t kNowhere = 0xEEEEEEE0u;
// The CMOS byte a preserve list keeps, and what it holds before the boot.
constexpr uint8_t kPreservedIndex = 0x40;
constexpr uint8_t kPreservedValue = 0x77;
// The NvStorage area of the directory that follows a short one.
constexpr uint32_t kNvBase = 0xFF400000u;
constexpr uint32_t kNvSize = 0x80000u;
constexpr CMOS_PRESERVE_ENTRY kPreserveList[] = {{0, kPreservedIndex}, {0, 0}};

template <typename T>
Bytes Of(const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return Bytes(p, p + sizeof record);
}

Bytes Pattern() {
    Bytes b(64);
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = uint8_t(0xEE ^ (i & 0x0F));
    }
    return b;
}

// ---- The records, as a module that made them in full would ----

Bytes RequestRecord(uint32_t bank_override, uint32_t request) {
    CMOS_REQUEST r{};
    std::memset(r.Reserved0, 0xEE, sizeof r.Reserved0);
    r.BankOverride = bank_override;
    r.Reserved1 = 0xEEEEEEEEu;
    r.Request = request;
    return Of(r);
}

Bytes PreserveRecord(uint32_t list) {
    CMOS_PRESERVE r{};
    std::memset(r.Reserved, 0xEE, sizeof r.Reserved);
    r.List = list;
    return Of(r);
}

Bytes MapRecord() {
    CMOS_MAP r{};
    r.Namespace = PLATFORM_SETTING_GUID;
    r.Rows = kNowhere;
    return Of(r);
}

Bytes LayoutRecord() {
    NV_STORE_LAYOUT r{};
    r.LayoutConstant = 0xEFE000;
    r.StoreSize = 0x7000;
    r.StoreBase = kNowhere & ~0xFFFu;
    r.AltStoreBase = r.StoreBase;
    r.AuxSize = 0x1000;
    r.AuxBase = r.StoreBase;
    r.AltAuxBase = r.StoreBase;
    return Of(r);
}

// A valid record for (PLATFORM_SETTING_GUID, 0x420), which the store holds
// as 0x00.
Bytes PendingRecord(uint8_t value) {
    Bytes b(sizeof(PENDING_SETTING) + 8, 0);
    auto* r = reinterpret_cast<PENDING_SETTING*>(b.data());
    r->Flags = PENDING_VALID;
    r->Capacity = 8;
    r->Guid = PLATFORM_SETTING_GUID;
    r->SettingId = 0x420;
    r->Size = 1;
    b[sizeof(PENDING_SETTING)] = value;
    return b;
}

Bytes DirectoryRecord() {
    auto areas = host::DefaultFlashAreas();
    for (auto& a : areas) {
        if (a.name == "NvStorage") {
            a.base = kNvBase;
            a.size = kNvSize;
        }
    }
    return host::FlashDirectoryData(areas);
}

// ---- What a boot leaves, independent of where the HOB list lies ----

struct Observed {
    EFI_STATUS entry = EFI_SUCCESS;
    std::vector<std::string> hobs; // the module's: Name, data size, data
    std::vector<std::string> ppis;
    host::CmosRtc::Bytes cmos{};
    std::vector<std::string> answers;
    Bytes earlier; // the earlier modules' HOBs after the boot
    std::optional<FLASH_REGIONS> regions;
};

std::string Hex(const uint8_t* p, size_t n) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", p[i]);
        s += buf;
    }
    return s;
}

// Bytes of the HOBs from position `first` up to position `end` of the list
// (the end-of-list HOB when `end` is past the last one).
Bytes Region(host::PeiFoundation& f, size_t first, size_t end) {
    auto hobs = f.Hobs();
    if (first >= hobs.size()) {
        return {};
    }
    const auto* from = reinterpret_cast<const uint8_t*>(hobs[first]);
    const auto* to = end < hobs.size()
                         ? reinterpret_cast<const uint8_t*>(hobs[end])
                         : reinterpret_cast<const uint8_t*>(hobs.back()) + HobLengthOf(hobs.back());
    return Bytes(from, to);
}

// HOBs the Foundation makes before any module runs.
size_t FoundationHobs() {
    host::Emulator e;
    return e.foundation().Hobs().size();
}

std::string Answer(const SETTING_PPI* ppi, PEI_SERVICES s, uint32_t id, const EFI_GUID& guid) {
    uint8_t buffer[64];
    std::memset(buffer, 0xCC, sizeof buffer);
    uint32_t size = sizeof buffer;
    EFI_STATUS st = ppi->ReadSetting(s, id, &guid, &size, buffer);
    return std::to_string(id) + ":" + std::to_string(st) + ":" +
           (st == EFI_SUCCESS ? Hex(buffer, size) : std::string());
}

Observed Boot(const std::vector<host::EarlierHob>& earlier, bool with_directory) {
    host::Board board;
    host::SetUpDefaultBoard(board);
    board.earlier_hobs = earlier;
    if (with_directory) {
        board.earlier_hobs.push_back(
            {FLASH_DIRECTORY_GUID, host::FlashDirectoryData(host::DefaultFlashAreas())});
    }
    board.cmos().Set(kPreservedIndex, kPreservedValue);
    host::BootFacts facts = board.Boot();

    Observed o;
    o.entry = facts.entry_status;
    host::PeiFoundation& f = board.foundation();
    auto hobs = f.Hobs();
    o.earlier = Region(f, FoundationHobs(), facts.earlier_hobs);
    for (size_t i = facts.earlier_hobs; i < hobs.size(); ++i) {
        auto* p = reinterpret_cast<uint8_t*>(hobs[i]);
        std::string d =
            std::to_string(HobTypeOf(hobs[i])) + "/" + std::to_string(HobLengthOf(hobs[i]));
        if (HobTypeOf(hobs[i]) == EFI_HOB_TYPE_GUID_EXTENSION) {
            const auto& name = *reinterpret_cast<const EFI_GUID*>(p + 8);
            const uint8_t* data = p + GUID_HOB_HEADER_SIZE;
            d += " " + host::GuidToString(name);
            if (std::memcmp(&name, &SETTING_CONTEXT_GUID, sizeof name) == 0) {
                // Holds addresses of itself: only the flags compare.
                const auto* c = reinterpret_cast<const SETTING_CONTEXT*>(data);
                d += " valid " + std::to_string(c->StoreValid) + " defaults " +
                     std::to_string(c->DefaultsMode);
            } else {
                d += " " + Hex(data, GuidHobDataSize(hobs[i]));
            }
            if (std::memcmp(&name, &FLASH_REGIONS_GUID, sizeof name) == 0) {
                o.regions = *reinterpret_cast<const FLASH_REGIONS*>(data);
            }
        }
        o.hobs.push_back(d);
    }
    for (const auto& p : f.ppis()) {
        o.ppis.push_back(host::GuidToString(*p.descriptor->Guid));
    }
    o.cmos = board.cmos().bytes();

    const auto* ppi = static_cast<const SETTING_PPI*>(board.SettingPpiInterface());
    if (ppi == nullptr) {
        o.answers.push_back("no SETTING_PPI");
        return o;
    }
    PEI_SERVICES s = board.emulator().services();
    for (uint32_t id : {0x420u, 0x501u, 0x630u, 0x6DCu, 2u, 121u}) {
        o.answers.push_back(Answer(ppi, s, id, PLATFORM_SETTING_GUID));
    }
    o.answers.push_back(Answer(ppi, s, SETTING_ID_DEFAULTS_MODE, DEFAULTS_MODE_GUID));
    const uint8_t value[3] = {1, 2, 3};
    o.answers.push_back(
        "write " + std::to_string(ppi->WriteSetting(s, 0x777, &PLATFORM_SETTING_GUID, 3, value)));
    o.answers.push_back(Answer(ppi, s, 0x777, PLATFORM_SETTING_GUID));
    return o;
}

// What the earlier HOBs hold before any module reads them.
Bytes EarlierBytes(const std::vector<host::EarlierHob>& earlier, bool with_directory) {
    host::Emulator e;
    size_t first = e.foundation().Hobs().size();
    for (const auto& h : earlier) {
        if (h.exact_length) {
            e.foundation().AddGuidHobExact(h.name, h.data);
        } else {
            e.foundation().AddGuidHob(h.name, h.data);
        }
    }
    if (with_directory) {
        e.foundation().AddGuidHob(FLASH_DIRECTORY_GUID,
                                  host::FlashDirectoryData(host::DefaultFlashAreas()));
    }
    return Region(e.foundation(), first, SIZE_MAX);
}

struct Row {
    const char* name;
    const HOB_NAME& hob;
    Bytes record;   // what the short HOB's data is cut from
    Bytes follower; // a long-enough HOB of the Name behind the pattern HOB, if any
    Bytes follower_after;
    std::function<void(const Observed&)> used; // that the follower was the one used
    bool last = false; // the last HOB of the Name counts: the short one comes after the follower
};

class ShortHobs : public ::testing::Test {
  protected:
    static std::vector<Row> Rows() {
        const uint32_t builtin_banks = uint32_t(uintptr_t(CmosBuiltinBanks));
        const uint32_t preserve = uint32_t(uintptr_t(kPreserveList));
        return {
            {"CMOS_REQUEST", CMOS_REQUEST_HOB, RequestRecord(kNowhere, CMOS_REQUEST_RESTORE_BACKUP),
             RequestRecord(builtin_banks, CMOS_REQUEST_ACCEPT),
             // Setting 1869 is not in the store: the first request is withdrawn.
             RequestRecord(builtin_banks, 0), nullptr},
            {"CMOS_PRESERVE", CMOS_PRESERVE_HOB, PreserveRecord(kNowhere), PreserveRecord(preserve),
             PreserveRecord(preserve),
             [](const Observed& o) {
                 // The blank CMOS is restored from the defaults around the
                 // preserved byte.
                 EXPECT_EQ(o.cmos[kPreservedIndex], kPreservedValue);
             },
             true},
            {"CMOS_BANKS", CMOS_BANKS_HOB, Of(uint64_t(kNowhere)), {}, {}, nullptr},
            {"CMOS_MAP", CMOS_MAP_HOB, MapRecord(), {}, {}, nullptr},
            {"DEFAULTS_DB", DEFAULTS_DB_HOB, Of(uint64_t(kNowhere)), {}, {}, nullptr},
            {"NV_STORE_LAYOUT", NV_STORE_LAYOUT_HOB, LayoutRecord(), {}, {}, nullptr},
            {"SETTING_CONTEXT",
             SETTING_CONTEXT_HOB,
             Bytes(sizeof(SETTING_CONTEXT), 0xEE),
             {},
             {},
             nullptr},
            {"PENDING_SETTING", PENDING_SETTING_HOB, PendingRecord(0x5A), PendingRecord(0x5C),
             PendingRecord(0x5C),
             [](const Observed& o) {
                 EXPECT_EQ(o.answers[0], "1056:0:5C") << "the following record answers";
             }},
            {"FLASH_DIRECTORY", FLASH_DIRECTORY_HOB, Bytes{0xEE, 0xEE, 0xEE, 0xEE},
             DirectoryRecord(), DirectoryRecord(),
             [](const Observed& o) {
                 ASSERT_TRUE(o.regions.has_value());
                 EXPECT_EQ(o.regions->Slots[0].Base, kNvBase);
                 EXPECT_EQ(o.regions->Slots[0].Size, kNvSize);
             }},
        };
    }
};

TEST_F(ShortHobs, AreLeftAloneAndTheBootGoesAsWithoutThem) {
    for (const Row& row : Rows()) {
        const uint32_t least = row.hob.MinLength - GUID_HOB_HEADER_SIZE;
        ASSERT_GE(row.record.size(), least) << row.name;
        // The board's directory stays unless the row brings its own.
        const bool directory = &row.hob != &FLASH_DIRECTORY_HOB;

        // The short HOB goes in front of the pattern HOB, which lies in
        // front of the follower, or behind the follower when the last HOB
        // of the Name counts.
        std::vector<host::EarlierHob> without = {{kPatternGuid, Pattern()}};
        std::vector<host::EarlierHob> expected_after = without;
        if (!row.follower.empty()) {
            auto at = row.last ? 0 : 1;
            without.insert(without.begin() + at, {row.hob.Name, row.follower});
            expected_after.insert(expected_after.begin() + at, {row.hob.Name, row.follower_after});
        }
        const size_t short_at = row.last && !row.follower.empty() ? 1 : 0;
        const Observed reference = Boot(without, directory);
        ASSERT_EQ(reference.entry, EFI_SUCCESS) << row.name;
        if (row.used) {
            SCOPED_TRACE(std::string(row.name) + ", without a short HOB");
            row.used(reference);
        }

        for (uint32_t size : {least - 1, 0u}) {
            SCOPED_TRACE(std::string(row.name) + " with " + std::to_string(size) + " data bytes");
            host::EarlierHob short_hob{row.hob.Name,
                                       Bytes(row.record.begin(), row.record.begin() + size), true};
            std::vector<host::EarlierHob> with = without;
            with.insert(with.begin() + short_at, short_hob);
            std::vector<host::EarlierHob> after = expected_after;
            after.insert(after.begin() + short_at, short_hob);

            const Observed o = Boot(with, directory);
            EXPECT_EQ(o.entry, EFI_SUCCESS);
            EXPECT_EQ(o.earlier, EarlierBytes(after, directory))
                << "a byte of an earlier module's HOB changed";
            EXPECT_EQ(o.hobs, reference.hobs);
            EXPECT_EQ(o.ppis, reference.ppis);
            EXPECT_EQ(o.cmos, reference.cmos);
            EXPECT_EQ(o.answers, reference.answers);
            if (row.used) {
                row.used(o);
            }
        }
    }
}

} // namespace
