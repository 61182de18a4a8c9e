// Fuzz target: the flash directory HOB and the firmware-volume header of the
// "VAROFW" area, through the three layout HOBs.
//
// Input: flags, the directory HOB's data (any length down to none, any
// Count; its HobLength exact, not rounded up to 8), the bytes found at the
// "VAROFW" base, and how much HOB space is left. The layout HOBs are
// compared field by field with what a model of the lookups gives, reading
// the directory only within its HOB; a directory too short for its Count
// does not count, and a second one behind it then does. Behind the
// directory lies a decoy HOB full of entries with every wanted name and
// distinctive values, so a lookup that reads past the directory's HOB picks
// up a decoy value and the comparison fails. No byte of the directories or
// the decoy may change. Bytes at the top of the flash window end at the top
// of the 32-bit space, where nothing is readable.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "flash_layout/flash_layout.h"
#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "host/pei_foundation.h"
#include "host/platform.h"
#include "support/fuzz_support.h"

namespace {

constexpr uint64_t kTop = 0x100000000ull;
constexpr EFI_GUID kDecoyGuid = MakeGuid("0B1D5A10-0000-4000-8000-0000000000DD");

struct Area {
    uint32_t entry_value, size, base;
};

host::Platform& TheBoard() {
    static host::Platform* board = new host::Platform();
    board->MakeCurrent();
    board->ClearLog();
    return *board;
}

std::vector<uint8_t> Entry(const char* name, uint32_t value, uint32_t size, uint32_t base) {
    std::vector<uint8_t> e(24, 0);
    std::strncpy(reinterpret_cast<char*>(e.data()), name, 12);
    std::memcpy(&e[12], &value, 4);
    std::memcpy(&e[16], &size, 4);
    std::memcpy(&e[20], &base, 4);
    return e;
}

// The lookup over the directory HOB's data, `room` bytes of it readable.
std::optional<Area> Lookup(const uint8_t* dir, uint32_t room, const std::string& name) {
    if (dir == nullptr || room < 4) {
        return std::nullopt;
    }
    uint32_t count = LoadU32(dir);
    uint32_t held = (room - 4) / 24;
    count = std::min({count, held, 255u});
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* e = dir + 4 + 24 * i;
        // Equal up to and including the wanted name's terminator.
        if (std::memcmp(e, name.c_str(), name.size() + 1) == 0) {
            return Area{LoadU32(e + 12), LoadU32(e + 16), LoadU32(e + 20)};
        }
    }
    return std::nullopt;
}

// Where the store begins for a volume at `base`, from the flash bytes.
uint64_t ModelStoreBase(host::Platform& board, uint32_t base) {
    uint64_t s = base;
    const uint8_t* fv = board.flash().At(base);
    if (fv != nullptr && uint64_t(base) + 54 <= kTop && LoadU32(fv + 40) == 0x4856465Fu) {
        s += LoadU16(fv + 48);
        uint32_t ext = LoadU16(fv + 52);
        if (ext != 0 && uint64_t(base) + ext + 20 <= kTop) {
            s += LoadU32(fv + ext + 16);
        }
    }
    return (s + 0xFFF) & ~uint64_t(0xFFF);
}

