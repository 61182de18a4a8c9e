// The sanitizer runtime's view of the 32-bit space against what the process
// is given. Under qemu-i386 the runtime keeps shadow for [0, 3 GiB) only,
// while qemu-i386 hands out the top of the space once the lower part is
// used up; a process that holds more than the lower part then used to stop
// inside the runtime ("AddrIsInMem"). The host fences the top
// (host/high_memory.h): large blocks land below 3 GiB, end below it, and
// the emulated board's fixed mappings up there still work.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/high_memory.h"

namespace {

constexpr uint64_t kThreeGiB = 0xC0000000ull;

TEST(HighMemory, LargeBlocksBeyondTheLowerSpaceStayWhereTheSanitizerReaches) {
    // 1.5 GiB in 64 MiB blocks: more than the space below the program's
    // own mappings, so some of it comes from the top down.
    constexpr size_t kBlock = size_t(64) << 20;
    constexpr int kBlocks = 24;
    std::vector<void*> blocks;
    for (int i = 0; i < kBlocks; ++i) {
        void* p = std::malloc(kBlock);
        ASSERT_NE(p, nullptr) << "block " << i;
        // Touch both ends: the sanitizer checks the shadow of each.
        static_cast<volatile char*>(p)[0] = 1;
        static_cast<volatile char*>(p)[kBlock - 1] = 1;
        blocks.push_back(p);
        if (host::HighMemoryFenced()) {
            const uint64_t end = uint64_t(reinterpret_cast<uintptr_t>(p)) + kBlock;
            EXPECT_LT(end, kThreeGiB) << "block " << i << " reaches 3 GiB";
        }
    }
    // Freeing unmaps them (through the quarantine), looking up the shadow of
    // each block's end.
    for (void* p : blocks) {
        std::free(p);
    }
    std::vector<void*> again;
    for (int i = 0; i < kBlocks; ++i) {
        again.push_back(std::malloc(kBlock));
        ASSERT_NE(again.back(), nullptr) << "block " << i << " after freeing";
    }
    for (void* p : again) {
        std::free(p);
    }
}

TEST(HighMemory, AFixedMappingAtTheTopTakesItsPagesAndGivesThemBack) {
    if (!host::HighMemoryFenced()) {
        GTEST_SKIP() << "nothing is fenced in this process (native, or no sanitizer)";
    }
    // Where the flash window of a 16 MiB part lies.
    const uintptr_t base = 0xFF000000u;
    constexpr size_t kSize = size_t(1) << 20;
    void* want = reinterpret_cast<void*>(base);
    host::ReleaseHighMemory(base, kSize);
    void* p = mmap(want, kSize, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    ASSERT_EQ(p, want);
    static_cast<volatile uint8_t*>(p)[kSize - 1] = 0x5A;
    munmap(p, kSize);
    host::FenceHighMemoryAgain(base, kSize);
    if (host::HighMemoryFenced()) {
        // Fenced again: a mapping that must land there is refused.
        void* q =
            mmap(want, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        EXPECT_NE(q, want);
        if (q != MAP_FAILED) {
            munmap(q, kSize);
        }
    }
}

} // namespace
