// Fuzz target: sequences of commits of the store writer, each with a power
// cut at an operation the input picks (or none), against a model of the
// store's answers.
//
// Input: how the store starts (blank flash, the default board's store, or
// a current header followed by record bytes of the input, damaged as they
// may be), then steps: a list of changes (updates and deletions of keys from
// a pool of ids under two GUIDs and two names, values of 1 to 6000 bytes)
// and a cut (none, or an operation number and how it ends: before it, torn
// last byte, half an erase). Properties, checked with a reader of the format
// written apart from the writer (formats::DecodeStore and the lookup rules):
//  - no program ever asks a bit to go from 0 to 1;
//  - a commit that completes leaves one clean state in which every key
//    answers its committed value (or, refused for want of room, as before);
//  - after a cut every key answers its value from before the commit or
//    from after it, and keys the commit does not name answer as before;
//  - the first commit after a cut, with nothing pending, keeps every
//    answer and leaves one clean state.
#include <vector>

#include "host/store_flash.h"
#include "support/fuzz_support.h"
#include "tests/store_writer/writer_fixture.h"

namespace {

using namespace writer_test;

host::FlashWindow& TheFlash() {
    static host::FlashWindow* window = new host::FlashWindow(0x100000);
    return *window;
}

EFI_STATUS Run(host::StoreFlash& flash, const std::vector<Change>& changes) {
    static const STORE_WRITER_LAYOUT layout = DefaultLayout();
    static std::vector<uint8_t> scratch(StoreWriterScratchSize(&layout));
    std::vector<STORE_PENDING> entries = Entries(changes);
    return StoreCommit(flash.flash(), &layout, entries.data(), uint32_t(entries.size()),
                       scratch.data(), uint32_t(scratch.size()), nullptr);
}

Change PickChange(fuzz::Reader& in) {
    uint8_t key = in.U8();
    uint8_t how = in.U8();
    const EFI_GUID& guid = (key & 0x10) != 0 ? kGuidB : kGuidA;
    Change c;
    if ((key & 0x0F) >= 14) {
        c = Change::Name((key & 1) != 0 ? u"Brightness" : u"Lumi\u00E8re", {}, guid);
        c.ascii = (how & 0x40) != 0 && (key & 1) != 0;
    } else {
        c = Change::Id(1 + (key & 0x0F), {}, guid);
    }
    if ((how & 3) == 3) {
        c.remove = true;
        return c;
    }
    uint32_t size = (how & 0x80) != 0 ? 1 + in.U16() % 6000 : 1 + (how >> 2) % 16;
    c.data = Bytes(size, in.U8());
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Reader in(data, size);
    host::FlashWindow& window = TheFlash();
    window.Erase();
    const STORE_WRITER_LAYOUT l = DefaultLayout();
    switch (in.U8() % 3) {
    case 0:
        break;
    case 1: {
        host::Board board;
        host::SetUpDefaultBoard(board);
        window.Write(l.StoreBase, board.flash().Read(l.StoreBase, 0x10000));
        break;
    }
    default: {
        std::vector<uint8_t> region = formats::StoreImageBuilder(l.StoreSize).Build();
        std::span<const uint8_t> body = in.Bytes(in.U16() % 2048);
        std::copy(body.begin(), body.end(), region.begin() + 9);
        window.Write(l.StoreBase, region);
        break;
    }
    }
    host::StoreFlash flash(window);
    for (int step = 0; step < 12 && !in.empty(); ++step) {
        std::vector<Change> changes;
        for (uint32_t n = 1 + in.U8() % 6; n > 0; --n) {
            changes.push_back(PickChange(in));
        }
        uint16_t cut = in.U16();
        host::CutMode mode = host::CutMode(in.U8() % 5);
        const View before = ReaderView(window);
        if (cut != 0) {
            flash.CutAt((cut - 1) % 600, mode);
        } else {
            flash.NoCut();
        }
        EFI_STATUS status = Run(flash, changes);
        FUZZ_CHECK(flash.violation().empty());
        const View after = ReaderView(window);
        if (!flash.cut_happened()) {
            FUZZ_CHECK(status == EFI_SUCCESS || status == EFI_OUT_OF_RESOURCES);
            FUZZ_CHECK(after == (status == EFI_SUCCESS ? Apply(before, changes) : before));
            FUZZ_CHECK(status != EFI_SUCCESS || Dirt(window).empty());
            continue;
        }
        FUZZ_CHECK(status == STORE_WRITER_FLASH_FAILED);
        const View target = Apply(before, changes);
        std::map<Key, bool> keys;
        for (const auto& [k, v] : before)
            keys[k] = true;
        for (const auto& [k, v] : target)
            keys[k] = true;
        for (const auto& [k, v] : after)
            keys[k] = true;
        for (const auto& [k, unused] : keys) {
            auto now = after.find(k);
            auto old = before.find(k);
            auto fresh = target.find(k);
            bool as_old = (now == after.end()) == (old == before.end()) &&
                          (now == after.end() || now->second == old->second);
            bool as_new = (now == after.end()) == (fresh == target.end()) &&
                          (now == after.end() || now->second == fresh->second);
            FUZZ_CHECK(as_old || as_new);
        }
        flash.NoCut();
        FUZZ_CHECK(Run(flash, {}) == EFI_SUCCESS);
        FUZZ_CHECK(ReaderView(window) == after);
        FUZZ_CHECK(Dirt(window).empty());
        FUZZ_CHECK(flash.violation().empty());
    }
    return 0;
}
