// ModuleEntry on the benchmark board: the first boot (blank CMOS, restored to
// the defaults) and a later boot on the same board (defaults mode kept, no
// CMOS write). Each iteration is one whole boot: entry point and dispatch;
// the Foundation of each boot is made outside the timing.
#include <benchmark/benchmark.h>

#include "bench/bench_board.h"
#include "bench/bench_common.h"

namespace {

class BootBoard {
  public:
    BootBoard() : emu(bench::kHobSpace) {
        emu.platform().SetLogFlashRequests(false); // time the module, not the log
        bench::StoreKeys keys{};
        emu.platform().flash().Write(bench::kPrimaryStore, bench::BuildRealisticStore(&keys));
    }
    host::Emulator emu;
};

void BM_ModuleEntry_FirstBoot(benchmark::State& state) {
    BootBoard b;
    for (auto _ : state) {
        state.PauseTiming();
        b.emu.NewBoot();
        b.emu.cmos().Fill(0x00);
        b.emu.platform().ClearLog();
        state.ResumeTiming();
        benchmark::DoNotOptimize(b.emu.RunModuleEntry());
    }
}
BENCHMARK(BM_ModuleEntry_FirstBoot)->Iterations(bench::kBootIterations);

void BM_ModuleEntry_LaterBoot(benchmark::State& state) {
    BootBoard b;
    b.emu.cmos().Fill(0x00);
    b.emu.RunModuleEntry();
    for (auto _ : state) {
        state.PauseTiming();
        b.emu.NewBoot();
        b.emu.platform().ClearLog();
        state.ResumeTiming();
        benchmark::DoNotOptimize(b.emu.RunModuleEntry());
    }
}
BENCHMARK(BM_ModuleEntry_LaterBoot)->Iterations(bench::kBootIterations);

} // namespace
