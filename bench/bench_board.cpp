#include "bench/bench_board.h"

#include <string>

#include "bench/bench_common.h"
#include "cmos/cmos.h"
#include "foundation/guids.h"
#include "formats/nvram/store_image.h"

namespace bench {

namespace {

// GUIDs of other variable owners that share the region.
constexpr EFI_GUID kVendorA = MakeGuid("A0E1B2C3-D4E5-4F60-8172-93A4B5C6D7E8");
constexpr EFI_GUID kVendorB = MakeGuid("B1F2A3C4-E5D6-4071-8293-A4B5C6D7E8F9");
constexpr EFI_GUID kVendorC = MakeGuid("C2A3B4D5-F6E7-4182-93A4-B5C6D7E8F901");

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = uint8_t(seed + 7 * i);
    }
    return v;
}

} // namespace

std::vector<uint8_t> BuildRealisticStore(StoreKeys* keys) {
    // Groups: 1 is PLATFORM_SETTING_GUID, 2..4 other owners. The first record
    // of each group carries its GUID and binds the group number to it.
    formats::StoreImageBuilder b(kStoreSize);
    uint32_t last_offset = 0;
    uint32_t records = 0;
    auto add = [&](const formats::StoreRecord& r) -> bool {
        if (b.next_offset() + formats::EncodeStoreRecord(r).size() > kStoreSize) {
            return false;
        }
        last_offset = b.next_offset();
        b.Add(r);
        ++records;
        return true;
    };

    keys->first = 0x0400;
    add(formats::StoreRecord::ById(1, keys->first, {0x01}).WithGuid(PLATFORM_SETTING_GUID));
    add(formats::StoreRecord::ByName(2, u"Setup", Bytes(180, 3), formats::NameEncoding::Utf16)
            .WithGuid(kVendorA));
    add(formats::StoreRecord::ByName(3, u"Lang", Bytes(4, 0x65), formats::NameEncoding::Ascii)
            .WithGuid(kVendorB));
    add(formats::StoreRecord::ById(4, 0x7001, Bytes(16, 9)).WithGuid(kVendorC));

    // Then a long history of settings, as a store looks after many boots:
    // settings of several classes and sizes, superseded copies (0x15, 0x55),
    // packed booleans and named variables of the other owners.
    uint32_t id = 0x0600;
    bool placed_middle = false;
    for (uint32_t i = 0;; ++i) {
        formats::StoreRecord r = formats::StoreRecord::ById(1, 0, {});
        switch (i % 8) {
        case 0:
        case 1:
            r = formats::StoreRecord::ById(1, id++, Bytes(1 + i % 4, uint8_t(i)));
            break;
        case 2:
            r = formats::StoreRecord::ById(1, 0x1000 | (id++ & 0xFFF), {0xFE, 0xFF, 0xFF, 0xFF});
            break;
        case 3:
            r = formats::StoreRecord::ById(1, id - 3, Bytes(2, uint8_t(i))).WithType(0x55);
            break;
        case 4:
            r = formats::StoreRecord::ByName(
                2, u"Boot" + std::u16string(1, char16_t(u'0' + i % 10)), Bytes(24, 1));
            break;
        case 5:
            r = formats::StoreRecord::ById(1, id - 2, Bytes(4, uint8_t(i))).WithType(0x15);
            break;
        case 6:
            r = formats::StoreRecord::ById(4, 0x7000 + i, Bytes(8 + i % 24, uint8_t(i)));
            break;
        default:
            r = formats::StoreRecord::ByName(3, u"Var" + std::u16string(1, char16_t(u'A' + i % 26)),
                                             Bytes(12, 5), formats::NameEncoding::Ascii);
            break;
        }
        if (!placed_middle && b.next_offset() >= kStoreSize / 2 && i % 8 == 0) {
            // Half way: the middle key and a packed boolean right behind it.
            keys->middle = 0x0500;
            keys->packed_bool = 0x1500;
            add(formats::StoreRecord::ById(1, keys->middle, {0x11, 0x22, 0x33, 0x44}));
            add(formats::StoreRecord::ById(1, keys->packed_bool, {0xF8, 0xFF, 0xFF, 0xFF}));
            placed_middle = true;
        }
        // Keep room at the end for the last key.
        if (b.next_offset() + formats::EncodeStoreRecord(r).size() + 16 > kStoreSize) {
            break;
        }
        add(r);
    }
    keys->last = 0x05F0;
    // The last record fills the region to its end.
    uint32_t room = kStoreSize - b.next_offset();
    formats::StoreRecord tail =
        formats::StoreRecord::ById(1, keys->last, {}).WithWidths(1, 1, 2, 2);
    uint32_t overhead = uint32_t(formats::EncodeStoreRecord(tail.WithWidths(1, 1, 2, 2)).size());
    tail.data = Bytes(room - overhead, 0x42);
    add(tail);
    keys->records = records;
    keys->used = b.next_offset();
    (void)last_offset;
    return b.Build();
}

Board::Board() : emu_(kHobSpace) {
    emu_.platform().SetLogFlashRequests(false); // time the module, not the log
    emu_.platform().flash().Write(kPrimaryStore, BuildRealisticStore(&keys_));
    Reboot();
}

void Board::Reboot() {
    emu_.NewBoot();
    emu_.cmos().Fill(0x00);
    emu_.cmos().Set(0x6F, CMOS_STATE_TRUSTED);
    emu_.RunModuleEntry();
    emu_.platform().ClearLog(); // the boot's accesses are of no interest here
}

} // namespace bench
