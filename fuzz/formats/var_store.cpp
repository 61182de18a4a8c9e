// Fuzz target: the body of an NV data volume (EDK2 variable store and
// fault-tolerant-write working block).
//
// Input: one control byte (bit 0: the erased value is 0x00, not 0xFF), then
// the body, placed so that a read past its end faults. Properties checked
// beyond "no crash":
//  - the body is listed or refused with one error;
//  - the areas listed follow one another without gap or overlap and cover
//    the body exactly;
//  - every variable lies inside its store, behind the store header and the
//    variable before it, on a 4-byte boundary; the store's free space runs
//    from behind the last variable to the store's end;
//  - the working block lies inside the body.
#include "formats/nvram/var_store.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::GuardedBuffer buffer(1 << 20);
    fuzz::Reader in(data, size);
    uint8_t erased = (in.U8() & 1) ? 0x00 : 0xFF;
    std::span<const uint8_t> rest = in.Rest();
    if (rest.size() > buffer.capacity()) {
        return 0;
    }
    std::span<const uint8_t> body(buffer.Place(rest), rest.size());
    constexpr size_t kBase = 0x48;
    formats::NvStorage nv;
    try {
        nv = formats::ParseNvStorage(body, kBase, erased);
    } catch (const formats::FormatError&) {
        return 0;
    }
    size_t at = kBase;
    for (const auto& a : nv.areas) {
        FUZZ_CHECK(a.offset == at && a.size > 0);
        at += a.size;
    }
    FUZZ_CHECK(at == kBase + body.size());
    if (nv.store) {
        const auto& s = *nv.store;
        size_t end = s.offset + s.size;
        FUZZ_CHECK(end <= kBase + body.size());
        size_t next = s.offset + 28;
        for (const auto& v : s.variables) {
            FUZZ_CHECK(v.offset >= next && (v.offset - s.offset) % 4 == 0 &&
                       v.offset + v.size() <= end);
            next = v.offset + v.size();
        }
        FUZZ_CHECK(s.free_offset >= next && s.free_offset + s.free_size == end);
    }
    if (nv.working_block) {
        const auto& w = *nv.working_block;
        FUZZ_CHECK(w.offset >= kBase && w.offset + w.size <= kBase + body.size());
    }
    return 0;
}
