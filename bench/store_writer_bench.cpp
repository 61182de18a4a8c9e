// The store writer's cost: flash operations, bytes programmed and bytes
// erased per commit of the power-cut table's kinds (exact counts, the same
// on every run), and what many commits cost the module's lookup afterwards:
// a lookup walks from the first record, past the 0x15 and 0x55 records that
// updates leave, to the key's live record.
#include <benchmark/benchmark.h>

#include "formats/nvram/store_image.h"
#include "host/platform.h"
#include "host/store_flash.h"
#include "settings/setting_context.h"
#include "store/store.h"
#include "tests/store_writer/writer_fixture.h"

namespace {

using namespace writer_test;

struct CommitCase {
    const char* name;
    std::vector<std::vector<Change>> before;
    std::vector<Change> commit;
};

std::vector<Change> TenKeys() {
    std::vector<Change> c;
    for (uint32_t id = 1; id <= 10; ++id)
        c.push_back(Change::Id(id, {uint8_t(id), 0xA0}));
    return c;
}

const std::vector<CommitCase>& Cases() {
    static const std::vector<CommitCase> cases = [] {
        std::vector<Change> hundred;
        for (uint32_t i = 0; i < 100; ++i)
            hundred.push_back(Change::Id(0x200 + i, {uint8_t(i), 0x5A, 0x01}, kGuidB));
        std::vector<Change> fill1 = {Change::Id(0x100, Bytes(0x3400, 9))};
        std::vector<Change> fill2 = {Change::Id(0x100, Bytes(0x3400, 10))};
        return std::vector<CommitCase>{
            {"update", {TenKeys()}, {Change::Id(3, {0x30, 0x31})}},
            {"new_key", {TenKeys()}, {Change::Id(0x40, {0x44})}},
            {"delete", {TenKeys()}, {Change::Delete(5)}},
            {"grow", {TenKeys()}, {Change::Id(4, Bytes(40, 4))}},
            // Into the alternate region as the first writes left it (erased).
            {"reclaim", {TenKeys(), fill1, fill2}, {Change::Id(0x101, Bytes(0x900, 1))}},
            // Back into the primary, which the first reclaim superseded.
            {"reclaim_back",
             {TenKeys(),
              fill1,
              fill2,
              {Change::Id(0x101, Bytes(0x900, 1))},
              {Change::Id(0x102, Bytes(0x1800, 2))},
              {Change::Id(0x102, Bytes(0x1800, 3))}},
             {Change::Id(0x103, Bytes(0x800, 3))}},
            {"keys_100", {TenKeys()}, hundred},
            {"name_utf16", {TenKeys()}, {Change::Name(u"Lumi\u00E8re\u2600", {0x01})}},
        };
    }();
    return cases;
}

void BM_Commit(benchmark::State& state) {
    const CommitCase& c = Cases()[size_t(state.range(0))];
    state.SetLabel(c.name);
    host::FlashWindow window(0x100000);
    host::StoreFlash flash(window);
    for (const std::vector<Change>& b : c.before)
        Commit(flash.flash(), b);
    const STORE_WRITER_LAYOUT l = DefaultLayout();
    const std::vector<uint8_t> start = window.Read(l.StoreBase, 0x10000);
    host::FlashOpCounts counts;
    for (auto _ : state) {
        window.Write(l.StoreBase, start);
        flash.ResetCounts();
        if (Commit(flash.flash(), c.commit) != EFI_SUCCESS)
            state.SkipWithError("the commit failed");
        counts = flash.counts();
    }
    state.counters["programs"] = double(counts.programs);
    state.counters["erases"] = double(counts.erases);
    state.counters["bytes_programmed"] = double(counts.bytes_programmed);
    state.counters["bytes_erased"] = double(counts.bytes_erased);
}
BENCHMARK(BM_Commit)->DenseRange(0, 7);

// A lookup of a key after `commits` updates spread over ten keys (one key
// per commit, values of 4 bytes): the records the walk passes and the time.
void BM_LookupAfterCommits(benchmark::State& state) {
    const uint32_t commits = uint32_t(state.range(0));
    host::Platform platform;
    platform.MakeCurrent();
    platform.SetLogFlashRequests(false);
    host::StoreFlash flash(platform.flash());
    const STORE_WRITER_LAYOUT l = DefaultLayout();
    Commit(flash.flash(), TenKeys());
    for (uint32_t i = 0; i < commits; ++i)
        Commit(flash.flash(), {Change::Id(1 + i % 10, {uint8_t(i), uint8_t(i >> 8), 1, 2})});
    const uint32_t region = ReaderRegion(platform.flash(), l);
    SETTING_CONTEXT context{};
    StoreDescriptorInit(&context.Store, region, l.StoreSize);
    StoreAdoptHeaderSize(&context.Store);
    StoreResetRecent(&context.Store);
    // The key written longest ago lies furthest from the region's start.
    const uint32_t key = commits == 0 ? 10 : 1 + (commits - 1) % 10;
    for (auto _ : state) {
        uint8_t value[8];
        uint32_t size = sizeof value;
        EFI_STATUS s =
            StoreGetValue(&context, nullptr, key, &kGuidA, nullptr, &size, value, nullptr);
        benchmark::DoNotOptimize(s);
    }
    // What the walk passes on its way: every record before the live one.
    formats::StoreDump dump = formats::DecodeStore(platform.flash().Read(region, l.StoreSize));
    uint32_t passed = 0, dead = 0;
    for (const formats::DecodedRecord& r : dump.records) {
        ++passed;
        if (r.id == key && r.type == 0x05)
            break;
    }
    for (const formats::DecodedRecord& r : dump.records)
        dead += r.type != 0x05;
    state.counters["records"] = double(dump.records.size());
    state.counters["dead_records"] = double(dead);
    state.counters["records_walked"] = double(passed);
}
BENCHMARK(BM_LookupAfterCommits)->Arg(0)->Arg(100)->Arg(1000)->Arg(2500)->Arg(2700);

} // namespace
