// Fuzz target: call sequences on SETTING_PPI after a full boot.
//
// Input: a choice of board (blank or trusted CMOS, HOB space), then calls
// decoded one by one: write or read, a key from a small pool or from the
// input (ids with and without the write-once and packed-boolean bits, GUIDs
// of the platform and others), sizes around the 16-bit limits, and data.
// The store in flash holds a few of the pooled keys. A model of the pending
// records follows every call:
//  - the status of every write, and of every read of a key with a record,
//    is the model's; a read of a key without a record that leaves a
//    read-cache record behind must leave exactly the one the rules give;
//  - after every call, each key has at most one valid record, and the valid
//    record of each modelled key holds the model's flags, capacity, size and
//    value; a record's HOB is never shorter than its capacity;
//  - buffers end at unreadable pages: value data is never read past its
//    size, read buffers are never written past the caller's room, and sizes
//    that do not fit a record are refused, never truncated;
//  - HOBs of other modules of the Names the calls look up, cut short down to
//    no data (HobLength exact, not rounded up to 8), are never taken for
//    what they are too short to hold, and no byte of them changes;
//  - pending records of other modules, and the module's own records changed
//    between calls, whose Capacity or Size claims more than the HOB holds:
//    a value is given out only when it lies whole within the record's room
//    (Capacity, but never beyond the HOB), else the read answers
//    EFI_VOLUME_CORRUPTED and touches nothing; a write goes in place only
//    within that room and otherwise makes a new record. The last such
//    record ends against unreadable memory (behind the end-of-list HOB), and
//    no byte of another module's record changes but its Flags, its Size and
//    its value room.
//
// Built a second time as setting_ppi_image (PEI_FUZZ_IMAGE): each kind of
// board is prepared by the shipped image's entry point, which always
// publishes the CMOS tables (the board without them is then the blank one),
// and the calls go to the image's SETTING_PPI.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "cmos/cmos.h"
#include "foundation/guids.h"
#include "foundation/hob.h"
#include "flash_layout/flash_layout.h"
#include "host/cmos_rtc.h"
#include "host/pei_foundation.h"
#include "settings/defaults_db.h"
#include "settings/setting_context.h"
#include "formats/nvram/store_image.h"
#include "settings/setting_ppi.h"
#include "support/fuzz_support.h"
#if defined(PEI_FUZZ_IMAGE)
#include "support/image_support.h"
#endif

namespace {

constexpr EFI_GUID kOtherGuid = MakeGuid("5EE1C0DE-0000-4000-8000-00000000F00D");
constexpr uint32_t kStoreBase = 0xFFF00000u; // no volume header in front: the store starts here

struct Key {
    EFI_GUID guid;
    uint32_t id;
    bool operator<(const Key& o) const {
        int c = std::memcmp(&guid, &o.guid, sizeof guid);
        return c != 0 ? c < 0 : id < o.id;
    }
};

struct Record {
    uint16_t flags;
    uint32_t capacity;
    uint32_t size;              // as the record says
    uint32_t room;              // value bytes its HOB holds
    std::vector<uint8_t> value; // the Size bytes, when Whole()
    uint32_t Usable() const { return std::min(capacity, room); }
    bool Whole() const { return size <= Usable(); }
};

Record Fresh(uint16_t flags, std::vector<uint8_t> value) {
    const uint32_t n = uint32_t(value.size());
    return {flags, n, n, n, std::move(value)};
}

// Keys of the pool: plain, read-cached, write-once, packed boolean,
// CMOS-mapped, in the defaults, in the store.
constexpr uint32_t kPoolIds[] = {0x100, 0x501, 0x9042, 0x2504, 0x1420, 0x24DA,
                                 2,     0x420, 0x3001, 0x101,  0xD001};
// Keys the store image holds (under PLATFORM_SETTING_GUID).
constexpr uint32_t kStoredIds[] = {0x501, 0x3001, 0x1420, 0x101};

const std::vector<uint8_t>& StoreImage() {
    static const std::vector<uint8_t> image = [] {
        formats::StoreImageBuilder b(0x7000);
        b.Add(formats::StoreRecord::ById(1, 0x501, {1, 2, 3, 4}).WithGuid(PLATFORM_SETTING_GUID));
        b.Add(formats::StoreRecord::ById(1, 0x3001, {9}));
        b.Add(formats::StoreRecord::ById(1, 0x1420, {0xF8, 0xFF, 0xFF, 0xFF}));
        b.Add(formats::StoreRecord::ById(1, 0x101, std::vector<uint8_t>(40, 0x5A)));
        return b.Build();
    }();
    return image;
}

host::Platform& TheBoard() {
    static host::Platform* board = [] {
        auto* p = new host::Platform();
        p->flash().Write(kStoreBase, StoreImage());
        return p;
    }();
    board->MakeCurrent();
    board->ClearLog();
    return *board;
}

host::CmosRtc& TheCmos() {
    static host::CmosRtc* cmos = [] {
        auto* c = new host::CmosRtc();
        c->Attach(TheBoard());
        return c;
    }();
    return *cmos;
}

void Load(host::CmosRtc& cmos, const host::CmosRtc::Bytes& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        cmos.Set(uint8_t(i), bytes[i]);
    }
}

