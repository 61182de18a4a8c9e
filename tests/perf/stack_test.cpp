// Worst-case stack of the module's entry points, measured by painting: the
// call runs on a stack of its own and every byte it changed counts. The
// emulated Foundation's services run on the same stack, so the figures are an
// upper bound for the module's own use. The budget is 2 KiB.
#include <gtest/gtest.h>

#include <cstdio>

#include "host/boot.h"
#include "host/stack_meter.h"

namespace {

constexpr size_t kStackBudget = 2048;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

void Report(const char* what, size_t bytes) {
    std::printf("stack: %-40s %5zu bytes (budget %zu)\n", what, bytes, kStackBudget);
}

TEST(Stack, ModuleEntryFirstAndLaterBootStayWithinBudget) {
    if (kSanitized) {
        GTEST_SKIP() << "sanitizer frames make stack figures meaningless";
    }
    host::Emulator emu;
    host::StackMeter meter;
    size_t first = meter.Measure([&] { emu.RunModuleEntry(); });
    emu.NewBoot();
    size_t later = meter.Measure([&] { emu.RunModuleEntry(); });
    Report("ModuleEntry, first boot", first);
    Report("ModuleEntry, later boot", later);
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, kStackBudget);
    EXPECT_LT(later, kStackBudget);
}

} // namespace
