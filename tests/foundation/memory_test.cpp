// The memory routines every block relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "foundation/mem.h"

namespace {

// Fills the bytes with 1, 2, 3 and so on, so each position holds a distinct value for n up to 255
// and a misplaced byte shows.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), uint8_t(1));
    return v;
}

TEST(MemZero, ClearsWordsAndTailAndNothingElse) {
    for (uint32_t n : {0u, 1u, 3u, 4u, 7u, 8u, 13u}) {
        // Zeroing starts at offset 1 of a buffer filled with 0xEE. The lengths cover none, tails
        // only, whole words and both. The bytes on each side of the range must stay 0xEE.
        std::vector<uint8_t> buf(20, 0xEE);
        EXPECT_EQ(MemZero(buf.data() + 1, n), buf.data() + 1);
        for (size_t i = 0; i < buf.size(); ++i) {
            bool inside = i >= 1 && i < 1 + n;
            EXPECT_EQ(buf[i], inside ? 0 : 0xEE) << "n=" << n << " i=" << i;
        }
    }
}

TEST(MemCopy, OverlapInBothDirectionsGivesTheSourceAsItWas) {
    struct Case {
        const char* name;
        size_t src, dst, n;
    } cases[] = {
        {"destination above, overlapping", 0, 3, 10},
        {"destination above by one", 0, 1, 9},
        {"destination below, overlapping", 5, 2, 10},
        {"disjoint, odd length", 0, 20, 7},
        {"same address", 4, 4, 8},
        {"zero length", 0, 3, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buf = Pattern(32);
        std::vector<uint8_t> expect = buf;
        // memmove gives the expected result: the source as it was before any byte moved.
        std::memmove(expect.data() + c.dst, expect.data() + c.src, c.n);
        EXPECT_EQ(MemCopy(buf.data() + c.dst, buf.data() + c.src, uint32_t(c.n)),
                  buf.data() + c.dst);
        EXPECT_EQ(buf, expect) << c.name;
    }
}

TEST(MemCompare, DifferenceOfFirstUnequalBytesUnsigned) {
    uint8_t a[4] = {1, 2, 0x80, 9};
    uint8_t b[4] = {1, 2, 0x7F, 0};
    // 0x80 - 0x7F = 1, because the bytes compare unsigned; 0xFF against 0x00 below gives 255, not
    // a negative value.
    EXPECT_EQ(MemCompare(a, b, 4), 1);
    EXPECT_EQ(MemCompare(b, a, 4), -1);
    EXPECT_EQ(MemCompare(a, b, 2), 0);
    EXPECT_EQ(MemCompare(a, b, 0), 0);
    uint8_t c[1] = {0xFF}, d[1] = {0x00};
    EXPECT_EQ(MemCompare(c, d, 1), 255);
}

TEST(Guid, CopyAndEqualWorkOnUnalignedGuids) {
    uint8_t raw[40] = {};
    std::vector<uint8_t> src = Pattern(16);
    GuidCopy(raw + 3, src.data());
    EXPECT_EQ(std::memcmp(raw + 3, src.data(), 16), 0);
    EXPECT_TRUE(GuidEqual(raw + 3, src.data()));
    // Flipping one bit of the last byte makes GuidEqual fail, so the last byte takes part in the
    // comparison.
    raw[3 + 15] ^= 1;
    EXPECT_FALSE(GuidEqual(raw + 3, src.data()));
}

} // namespace
