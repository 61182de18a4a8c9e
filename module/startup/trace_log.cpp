#include "startup/trace_log.h"

#include "foundation/mem.h"

namespace trace_detail {
// Not constexpr: reaching it during constant evaluation stops the build.
void IdentityBlockSizeMismatch();
} // namespace trace_detail

namespace {

// ---- Identity blocks, assembled at compile time ----

// Appends little-endian values to a block under construction.
template <uint32_t N>
struct IdentityWriter {
    IDENTITY_BLOCK_BYTES<N> Out{};
    uint32_t At = 0;

    constexpr void U8(uint8_t v) { Out.Bytes[At++] = v; }
    constexpr void U16(uint16_t v) {
        U8(uint8_t(v));
        U8(uint8_t(v >> 8));
    }
    constexpr void U32(uint32_t v) {
        U16(uint16_t(v));
        U16(uint16_t(v >> 16));
    }
    constexpr void Guid(const EFI_GUID& g) {
        U32(g.Data1);
        U16(g.Data2);
        U16(g.Data3);
        for (uint8_t b : g.Data4) {
            U8(b);
        }
    }
    constexpr void Item(uint8_t tag, uint16_t length) {
        U8(tag);
        U16(length);
    }
    constexpr void GuidItem(uint8_t tag, const EFI_GUID& g) {
        Item(tag, 16);
        Guid(g);
    }
    constexpr void U16Item(uint8_t tag, uint16_t v) {
        Item(tag, 2);
        U16(v);
    }
    constexpr void U32Item(uint8_t tag, uint32_t v) {
        Item(tag, 4);
        U32(v);
    }
    // A UTF-16 text of ASCII characters with its terminating zero.
    template <uint32_t L>
    constexpr void TextItem(uint8_t tag, const char (&text)[L]) {
        Item(tag, uint16_t(L * 2));
        for (char c : text) {
            U16(uint16_t(c));
        }
    }
    constexpr IDENTITY_BLOCK_BYTES<N> Finish() {
        Item(IDENTITY_ITEM_TAG_END, 0);
        if (At != N) {
            trace_detail::IdentityBlockSizeMismatch();
        }
        return Out;
    }
};

constexpr EFI_GUID kIdentityKindGuid = MakeGuid("7AA80CF5-9185-5271-B430-D8BDFCAA9B90");

consteval IDENTITY_BLOCK_BYTES<IDENTITY_BLOCK_A_SIZE> MakeIdentityBlockA() {
    IdentityWriter<IDENTITY_BLOCK_A_SIZE> w;
    w.Guid(IDENTITY_BLOCK_GUID);
    w.GuidItem(0x08, MakeGuid("201AA84C-9A2B-42EE-B799-72887E5F4FE9"));
    w.GuidItem(0x0A, kIdentityKindGuid);
    w.U16Item(0x03, 5);
    w.U16Item(0x04, 0);
    w.U32Item(0x01, 0x2ABE);
    w.TextItem(0x06, "p4");
    return w.Finish();
}

consteval IDENTITY_BLOCK_BYTES<IDENTITY_BLOCK_B_SIZE> MakeIdentityBlockB() {
    IdentityWriter<IDENTITY_BLOCK_B_SIZE> w;
    w.Guid(IDENTITY_BLOCK_GUID);
    w.GuidItem(0x08, MakeGuid("E438DAC1-025E-4CAF-9D25-30B4491B2397"));
    w.GuidItem(0x0A, kIdentityKindGuid);
    w.U16Item(0x03, 0x43);
    w.U16Item(0x04, 0);
    w.U32Item(0x01, 0x3F6F);
    w.TextItem(0x06, "p98");
    return w.Finish();
}

// ---- TRACE_LOG HOB access ----

uint8_t* LogData(HOB_POINTER hob) {
    return static_cast<uint8_t*>(GuidHobData(hob));
}

uint32_t UsedBytes(HOB_POINTER hob) {
    return LoadU32(LogData(hob));
}
void SetUsedBytes(HOB_POINTER hob, uint32_t used) {
    StoreU32(LogData(hob), used);
}

// Bytes still free in a log HOB. The data size comes from the HOB's actual
// HobLength. A HOB too short to hold UsedBytes, or whose UsedBytes is below
// its own 4 bytes or beyond the data, is taken as full: writing into it would
// overwrite the counter or run past the HOB.
uint32_t RoomLeft(HOB_POINTER hob) {
    uint32_t size = GuidHobDataSize(hob);
    if (size < TRACE_LOG_EMPTY_USED_BYTES) {
        return 0;
    }
    uint32_t used = UsedBytes(hob);
    if (used < TRACE_LOG_EMPTY_USED_BYTES || used > size) {
        return 0;
    }
    return size - used;
}

// Start of a new TRACE_LOG HOB of n zeroed data bytes whose UsedBytes is 4,
// or null.
HOB_POINTER NewLog(uint32_t n) {
    HOB_POINTER hob = TraceHobNew(n);
    if (hob != nullptr) {
        SetUsedBytes(hob, TRACE_LOG_EMPTY_USED_BYTES);
    }
    return hob;
}

} // namespace