// The setting service's part of the start-up, made once per kind of board
// and rewound for every input: the store layout, the defaults database and
// (but for the last kind) the CMOS tables, which bring the CMOS check, its
// follow-up and the CMOS-mapped keys.
enum BoardKind { kTrusted, kDefaults, kBlank, kNoCmosTables, kBoardKinds };

struct Prepared {
    host::PeiFoundation* pei;
    host::PeiFoundation::Checkpoint checkpoint;
    host::CmosRtc::Bytes cmos;
};

Prepared PrepareBoard(BoardKind kind, const host::CmosRtc::Bytes& cmos_before) {
    host::Platform& board = TheBoard();
    host::CmosRtc& cmos = TheCmos();
    Load(cmos, cmos_before);
    auto* pei = new host::PeiFoundation(board, 512u << 10);
#if defined(PEI_FUZZ_IMAGE)
    (void)kind;
    pei->RunModule(fuzz::ImageEntry(board));
#else
    PEI_SERVICES s = pei->services();
    if (kind != kNoCmosTables) {
        CmosPublishHobs(s);
    }
    PublishFlashLayout(s);
    DefaultsPublish(s);
    SettingServiceStart(reinterpret_cast<EFI_PEI_FILE_HANDLE>(uintptr_t(0xFFF81234u)), s);
    pei->Dispatch();
#endif
    board.ClearLog();
    return {pei, pei->Save(), cmos.bytes()};
}

Prepared& Board(BoardKind kind) {
    static Prepared* boards = [] {
        auto* out = new Prepared[kBoardKinds];
        host::CmosRtc::Bytes blank{};
        out[kBlank] = PrepareBoard(kBlank, blank);
        // Defaults restored by the blank boot: state 0x5A, defaults mode.
        out[kDefaults] = PrepareBoard(kDefaults, out[kBlank].cmos);
        // The same CMOS marked trusted through the setting service, which
        // keeps the checksums right.
        {
            Load(TheCmos(), out[kBlank].cmos);
            host::PeiFoundation pei(TheBoard(), 512u << 10);
            CmosPublishHobs(pei.services());
            const uint8_t trusted = 0xA5;
            WriteSetting(pei.services(), SETTING_ID_CMOS_STATE, &PLATFORM_SETTING_GUID, 1,
                         &trusted);
        }
        out[kTrusted] = PrepareBoard(kTrusted, TheCmos().bytes());
        out[kNoCmosTables] = PrepareBoard(kNoCmosTables, blank);
        return out;
    }();
    return boards[kind];
}

