// The store walk against the memory limit: a full walk of the realistic
// region (decoding every record, as a lookup that finds nothing does) and a
// bare pass that reads every byte of the same region once.
#include <benchmark/benchmark.h>

#include "bench/bench_board.h"
#include "platform/platform.h"
#include "store/store.h"

namespace {

class StoreRegion {
  public:
    StoreRegion() {
        emu.platform().flash().Write(bench::kPrimaryStore, bench::BuildRealisticStore(&keys));
        emu.platform().MakeCurrent();
        emu.platform().SetLogFlashRequests(false);
        StoreDescriptorInit(&descriptor, bench::kPrimaryStore, bench::kStoreSize);
        StoreAdoptHeaderSize(&descriptor);
    }
    host::Emulator emu;
    bench::StoreKeys keys{};
    STORE_DESCRIPTOR descriptor{};
};

void BM_StoreWalk(benchmark::State& state) {
    StoreRegion r;
    uint32_t records = 0;
    for (auto _ : state) {
        STORE_CURSOR cursor;
        StoreCursorInit(&cursor, &r.descriptor);
        records = 0;
        while (StoreCursorNext(&cursor)) {
            ++records;
        }
        benchmark::DoNotOptimize(records);
    }
    if (records != r.keys.records) {
        state.SkipWithError("the walk did not reach the region's last record");
    }
    // The flash bytes one walk decodes: each record's three header bytes and
    // its four integer fields. GUIDs, names and data are stepped over.
    uint64_t decoded = 0;
    STORE_CURSOR cursor;
    StoreCursorInit(&cursor, &r.descriptor);
    while (StoreCursorNext(&cursor)) {
        decoded += 3u + cursor.AttributesWidth + cursor.GroupWidth + cursor.NameOrIdWidth +
                   cursor.DataSizeWidth;
    }
    state.counters["records"] = records;
    state.counters["decoded_fraction"] = double(decoded) / double(r.keys.used);
    state.SetBytesProcessed(int64_t(state.iterations()) * r.keys.used);
}
BENCHMARK(BM_StoreWalk);

void BM_BarePass(benchmark::State& state) {
    StoreRegion r;
    for (auto _ : state) {
        // Every byte once, through the same seam the walk uses.
        const uint8_t* p = PlatformFlashPointer(bench::kPrimaryStore);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < r.keys.used; ++i) {
            sum += p[i];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * r.keys.used);
}
BENCHMARK(BM_BarePass);

// The hardware-seam requests of one walk alone (one per record): what the
// emulated seam adds to the walk, which the firmware seam (a plain cast)
// does not.
void BM_FlashSeam(benchmark::State& state) {
    StoreRegion r;
    for (auto _ : state) {
        for (uint32_t i = 0; i < r.keys.records; ++i) {
            benchmark::DoNotOptimize(PlatformFlashPointer(bench::kPrimaryStore));
        }
    }
}
BENCHMARK(BM_FlashSeam);

} // namespace
