// Fuzz target: a store region from flash, walked and searched.
//
// Input: a few control bytes, then the region's bytes. The region is placed
// in the emulated flash so that its last byte is followed by an unreadable
// page (either a guard page or the top of the 32-bit space), so any read past
// the region faults. Properties checked beyond "no crash":
//  - every record the walk accepts lies inside [9, Limit], is valid, and
//    records follow one another without gaps;
//  - a search by id, by name and as a packed boolean returns exactly the
//    record that a straightforward model of the search over the walked
//    records picks (so always a record the walk passed), with the data, size
//    and status that follow from it; outputs are left alone when not found;
//  - the recent-record list holds at most 32 offsets of walked GUID-carrying
//    records, newest (highest) first, and HighWater is the newest.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/mem.h"
#include "host/platform.h"
#include "settings/setting_context.h"
#include "store/store.h"
#include "support/fuzz_support.h"

namespace {

// Where a region ends: in front of a guard page, or at the top of 4 GiB.
constexpr uint32_t kGuardedEnd = 0xFFF10000u;
constexpr uint64_t kTop = 0x100000000ull;

struct Walked {
    STORE_CURSOR c; // as the walk decoded it
};

host::Platform& TheBoard() {
    static host::Platform* board = [] {
        auto* p = new host::Platform();
        p->flash().Guard(kGuardedEnd);
        return p;
    }();
    board->MakeCurrent();
    board->ClearLog();
    return *board;
}

// The earlier input's bytes go back to erased flash.
struct Placement {
    uint32_t address = 0;
    uint32_t length = 0;
};
Placement g_last;

uint32_t Place(host::Platform& board, std::span<const uint8_t> bytes, bool at_top) {
    if (g_last.length != 0) {
        std::vector<uint8_t> erased(g_last.length, 0xFF);
        board.flash().Write(g_last.address, erased);
    }
    uint64_t end = at_top ? kTop : kGuardedEnd;
    uint32_t address = uint32_t(end - bytes.size());
    board.flash().Write(address, bytes);
    g_last = {address, uint32_t(bytes.size())};
    return address;
}

bool NameMatches(const uint8_t* region, const STORE_CURSOR& r, const std::u16string& name) {
    if (name.empty()) {
        return false;
    }
    const uint8_t* stored = region + r.NameOffset;
    if (r.Flags & STORE_FLAG_ASCII_NAME) {
        if (r.NameLength != name.size()) {
            return false;
        }
        for (size_t i = 0; i < name.size(); ++i) {
            if (char16_t(stored[i]) != name[i]) {
                return false;
            }
        }
        return true;
    }
    if (uint64_t(r.NameLength) != uint64_t(name.size()) * 2) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        if (char16_t(stored[2 * i] | (stored[2 * i + 1] << 8)) != name[i]) {
            return false;
        }
    }
    return true;
}

// The search as a reader of the format would write it, over the records the
// walk passed: index of the winning record, or nothing.
std::optional<size_t> ModelSearch(const uint8_t* region, const std::vector<Walked>& walked,
                                  const EFI_GUID& guid, const std::u16string* name, uint32_t id) {
    uint32_t group = 0;
    std::optional<size_t> fallback;
    for (size_t i = 0; i < walked.size(); ++i) {
        const STORE_CURSOR& r = walked[i].c;
        if (group == 0 && r.GuidOffset != 0 && std::memcmp(region + r.GuidOffset, &guid, 16) == 0) {
            group = r.GroupNumber;
        }
        if (group == 0 || r.GroupNumber != group) {
            continue;
        }
        bool match = name != nullptr ? NameMatches(region, r, *name) : (id != 0 && r.Id == id);
        if (!match) {
            continue;
        }
        if (r.Type == STORE_TYPE_ACTIVE) {
            return i;
        }
        if (r.Type == STORE_TYPE_FALLBACK) {
            fallback = i;
        }
    }
    return fallback;
}

std::optional<uint8_t> ModelPackedBool(uint32_t v, uint8_t before) {
    if (v == 0) {
        return uint8_t(0);
    }
    std::optional<uint8_t> out;
    for (int cell = 0; cell < 16; ++cell) {
        uint32_t bits = (v >> (2 * cell)) & 3;
        if (bits & 1) {
            break;
        }
        out = uint8_t(bits >> 1);
    }
    return out ? out : std::optional<uint8_t>(before);
}