fuzz::GuardedBuffer& WriteData() {
    static fuzz::GuardedBuffer* b = new fuzz::GuardedBuffer(0x11000);
    return *b;
}
fuzz::GuardedBuffer& ReadData() {
    static fuzz::GuardedBuffer* b = new fuzz::GuardedBuffer(0x11000);
    return *b;
}

// Mostly small values; the 16-bit limits come up often enough to be reached
// without making every call copy tens of kilobytes.
uint32_t ValueSize(fuzz::Reader& in) {
    switch (in.U8() % 32) {
    case 0:
    case 1:
        return 0;
    case 2:
        return PENDING_MAX_CAPACITY; // the largest a record can name
    case 3:
        return PENDING_MAX_CAPACITY + 1; // one past
    case 4:
        return 0xFFF8 - 24 - 32 + (in.U8() % 3) - 1; // around the largest HOB a record gets
    case 5:
        return 0x10000 + in.U8(); // past 16 bits
    case 6:
        return 0xFFFFFFFFu - in.U8(); // would wrap
    case 7:
    case 8:
        return in.U16() % 4096;
    default:
        return 1 + in.U8() % 64;
    }
}

bool Same(const uint8_t* a, const uint8_t* b, size_t n) {
    return n == 0 || std::memcmp(a, b, n) == 0;
}

// The HOBs other modules left behind the start-up's, before any call.
struct Foreign {
    const uint8_t* begin = nullptr;
    std::vector<uint8_t> bytes;
    bool Holds(const uint8_t* p) const {
        return begin != nullptr && p >= begin && p < begin + bytes.size();
    }
};
Foreign g_foreign;

// Names the calls look up, each with the least data it needs.
constexpr const HOB_NAME* kLookedUp[] = {
    &PENDING_SETTING_HOB, &CMOS_MAP_HOB,    &CMOS_BANKS_HOB,     &CMOS_REQUEST_HOB,
    &SETTING_CONTEXT_HOB, &DEFAULTS_DB_HOB, &NV_STORE_LAYOUT_HOB};

// Up to four HOBs of those Names, each shorter than its Name needs (down to
// no data), with bytes from the input.
void AddShortHobs(host::PeiFoundation& pei, fuzz::Reader& in) {
    size_t first = pei.Hobs().size();
    for (uint32_t n = 1 + in.U8() % 4; n > 0; --n) {
        const HOB_NAME& name = *kLookedUp[in.U8() % std::size(kLookedUp)];
        uint32_t length = in.U16() % (name.MinLength - GUID_HOB_HEADER_SIZE);
        auto given = in.Bytes(length);
        std::vector<uint8_t> data(given.begin(), given.end());
        data.resize(length, 0xEE);
        pei.AddGuidHobExact(name.Name, data);
    }
    auto hobs = pei.Hobs();
    g_foreign.begin = reinterpret_cast<const uint8_t*>(hobs[first]);
    const auto* end = reinterpret_cast<const uint8_t*>(hobs.back()) + HobLengthOf(hobs.back());
    g_foreign.bytes.assign(g_foreign.begin, end);
}

// The pending records the module made (other modules' HOBs of the Name left
// out).
std::vector<uint8_t*> ModuleRecords(host::PeiFoundation& pei) {
    std::vector<uint8_t*> out;
    for (uint8_t* d : pei.FindGuidHobs(PENDING_SETTING_GUID)) {
        if (!g_foreign.Holds(
                d - GUID_HOB_HEADER_SIZE)) { // a HOB of no data: its data address is its end
            out.push_back(d);
        }
    }
    return out;
}

size_t CountPending(host::PeiFoundation& pei) {
    return ModuleRecords(pei).size();
}

// Records whose counts may claim more than their HOB holds: other modules'
// and the module's own after a change; the bounds the module keeps for the
// records it makes do not hold for them.
std::vector<const uint8_t*> g_damaged;
bool Damaged(const uint8_t* d) {
    return std::find(g_damaged.begin(), g_damaged.end(), d) != g_damaged.end();
}
// Other modules' records: their HOB bytes when made.
struct ForeignRecord {
    uint8_t* data;
    std::vector<uint8_t> hob;
};
std::vector<ForeignRecord> g_foreign_records;

