// ModuleEntry on the emulated board: the first boot (blank CMOS, everything
// published and checked from scratch) and a later boot on the same board.
// Each iteration is one whole boot: entry point and dispatch.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_common.h"
#include "host/boot.h"

namespace {

void BM_ModuleEntry_FirstBoot(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto emu = std::make_unique<host::Emulator>(bench::kHobSpace);
        state.ResumeTiming();
        benchmark::DoNotOptimize(emu->RunModuleEntry());
        state.PauseTiming();
        emu.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ModuleEntry_FirstBoot)->Iterations(bench::kBootIterations);

void BM_ModuleEntry_LaterBoot(benchmark::State& state) {
    host::Emulator emu(bench::kHobSpace);
    emu.RunModuleEntry();
    for (auto _ : state) {
        state.PauseTiming();
        emu.NewBoot();
        emu.platform().ClearLog();
        state.ResumeTiming();
        benchmark::DoNotOptimize(emu.RunModuleEntry());
    }
}
BENCHMARK(BM_ModuleEntry_LaterBoot)->Iterations(bench::kBootIterations);

} // namespace