size_t FindOffset(const std::vector<Walked>& walked, uint32_t offset) {
    for (size_t i = 0; i < walked.size(); ++i) {
        if (walked[i].c.Offset == offset) {
            return i;
        }
    }
    return walked.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    uint8_t mode = in.U8();
    bool at_top = mode & 1;       // region ends at 4 GiB instead of a guard page
    bool adopt_header = mode & 2; // the header's size may shrink the region
    bool oversize = mode & 4;     // the layout claims more than is mapped (at the top only)
    uint8_t key_choice = in.U8(); // where the search keys come from
    uint32_t pick = in.U32();     // which walked record a key is taken from
    uint32_t free_id = in.U32();
    EFI_GUID free_guid;
    auto gbytes = in.Bytes(16);
    std::memset(&free_guid, 0, sizeof free_guid);
    std::memcpy(&free_guid, gbytes.data(), gbytes.size());
    uint8_t name_len = in.U8() % 16;
    std::u16string free_name;
    for (uint8_t i = 0; i < name_len; ++i) {
        char16_t ch = in.U16();
        if (ch == 0) {
            break;
        }
        free_name.push_back(ch);
    }
    uint32_t caller_size = in.U8();
    auto rest = in.Rest();
    if (rest.size() > 0x8000) {
        return 0;
    }
    // A region always has room for its header (the layout gives 0x7000
    // bytes): shorter inputs are padded with erased flash.
    std::vector<uint8_t> padded(rest.begin(), rest.end());
    if (padded.size() < sizeof(STORE_HEADER)) {
        padded.resize(sizeof(STORE_HEADER), 0xFF);
    }
    std::span<const uint8_t> region_bytes(padded);

    host::Platform& board = TheBoard();
    uint32_t address = Place(board, region_bytes, at_top);
    const uint8_t* region = board.flash().At(address);

    auto context = std::make_unique<SETTING_CONTEXT>();
    std::memset(context.get(), 0, sizeof(SETTING_CONTEXT));
    uint32_t layout_size = uint32_t(region_bytes.size());
    if (at_top && oversize) {
        layout_size = 0xFFFFFFFFu; // bounded only by the top of the address space
    }
    StoreDescriptorInit(&context->Store, address, layout_size);
    if (adopt_header) {
        StoreAdoptHeaderSize(&context->Store);
        FUZZ_CHECK(context->Store.Size <= layout_size);
    }
    StoreResetRecent(&context->Store);
    uint32_t limit = context->Store.Size;
    uint64_t mapped = uint64_t(region_bytes.size());

    // ---- The walk ----
    std::vector<Walked> walked;
    STORE_CURSOR cursor;
    StoreCursorInit(&cursor, &context->Store);
    uint64_t expected_next = STORE_FIRST_RECORD;
    while (StoreCursorNext(&cursor)) {
        const STORE_CURSOR& c = cursor;
        FUZZ_CHECK(c.Offset == expected_next);
        FUZZ_CHECK(c.Length > 0);
        uint64_t end = uint64_t(c.Offset) + c.Length;
        FUZZ_CHECK(end <= limit && end <= mapped);
        FUZZ_CHECK(uint64_t(c.DataOffset) + c.DataSize == end);
        FUZZ_CHECK(uint64_t(c.NameOffset) + c.NameLength <= c.DataOffset);
        FUZZ_CHECK(c.GuidOffset == 0 ||
                   (c.GuidOffset > c.Offset && c.GuidOffset + 16u <= c.NameOffset));
        FUZZ_CHECK(StoreRecordIsValid(&c));
        FUZZ_CHECK(walked.size() <= mapped / 8);
        walked.push_back({c});
        expected_next = end;
    }
    FUZZ_CHECK(cursor.Length == 0);

    // ---- The keys ----
    EFI_GUID guid = free_guid;
    uint32_t id = free_id;
    std::u16string name = free_name;
    std::vector<size_t> with_guid;
    for (size_t i = 0; i < walked.size(); ++i) {
        if (walked[i].c.GuidOffset != 0) {
            with_guid.push_back(i);
        }
    }
    if ((key_choice & 1) && !with_guid.empty()) {
        std::memcpy(&guid, region + walked[with_guid[pick % with_guid.size()]].c.GuidOffset, 16);
    }
    if ((key_choice & 2) && !walked.empty()) {
        const STORE_CURSOR& r = walked[(pick >> 8) % walked.size()].c;
        if (r.Flags & STORE_FLAG_ID_KEYED) {
            id = r.Id;
        } else if (r.NameLength <= 64) {
            name.clear();
            const uint8_t* n = region + r.NameOffset;
            if (r.Flags & STORE_FLAG_ASCII_NAME) {
                for (uint32_t i = 0; i < r.NameLength && n[i] != 0; ++i) {
                    name.push_back(n[i]);
                }
            } else {
                for (uint32_t i = 0; i + 1 < r.NameLength; i += 2) {
                    char16_t ch = char16_t(n[i] | (n[i + 1] << 8));
                    if (ch == 0) {
                        break;
                    }
                    name.push_back(ch);
                }
            }
        }
    }

    // ---- Search by id and by name: the winner is the model's ----
    std::u16string zname = name;
    const CHAR16* key_name = reinterpret_cast<const CHAR16*>(zname.c_str());
    for (bool by_name : {false, true}) {
        if (by_name && name.empty()) {
            continue;
        }
        std::optional<size_t> want =
            ModelSearch(region, walked, guid, by_name ? &name : nullptr, id);
        STORE_CURSOR search;
        StoreCursorInit(&search, &context->Store);
        BOOLEAN found =
            StoreFindRecord(&search, &guid, by_name ? key_name : nullptr, by_name ? 0 : id);
        FUZZ_CHECK(bool(found) == want.has_value());
        if (found) {
            size_t at = FindOffset(walked, search.Offset);
            FUZZ_CHECK(at < walked.size()); // a record the walk passed
            FUZZ_CHECK(at == *want);
            FUZZ_CHECK(search.Length == walked[at].c.Length &&
                       search.DataSize == walked[at].c.DataSize);
        }

        // StoreGetValue: size in/out, data, attributes and flag.
        const uint32_t kCanary = 0xA5A5A5A5u;
        std::vector<uint8_t> buffer(caller_size + 16, 0xA5);
        uint32_t io_size = caller_size;
        uint32_t attributes = kCanary;
        uint8_t flag = 0xA5;
        EFI_STATUS st = StoreGetValue(context.get(), by_name ? key_name : nullptr, by_name ? 0 : id,
                                      &guid, &attributes, &io_size, buffer.data(), &flag);
        if (!want) {
            FUZZ_CHECK(st == EFI_NOT_FOUND);
            FUZZ_CHECK(io_size == caller_size && attributes == kCanary && flag == 0xA5);
            for (uint8_t b : buffer) {
                FUZZ_CHECK(b == 0xA5);
            }
        } else {
            const STORE_CURSOR& r = walked[*want].c;
            FUZZ_CHECK(io_size == r.DataSize && attributes == r.Attributes);
            FUZZ_CHECK(flag == ((r.Flags & STORE_FLAG_REPORTED) ? 1 : 0));
            if (caller_size < r.DataSize) {
                FUZZ_CHECK(st == EFI_BUFFER_TOO_SMALL);
                for (uint8_t b : buffer) {
                    FUZZ_CHECK(b == 0xA5);
                }
            } else {
                FUZZ_CHECK(st == EFI_SUCCESS);
                FUZZ_CHECK(std::memcmp(buffer.data(), region + r.DataOffset, r.DataSize) == 0);
                for (size_t i = r.DataSize; i < buffer.size(); ++i) {
                    FUZZ_CHECK(buffer[i] == 0xA5);
                }
            }
        }
    }

    // ---- Packed boolean ----
    {
        std::optional<size_t> want = ModelSearch(region, walked, guid, nullptr, id);
        uint32_t io_size = caller_size & 1;
        uint8_t value = 0x77;
        EFI_STATUS st = StoreGetPackedBool(context.get(), id, &guid, &io_size, &value);
        if (!want || walked[*want].c.DataSize != 4) {
            FUZZ_CHECK(st == EFI_NOT_FOUND);
            FUZZ_CHECK(io_size == (caller_size & 1u) && value == 0x77);
        } else {
            FUZZ_CHECK(io_size == 1);
            uint32_t v = LoadU32(region + walked[*want].c.DataOffset);
            if ((caller_size & 1) == 0) {
                FUZZ_CHECK(st == EFI_BUFFER_TOO_SMALL && value == 0x77);
            } else {
                FUZZ_CHECK(st == EFI_SUCCESS);
                FUZZ_CHECK(value == *ModelPackedBool(v, 0x77));
            }
        }
    }

    // ---- The recent-record list ----
    const STORE_RECENT_LIST& recent = context->Recent;
    FUZZ_CHECK(recent.Count <= STORE_RECENT_MAX);
    FUZZ_CHECK(recent.Count <= with_guid.size());
    for (uint32_t i = 0; i < recent.Count; ++i) {
        size_t at = FindOffset(walked, recent.Offsets[i]);
        FUZZ_CHECK(at < walked.size() && walked[at].c.GuidOffset != 0);
        FUZZ_CHECK(i == 0 || recent.Offsets[i] < recent.Offsets[i - 1]);
    }
    FUZZ_CHECK(recent.Count == 0 ? context->Store.HighWater == 0
                                 : context->Store.HighWater == recent.Offsets[0]);
    return 0;
}
