// The store's writer (see store_writer.h for the steps and why they are
// safe). It reads the store exactly as the module's lookup does: the region
// it reads, the walk's limit and end, the group a GUID is bound to and which
// record answers a key. Everything it changes keeps that answer, or turns it
// from a key's old value to its new one in one flash operation.
#include "store_writer/store_writer.h"

#include "settings/setting_ppi.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Stored (complemented) type bytes: each step of 0x05 -> 0x15 -> 0x55
// clears one bit.
constexpr uint8_t kStoredActive = uint8_t(~STORE_TYPE_ACTIVE);     // 0xFA
constexpr uint8_t kStoredFallback = uint8_t(~STORE_TYPE_FALLBACK); // 0xEA
constexpr uint8_t kStoredDeleted = uint8_t(~STORE_TYPE_DELETED);   // 0xAA

// One record of the current region's walk.
struct WalkRecord {
    uint32_t Offset;
    uint32_t Length;
    uint32_t Group;
    uint32_t Key;        // the id, or the name's length in bytes
    uint32_t KeyHash;    // of the id, or of the name's code units
    uint32_t GuidOffset; // 0 when it carries none
    uint32_t NameOffset;
    uint32_t DataOffset;
    uint32_t DataSize;
    uint32_t Attributes;
    uint8_t Type;
    uint8_t Flags;
    uint8_t Winner;      // the reader answers some key with this record
    uint8_t Unmatchable; // a UTF-16 name of odd length: no key ever matches it
};

// A GUID bound in the current region: the group its first carrier gives it.
struct BoundGuid {
    EFI_GUID Guid;
    uint32_t Group;
    uint32_t Binder;   // index of the first record that carries it
    uint32_t NewGroup; // its group in a reclaimed region, 0 until given
};

struct Writer {
    const STORE_FLASH* Flash;
    const STORE_WRITER_LAYOUT* Layout;
    const STORE_PENDING* Pending;
    uint32_t Count;
    STORE_COMMIT_RESULT* Result;

    uint32_t Region; // the region the reader reads, and its auxiliary block
    uint32_t Aux;
    uint32_t Other; // the other region and its auxiliary block
    uint32_t OtherAux;
    bool RegionCurrent;
    bool OtherCurrent;
    uint32_t Limit; // the walk's limit, as the reader takes it
    uint32_t End;   // where the walk ended
    bool TailErased;
    uint32_t MaxGroup;

    WalkRecord* Records;
    uint32_t RecordCount;
    uint32_t RecordMax;
    BoundGuid* Guids;
    uint32_t GuidCount;
    uint32_t GuidMax;
    uint8_t* Buffer; // one region's bytes
};

// ---- Small freestanding helpers ----

void Fill(void* p, uint8_t value, uint32_t n) {
    auto* b = static_cast<volatile uint8_t*>(p);
    for (uint32_t i = 0; i < n; ++i) {
        b[i] = value;
    }
}

bool SameBytes(const void* a, const void* b, uint32_t n) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (uint32_t i = 0; i < n; ++i) {
        if (x[i] != y[i]) {
            return false;
        }
    }
    return true;
}

bool SameGuid(const EFI_GUID& a, const EFI_GUID& b) {
    return SameBytes(&a, &b, sizeof(EFI_GUID));
}

// The narrowest of 1, 2, 4 bytes that holds the value, and its size code.
uint32_t WidthOf(uint32_t value) {
    return value <= 0xFF ? 1 : value <= 0xFFFF ? 2 : 4;
}
uint8_t CodeOf(uint32_t width) {
    return width == 1 ? 0 : width == 2 ? 1 : 2;
}

uint32_t HashUnit(uint32_t hash, uint16_t unit) {
    return (hash ^ unit) * 16777619u;
}
constexpr uint32_t kNameHashSeed = 2166136261u;
uint32_t IdHash(uint32_t id) {
    return (id * 2654435761u) ^ 0x5bd1e995u;
}

bool Read(const Writer& w, uint32_t address, void* buffer, uint32_t length) {
    return w.Flash->Read(w.Flash->Context, address, buffer, length) != FALSE;
}

uint32_t Complemented(const uint8_t* p, uint32_t width) {
    uint32_t value = 0;
    for (uint32_t i = width; i > 0; --i) {
        value = (value << 8) | uint8_t(~p[i - 1]);
    }
    return value;
}

void PutComplemented(uint8_t* p, uint32_t value, uint32_t width) {
    for (uint32_t i = 0; i < width; ++i) {
        p[i] = uint8_t(~(value >> (8 * i)));
    }
}

// ---- Keys: a record's or a pending entry's (GUID aside) ----

struct KeyView {
    bool IsName;
    uint32_t Id;    // id keys
    uint32_t Units; // name keys: code units
    uint32_t Hash;
    const Writer* W;
    const WalkRecord* Record;   // the name read from flash, or
    const STORE_PENDING* Entry; // from memory
};

KeyView KeyOfRecord(const Writer& w, const WalkRecord& r) {
    KeyView k{};
    k.W = &w;
    k.Record = &r;
    k.IsName = (r.Flags & STORE_FLAG_ID_KEYED) == 0;
    k.Id = k.IsName ? 0 : r.Key;
    k.Units = !k.IsName ? 0 : (r.Flags & STORE_FLAG_ASCII_NAME) != 0 ? r.Key : r.Key / 2;
    k.Hash = r.KeyHash;
    return k;
}