// A Capacity, then a Size, for a record whose HOB holds `room` value bytes:
// within it or above it in every way a count can be.
uint32_t ClaimedCapacity(fuzz::Reader& in, uint32_t room) {
    switch (in.U8() % 4) {
    case 0:
        return room;
    case 1:
        return room + 1 + in.U8();
    case 2:
        return in.U32();
    default:
        return 0xFFFFFFFFu;
    }
}
uint32_t ClaimedSize(fuzz::Reader& in, uint32_t capacity, uint32_t room) {
    switch (in.U8() % 4) {
    case 0:
        return in.U8() % (std::min(capacity, room) + 1);
    case 1:
        return capacity + 1; // wraps to 0 for an all-ones Capacity
    case 2:
        return room + 1 + in.U8();
    default:
        return in.U32();
    }
}

// Up to three pending records of another module for pool keys without a
// record, each with room for 0 to 32 value bytes and counts from the input;
// the last one ends against unreadable memory.
void AddForeignRecords(host::PeiFoundation& pei, fuzz::Reader& in, std::map<Key, Record>& model) {
    const uint32_t n = 1 + in.U8() % 3;
    for (uint32_t i = 0; i < n; ++i) {
        Key key{in.Bool() ? PLATFORM_SETTING_GUID : kOtherGuid,
                kPoolIds[in.U8() % std::size(kPoolIds)]};
        if (model.count(key) != 0) {
            continue;
        }
        const uint32_t room = 8 * (in.U8() % 5);
        std::vector<uint8_t> data(sizeof(PENDING_SETTING) + room);
        for (size_t b = sizeof(PENDING_SETTING); b < data.size(); ++b) {
            data[b] = uint8_t(0x60 + b);
        }
        auto* r = reinterpret_cast<PENDING_SETTING*>(data.data());
        r->Flags = uint16_t(PENDING_VALID | (in.U8() & (PENDING_DELETED | PENDING_HAD_VALUE |
                                                        PENDING_FROM_READ | PENDING_READ_MISS)));
        r->Capacity = ClaimedCapacity(in, room);
        r->Size = ClaimedSize(in, r->Capacity, room);
        r->Guid = key.guid;
        r->SettingId = key.id;
        if (i + 1 == n) {
            pei.PlaceNextHobAgainstGuard(GUID_HOB_HEADER_SIZE + uint32_t(data.size()));
        }
        auto* d = static_cast<uint8_t*>(pei.AddGuidHob(PENDING_SETTING_GUID, data));
        g_damaged.push_back(d);
        g_foreign_records.push_back(
            {d, std::vector<uint8_t>(d - GUID_HOB_HEADER_SIZE, d + data.size())});
        Record rec{r->Flags, r->Capacity, r->Size, room, {}};
        if (rec.Whole()) {
            rec.value.assign(d + sizeof(PENDING_SETTING), d + sizeof(PENDING_SETTING) + r->Size);
        }
        model[key] = rec;
    }
}