struct Written {
    uint32_t address = 0;
    uint32_t length = 0;
};
Written g_last;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    uint8_t flags = in.U8();
    uint32_t dir_length = in.U16() % (4 + 256 * 24 + 16);
    auto dir_bytes = in.Bytes(dir_length);
    uint32_t fv_length = in.U8();
    auto fv_bytes = in.Bytes(fv_length);
    uint32_t space = in.U16();

    host::Platform& board = TheBoard();
    // One boot for every input, rewound to its fresh state: mapping a new
    // HOB list per input would soon scatter the 32-bit address space.
    static host::PeiFoundation* boot = new host::PeiFoundation(board, 64u << 10);
    static const host::PeiFoundation::Checkpoint empty = boot->Save();
    host::PeiFoundation& pei = *boot;
    pei.Rewind(empty);
    pei.SetNewHobFill(0xC3);

    // ---- The directory HOB, and the decoy behind it ----
    const uint8_t* dir = nullptr;
    uint32_t room = 0;
    const size_t earlier = pei.Hobs().size();
    if (flags & 1) {
        auto* d = static_cast<uint8_t*>(pei.AddGuidHobExact(FLASH_DIRECTORY_GUID, dir_bytes));
        room = GuidHobDataSize(GuidHobFromData(d));
        // Too short for its Count: passed by as if it had another Name.
        dir = room >= 4 ? d : nullptr;
    }
    std::vector<uint8_t> decoy = {255, 0, 0, 0};
    for (const char* name : {"VAROFW", "NvStorage", "VAROPM", "VARODATA"}) {
        auto e = Entry(name, 0xDEC0DE01, 0xDEC0DE02, 0xFFFFF000);
        decoy.insert(decoy.end(), e.begin(), e.end());
    }
    pei.AddGuidHob(kDecoyGuid, decoy);
    if (flags & 2) {
        // A second directory: only the first one counts.
        std::vector<uint8_t> second = {4, 0, 0, 0};
        for (const char* name : {"VAROFW", "NvStorage", "VAROPM", "VARODATA"}) {
            auto e = Entry(name, 0x5EC0DD01, 0x5EC0DD02, 0xFF800000);
            second.insert(second.end(), e.begin(), e.end());
        }
        auto* d = static_cast<uint8_t*>(pei.AddGuidHob(FLASH_DIRECTORY_GUID, second));
        if (dir == nullptr) {
            dir = d;
            room = GuidHobDataSize(GuidHobFromData(d));
        }
    }
    if (dir == nullptr) {
        room = 0;
    }
    // The earlier modules' HOBs as they are before the lookups.
    auto hobs = pei.Hobs();
    const auto* earlier_begin = reinterpret_cast<const uint8_t*>(hobs[earlier]);
    const std::vector<uint8_t> earlier_bytes(
        earlier_begin, reinterpret_cast<const uint8_t*>(hobs.back()) + HobLengthOf(hobs.back()));

    // ---- The model ----
    auto fw = Lookup(dir, room, "VAROFW");
    auto nv = Lookup(dir, room, "NvStorage");
    auto pm = Lookup(dir, room, "VAROPM");
    auto va = Lookup(dir, room, "VARODATA");
    uint32_t fw_base = fw ? fw->base : 0xFFF00000u;

    // ---- The volume header at the "VAROFW" base ----
    if (g_last.length != 0) {
        std::vector<uint8_t> erased(g_last.length, 0xFF);
        board.flash().Write(g_last.address, erased);
        g_last = {};
    }
    if ((flags & 4) && board.flash().Contains(fw_base) && !fv_bytes.empty()) {
        uint64_t fits = std::min<uint64_t>(fv_bytes.size(), kTop - fw_base);
        board.flash().Write(fw_base, fv_bytes.first(size_t(fits)));
        g_last = {fw_base, uint32_t(fits)};
    }
    uint64_t store = ModelStoreBase(board, fw_base);

    if (flags & 8) {
        pei.SetHobSpaceLeft(space % 512);
    }
    PublishFlashLayout(pei.services());
    FUZZ_CHECK(std::memcmp(earlier_begin, earlier_bytes.data(), earlier_bytes.size()) == 0);

    // ---- The HOBs against the model ----
    auto layout_hobs = pei.FindGuidHobs(NV_STORE_LAYOUT_GUID);
    auto region_hobs = pei.FindGuidHobs(FLASH_REGIONS_GUID);
    auto data_hobs = pei.FindGuidHobs(DATA_AREA_GUID);
    FUZZ_CHECK(layout_hobs.size() <= 1 && region_hobs.size() <= 1 && data_hobs.size() <= 1);
    if (!(flags & 8)) {
        FUZZ_CHECK(layout_hobs.size() == 1 && region_hobs.size() == 1 && data_hobs.size() == 1);
    }
    const uint64_t want_layout[7] = {0xEFE000, 0x7000,         store,         store + 0x8000,
                                     0x1000,   store + 0x7000, store + 0xF000};
    if (!layout_hobs.empty()) {
        FUZZ_CHECK(std::memcmp(layout_hobs[0], want_layout, sizeof want_layout) == 0);
    }
    if (!region_hobs.empty()) {
        const auto* r = reinterpret_cast<const FLASH_REGIONS*>(region_hobs[0]);
        FUZZ_CHECK(std::memcmp(r->Layout, want_layout, sizeof want_layout) == 0);
        Area nv_area = nv ? *nv : Area{0, 0xC0000, 0xFF317000};
        Area pm_area = pm ? *pm : Area{0, 0x40000, 0xFFEC0000};
        FUZZ_CHECK(r->Slots[0].Base == nv_area.base && r->Slots[0].Size == nv_area.size);
        FUZZ_CHECK(r->RegionCount == (pm_area.size != 0 ? 2u : 1u));
        if (pm_area.size != 0) {
            FUZZ_CHECK(r->Slots[1].Base == pm_area.base && r->Slots[1].Size == pm_area.size);
        }
    }
    if (!data_hobs.empty()) {
        const auto* d = reinterpret_cast<const DATA_AREA*>(data_hobs[0]);
        Area want = va ? *va : Area{0xDAF000, 0x10000, 0xFFEB0000};
        if (want.size == 0) {
            want = Area{0x1B1000, 0x10000, 0xFF7C5000};
        }
        FUZZ_CHECK(d->Size == want.size && d->EntryValue == want.entry_value &&
                   d->Base == want.base);
    }
    return 0;
}
