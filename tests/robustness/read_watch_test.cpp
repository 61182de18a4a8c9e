// The read watch: reads inside its ranges reach the access log in order,
// everything else on the same pages runs unrecorded, and the pages get their
// rights back afterwards. Faults it does not own still reach the handler
// that was there before it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

#include "host/platform.h"
#include "host/read_watch.h"

namespace {

constexpr uint32_t kPage = 0x1000;

struct Pages {
    explicit Pages(size_t count, int rights = PROT_READ | PROT_WRITE) : size(count * kPage) {
        void* p = mmap(nullptr, size, rights, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    }
    ~Pages() {
        if (base != nullptr)
            munmap(base, size);
    }
    uint32_t At(size_t offset) const { return uint32_t(uintptr_t(base + offset)); }
    uint8_t* base;
    size_t size;
};

uint8_t Read(const uint8_t* p) {
    return *static_cast<const volatile uint8_t*>(p);
}

std::vector<std::pair<uint32_t, uint32_t>> Reads(const host::Platform& platform) {
    std::vector<std::pair<uint32_t, uint32_t>> out; // address, tag
    for (const host::Access& a : platform.log()) {
        if (a.kind == host::AccessKind::MemoryRead)
            out.emplace_back(a.address, a.value);
    }
    return out;
}

TEST(ReadWatch, RecordsReadsInsideItsRangesInOrder) {
    host::Platform platform;
    Pages mem(3);
    ASSERT_NE(mem.base, nullptr);
    for (size_t i = 0; i < mem.size; ++i)
        mem.base[i] = uint8_t(i);
    uint8_t copy[32];
    {
        // Range 1 in the middle of page 0; range 2 across pages 1 and 2.
        host::ReadWatch watch(platform,
                              {{mem.At(0x100), 0x10, 1}, {mem.At(kPage + 0xFF0), 0x20, 2}});
        EXPECT_EQ(Read(mem.base + 0x105), 0x05);
        EXPECT_EQ(Read(mem.base + 0x200), 0x00); // same page, outside: not recorded
        mem.base[0x101] = 0xAA;                  // a write: not recorded
        EXPECT_EQ(Read(mem.base + kPage + 0xFF8), uint8_t(kPage + 0xFF8));
        EXPECT_EQ(Read(mem.base + 0x10F), 0x0F);
        // One copy over the page boundary reads both pages of range 2.
        std::memcpy(copy, mem.base + kPage + 0xFF0, sizeof copy);
        EXPECT_GT(watch.faults(), 4u);
    }
    for (size_t i = 0; i < sizeof copy; ++i)
        EXPECT_EQ(copy[i], uint8_t(kPage + 0xFF0 + i));
    const auto reads = Reads(platform);
    ASSERT_GE(reads.size(), 5u);
    EXPECT_EQ(reads[0], std::make_pair(mem.At(0x105), 1u));
    EXPECT_EQ(reads[1], std::make_pair(mem.At(kPage + 0xFF8), 2u));
    EXPECT_EQ(reads[2], std::make_pair(mem.At(0x10F), 1u));
    bool first_page = false, second_page = false;
    for (size_t i = 3; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].second, 2u);
        first_page |= reads[i].first < mem.At(2 * kPage);
        second_page |= reads[i].first >= mem.At(2 * kPage);
    }
    EXPECT_TRUE(first_page && second_page);
    // The pages have their rights again: written and read without a fault.
    mem.base[0x101] = 0x55;
    mem.base[2 * kPage + 1] = 0x66;
    EXPECT_EQ(Read(mem.base + 0x101), 0x55);
    EXPECT_EQ(Reads(platform).size(), reads.size());
}

// A fault the watch does not own: a page of a guard kept without rights
// inside a range, and a page outside every range. Both reach the handler
// installed before the watch, which opens the page.
uint8_t* g_opened = nullptr;
int g_taken = 0;
void OpenOnFault(int, siginfo_t* info, void*) {
    ++g_taken;
    g_opened = static_cast<uint8_t*>(info->si_addr);
    mprotect(reinterpret_cast<void*>(uintptr_t(info->si_addr) & ~uintptr_t(kPage - 1)), kPage,
             PROT_READ | PROT_WRITE);
}

TEST(ReadWatch, PassesOtherFaultsToTheHandlerBefore) {
    host::Platform platform;
    Pages watched(2);
    Pages elsewhere(1, PROT_NONE);
    ASSERT_NE(watched.base, nullptr);
    ASSERT_NE(elsewhere.base, nullptr);
    mprotect(watched.base + kPage, kPage, PROT_NONE); // a guard inside the range
    struct sigaction sa = {}, before = {};
    sa.sa_sigaction = &OpenOnFault;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGSEGV, &sa, &before), 0);
    g_taken = 0;
    {
        host::ReadWatch watch(platform, {{watched.At(0), 2 * kPage, 7}});
        EXPECT_THROW(host::ReadWatch(platform, {}), std::runtime_error);
        EXPECT_EQ(Read(watched.base + 3), 0);
        EXPECT_EQ(Read(elsewhere.base + 5), 0);
        EXPECT_EQ(g_opened, elsewhere.base + 5);
        EXPECT_EQ(Read(watched.base + kPage + 9), 0);
        EXPECT_EQ(g_opened, watched.base + kPage + 9);
    }
    EXPECT_EQ(g_taken, 2);
    // The watch's own handlers are gone again: this one is back.
    struct sigaction now = {};
    sigaction(SIGSEGV, nullptr, &now);
    EXPECT_EQ(now.sa_sigaction, &OpenOnFault);
    sigaction(SIGSEGV, &before, nullptr);
    const auto reads = Reads(platform);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0], std::make_pair(watched.At(3), 7u));
}

} // namespace
