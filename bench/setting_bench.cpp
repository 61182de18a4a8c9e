// SETTING_PPI as other modules call it, on the booted benchmark board:
// ReadSetting from each of its sources and WriteSetting of each kind.
#include <benchmark/benchmark.h>

#include "bench/bench_board.h"
#include "bench/bench_common.h"
#include "foundation/guids.h"
#include "settings/setting_ppi.h"

namespace {

constexpr uint32_t kCmosId = 1195;      // a whole CMOS byte of the built-in map
constexpr uint32_t kDefaultsId = 0x420; // in the defaults database, not in the store
constexpr uint32_t kPendingId = 0x0C01; // written during the boot

// Reads `id` once per iteration; the status must be `expect`.
void ReadLoop(benchmark::State& state, bench::Board& board, uint32_t id,
              EFI_STATUS expect = EFI_SUCCESS) {
    uint8_t buffer[256];
    for (auto _ : state) {
        uint32_t size = sizeof buffer;
        EFI_STATUS st =
            SettingPpi.ReadSetting(board.services(), id, &PLATFORM_SETTING_GUID, &size, buffer);
        if (st != expect) {
            state.SkipWithError("unexpected status");
            break;
        }
        benchmark::DoNotOptimize(buffer);
        board.emu().platform().ClearLog(); // keeps the access log from growing
    }
}

void BM_ReadSetting_Cmos(benchmark::State& state) {
    bench::Board board;
    ReadLoop(state, board, kCmosId);
}
BENCHMARK(BM_ReadSetting_Cmos);

void BM_ReadSetting_Pending(benchmark::State& state) {
    bench::Board board;
    uint32_t value = 0x12345678;
    SettingPpi.WriteSetting(board.services(), kPendingId, &PLATFORM_SETTING_GUID, sizeof value,
                            &value);
    ReadLoop(state, board, kPendingId);
}
BENCHMARK(BM_ReadSetting_Pending);

void BM_ReadSetting_StoreFirst(benchmark::State& state) {
    bench::Board board;
    ReadLoop(state, board, board.keys().first);
}
BENCHMARK(BM_ReadSetting_StoreFirst);

void BM_ReadSetting_StoreMiddle(benchmark::State& state) {
    bench::Board board;
    ReadLoop(state, board, board.keys().middle);
}
BENCHMARK(BM_ReadSetting_StoreMiddle);

void BM_ReadSetting_StoreLast(benchmark::State& state) {
    bench::Board board;
    ReadLoop(state, board, board.keys().last);
}
BENCHMARK(BM_ReadSetting_StoreLast);

void BM_ReadSetting_DefaultsAfterMiss(benchmark::State& state) {
    bench::Board board;
    ReadLoop(state, board, kDefaultsId);
}
BENCHMARK(BM_ReadSetting_DefaultsAfterMiss);

void BM_ReadSetting_PackedBool(benchmark::State& state) {
    bench::Board board;
    ReadLoop(state, board, board.keys().packed_bool);
}
BENCHMARK(BM_ReadSetting_PackedBool);

// A key that is neither pending nor stored: the store is probed (a full
// walk) and a record made. Each iteration writes a key of its own in a fresh
// boot, so the HOB list is the same for every write.
void BM_WriteSetting_New(benchmark::State& state) {
    bench::Board board;
    uint32_t value = 7;
    for (auto _ : state) {
        state.PauseTiming();
        board.Reboot();
        state.ResumeTiming();
        EFI_STATUS st = SettingPpi.WriteSetting(board.services(), kPendingId,
                                                &PLATFORM_SETTING_GUID, sizeof value, &value);
        if (st != EFI_SUCCESS) {
            state.SkipWithError("write failed");
            break;
        }
    }
}
BENCHMARK(BM_WriteSetting_New)->Iterations(bench::kBootIterations);

// A pending key whose record has room: written in place.
void BM_WriteSetting_InPlace(benchmark::State& state) {
    bench::Board board;
    uint32_t value = 7;
    SettingPpi.WriteSetting(board.services(), kPendingId, &PLATFORM_SETTING_GUID, sizeof value,
                            &value);
    for (auto _ : state) {
        ++value;
        EFI_STATUS st = SettingPpi.WriteSetting(board.services(), kPendingId,
                                                &PLATFORM_SETTING_GUID, sizeof value, &value);
        if (st != EFI_SUCCESS) {
            state.SkipWithError("write failed");
            break;
        }
    }
}
BENCHMARK(BM_WriteSetting_InPlace);

// A pending key whose record is too small for the new value: the record is
// retired and a larger one made.
void BM_WriteSetting_Replaced(benchmark::State& state) {
    bench::Board board;
    uint8_t small = 1;
    uint32_t value = 7;
    for (auto _ : state) {
        state.PauseTiming();
        board.Reboot();
        SettingPpi.WriteSetting(board.services(), kPendingId, &PLATFORM_SETTING_GUID, sizeof small,
                                &small);
        state.ResumeTiming();
        EFI_STATUS st = SettingPpi.WriteSetting(board.services(), kPendingId,
                                                &PLATFORM_SETTING_GUID, sizeof value, &value);
        if (st != EFI_SUCCESS) {
            state.SkipWithError("write failed");
            break;
        }
    }
}
BENCHMARK(BM_WriteSetting_Replaced)->Iterations(bench::kBootIterations);

} // namespace
