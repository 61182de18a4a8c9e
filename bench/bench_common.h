// Shared settings of the benchmarks.
#pragma once

#include <cstdint>

namespace bench {

// HOB space of an emulated boot: ample for what the module makes, and small
// enough that setting up a boot between iterations stays cheap.
constexpr uint32_t kHobSpace = 256 * 1024;

// Boots are measured over a fixed number of iterations: each needs a fresh
// Foundation (and for a first boot a fresh board), made outside the timing.
constexpr int kBootIterations = 200;

} // namespace bench