constexpr IDENTITY_BLOCK_BYTES<IDENTITY_BLOCK_A_SIZE> IdentityBlockA = MakeIdentityBlockA();
constexpr IDENTITY_BLOCK_BYTES<IDENTITY_BLOCK_B_SIZE> IdentityBlockB = MakeIdentityBlockB();

void TraceLogIdentity(EFI_PEI_FILE_HANDLE handle, const void* block, uint32_t size) {
    TraceAppend(TRACE_RECORD_TYPE_IDENTITY, handle, block, size);
}

void TraceAppend(uint8_t type, EFI_PEI_FILE_HANDLE handle, const void* payload, uint32_t size) {
    // A record no HOB can ever hold is dropped before anything is looked up
    // or made; checking here also keeps size + 9 from wrapping.
    if (size > TRACE_RECORD_MAX_PAYLOAD) {
        return;
    }
    uint32_t need = size + TRACE_RECORD_HEADER_SIZE;
    HOB_POINTER hob = TraceHobCurrent();
    uint8_t* p = TraceReserve(need, &hob);
    if (p == nullptr) {
        return;
    }
    p[TRACE_RECORD_TYPE_OFFSET] = type;
    StoreU32(p + TRACE_RECORD_HANDLE_OFFSET, uint32_t(reinterpret_cast<uintptr_t>(handle)));
    StoreU32(p + TRACE_RECORD_LENGTH_OFFSET, size);
    MemCopy(p + TRACE_RECORD_HEADER_SIZE, payload, size);
    // The HOB that received the record: TraceReserve may have replaced it.
    SetUsedBytes(hob, UsedBytes(hob) + need);
}

HOB_POINTER TraceHobCurrent() {
    // Every writer appends, so the last TRACE_LOG HOB in list order is the
    // newest; records other modules wrote since the last call are respected.
    HOB_POINTER newest = nullptr;
    HOB_POINTER h = HobListHead();
    while ((h = HobFindFrom(&TRACE_LOG_HOB, h)) != nullptr) {
        newest = h;
        h = HobNext(h);
    }
    return newest != nullptr ? newest : NewLog(TRACE_LOG_HOB_DATA_SIZE);
}

uint8_t* TraceReserve(uint32_t need, HOB_POINTER* current) {
    if (current == nullptr || *current == nullptr || need > TRACE_RECORD_MAX_SIZE) {
        return nullptr;
    }
    HOB_POINTER hob = *current;
    if (RoomLeft(hob) < need) {
        // A record never spans two HOBs: the old one keeps its free tail.
        hob = NewLog(need >= TRACE_LOG_HOB_DATA_SIZE - TRACE_LOG_EMPTY_USED_BYTES
                         ? need + TRACE_LOG_EMPTY_USED_BYTES
                         : TRACE_LOG_HOB_DATA_SIZE);
        *current = hob;
        if (hob == nullptr) {
            return nullptr;
        }
    }
    return LogData(hob) + UsedBytes(hob);
}

HOB_POINTER TraceHobNew(uint32_t n) {
    void* data = HobNewGuid(&TRACE_LOG_GUID, n);
    if (data == nullptr) {
        return nullptr;
    }
    MemZero(data, n);
    return GuidHobFromData(data);
}
