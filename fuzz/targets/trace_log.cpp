// Fuzz target: the boot trace log, appended to on top of TRACE_LOG HOBs that
// other modules left with arbitrary data sizes and UsedBytes.
//
// Input: the existing log HOBs (data size, UsedBytes, fill), the HOB space
// left, then a list of records to append (payload sizes around every
// boundary: the room left, 1020, the largest HOB, and sizes that would wrap).
// Each payload ends at an unreadable page, so copying one byte too many
// faults. After every append the whole HOB list is compared with what the
// log's rules give: the record lands whole at data + UsedBytes of the newest
// log HOB when it fits there, else at the start of a new HOB of
// max(need + 4, 1024) data bytes; UsedBytes grows by the record's size; no
// other byte of the list changes; a record that cannot be placed changes
// nothing at all.
#include <cstring>
#include <vector>

#include "foundation/guids.h"
#include "foundation/hob.h"
#include "foundation/mem.h"
#include "host/pei_foundation.h"
#include "host/platform.h"
#include "startup/trace_log.h"
#include "support/fuzz_support.h"

namespace {

constexpr uint32_t kHobSpace = 256u << 10;
constexpr uint32_t kLargestData = 0xFFF8 - GUID_HOB_HEADER_SIZE; // the Foundation's limit

host::Platform& TheBoard() {
    static host::Platform* board = new host::Platform();
    board->MakeCurrent();
    board->ClearLog();
    return *board;
}

fuzz::GuardedBuffer& Payloads() {
    static fuzz::GuardedBuffer* buffer = new fuzz::GuardedBuffer(0x10000);
    return *buffer;
}

// Copies the whole HOB list into out. The copies are kept from input to
// input and only grow: freeing blocks of this size (up to the whole HOB
// space) under qemu-i386 trips the i386 sanitizer runtime when it hands the
// memory back, which stopped long campaigns.
void ListBytes(host::PeiFoundation& pei, std::vector<uint8_t>& out) {
    auto hobs = pei.Hobs();
    auto* first = reinterpret_cast<const uint8_t*>(pei.hob_list());
    auto* end = reinterpret_cast<const uint8_t*>(hobs.back()) + hobs.back()->HobLength + 8;
    out.assign(first, end);
}

// The room a log HOB offers: data size minus UsedBytes, none when UsedBytes
// is outside 4 .. data size.
uint32_t Room(HOB_POINTER h) {
    uint32_t size = GuidHobDataSize(h);
    if (size < 4) {
        return 0;
    }
    uint32_t used = LoadU32(GuidHobData(h));
    return used < 4 || used > size ? 0 : size - used;
}

// Most records are small; the large boundaries come up often enough to be
// reached without making every run copy tens of kilobytes.
uint32_t PayloadSize(fuzz::Reader& in, uint32_t room) {
    switch (in.U8() % 16) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 4:
        return in.U8(); // small
    case 5:
    case 6:
        return room >= 9 ? room - 9 : 0; // exactly fills the room
    case 7:
    case 8:
        return room >= 8 ? room - 8 : 1; // one past the room
    case 9:
    case 10:
        return 1020 - 9 + (in.U8() % 3) - 1; // around the 1024-byte HOB
    case 11:
        return kLargestData - 4 - 9 + (in.U8() % 3) - 1; // around the largest HOB
    case 12:
        return TRACE_RECORD_MAX_PAYLOAD + (in.U8() % 3) - 1; // around the helper's limit
    case 13:
        return 0xFFFFFFFFu - (in.U8() % 16); // would wrap size + 9
    default:
        return in.U16() % 4096;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    host::Platform& board = TheBoard();
    // One boot for every input, rewound to its fresh state: mapping a new
    // HOB list per input would soon scatter the 32-bit address space.
    static host::PeiFoundation* boot = new host::PeiFoundation(board, kHobSpace);
    static const host::PeiFoundation::Checkpoint empty = boot->Save();
    host::PeiFoundation& pei = *boot;
    pei.Rewind(empty);

    // ---- The log other modules left ----
    uint32_t existing = in.U8() % 4;
    for (uint32_t i = 0; i < existing; ++i) {
        uint8_t kind = in.U8();
        uint32_t data_size = kind < 16    ? in.U16() % (kLargestData + 1)
                             : kind < 128 ? in.U16() % 2048
                                          : kind % 64;
        uint32_t used;
        switch (in.U8() % 4) {
        case 0:
            used = in.U32();
            break;
        case 1:
            used = data_size - (in.U8() % 8);
            break; // near full, or below 4 when tiny
        case 2:
            used = 4 + in.U8();
            break;
        default:
            used = data_size + (in.U8() % 8);
            break; // beyond the data
        }
        std::vector<uint8_t> bytes(data_size, in.U8());
        if (data_size >= 4) {
            std::memcpy(bytes.data(), &used, 4);
        }
        pei.AddGuidHob(TRACE_LOG_GUID, bytes);
        if (in.Bool()) {
            pei.AddGuidHob(MakeGuid("0B1D5A10-0000-4000-8000-0000000000AA"), in.U8());
        }
    }
    if (in.Bool()) {
        pei.SetHobSpaceLeft(in.U32() % (2 * 0x10000));
    }
    pei.SetNewHobFill(in.U8());

    // ---- Appends ----
    for (int n = 0; n < 4 && !in.empty(); ++n) {
        auto logs = pei.FindGuidHobs(TRACE_LOG_GUID);
        HOB_POINTER newest = logs.empty() ? nullptr : GuidHobFromData(logs.back());
        uint32_t room = newest != nullptr ? Room(newest) : 0;
        uint32_t newest_used = newest != nullptr ? LoadU32(GuidHobData(newest)) : 4;
        uint32_t payload_size = PayloadSize(in, room);
        uint8_t type = in.U8();
        uint32_t handle = in.U32();
        uint8_t fill = in.U8();

        // The payload ends at the guard page. A size no HOB can hold gets a
        // short buffer: the log must refuse it before reading any byte, or
        // the guard faults.
        std::vector<uint8_t> pattern(payload_size <= TRACE_RECORD_MAX_PAYLOAD ? payload_size : 16);
        for (size_t i = 0; i < pattern.size(); ++i) {
            pattern[i] = uint8_t(fill + i * 7);
        }
        const uint8_t* payload = Payloads().Place(pattern);

        static std::vector<uint8_t> before;
        static std::vector<uint8_t> after;
        static std::vector<uint8_t> expected;
        ListBytes(pei, before);
        size_t hobs_before = pei.Hobs().size();
        uint32_t left_before = pei.hob_space_left();
        TraceAppend(type, reinterpret_cast<EFI_PEI_FILE_HANDLE>(uintptr_t(handle)), payload,
                    payload_size);
        ListBytes(pei, after);
        auto hobs = pei.Hobs();

        // Where the record should have gone.
        uint64_t need = uint64_t(payload_size) + 9;
        bool placeable = payload_size <= TRACE_RECORD_MAX_PAYLOAD;
        uint8_t* base = reinterpret_cast<uint8_t*>(pei.hob_list());
        uint8_t* record = nullptr;
        size_t first_new = hobs_before; // index of the first HOB this append made
        if (placeable && newest == nullptr) {
            // A fresh log HOB of 1024 bytes first, when there is room for it.
            if (hobs.size() > hobs_before) {
                HOB_POINTER fresh = hobs[hobs_before];
                FUZZ_CHECK(fresh->HobType == EFI_HOB_TYPE_GUID_EXTENSION);
                FUZZ_CHECK(GuidHobDataSize(fresh) >= TRACE_LOG_HOB_DATA_SIZE);
                newest = fresh;
                room = TRACE_LOG_HOB_DATA_SIZE - 4;
                first_new = hobs_before + 1;
            } else {
                FUZZ_CHECK(after == before);
                continue;
            }
        }
        if (!placeable) {
            FUZZ_CHECK(hobs.size() == hobs_before);
            FUZZ_CHECK(after == before);
            FUZZ_CHECK(pei.hob_space_left() == left_before);
            continue;
        }
        HOB_POINTER target = newest;
        uint32_t used_before = 0;
        if (room >= need) {
            used_before = newest_used;
            record = static_cast<uint8_t*>(GuidHobData(newest)) + used_before;
            FUZZ_CHECK(hobs.size() == first_new);
        } else {
            uint64_t want = need >= 1020 ? need + 4 : 1024;
            if (hobs.size() == first_new) {
                // No HOB could be made: nothing is written (beyond a fresh
                // empty log HOB made just before).
                FUZZ_CHECK(want > kLargestData || pei.hob_space_left() < ((want + 24 + 7) & ~7ull));
                if (first_new == hobs_before) {
                    FUZZ_CHECK(after == before);
                }
                continue;
            }
            FUZZ_CHECK(hobs.size() == first_new + 1);
            target = hobs[first_new];
            FUZZ_CHECK(target->HobType == EFI_HOB_TYPE_GUID_EXTENSION);
            FUZZ_CHECK(GuidHobDataSize(target) >= want && GuidHobDataSize(target) < want + 8);
            used_before = 4;
            record = static_cast<uint8_t*>(GuidHobData(target)) + 4;
            // The rest of a new HOB's data is zero.
            const uint8_t* d = static_cast<uint8_t*>(GuidHobData(target));
            for (uint64_t i = 4 + need; i < want; ++i) {
                FUZZ_CHECK(d[i] == 0);
            }
        }
        FUZZ_CHECK(LoadU32(GuidHobData(target)) == used_before + need);
        FUZZ_CHECK(record[0] == type);
        FUZZ_CHECK(LoadU32(record + 1) == handle);
        FUZZ_CHECK(LoadU32(record + 5) == payload_size);
        FUZZ_CHECK(payload_size == 0 || std::memcmp(record + 9, pattern.data(), payload_size) == 0);

        // Nothing else of the list that existed before changed (the PHIT,
        // whose free-memory fields follow every new HOB, aside).
        size_t record_at = size_t(record - base);
        size_t used_at = size_t(static_cast<uint8_t*>(GuidHobData(target)) - base);
        expected = before;
        auto overlay = [&](size_t at, const uint8_t* bytes, size_t count) {
            for (size_t i = 0; i < count && at + i < expected.size(); ++i) {
                expected[at + i] = bytes[i];
            }
        };
        overlay(record_at, record, size_t(need));
        overlay(used_at, static_cast<uint8_t*>(GuidHobData(target)), 4);
        size_t from = hobs[0]->HobLength;
        size_t to = before.size() - 8; // the end-of-list HOB moves
        FUZZ_CHECK(std::memcmp(after.data() + from, expected.data() + from, to - from) == 0);
    }
    return 0;
}