// Another module changes the counts of one of the module's valid records.
void AlterOwnRecord(host::PeiFoundation& pei, fuzz::Reader& in, std::map<Key, Record>& model) {
    std::vector<uint8_t*> own;
    for (uint8_t* d : ModuleRecords(pei)) {
        auto* r = reinterpret_cast<PENDING_SETTING*>(d);
        if ((r->Flags & PENDING_VALID) && !Damaged(d) && model.count({r->Guid, r->SettingId})) {
            own.push_back(d);
        }
    }
    if (own.empty()) {
        return;
    }
    uint8_t* d = own[in.U8() % own.size()];
    auto* r = reinterpret_cast<PENDING_SETTING*>(d);
    const uint32_t room = GuidHobDataSize(GuidHobFromData(d)) - uint32_t(sizeof(PENDING_SETTING));
    if (in.Bool()) {
        r->Capacity = ClaimedCapacity(in, room);
    } else {
        r->Size = ClaimedSize(in, r->Capacity, room);
    }
    g_damaged.push_back(d);
    Record& rec = model[{r->Guid, r->SettingId}];
    rec = {rec.flags, r->Capacity, r->Size, room, {}};
    if (rec.Whole()) {
        rec.value.assign(PendingValue(r), PendingValue(r) + r->Size);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    uint8_t board_kind = in.U8();
    Prepared& prepared = Board(BoardKind((board_kind >> 1) % kBoardKinds));
    host::PeiFoundation& pei = *prepared.pei;
    pei.Rewind(prepared.checkpoint);
    Load(TheCmos(), prepared.cmos);
    host::Platform& board = TheBoard();
    board.ClearLog();
    g_foreign = Foreign{};
    g_damaged.clear();
    g_foreign_records.clear();
    if (board_kind & 0x80) {
        AddShortHobs(pei, in);
    }
    PEI_SERVICES services = pei.services();
    auto found = pei.FindPpis(SETTING_PPI_GUID);
    FUZZ_CHECK(found.size() == 1);
    const auto* ppi = static_cast<const SETTING_PPI*>(found.front()->Ppi);

    // Records made before the calls (defaults mode, the CMOS follow-up) are
    // taken into the model as they are.
    std::map<Key, Record> model;
    for (uint8_t* d : ModuleRecords(pei)) {
        auto* r = reinterpret_cast<PENDING_SETTING*>(d);
        if (r->Flags & PENDING_VALID) {
            model[{r->Guid, r->SettingId}] = {
                r->Flags, r->Capacity, r->Size, r->Capacity,
                std::vector<uint8_t>(PendingValue(r), PendingValue(r) + r->Size)};
        }
    }
    if (board_kind & 0x40) {
        AddForeignRecords(pei, in, model);
    }
    if (board_kind & 1) {
        pei.SetHobSpaceLeft(64u << 10); // runs out after a few large values
    }

    for (int call = 0; call < 12 && !in.empty(); ++call) {
        uint8_t op = in.U8();
        if ((board_kind & 0x20) && (op & 0x80)) {
            AlterOwnRecord(pei, in, model);
        }
        Key key;
        uint8_t g = in.U8() % 4;
        key.guid = g == 0   ? PLATFORM_SETTING_GUID
                   : g == 1 ? kOtherGuid
                   : g == 2 ? DEFAULTS_MODE_GUID
                            : EFI_GUID{};
        if (g == 3) {
            auto b = in.Bytes(16);
            std::memcpy(&key.guid, b.data(), b.size());
        }
        uint32_t pick = in.U8();
        key.id = pick < 200 ? kPoolIds[pick % std::size(kPoolIds)] : in.U32();
        const bool cmos_mapped = CmosFindField(services, key.id, &key.guid) != nullptr;
        const bool write_once = (key.id & SETTING_WRITE_ONCE) != 0;
        bool stored = false;
        if (std::memcmp(&key.guid, &PLATFORM_SETTING_GUID, 16) == 0) {
            for (uint32_t id : kStoredIds) {
                stored |= id == key.id;
            }
        }
        std::optional<Record> before;
        if (auto it = model.find(key); it != model.end()) {
            before = it->second;
        }
        size_t pending_before = CountPending(pei);

        if ((op & 1) == 0) {
            // ---- WriteSetting ----
            uint32_t n = ValueSize(in);
            uint8_t fill = in.U8();
            bool null_data = (op & 6) == 6;
            // The data ends at a guard page; a size no record can take gets
            // a short buffer, which must never be read.
            std::vector<uint8_t> bytes(n <= PENDING_MAX_CAPACITY ? n : 16);
            for (size_t i = 0; i < bytes.size(); ++i) {
                bytes[i] = uint8_t(fill + i);
            }
            const uint8_t* src = null_data ? nullptr : WriteData().Place(bytes);
            board.ClearLog();
            EFI_STATUS st = ppi->WriteSetting(services, key.id, &key.guid, n, src);
            if (cmos_mapped) {
                FUZZ_CHECK(CountPending(pei) == pending_before);
                continue;
            }
            EFI_STATUS want;
            bool creates = false;
            if (null_data && n != 0) {
                want = EFI_INVALID_PARAMETER;
            } else if (n > PENDING_MAX_CAPACITY) {
                want = EFI_BAD_BUFFER_SIZE;
            } else if (before) {
                Record r = *before;
                if (write_once) {
                    want = EFI_ACCESS_DENIED;
                } else if (n == 0) {
                    if (r.flags & PENDING_DELETED) {
                        want = EFI_NOT_FOUND;
                    } else {
                        r.flags |= PENDING_DELETED;
                        r.size = 0;
                        r.value.clear();
                        want = EFI_SUCCESS;
                    }
                } else {
                    if (n > r.Usable()) {
                        creates = true;
                        r.flags = uint16_t(PENDING_VALID | (before->flags & PENDING_HAD_VALUE));
                        r.capacity = n;
                        r.room = n;
                    }
                    r.flags &= uint16_t(~(PENDING_FROM_READ | PENDING_DELETED));
                    r.size = n;
                    r.value = bytes;
                    want = EFI_SUCCESS;
                }
                if (want == EFI_SUCCESS && creates && st == EFI_OUT_OF_RESOURCES) {
                    // No room for the larger record: the old one stays as it was.
                    FUZZ_CHECK(CountPending(pei) == pending_before);
                } else {
                    FUZZ_CHECK(st == want);
                    if (st == EFI_SUCCESS) {
                        model[key] = r;
                    }
                }
            } else {
                if (write_once && (n == 0 || stored)) {
                    want = EFI_ACCESS_DENIED;
                } else if (n == 0 && !stored) {
                    want = EFI_NOT_FOUND;
                } else {
                    creates = true;
                    want = EFI_SUCCESS;
                }
                if (creates && st == EFI_OUT_OF_RESOURCES) {
                    FUZZ_CHECK(CountPending(pei) == pending_before);
                } else {
                    FUZZ_CHECK(st == want);
                    if (st == EFI_SUCCESS) {
                        uint16_t flags = PENDING_VALID;
                        flags |= stored ? PENDING_HAD_VALUE : 0;
                        flags |= n == 0 ? PENDING_DELETED : 0;
                        model[key] = Fresh(flags, bytes);
                    }
                }
            }
            if (!(creates && st == EFI_SUCCESS)) {
                FUZZ_CHECK(CountPending(pei) == pending_before);
            } else {
                FUZZ_CHECK(CountPending(pei) == pending_before + 1);
            }
        } else {
            // ---- ReadSetting ----
            uint32_t room = ValueSize(in);
            uint32_t usable = room <= 0x10000 ? room : 16;
            if (room > 0x10000) {
                // A caller never claims more room than its buffer has.
                room = usable;
            }
            uint8_t fill = in.U8();
            std::vector<uint8_t> initial(usable, fill);
            uint8_t* buffer = ReadData().Place(initial);
            uint32_t io_size = room;
            EFI_STATUS st = ppi->ReadSetting(services, key.id, &key.guid, &io_size, buffer);
            if (cmos_mapped) {
                FUZZ_CHECK(CountPending(pei) == pending_before);
                continue;
            }
            if (before) {
                const Record& r = *before;
                const uint16_t miss = PENDING_FROM_READ | PENDING_READ_MISS;
                if ((r.flags & PENDING_DELETED) || (r.flags & miss) == miss) {
                    FUZZ_CHECK(st == EFI_NOT_FOUND && io_size == room);
                    FUZZ_CHECK(Same(buffer, initial.data(), usable));
                } else if (!r.Whole()) {
                    // A value that does not lie whole in the record.
                    FUZZ_CHECK(st == EFI_VOLUME_CORRUPTED && io_size == room);
                    FUZZ_CHECK(Same(buffer, initial.data(), usable));
                } else if (room < r.value.size()) {
                    FUZZ_CHECK(st == EFI_BUFFER_TOO_SMALL && io_size == r.value.size());
                    FUZZ_CHECK(Same(buffer, initial.data(), usable));
                } else {
                    FUZZ_CHECK(st == EFI_SUCCESS && io_size == r.value.size());
                    FUZZ_CHECK(r.value.empty() ||
                               std::memcmp(buffer, r.value.data(), r.value.size()) == 0);
                }
                FUZZ_CHECK(CountPending(pei) == pending_before);
            } else {
                FUZZ_CHECK(st != EFI_SUCCESS || io_size <= room);
                bool cached = key.id == 0x9042 || key.id == 0x501;
                if (cached && (st == EFI_SUCCESS || st == EFI_NOT_FOUND) &&
                    io_size <= PENDING_MAX_CAPACITY) {
                    FUZZ_CHECK(CountPending(pei) == pending_before + 1);
                    uint16_t flags =
                        uint16_t(PENDING_VALID | PENDING_FROM_READ |
                                 (st == EFI_SUCCESS ? PENDING_HAD_VALUE : PENDING_READ_MISS));
                    model[key] = Fresh(flags, std::vector<uint8_t>(buffer, buffer + io_size));
                } else {
                    FUZZ_CHECK(CountPending(pei) == pending_before);
                }
            }
        }

        // ---- Other modules' HOBs, then the records against the model ----
        FUZZ_CHECK(g_foreign.begin == nullptr ||
                   std::memcmp(g_foreign.begin, g_foreign.bytes.data(), g_foreign.bytes.size()) ==
                       0);
        std::map<Key, int> valid;
        for (uint8_t* d : ModuleRecords(pei)) {
            auto* r = reinterpret_cast<PENDING_SETTING*>(d);
            HOB_POINTER h = GuidHobFromData(d);
            if (!Damaged(d)) {
                FUZZ_CHECK(GuidHobDataSize(h) >= sizeof(PENDING_SETTING) + uint64_t(r->Capacity));
                FUZZ_CHECK(r->Size <= r->Capacity);
            }
            if (!(r->Flags & PENDING_VALID)) {
                continue;
            }
            Key k{r->Guid, r->SettingId};
            FUZZ_CHECK(++valid[k] == 1);
            auto it = model.find(k);
            FUZZ_CHECK(it != model.end());
            FUZZ_CHECK(r->Flags == it->second.flags);
            FUZZ_CHECK(r->Capacity == it->second.capacity);
            FUZZ_CHECK(r->Size == it->second.size);
            // Values: the key of this call at once, every key after the last call.
            bool this_key = std::memcmp(&k.guid, &key.guid, sizeof k.guid) == 0 && k.id == key.id;
            if ((this_key || in.empty() || call == 11) && r->Size != 0 && it->second.Whole()) {
                FUZZ_CHECK(std::memcmp(PendingValue(r), it->second.value.data(), r->Size) == 0);
            }
        }
        FUZZ_CHECK(valid.size() == model.size());
        // Other modules' records: nothing but Flags, Size and the value room.
        for (const ForeignRecord& f : g_foreign_records) {
            const uint8_t* h = f.data - GUID_HOB_HEADER_SIZE;
            FUZZ_CHECK(std::memcmp(h, f.hob.data(), GUID_HOB_HEADER_SIZE) == 0);
            FUZZ_CHECK(std::memcmp(h + GUID_HOB_HEADER_SIZE + 2,
                                   f.hob.data() + GUID_HOB_HEADER_SIZE + 2,
                                   offsetof(PENDING_SETTING, Size) - 2) == 0);
        }
    }
    FUZZ_CHECK(g_foreign.begin == nullptr ||
               std::memcmp(g_foreign.begin, g_foreign.bytes.data(), g_foreign.bytes.size()) == 0);
    return 0;
}
