// LZMA section streams.
#include <gtest/gtest.h>

#include "formats/edit/edit.h"
#include "formats/fv/tree.h"
#include "formats/codec/lzma.h"
#include "tests/formats/fv_fixture.h"

using namespace fvtest;
using formats::ByteView;
using formats::FormatError;

// The ramp i * 7 / 13, cut to a byte, repeats each value about twice and wraps every 256 values,
// so level 1 compresses it quickly.
TEST(Lzma, StreamCarriesTheRealSizeAndRoundTrips) {
    Bytes data(100000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 7 / 13);
    }
    formats::LzmaSettings settings;
    settings.level = 1;
    Bytes stream = formats::LzmaCompress(data, settings);
    // The properties byte is (pb * 5 + lp) * 9 + lc = (2 * 5 + 0) * 9 + 3 = 93 = 0x5D.
    EXPECT_EQ(stream[0], 0x5D) << "lc 3, lp 0, pb 2";
    EXPECT_EQ(formats::Get32(stream, 1), 1u << 24) << "16 MiB dictionary";
    // Bytes 5 to 12 hold the 64-bit size; all ones would mean unknown, which the decoder refuses
    // below.
    EXPECT_EQ(formats::Get64(stream, 5), data.size()) << "the real size, not 'unknown'";
    EXPECT_EQ(formats::LzmaDecompress(stream, "t"), data);

    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* message;
    } cases[] = {
        {"truncated", [](Bytes& s) { s.resize(s.size() / 2); }, "LZMA stream"},
        {"header only", [](Bytes& s) { s.resize(10); }, "shorter than its header"},
        {"size unknown", [](Bytes& s) { formats::Put64(s, 5, UINT64_MAX); },
         "without its uncompressed size"},
        {"size too large", [](Bytes& s) { formats::Put64(s, 5, 1ull << 40); }, "more than"},
        {"size too small", [](Bytes& s) { formats::Put64(s, 5, 1000); }, "past the declared size"},
        {"bad properties", [](Bytes& s) { s[0] = 0xFF; }, "LZMA stream"},
    };
    // Each case damages its own copy of the good stream. The header is 1 + 4 + 8 = 13 bytes, so 10
    // cannot hold it, and declaring 1000 bytes leaves the decoder output past that size.
    for (const auto& c : cases) {
        Bytes s = stream;
        c.damage(s);
        std::string error = ErrorOf([&] { formats::LzmaDecompress(s, "here"); });
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
        // rfind at 0 checks that the message begins with the place name.
        EXPECT_EQ(error.rfind("here", 0), 0u) << c.name << ": names the place";
    }
}
