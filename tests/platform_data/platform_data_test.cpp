// The platform data other modules and later phases read: found the way they
// find it after ModuleEntry (through the PPIs and HOBs), walked the way they
// walk it, and compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "host/boot.h"
#include "platform_data/platform_data.h"
#include "startup/platform_hobs.h"

namespace {

using host::Service;

// Copies n bytes into a vector, so regions compare with EXPECT_EQ and a mismatch prints the bytes.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// The stored form of a GUID written out here by hand, independent of the
// module's MakeGuid.
std::vector<uint8_t> GuidBytes(const char* text) {
    // The first three fields are stored low byte first and the last eight bytes in text order;
    // "7EC6C2B0-3FE3-42A0-..." gives B0 C2 C6 7E E3 3F A0 42 and so on. Any text that does not
    // give all 11 fields fails the test.
    unsigned d1, d2, d3;
    unsigned d4[8];
    EXPECT_EQ(std::sscanf(text, "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &d4[0],
                          &d4[1], &d4[2], &d4[3], &d4[4], &d4[5], &d4[6], &d4[7]),
              11);
    std::vector<uint8_t> out = {uint8_t(d1), uint8_t(d1 >> 8), uint8_t(d1 >> 16), uint8_t(d1 >> 24),
                                uint8_t(d2), uint8_t(d2 >> 8), uint8_t(d3),       uint8_t(d3 >> 8)};
    for (unsigned b : d4) {
        out.push_back(uint8_t(b));
    }
    return out;
}

// Cuts the pointer to 32 bits, the width of the address fields the module stores.
uint32_t Address(const void* p) {
    return uint32_t(reinterpret_cast<uintptr_t>(p));
}

class PlatformData : public ::testing::Test {
  protected:
    // The HOB count is taken before ModuleEntry runs, so the tests can tell the HOBs the module
    // made from those already in the list. A failed entry stops the test before its body runs.
    void SetUp() override {
        hobs_before_ = emu.foundation().Hobs().size();
        ASSERT_EQ(emu.RunModuleEntry(), EFI_SUCCESS);
    }

    // The interface of the one PPI of that GUID this module installed.
    const void* Ppi(const EFI_GUID& guid) {
        // Fails the test unless there is exactly one PPI with this GUID, but still returns the
        // first one found, or null when there is none.
        std::vector<const EFI_PEI_PPI_DESCRIPTOR*> found = emu.foundation().FindPpis(guid);
        EXPECT_EQ(found.size(), 1u) << host::GuidToString(guid);
        return found.empty() ? nullptr : found[0]->Ppi;
    }

    // The one GUID HOB of that Name (its start).
    const EFI_HOB_GENERIC_HEADER* Hob(const EFI_GUID& guid) {
        // FindGuidHobs gives data pointers; GuidHobFromData steps back from the data to the HOB's
        // header.
        std::vector<uint8_t*> found = emu.foundation().FindGuidHobs(guid);
        EXPECT_EQ(found.size(), 1u) << host::GuidToString(guid);
        return found.empty() ? nullptr : GuidHobFromData(found[0]);
    }

    // The 32-bit address a u64 address field holds; its high half must be 0.
    static const uint8_t* U64Address(const void* field) {
        // Fails the test on a nonzero high half but still returns the low 32 bits as a pointer.
        uint64_t v = LoadU64(field);
        EXPECT_EQ(v >> 32, 0u);
        return reinterpret_cast<const uint8_t*>(uintptr_t(uint32_t(v)));
    }