uint32_t PendingHash(const STORE_PENDING& p) {
    if (p.Name == nullptr) {
        return IdHash(p.Id);
    }
    uint32_t hash = kNameHashSeed;
    for (uint32_t i = 0; i < p.NameLength; ++i) {
        hash = HashUnit(hash, p.Name[i]);
    }
    return hash;
}

KeyView KeyOfPending(const Writer& w, const STORE_PENDING& p) {
    KeyView k{};
    k.W = &w;
    k.Entry = &p;
    k.IsName = p.Name != nullptr;
    k.Id = k.IsName ? 0 : p.Id;
    k.Units = k.IsName ? p.NameLength : 0;
    k.Hash = PendingHash(p);
    return k;
}

constexpr uint32_t kUnitChunk = 32;

// Code units [first, first + n) of a name key (n <= kUnitChunk).
bool NameUnits(const KeyView& k, uint32_t first, uint32_t n, uint16_t* out) {
    if (k.Entry != nullptr) {
        for (uint32_t i = 0; i < n; ++i) {
            out[i] = k.Entry->Name[first + i];
        }
        return true;
    }
    uint8_t bytes[2 * kUnitChunk];
    bool ascii = (k.Record->Flags & STORE_FLAG_ASCII_NAME) != 0;
    uint32_t per_unit = ascii ? 1 : 2;
    if (!Read(*k.W, k.W->Region + k.Record->NameOffset + first * per_unit, bytes, n * per_unit)) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = ascii ? bytes[i] : uint16_t(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return true;
}

// Whether the reader takes the two keys for one: equal ids, or names of the
// same code units (a one-byte-per-character name and a UTF-16 one alike).
bool SameKey(const KeyView& a, const KeyView& b) {
    if (a.Hash != b.Hash || a.IsName != b.IsName) {
        return false;
    }
    if (!a.IsName) {
        return a.Id == b.Id;
    }
    if (a.Units != b.Units || (a.Record != nullptr && a.Record->Unmatchable) ||
        (b.Record != nullptr && b.Record->Unmatchable)) {
        return false;
    }
    uint16_t x[kUnitChunk];
    uint16_t y[kUnitChunk];
    for (uint32_t first = 0; first < a.Units; first += kUnitChunk) {
        uint32_t n = a.Units - first < kUnitChunk ? a.Units - first : kUnitChunk;
        if (!NameUnits(a, first, n, x) || !NameUnits(b, first, n, y) || !SameBytes(x, y, n * 2)) {
            return false;
        }
    }
    return true;
}

// ---- The region the reader reads, and its walk ----

struct HeaderState {
    bool Signed;
    uint8_t State;
    uint32_t Size;
};

HeaderState ReadHeader(const Writer& w, uint32_t region) {
    HeaderState h{};
    uint8_t bytes[sizeof(STORE_HEADER)];
    if (!Read(w, region, bytes, sizeof bytes)) {
        return h;
    }
    h.Signed = bytes[0] == 'Q' && bytes[1] == 'N' && bytes[2] == 'V' && bytes[3] == 'S';
    h.Size = ~(uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 |
               uint32_t(bytes[7]) << 24);
    h.State = bytes[8];
    return h;
}

bool IsCurrent(const HeaderState& h) {
    return h.Signed && h.State == STORE_STATE_CURRENT;
}

// Decodes the record at `offset` as the module's walk does; false where the
// walk ends.
bool DecodeAt(const Writer& w, uint32_t offset, WalkRecord& r) {
    uint32_t limit = w.Limit;
    if (offset >= limit || limit - offset < 3) {
        return false;
    }
    uint8_t head[3];
    if (!Read(w, w.Region + offset, head, 3)) {
        return false;
    }
    uint8_t type = uint8_t(~head[0]);
    uint8_t flags = uint8_t(~head[1]);
    uint8_t codes = uint8_t(~head[2]);
    if (!StoreTypeAndFlagsValid(type, flags) || (codes & (codes >> 1) & 0x55) != 0) {
        return false;
    }
    r = WalkRecord{};
    r.Offset = offset;
    r.Type = type;
    r.Flags = flags;
    uint32_t p = offset + 3;
    for (uint32_t field = 0; field < 4; ++field) {
        uint32_t width = 1u << ((codes >> (6 - 2 * field)) & 3);
        uint8_t bytes[4];
        if (width > limit - p || !Read(w, w.Region + p, bytes, width)) {
            return false;
        }
        uint32_t value = Complemented(bytes, width);
        p += width;
        if (field != 0 && value == 0) {
            return false;
        }
        if (field == 0) {
            r.Attributes = value;
        } else if (field == 1) {
            r.Group = value;
            if ((flags & STORE_FLAG_HAS_GUID) != 0) {
                if (16 > limit - p) {
                    return false;
                }
                r.GuidOffset = p;
                p += 16;
            }
        } else if (field == 2) {
            r.Key = value;
            if ((flags & STORE_FLAG_ID_KEYED) == 0) {
                if (value > limit - p) {
                    return false;
                }
                r.NameOffset = p;
                p += value;
            }
        } else {
            if (value > limit - p) {
                return false;
            }
            r.DataSize = value;
            r.DataOffset = p;
            p += value;
        }
    }
    r.Length = p - offset;
    return true;
}

bool HashRecordKey(const Writer& w, WalkRecord& r) {
    if ((r.Flags & STORE_FLAG_ID_KEYED) != 0) {
        r.KeyHash = IdHash(r.Key);
        return true;
    }
    bool ascii = (r.Flags & STORE_FLAG_ASCII_NAME) != 0;
    r.Unmatchable = !ascii && (r.Key & 1) != 0;
    uint32_t hash = kNameHashSeed;
    KeyView k = KeyOfRecord(w, r);
    uint16_t units[kUnitChunk];
    for (uint32_t first = 0; first < k.Units; first += kUnitChunk) {
        uint32_t n = k.Units - first < kUnitChunk ? k.Units - first : kUnitChunk;
        if (!NameUnits(k, first, n, units)) {
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            hash = HashUnit(hash, units[i]);
        }
    }
    r.KeyHash = hash;
    return true;
}

bool BlockErased(const Writer& w, uint32_t address, uint32_t length) {
    constexpr uint32_t kChunk = 64;
    uint8_t bytes[kChunk];
    for (uint32_t done = 0; done < length; done += kChunk) {
        uint32_t n = length - done < kChunk ? length - done : kChunk;
        if (!Read(w, address + done, bytes, n)) {
            return false;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (bytes[i] != 0xFF) {
                return false;
            }
        }
    }
    return true;
}

// Chooses the region as the setting service does and walks it.
EFI_STATUS Survey(Writer& w) {
    const STORE_WRITER_LAYOUT& l = *w.Layout;
    HeaderState primary = ReadHeader(w, l.StoreBase);
    HeaderState alternate = ReadHeader(w, l.AltStoreBase);
    HeaderState chosen;
    if (IsCurrent(primary)) {
        w.Region = l.StoreBase;
        w.Aux = l.AuxBase;
        w.Other = l.AltStoreBase;
        w.OtherAux = l.AltAuxBase;
        w.RegionCurrent = true;
        w.OtherCurrent = IsCurrent(alternate);
        chosen = primary;
    } else {
        w.Region = l.AltStoreBase;
        w.Aux = l.AltAuxBase;
        w.Other = l.StoreBase;
        w.OtherAux = l.AuxBase;
        w.RegionCurrent = IsCurrent(alternate);
        w.OtherCurrent = false;
        chosen = alternate;
    }
    // The header may only shrink the walk, in either state.
    w.Limit = StoreRoomBelowTop(w.Region, l.StoreSize);
    if (chosen.Signed && (chosen.State | 4) == STORE_STATE_CURRENT && chosen.Size < w.Limit) {
        w.Limit = chosen.Size;
    }

    w.RecordCount = 0;
    w.GuidCount = 0;
    w.MaxGroup = 0;
    uint32_t offset = STORE_FIRST_RECORD;
    WalkRecord r;
    while (w.RecordCount < w.RecordMax && DecodeAt(w, offset, r)) {
        if (!HashRecordKey(w, r)) {
            return STORE_WRITER_FLASH_FAILED;
        }
        if (r.Group > w.MaxGroup) {
            w.MaxGroup = r.Group;
        }
        if ((r.Flags & STORE_FLAG_HAS_GUID) != 0) {
            EFI_GUID guid;
            if (!Read(w, w.Region + r.GuidOffset, &guid, sizeof guid)) {
                return STORE_WRITER_FLASH_FAILED;
            }
            bool known = false;
            for (uint32_t g = 0; g < w.GuidCount && !known; ++g) {
                known = SameGuid(w.Guids[g].Guid, guid);
            }
            if (!known && w.GuidCount < w.GuidMax) {
                w.Guids[w.GuidCount++] = BoundGuid{guid, r.Group, w.RecordCount, 0};
            }
        }
        w.Records[w.RecordCount++] = r;
        offset += r.Length;
    }
    w.End = offset;
    w.TailErased = w.End >= w.Limit || BlockErased(w, w.Region + w.End, w.Limit - w.End);
    return EFI_SUCCESS;
}

// ---- The reader's answer for a key ----

bool Belongs(const Writer& w, uint32_t record, uint32_t guid) {
    return record >= w.Guids[guid].Binder && w.Records[record].Group == w.Guids[guid].Group;
}

// The record the reader answers (guid, key) with: the first 0x05, else the
// last 0x15; kNone when there is none.
uint32_t WinnerOf(const Writer& w, uint32_t guid, const KeyView& key) {
    uint32_t fallback = kNone;
    for (uint32_t i = w.Guids[guid].Binder; i < w.RecordCount; ++i) {
        const WalkRecord& r = w.Records[i];
        if (r.Group != w.Guids[guid].Group || r.KeyHash != key.Hash ||
            !SameKey(KeyOfRecord(w, r), key)) {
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

// Whether record i is the first of its key under the GUID.
bool FirstOfKey(const Writer& w, uint32_t guid, uint32_t i) {
    KeyView key = KeyOfRecord(w, w.Records[i]);
    if (w.Records[i].Unmatchable) {
        return false;
    }
    for (uint32_t j = w.Guids[guid].Binder; j < i; ++j) {
        if (Belongs(w, j, guid) && w.Records[j].KeyHash == key.Hash &&
            SameKey(KeyOfRecord(w, w.Records[j]), key)) {
            return false;
        }
    }
    return true;
}

uint32_t GuidIndex(const Writer& w, const EFI_GUID& guid) {
    for (uint32_t g = 0; g < w.GuidCount; ++g) {
        if (SameGuid(w.Guids[g].Guid, guid)) {
            return g;
        }
    }
    return kNone;
}

// Pending entry k is in force: no later entry names the same key.
bool Effective(const Writer& w, uint32_t k) {
    KeyView key = KeyOfPending(w, w.Pending[k]);
    for (uint32_t j = k + 1; j < w.Count; ++j) {
        if (SameGuid(w.Pending[j].Guid, w.Pending[k].Guid) &&
            SameKey(KeyOfPending(w, w.Pending[j]), key)) {
            return false;
        }
    }
    return true;
}

// Whether an entry in force names the key of record i under the GUID.
bool Overridden(const Writer& w, uint32_t guid, uint32_t i) {
    KeyView key = KeyOfRecord(w, w.Records[i]);
    for (uint32_t k = 0; k < w.Count; ++k) {
        if (SameGuid(w.Pending[k].Guid, w.Guids[guid].Guid) &&
            SameKey(KeyOfPending(w, w.Pending[k]), key)) {
            return true;
        }
    }
    return false;
}

void MarkWinners(Writer& w) {
    for (uint32_t g = 0; g < w.GuidCount; ++g) {
        for (uint32_t i = w.Guids[g].Binder; i < w.RecordCount; ++i) {
            if (Belongs(w, i, g) && FirstOfKey(w, g, i)) {
                uint32_t winner = WinnerOf(w, g, KeyOfRecord(w, w.Records[i]));
                if (winner != kNone) {
                    w.Records[winner].Winner = 1;
                }
            }
        }
    }
}

// Two GUIDs bound to one group (only a damaged store has them): a record
// appended for one would answer for the other too, so such a store is only
// ever reclaimed, where every GUID gets a group of its own.
bool GroupsShared(const Writer& w) {
    for (uint32_t a = 0; a < w.GuidCount; ++a) {
        for (uint32_t b = a + 1; b < w.GuidCount; ++b) {
            if (w.Guids[a].Group == w.Guids[b].Group) {
                return true;
            }
        }
    }
    return false;
}

bool SameData(const Writer& w, const WalkRecord& r, const STORE_PENDING& p) {
    if (r.DataSize != p.Size) {
        return false;
    }
    constexpr uint32_t kChunk = 64;
    uint8_t bytes[kChunk];
    for (uint32_t done = 0; done < p.Size; done += kChunk) {
        uint32_t n = p.Size - done < kChunk ? p.Size - done : kChunk;
        if (!Read(w, w.Region + r.DataOffset + done, bytes, n) ||
            !SameBytes(bytes, p.Data + done, n)) {
            return false;
        }
    }
    return true;
}

// Whether the reader already answers the entry's key with the entry's value:
// its winner is a 0x05 record with the same data.
bool AlreadyStored(const Writer& w, uint32_t winner, const STORE_PENDING& p) {
    return winner != kNone && w.Records[winner].Type == STORE_TYPE_ACTIVE &&
           SameData(w, w.Records[winner], p);
}

// ---- New records ----

// A record to write: a copy of a walked record, or a pending entry.
struct NewRecord {
    uint8_t Flags; // name encoding and the reported bit (the key and GUID bits are added)
    uint32_t Attributes;
    uint32_t Group;
    const EFI_GUID* Guid; // carried when not null
    const WalkRecord* Copy;
    const STORE_PENDING* Entry;
};

uint32_t NameBytes(const NewRecord& n) {
    if (n.Copy != nullptr) {
        return (n.Copy->Flags & STORE_FLAG_ID_KEYED) != 0 ? 0 : n.Copy->Key;
    }
    if (n.Entry->Name == nullptr) {
        return 0;
    }
    return n.Entry->AsciiName ? n.Entry->NameLength : 2 * n.Entry->NameLength;
}

bool IdKeyed(const NewRecord& n) {
    return n.Copy != nullptr ? (n.Copy->Flags & STORE_FLAG_ID_KEYED) != 0
                             : n.Entry->Name == nullptr;
}

uint32_t KeyField(const NewRecord& n) {
    return IdKeyed(n) ? (n.Copy != nullptr ? n.Copy->Key : n.Entry->Id) : NameBytes(n);
}

uint32_t DataBytes(const NewRecord& n) {
    return n.Copy != nullptr ? n.Copy->DataSize : n.Entry->Size;
}

uint32_t RecordLength(const NewRecord& n) {
    return 3 + WidthOf(n.Attributes) + WidthOf(n.Group) + (n.Guid != nullptr ? 16 : 0) +
           WidthOf(KeyField(n)) + NameBytes(n) + WidthOf(DataBytes(n)) + DataBytes(n);
}

// Writes the record's bytes, type 0x05, at out (RecordLength bytes).
bool Encode(const Writer& w, const NewRecord& n, uint8_t* out) {
    uint32_t a = WidthOf(n.Attributes);
    uint32_t g = WidthOf(n.Group);
    uint32_t key = KeyField(n);
    uint32_t k = WidthOf(key);
    uint32_t data = DataBytes(n);
    uint32_t d = WidthOf(data);
    uint8_t flags = uint8_t(n.Flags & (STORE_FLAG_ASCII_NAME | STORE_FLAG_REPORTED));
    if (IdKeyed(n)) {
        flags = uint8_t((flags & ~STORE_FLAG_ASCII_NAME) | STORE_FLAG_ID_KEYED);
    }
    if (n.Guid != nullptr) {
        flags |= STORE_FLAG_HAS_GUID;
    }
    out[0] = kStoredActive;
    out[1] = uint8_t(~flags);
    out[2] = uint8_t(~((CodeOf(a) << 6) | (CodeOf(g) << 4) | (CodeOf(k) << 2) | CodeOf(d)));
    uint32_t p = 3;
    PutComplemented(out + p, n.Attributes, a);
    p += a;
    PutComplemented(out + p, n.Group, g);
    p += g;
    if (n.Guid != nullptr) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(n.Guid);
        for (uint32_t i = 0; i < 16; ++i) {
            out[p + i] = bytes[i];
        }
        p += 16;
    }
    PutComplemented(out + p, key, k);
    p += k;
    uint32_t name = NameBytes(n);
    if (n.Copy != nullptr) {
        if (name != 0 && !Read(w, w.Region + n.Copy->NameOffset, out + p, name)) {
            return false;
        }
    } else if (name != 0) {
        for (uint32_t i = 0; i < n.Entry->NameLength; ++i) {
            uint16_t unit = n.Entry->Name[i];
            if (n.Entry->AsciiName) {
                out[p + i] = uint8_t(unit);
            } else {
                out[p + 2 * i] = uint8_t(unit);
                out[p + 2 * i + 1] = uint8_t(unit >> 8);
            }
        }
    }
    p += name;
    PutComplemented(out + p, data, d);
    p += d;
    if (n.Copy != nullptr) {
        if (!Read(w, w.Region + n.Copy->DataOffset, out + p, data)) {
            return false;
        }
    } else {
        for (uint32_t i = 0; i < data; ++i) {
            out[p + i] = n.Entry->Data[i];
        }
    }
    return true;
}

NewRecord CopyOf(const WalkRecord& r, uint32_t group, const EFI_GUID* guid) {
    return NewRecord{uint8_t(r.Flags), r.Attributes, group, guid, &r, nullptr};
}

// An entry's record: a key in the store keeps its attributes and reported bit.
NewRecord EntryRecord(const Writer& w, const STORE_PENDING& p, uint32_t winner, uint32_t group,
                      const EFI_GUID* guid) {
    NewRecord n{
        uint8_t(p.AsciiName ? STORE_FLAG_ASCII_NAME : 0), p.Attributes, group, guid, nullptr, &p};
    if (winner != kNone) {
        n.Attributes = w.Records[winner].Attributes;
        n.Flags |= w.Records[winner].Flags & STORE_FLAG_REPORTED;
    }
    return n;
}

// ---- Flash steps ----

bool Program(const Writer& w, uint32_t address, const void* data, uint32_t length) {
    return w.Flash->Program(w.Flash->Context, address, data, length) != FALSE;
}

// One step of a record's type: 0x05 -> 0x15 or 0x15 -> 0x55, one bit each.
bool MarkType(Writer& w, uint32_t i, uint8_t stored) {
    if (!Program(w, w.Region + w.Records[i].Offset, &stored, 1)) {
        return false;
    }
    w.Records[i].Type = uint8_t(~stored);
    return true;
}

// Retires a record the reader does not (or no longer should) answer with:
// 0x05 -> 0x15 -> 0x55.
bool Retire(Writer& w, uint32_t i) {
    if (w.Records[i].Type == STORE_TYPE_ACTIVE && !MarkType(w, i, kStoredFallback)) {
        return false;
    }
    return w.Records[i].Type == STORE_TYPE_DELETED || MarkType(w, i, kStoredDeleted);
}

// Appends a record behind the last one: everything but the type byte, then
// the type byte. Until that last byte is whole the record is invalid and the
// walk ends right there.
bool Append(Writer& w, const NewRecord& n) {
    uint32_t length = RecordLength(n);
    if (!Encode(w, n, w.Buffer)) {
        return false;
    }
    uint32_t at = w.Region + w.End;
    if (!Program(w, at + 1, w.Buffer + 1, length - 1) || !Program(w, at, w.Buffer, 1)) {
        return false;
    }
    w.End += length;
    return true;
}

// ---- Commit in place ----

// The group of a GUID the region does not bind yet: past every group the
// region uses, one per such GUID in the order the entries first name them.
uint32_t NewGroupOf(const Writer& w, uint32_t k, bool* first) {
    const EFI_GUID& guid = w.Pending[k].Guid;
    uint32_t order = 0;
    *first = true;
    for (uint32_t j = 0; j < k; ++j) {
        const STORE_PENDING& q = w.Pending[j];
        if (q.Delete || !Effective(w, j)) {
            continue;
        }
        if (SameGuid(q.Guid, guid)) {
            *first = false;
            break;
        }
        if (GuidIndex(w, q.Guid) != kNone) {
            continue;
        }
        bool seen = false;
        for (uint32_t i = 0; i < j && !seen; ++i) {
            seen = !w.Pending[i].Delete && Effective(w, i) && SameGuid(w.Pending[i].Guid, q.Guid);
        }
        if (!seen) {
            ++order;
        }
    }
    return w.MaxGroup + 1 + order;
}

// Bytes the in-place commit appends; kNone when a group would overflow.
uint32_t InPlaceBytes(Writer& w) {
    uint32_t total = 0;
    for (uint32_t i = 0; i < w.RecordCount; ++i) {
        const WalkRecord& r = w.Records[i];
        if (r.Winner && r.Type == STORE_TYPE_FALLBACK) {
            // Refreshed with a 0x05 copy unless an entry replaces it.
            for (uint32_t g = 0; g < w.GuidCount; ++g) {
                if (Belongs(w, i, g) && !Overridden(w, g, i)) {
                    total += RecordLength(CopyOf(r, r.Group, nullptr));
                    break;
                }
            }
        }
    }
    for (uint32_t k = 0; k < w.Count; ++k) {
        const STORE_PENDING& p = w.Pending[k];
        if (!Effective(w, k) || p.Delete) {
            continue;
        }
        uint32_t g = GuidIndex(w, p.Guid);
        uint32_t winner = g == kNone ? kNone : WinnerOf(w, g, KeyOfPending(w, p));
        if (AlreadyStored(w, winner, p)) {
            continue;
        }
        uint32_t group;
        bool carry = false;
        if (g != kNone) {
            group = w.Guids[g].Group;
        } else {
            if (w.MaxGroup >= 0xFFFFFFFFu - w.Count) {
                return kNone;
            }
            group = NewGroupOf(w, k, &carry);
        }
        uint32_t length = RecordLength(EntryRecord(w, p, winner, group, carry ? &p.Guid : nullptr));
        if (length > kNone - total) {
            return kNone;
        }
        total += length;
    }
    return total;
}

EFI_STATUS CommitInPlace(Writer& w) {
    STORE_COMMIT_RESULT& res = *w.Result;
    // A second current header: the reader keeps to the primary, so the
    // alternate's records are no one's; mark it superseded.
    if (w.OtherCurrent) {
        uint8_t state = STORE_STATE_SUPERSEDED;
        if (!Program(w, w.Other + offsetof(STORE_HEADER, State), &state, 1)) {
            return STORE_WRITER_FLASH_FAILED;
        }
        ++res.Repaired;
    }
    // Records the reader answers no key with: retired first, so that no
    // older record can come forward when a winner is retired below.
    for (uint32_t i = 0; i < w.RecordCount; ++i) {
        if (!w.Records[i].Winner && w.Records[i].Type != STORE_TYPE_DELETED) {
            if (!Retire(w, i)) {
                return STORE_WRITER_FLASH_FAILED;
            }
            ++res.Repaired;
        }
    }
    // Keys answered from a 0x15 record (a cut left no 0x05 behind it): a
    // fresh 0x05 copy, then the old one goes.
    uint32_t recorded = w.RecordCount;
    for (uint32_t i = 0; i < recorded; ++i) {
        if (!w.Records[i].Winner || w.Records[i].Type != STORE_TYPE_FALLBACK) {
            continue;
        }
        bool replaced = true;
        for (uint32_t g = 0; g < w.GuidCount && replaced; ++g) {
            replaced = !Belongs(w, i, g) || Overridden(w, g, i);
        }
        if (replaced) {
            continue;
        }
        if (!Append(w, CopyOf(w.Records[i], w.Records[i].Group, nullptr)) || !Retire(w, i)) {
            return STORE_WRITER_FLASH_FAILED;
        }
        ++res.Repaired;
    }
    for (uint32_t k = 0; k < w.Count; ++k) {
        const STORE_PENDING& p = w.Pending[k];
        if (!Effective(w, k)) {
            continue;
        }
        uint32_t g = GuidIndex(w, p.Guid);
        uint32_t winner = g == kNone ? kNone : WinnerOf(w, g, KeyOfPending(w, p));
        if (p.Delete) {
            if (winner == kNone) {
                ++res.Unchanged;
                continue;
            }
            if (!Retire(w, winner)) {
                return STORE_WRITER_FLASH_FAILED;
            }
            ++res.Deleted;
            continue;
        }
        if (AlreadyStored(w, winner, p)) {
            ++res.Unchanged;
            continue;
        }
        uint32_t group;
        bool carry = false;
        if (g != kNone) {
            group = w.Guids[g].Group;
        } else {
            group = NewGroupOf(w, k, &carry);
        }
        // The old record falls back first, so that from here to the end of
        // the new one's type byte the reader answers with the old value.
        if (winner != kNone && w.Records[winner].Type == STORE_TYPE_ACTIVE &&
            !MarkType(w, winner, kStoredFallback)) {
            return STORE_WRITER_FLASH_FAILED;
        }
        if (!Append(w, EntryRecord(w, p, winner, group, carry ? &p.Guid : nullptr))) {
            return STORE_WRITER_FLASH_FAILED;
        }
        if (winner != kNone && !MarkType(w, winner, kStoredDeleted)) {
            return STORE_WRITER_FLASH_FAILED;
        }
        ++res.Written;
    }
    res.Region = w.Region;
    res.FreeBytes = w.Limit - w.End;
    return EFI_SUCCESS;
}

// ---- Reclaim into the other region ----

// Lays out the reclaimed region in the buffer (when `write`), or only counts
// its bytes. Returns the region's used size, or kNone when it would not fit.
uint32_t LayOut(Writer& w, bool write) {
    uint32_t size = w.Layout->StoreSize;
    uint32_t at = STORE_FIRST_RECORD;
    uint32_t groups = 0;
    auto put = [&](const NewRecord& n) -> bool {
        uint32_t length = RecordLength(n);
        if (length > size - at) {
            return false;
        }
        if (write && !Encode(w, n, w.Buffer + at)) {
            return false;
        }
        at += length;
        return true;
    };
    // The keys the reader answers, GUID by GUID in the region's order, each
    // GUID's first record carrying it; then the entries for that GUID.
    for (uint32_t g = 0; g < w.GuidCount; ++g) {
        uint32_t group = groups + 1;
        bool carried = false;
        for (uint32_t i = w.Guids[g].Binder; i < w.RecordCount; ++i) {
            if (!Belongs(w, i, g) || !FirstOfKey(w, g, i)) {
                continue;
            }
            uint32_t winner = WinnerOf(w, g, KeyOfRecord(w, w.Records[i]));
            if (winner == kNone || Overridden(w, g, winner)) {
                continue;
            }
            if (!put(CopyOf(w.Records[winner], group, carried ? nullptr : &w.Guids[g].Guid))) {
                return kNone;
            }
            carried = true;
        }
        for (uint32_t k = 0; k < w.Count; ++k) {
            const STORE_PENDING& p = w.Pending[k];
            if (p.Delete || !SameGuid(p.Guid, w.Guids[g].Guid) || !Effective(w, k)) {
                continue;
            }
            uint32_t winner = WinnerOf(w, g, KeyOfPending(w, p));
            if (!put(EntryRecord(w, p, winner, group, carried ? nullptr : &p.Guid))) {
                return kNone;
            }
            carried = true;
        }
        if (carried) {
            ++groups;
        }
    }
    // Entries whose GUID the region does not bind, one new group per GUID.
    for (uint32_t k = 0; k < w.Count; ++k) {
        const STORE_PENDING& p = w.Pending[k];
        if (p.Delete || !Effective(w, k) || GuidIndex(w, p.Guid) != kNone) {
            continue;
        }
        bool seen = false;
        for (uint32_t j = 0; j < k && !seen; ++j) {
            seen = !w.Pending[j].Delete && Effective(w, j) && SameGuid(w.Pending[j].Guid, p.Guid);
        }
        if (seen) {
            continue;
        }
        uint32_t group = ++groups;
        bool carried = false;
        for (uint32_t j = k; j < w.Count; ++j) {
            const STORE_PENDING& q = w.Pending[j];
            if (q.Delete || !SameGuid(q.Guid, p.Guid) || !Effective(w, j)) {
                continue;
            }
            if (!put(EntryRecord(w, q, kNone, group, carried ? nullptr : &q.Guid))) {
                return kNone;
            }
            carried = true;
        }
    }
    return at;
}

bool EraseArea(Writer& w, uint32_t base, uint32_t size) {
    uint32_t block = w.Flash->BlockSize;
    for (uint32_t off = 0; off < size; off += block) {
        if (BlockErased(w, base + off, block)) {
            continue; // nothing to erase: spares the block a cycle
        }
        if (w.Flash->EraseBlock(w.Flash->Context, base + off) == FALSE) {
            return false;
        }
    }
    return true;
}

EFI_STATUS Reclaim(Writer& w) {
    const STORE_WRITER_LAYOUT& l = *w.Layout;
    STORE_COMMIT_RESULT& res = *w.Result;
    // 1. The other region and its auxiliary block, erased. The reader does
    //    not read them meanwhile: the current region's header is current, or
    //    (neither being current) the other one is the primary, whose header
    //    an erase, whole or partial, cannot make current.
    if (!EraseArea(w, w.Other, l.StoreSize) || !EraseArea(w, w.OtherAux, l.AuxSize)) {
        return STORE_WRITER_FLASH_FAILED;
    }
    // 2. The auxiliary block follows its region.
    uint32_t block = w.Flash->BlockSize;
    for (uint32_t off = 0; off < l.AuxSize; off += block) {
        if (!Read(w, w.Aux + off, w.Buffer, block)) {
            return STORE_WRITER_FLASH_FAILED;
        }
        bool erased = true;
        for (uint32_t i = 0; i < block && erased; ++i) {
            erased = w.Buffer[i] == 0xFF;
        }
        if (!erased && !Program(w, w.OtherAux + off, w.Buffer, block)) {
            return STORE_WRITER_FLASH_FAILED;
        }
    }
    // 3. The header without its state, and the records.
    Fill(w.Buffer, 0xFF, l.StoreSize);
    uint32_t used = LayOut(w, true);
    if (used == kNone) {
        return STORE_WRITER_FLASH_FAILED; // a read failed (the size was checked before)
    }
    w.Buffer[0] = 'Q';
    w.Buffer[1] = 'N';
    w.Buffer[2] = 'V';
    w.Buffer[3] = 'S';
    PutComplemented(w.Buffer + 4, l.StoreSize, 4);
    if (!Program(w, w.Other, w.Buffer, used)) {
        return STORE_WRITER_FLASH_FAILED;
    }
    // 4. Its state '|' last: from the erased 0xFF a torn write is neither
    //    '|' nor 'x'. When the other region is the primary, the reader moves
    //    to it here.
    uint8_t state = STORE_STATE_CURRENT;
    if (!Program(w, w.Other + offsetof(STORE_HEADER, State), &state, 1)) {
        return STORE_WRITER_FLASH_FAILED;
    }
    // 5. Only then the old region is superseded ('|' -> 'x', one bit); when
    //    it is the primary, the reader moves here.
    if (w.RegionCurrent) {
        state = STORE_STATE_SUPERSEDED;
        if (!Program(w, w.Region + offsetof(STORE_HEADER, State), &state, 1)) {
            return STORE_WRITER_FLASH_FAILED;
        }
    }
    for (uint32_t k = 0; k < w.Count; ++k) {
        if (!Effective(w, k)) {
            continue;
        }
        const STORE_PENDING& p = w.Pending[k];
        uint32_t g = GuidIndex(w, p.Guid);
        uint32_t winner = g == kNone ? kNone : WinnerOf(w, g, KeyOfPending(w, p));
        if (p.Delete) {
            ++(winner == kNone ? res.Unchanged : res.Deleted);
        } else if (AlreadyStored(w, winner, p)) {
            ++res.Unchanged;
        } else {
            ++res.Written;
        }
    }
    res.Reclaimed = TRUE;
    res.Region = w.Other;
    res.FreeBytes = l.StoreSize - used;
    return EFI_SUCCESS;
}

bool EntryValid(const STORE_PENDING& p) {
    if (p.Name == nullptr) {
        if (p.Id == 0) {
            return false;
        }
    } else {
        if (p.NameLength == 0 || p.NameLength > 0x7FFFFFFFu) {
            return false;
        }
        for (uint32_t i = 0; p.AsciiName && i < p.NameLength; ++i) {
            if (p.Name[i] > 0xFF) {
                return false;
            }
        }
    }
    return p.Delete || (p.Size != 0 && p.Data != nullptr);
}

bool LayoutValid(const STORE_FLASH* flash, const STORE_WRITER_LAYOUT* l) {
    if (flash == nullptr || flash->Read == nullptr || flash->Program == nullptr ||
        flash->EraseBlock == nullptr || flash->BlockSize == 0 || l == nullptr) {
        return false;
    }
    uint32_t b = flash->BlockSize;
    return l->StoreSize > STORE_FIRST_RECORD && l->StoreSize % b == 0 && l->AuxSize % b == 0 &&
           l->StoreBase % b == 0 && l->AltStoreBase % b == 0 && l->AuxBase % b == 0 &&
           l->AltAuxBase % b == 0 && l->StoreBase != l->AltStoreBase;
}

uint32_t AlignUp(uint32_t v) {
    return (v + 7) & ~7u;
}

} // namespace

uint32_t StoreWriterScratchSize(const STORE_WRITER_LAYOUT* layout) {
    uint32_t size = layout->StoreSize;
    return AlignUp(size) + AlignUp((size / 8 + 1) * sizeof(WalkRecord)) +
           AlignUp((size / 24 + 1) * sizeof(BoundGuid));
}

EFI_STATUS StoreCommit(const STORE_FLASH* flash, const STORE_WRITER_LAYOUT* layout,
                       const STORE_PENDING* pending, uint32_t count, void* scratch,
                       uint32_t scratch_size, STORE_COMMIT_RESULT* result) {
    STORE_COMMIT_RESULT ignored;
    STORE_COMMIT_RESULT* res = result != nullptr ? result : &ignored;
    Fill(res, 0, sizeof *res);
    if (!LayoutValid(flash, layout) || (count != 0 && pending == nullptr) || scratch == nullptr) {
        return EFI_INVALID_PARAMETER;
    }
    for (uint32_t k = 0; k < count; ++k) {
        if (!EntryValid(pending[k])) {
            return EFI_INVALID_PARAMETER;
        }
    }
    if (scratch_size < StoreWriterScratchSize(layout)) {
        return EFI_BUFFER_TOO_SMALL;
    }
    Writer w{};
    w.Flash = flash;
    w.Layout = layout;
    w.Pending = pending;
    w.Count = count;
    w.Result = res;
    uint8_t* s = static_cast<uint8_t*>(scratch);
    w.Buffer = s;
    s += AlignUp(layout->StoreSize);
    w.Records = reinterpret_cast<WalkRecord*>(s);
    w.RecordMax = layout->StoreSize / 8 + 1;
    s += AlignUp(w.RecordMax * sizeof(WalkRecord));
    w.Guids = reinterpret_cast<BoundGuid*>(s);
    w.GuidMax = layout->StoreSize / 24 + 1;

    EFI_STATUS status = Survey(w);
    if (status != EFI_SUCCESS) {
        return status;
    }
    MarkWinners(w);
    // In place while the region is current, clean behind its last record and
    // has room; otherwise everything the reader sees, with the changes, moves.
    bool in_place = w.RegionCurrent && w.TailErased && !GroupsShared(w);
    if (in_place) {
        uint32_t need = InPlaceBytes(w);
        in_place = need != kNone && need <= w.Limit - w.End;
    }
    if (in_place) {
        return CommitInPlace(w);
    }
    if (LayOut(w, false) == kNone) {
        return EFI_OUT_OF_RESOURCES;
    }
    return Reclaim(w);
}

BOOLEAN StorePendingFromHob(const void* hob_data, uint32_t size, uint32_t attributes,
                            STORE_PENDING* entry) {
    if (hob_data == nullptr || entry == nullptr || size < sizeof(PENDING_SETTING)) {
        return FALSE;
    }
    PENDING_SETTING rec;
    const auto* bytes = static_cast<const uint8_t*>(hob_data);
    auto* out = reinterpret_cast<uint8_t*>(&rec);
    for (uint32_t i = 0; i < sizeof rec; ++i) {
        out[i] = bytes[i];
    }
    // Replaced records, and values that a read cached (a hit the store or
    // the defaults already answer, or a miss holding the caller's buffer),
    // are not writes. A cached key deleted later is.
    if ((rec.Flags & PENDING_VALID) == 0 || rec.SettingId == 0) {
        return FALSE;
    }
    bool deleted = (rec.Flags & PENDING_DELETED) != 0;
    if (!deleted && ((rec.Flags & PENDING_FROM_READ) != 0 || rec.Size == 0 ||
                     rec.Size > rec.Capacity || rec.Size > size - sizeof rec)) {
        return FALSE;
    }
    Fill(entry, 0, sizeof *entry);
    entry->Guid = rec.Guid;
    entry->Id = rec.SettingId;
    entry->Attributes = attributes;
    entry->Delete = deleted ? 1 : 0;
    if (!deleted) {
        entry->Data = bytes + sizeof rec;
        entry->Size = rec.Size;
    }
    return TRUE;
}