    host::Emulator emu;
    size_t hobs_before_ = 0;
};

TEST_F(PlatformData, KeyTablesWalkToTheirZeroSlotAndAreSeparateIdenticalCopies) {
    struct Slot {
        const char* guid;
        uint32_t word;
    };
    const Slot slots[] = {
        {"7EC6C2B0-3FE3-42A0-A316-22DD0517C1E8", 0x121},
        {"59B3E2F6-4E42-41F3-B1F4-446A84BFC6D0", 0x221},
        {"F6BAA1AC-39BC-4066-92F3-2471D1E7C5C6", 0x221},
        {"F4DD8E34-3011-40FE-A0B0-6D1FA21F2371", 0x121},
        {"3FC7228D-D3F7-47AF-B8BC-DABCB41252AD", 0x121},
        {"233AE3FB-DA68-4FD4-92CB-A6229A611D6F", 0x121},
        {"FD041960-0DC8-4B9F-8225-BBA9E37C71E0", 0x121},
        {"D7AD7296-FDC0-437E-AADA-EE784495DFE3", 0x121},
        {"D2954C7B-C4B7-4C85-8B74-BF34E363014E", 0x221},
        {"9CA4070B-F9C9-4CF0-AF42-799C2A93D9F5", 0x221},
        {"4D583FD3-F80E-4055-A145-9BEC16CB33B0", 0x221},
        {"50DB5F71-D62F-4CDD-9F4F-6ED51395D69D", 0x221},
        {"87C1BBDE-0FA7-4B63-BD20-46CD6C8A701D", 0x221},
        {"5034BAC4-0814-4F53-8050-7E20990D1638", 0x221},
        {"C22D63F4-F182-40FC-B238-E5F89FBF3B87", 0x221},
        {"7439ED9E-70D3-4B65-9E33-1963A7AD3C37", 0x121},
        {"07DEA4E5-C52D-4B43-A1B6-BDDCADBE1D45", 0x121},
        {"DC090EB9-0686-4BA1-8B97-2EC7C9BB0279", 0x121},
        {"D3719A49-AB5D-43E8-8328-EC2E4E676BF8", 0x121},
        {"3E3DF348-70A6-4A5A-8B8F-A2D2F66DD02C", 0x121},
        {"B4CB2C6B-C962-4F30-B0FB-BC9BC74B5CE8", 0x121},
        {"21EBEE98-CD62-4767-9CEC-843831A8E68A", 0x121},
        {"EDB80CB4-AD21-4999-9BA3-2F9CD4542852", 0x121},
        {"86EE5743-15F1-44EA-B9FF-F1E114E2AA4D", 0x121},
        {"961C856A-1D87-4766-85DB-D217876D5A5D", 0x121},
    };

    // The PPI holds three u32 fields: the table's address, the copy's address and a Spare field
    // that must be zero.
    auto* ppi = static_cast<const uint8_t*>(Ppi(KEY_TABLE_PPI_GUID));
    ASSERT_NE(ppi, nullptr);
    auto* table = reinterpret_cast<const uint8_t*>(uintptr_t(LoadU32(ppi)));
    auto* copy = reinterpret_cast<const uint8_t*>(uintptr_t(LoadU32(ppi + 4)));
    EXPECT_EQ(LoadU32(ppi + 8), 0u) << "Spare";
    ASSERT_NE(table, nullptr);
    ASSERT_NE(copy, nullptr);

    // Separate copies: neither overlaps the other.
    EXPECT_TRUE(table + 27248 <= copy || copy + 27248 <= table);
    EXPECT_EQ(Bytes(table, 27248), Bytes(copy, 27248));

    // The exponent is 256 bytes, most significant first, with bytes 253 and 255 set to 1:
    // 0x010001, which is 65537.
    const std::vector<uint8_t> zero16(16, 0);
    std::vector<uint8_t> exponent(256, 0);
    exponent[253] = 0x01;
    exponent[255] = 0x01;
    std::vector<std::vector<uint8_t>> moduli;
    size_t count = 0;
    // Each 1048-byte slot is laid out as GUID (16), modulus (256 at 16), exponent (256 at 272),
    // 512 zero bytes at 528, the u32 512 at 1040 and a u32 word at 1044. The walk stops at the
    // first slot whose GUID is all zero. The bound on count stops it from running past the table
    // when no such slot exists.
    for (const uint8_t* s = table; Bytes(s, 16) != zero16; s += 1048) {
        ASSERT_LT(count, std::size(slots)) << "no zero slot ends the table";
        SCOPED_TRACE("slot " + std::to_string(count));
        EXPECT_EQ(Bytes(s, 16), GuidBytes(slots[count].guid));
        std::vector<uint8_t> modulus = Bytes(s + 16, 256);
        EXPECT_GE(modulus[0], 0x80) << "2048-bit modulus, most significant byte first";
        EXPECT_EQ(modulus[255] & 1, 1) << "an RSA modulus is odd; its low byte is last";
        moduli.push_back(modulus);
        EXPECT_EQ(Bytes(s + 272, 256), exponent);
        EXPECT_EQ(Bytes(s + 528, 512), std::vector<uint8_t>(512, 0));
        EXPECT_EQ(LoadU32(s + 1040), 512u);
        EXPECT_EQ(LoadU32(s + 1044), slots[count].word);
        ++count;
    }
    EXPECT_EQ(count, 25u);
    EXPECT_EQ(Bytes(table + 25 * 1048, 1048), std::vector<uint8_t>(1048, 0))
        << "the end slot is all zero";
    // Once the moduli are sorted, any two that are equal lie next to each other, so adjacent_find
    // finds every duplicate.
    std::sort(moduli.begin(), moduli.end());
    EXPECT_EQ(std::adjacent_find(moduli.begin(), moduli.end()), moduli.end())
        << "every slot has its own key";
}

TEST_F(PlatformData, KeyReferenceHobLeadsToTheTableWalkedToItsEndEntry) {
    const EFI_HOB_GENERIC_HEADER* hob = Hob(KEY_REFERENCE_HOB_GUID);
    ASSERT_NE(hob, nullptr);
    EXPECT_EQ(hob->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    // 320 = the 24-byte GUID HOB header (8-byte generic header and 16-byte Name), an 8-byte table
    // address and 288 zero bytes.
    EXPECT_EQ(hob->HobLength, 320);
    auto* data = reinterpret_cast<const uint8_t*>(hob) + 24;
    const uint8_t* table = U64Address(data);
    EXPECT_EQ(table, reinterpret_cast<const uint8_t*>(&KeyReferenceTable));
    EXPECT_EQ(Bytes(data + 8, 288), std::vector<uint8_t>(288, 0));

    // The expected entries, assembled from the field list.
    auto entry = [](uint32_t kind) {
        std::vector<uint8_t> e(64, 0);
        e[0] = 1;
        e[1] = 1;
        StoreU32(e.data() + 4, kind);
        return e;
    };
    std::vector<std::vector<uint8_t>> expected;
    for (uint32_t word : {8u, 12u, 16u}) {
        std::vector<uint8_t> e = entry(3);
        std::vector<uint8_t> slot19 = GuidBytes("3E3DF348-70A6-4A5A-8B8F-A2D2F66DD02C");
        std::vector<uint8_t> slot0 = GuidBytes("7EC6C2B0-3FE3-42A0-A316-22DD0517C1E8");
        std::copy(slot19.begin(), slot19.end(), e.begin() + 8);
        std::copy(slot0.begin(), slot0.end(), e.begin() + 40);
        StoreU32(e.data() + 56, 4);
        StoreU32(e.data() + 60, word);
        expected.push_back(e);
    }
    std::vector<uint8_t> version = entry(1);
    std::memcpy(version.data() + 24, "1.32.0", 6);
    StoreU32(version.data() + 56, 2);
    expected.push_back(version);

    // A reader stops at the entry of kind 0.
    size_t count = 0;
    const uint8_t* e = table;
    // A reader stops at the first entry of kind 0. Finding it at offset 256 makes it the fifth
    // entry, which ends the 320-byte table.
    for (; LoadU32(e + 4) != 0; e += 64, ++count) {
        ASSERT_LT(count, expected.size()) << "no end entry";
        EXPECT_EQ(Bytes(e, 64), expected[count]) << "entry " << count;
    }
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(Bytes(e, 64), entry(0)) << "the end entry keeps its leading bytes 01 01 00 00";
    EXPECT_EQ(e + 64, table + 320);

    // The version text: "1.32.0" and 26 zero bytes.
    std::vector<uint8_t> text(32, 0);
    std::memcpy(text.data(), "1.32.0", 6);
    // The version entry is the fourth (index 3), and its text field starts at offset 24 of that
    // entry.
    EXPECT_EQ(Bytes(table + 3 * 64 + 24, 32), text);
}

TEST_F(PlatformData, PlatformRecordHobCarriesTheRecordsAddress) {
    const EFI_HOB_GENERIC_HEADER* hob = Hob(PLATFORM_RECORD_HOB_GUID);
    ASSERT_NE(hob, nullptr);
    // 32 = the 24-byte GUID HOB header and one u64 address.
    EXPECT_EQ(hob->HobLength, 24 + 8);
    const uint8_t* record = U64Address(reinterpret_cast<const uint8_t*>(hob) + 24);
    EXPECT_EQ(Bytes(record, 16),
              (std::vector<uint8_t>{0x10, 0x09, 0x2E, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0, 0, 0, 0}));
}

TEST_F(PlatformData, SettingGroupWalksToOneGroupAndItsKeyListTo51Ids) {
    const uint32_t ids[] = {1036, 1037, 1038, 1604, 1063, 1557, 1538, 1539, 1161, 1582, 1663,
                            1634, 1635, 1636, 1808, 1809, 1810, 1811, 1812, 1813, 1814, 1815,
                            1816, 1258, 1259, 1261, 1262, 1263, 1264, 1265, 1266, 1267, 1268,
                            1269, 1270, 1271, 1272, 1273, 1274, 1275, 1820, 1654, 1658, 1659,
                            1664, 1647, 1653, 3636, 3618, 1554, 1749};

    auto* ppi = static_cast<const uint8_t*>(Ppi(SETTING_GROUP_PPI_GUID));
    ASSERT_NE(ppi, nullptr);
    auto* groups = reinterpret_cast<const uint32_t*>(uintptr_t(LoadU32(ppi)));
    std::vector<const uint8_t*> found;
    // The group array is a list of u32 pointers that ends with a null pointer; the bound of 8
    // stops a walk that finds no null.
    for (const uint32_t* g = groups; *g != 0; ++g) {
        ASSERT_LT(found.size(), 8u) << "no null pointer ends the group array";
        found.push_back(reinterpret_cast<const uint8_t*>(uintptr_t(*g)));
    }
    ASSERT_EQ(found.size(), 1u);

    const uint8_t* group = found[0];
    EXPECT_EQ(Bytes(group, 16), GuidBytes("778582DC-0A65-4F30-8888-82A55357541B"));
    // A group holds its GUID, the u32 6 at offset 16 and the u32 address of its key list at 20.
    EXPECT_EQ(LoadU32(group + 16), 6u);
    auto* keys = reinterpret_cast<const uint8_t*>(uintptr_t(LoadU32(group + 20)));

    std::vector<uint32_t> seen;
    std::vector<uint32_t> guid_addresses;
    const uint8_t* k = keys;
    // Each key is 8 bytes, a u32 GUID address then a u32 id, and the list ends at the first entry
    // whose GUID address is 0.
    for (; LoadU32(k) != 0; k += 8) {
        ASSERT_LT(seen.size(), std::size(ids)) << "no null entry ends the key list";
        guid_addresses.push_back(LoadU32(k));
        seen.push_back(LoadU32(k + 4));
    }
    EXPECT_EQ(seen, std::vector<uint32_t>(std::begin(ids), std::end(ids)));
    EXPECT_EQ(LoadU32(k + 4), 0u) << "the end entry's id";
    // Every key points to the one constant copy of the settings GUID.
    EXPECT_EQ(guid_addresses,
              std::vector<uint32_t>(std::size(ids), Address(&PLATFORM_SETTING_GUID)));
    EXPECT_EQ(Bytes(&PLATFORM_SETTING_GUID, 16), GuidBytes("417ACEE0-6FA9-4A82-99D7-F9B1DD271E48"));
}

TEST_F(PlatformData, SmallValuesAndDeviceNameEntryHoldTheirBytes) {
    EXPECT_EQ(Bytes(Ppi(SMALL_VALUE_03_PPI_GUID), 1), std::vector<uint8_t>{0x03});
    // The value 0x0A06 is stored little-endian across 4 bytes.
    EXPECT_EQ(Bytes(Ppi(SMALL_VALUE_0A06_PPI_GUID), 4),
              (std::vector<uint8_t>{0x06, 0x0A, 0x00, 0x00}));
    EXPECT_EQ(Bytes(Ppi(SMALL_VALUE_FF_PPI_GUID), 1), std::vector<uint8_t>{0xFF});

    auto* entry = static_cast<const uint8_t*>(Ppi(DEVICE_NAME_ENTRY_GUID));
    ASSERT_NE(entry, nullptr);
    // The entry's first u32 is the address of the NUL-terminated name "SATA"; the 20 bytes after
    // it are zero.
    auto* name = reinterpret_cast<const char*>(uintptr_t(LoadU32(entry)));
    EXPECT_EQ(Bytes(name, 5), (std::vector<uint8_t>{'S', 'A', 'T', 'A', 0}));
    EXPECT_EQ(Bytes(entry + 4, 20), std::vector<uint8_t>(20, 0));
}

TEST_F(PlatformData, ModuleHobsComeInStartUpOrderWithTheTraceFirst) {
    // The GUID HOBs of start-up, in the order the sequence makes them. Steps
    // whose blocks are not in this build are simply absent; those present
    // keep this order.
    const EFI_GUID order[] = {
        TRACE_LOG_GUID,       CMOS_BANKS_GUID,          CMOS_MAP_GUID,
        NV_STORE_LAYOUT_GUID, FLASH_REGIONS_GUID,       DATA_AREA_GUID,
        DEFAULTS_DB_HOB_GUID, PLATFORM_RECORD_HOB_GUID, KEY_REFERENCE_HOB_GUID,
    };
    // Gives a GUID's position in the start-up order, or -1 for a GUID HOB made outside start-up.
    auto rank = [&](const EFI_GUID& g) -> int {
        for (size_t i = 0; i < std::size(order); ++i) {
            if (std::memcmp(&order[i], &g, 16) == 0) {
                return int(i);
            }
        }
        return -1;
    };

    std::vector<EFI_HOB_GENERIC_HEADER*> hobs = emu.foundation().Hobs();
    ASSERT_GT(hobs.size(), hobs_before_);
    // The first HOB after those that existed before the entry must be a GUID HOB, and it must be
    // the trace log.
    ASSERT_EQ(hobs[hobs_before_]->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
    EXPECT_EQ(rank(reinterpret_cast<EFI_HOB_GUID_TYPE*>(hobs[hobs_before_])->Name), 0)
        << "the trace HOB is the first HOB the module makes";

    // Start-up HOBs in rank order, each once; every other GUID HOB (those
    // the setting service makes) after the last start-up HOB.
    std::vector<int> ranks;
    size_t last_start_up = 0;
    std::vector<size_t> others;
    // HOBs other than GUID HOBs are skipped. Ranks in sorted order with no repeats mean each
    // start-up HOB comes in sequence and at most once.
    for (size_t i = hobs_before_; i < hobs.size(); ++i) {
        if (hobs[i]->HobType != EFI_HOB_TYPE_GUID_EXTENSION) {
            continue;
        }
        int r = rank(reinterpret_cast<EFI_HOB_GUID_TYPE*>(hobs[i])->Name);
        if (r < 0) {
            others.push_back(i);
        } else {
            ranks.push_back(r);
            last_start_up = i;
        }
    }
    EXPECT_TRUE(std::is_sorted(ranks.begin(), ranks.end()));
    EXPECT_EQ(std::adjacent_find(ranks.begin(), ranks.end()), ranks.end()) << "each once";
    for (size_t i : others) {
        EXPECT_GT(i, last_start_up) << "HOB " << i << " comes before a start-up HOB";
    }
    // Only these three must be present; the other start-up HOBs may be absent from a build.
    for (const EFI_GUID& g : {TRACE_LOG_GUID, PLATFORM_RECORD_HOB_GUID, KEY_REFERENCE_HOB_GUID}) {
        EXPECT_NE(std::find(ranks.begin(), ranks.end(), rank(g)), ranks.end())
            << host::GuidToString(g);
    }
}

// The two address HOBs made directly, without the rest of start-up.
TEST(PlatformDataHobs, NothingIsWrittenWhenTheHobCannotBeMade) {
    // Each publish function runs on a fresh emulator with no other start-up step.
    struct Case {
        const char* name;
        void (*publish)(PEI_SERVICES);
        EFI_GUID guid;
    } const cases[] = {
        {"platform record", PublishPlatformRecordHob, PLATFORM_RECORD_HOB_GUID},
        {"key references", PublishKeyReferenceHob, KEY_REFERENCE_HOB_GUID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::Emulator emu;
        size_t before = emu.foundation().Hobs().size();
        // CreateHob is set to fail for the first publish, which must leave the HOB count
        // unchanged.
        emu.foundation().FailCall(Service::CreateHob, 1);
        c.publish(emu.services());
        EXPECT_EQ(emu.foundation().Hobs().size(), before);

        // Made once CreateHob answers, and then with its data written.
        c.publish(emu.services());
        std::vector<uint8_t*> found = emu.foundation().FindGuidHobs(c.guid);
        ASSERT_EQ(found.size(), 1u);
        // The first u64 of the HOB's data is the address it carries, and it must be nonzero once
        // the HOB is made.
        EXPECT_NE(LoadU64(found[0]), 0u);
    }
}

} // namespace
