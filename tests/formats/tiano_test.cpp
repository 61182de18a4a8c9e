// EFI and Tiano decompression: streams made by EDK2's own compressors (of a
// text of ours, by hand, kept here as bytes), streams built bit by bit to
// reach each rule, and a table of damaged streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/codec/tiano.h"

namespace {

using formats::FormatError;
using formats::TianoDecompress;
using formats::TianoDecompressEither;
using formats::TianoVariant;
using Bytes = std::vector<uint8_t>;

const std::string kText =
    "Firmware volumes hold files; files hold sections; sections hold more sections. A "
    "compressed section holds sections too, and a reader that cannot open it sees none of "
    "them. This text is compressed twice, once for each variant, and the test reads it back: "
    "sections hold sections, files hold files, volumes hold volumes.";

// kText compressed by EDK2's EfiCompress and TianoCompress (BaseTools).
const uint8_t kTextEfi[] = {
    0xA6, 0x00, 0x00, 0x00, 0x3D, 0x01, 0x00, 0x00, 0x00, 0xAC, 0x5B, 0x76, 0xAD, 0xB5, 0x21, 0xBE,
    0x06, 0x7D, 0xC5, 0x59, 0xC7, 0x0C, 0x86, 0x23, 0xAE, 0x73, 0x0B, 0xA6, 0x56, 0xAE, 0xD6, 0x41,
    0x5B, 0x0D, 0x8F, 0x1C, 0xE1, 0xA9, 0x80, 0x11, 0xD4, 0x00, 0x8D, 0xA4, 0xE7, 0x29, 0xD6, 0x9A,
    0x95, 0x4C, 0x68, 0xB9, 0xF5, 0xA1, 0xD8, 0x49, 0x73, 0xC4, 0x65, 0x3C, 0xCE, 0xDC, 0x2F, 0xD5,
    0xE8, 0xD8, 0xE2, 0xD3, 0x54, 0x7A, 0x9B, 0xC3, 0x7A, 0xF4, 0x57, 0x37, 0xBD, 0x2C, 0x07, 0x11,
    0x15, 0xA7, 0x4A, 0x9D, 0xAC, 0x7E, 0x49, 0xEC, 0x22, 0xDE, 0x8B, 0xB2, 0xAC, 0x01, 0x26, 0x20,
    0x85, 0x4C, 0xB1, 0x3A, 0x86, 0x91, 0x30, 0x89, 0x22, 0x2B, 0x05, 0xE8, 0x68, 0x26, 0xCE, 0x39,
    0xDE, 0x91, 0x50, 0xC2, 0xE4, 0xE0, 0x0E, 0x98, 0x0F, 0xD9, 0x4D, 0xCE, 0x9F, 0x66, 0x0F, 0xDF,
    0xB6, 0x76, 0xD6, 0x71, 0x38, 0x05, 0x48, 0x98, 0xC9, 0x6A, 0x0C, 0xA3, 0x21, 0xA1, 0x56, 0x64,
    0x8D, 0x76, 0x97, 0x3E, 0xE6, 0x2C, 0xDB, 0x38, 0x5B, 0xBA, 0xF7, 0x32, 0x8F, 0xF7, 0xE7, 0xFE,
    0x97, 0xBE, 0x43, 0x0F, 0x9B, 0xC6, 0xD1, 0x43, 0xEF, 0x8F, 0x78, 0x93, 0x00, 0x00,
};

const uint8_t kTextTiano[] = {
    0xA6, 0x00, 0x00, 0x00, 0x3D, 0x01, 0x00, 0x00, 0x00, 0xAC, 0x5B, 0x76, 0xAD, 0xB5, 0x21, 0xBE,
    0x06, 0x7D, 0xC5, 0x59, 0xC7, 0x0C, 0x86, 0x23, 0xAE, 0x73, 0x0B, 0xA6, 0x56, 0xAE, 0xD6, 0x41,
    0x5B, 0x0D, 0x8F, 0x1C, 0xE1, 0xA9, 0x80, 0x11, 0xCA, 0x00, 0x46, 0xD2, 0x73, 0x94, 0xEB, 0x4D,
    0x4A, 0xA6, 0x34, 0x5C, 0xFA, 0xD0, 0xEC, 0x24, 0xB9, 0xE2, 0x32, 0x9E, 0x67, 0x6E, 0x17, 0xEA,
    0xF4, 0x6C, 0x71, 0x69, 0xAA, 0x3D, 0x4D, 0xE1, 0xBD, 0x7A, 0x2B, 0x9B, 0xDE, 0x96, 0x03, 0x88,
    0x8A, 0xD3, 0xA5, 0x4E, 0xD6, 0x3F, 0x24, 0xF6, 0x11, 0x6F, 0x45, 0xD9, 0x56, 0x00, 0x93, 0x10,
    0x42, 0xA6, 0x58, 0x9D, 0x43, 0x48, 0x98, 0x44, 0x91, 0x15, 0x82, 0xF4, 0x34, 0x13, 0x67, 0x1C,
    0xEF, 0x48, 0xA8, 0x61, 0x72, 0x70, 0x07, 0x4C, 0x07, 0xEC, 0xA6, 0xE7, 0x4F, 0xB3, 0x07, 0xEF,
    0xDB, 0x3B, 0x6B, 0x38, 0x9C, 0x02, 0xA4, 0x4C, 0x64, 0xB5, 0x06, 0x51, 0x90, 0xD0, 0xAB, 0x32,
    0x46, 0xBB, 0x4B, 0x9F, 0x73, 0x16, 0x6D, 0x9C, 0x2D, 0xDD, 0x7B, 0x99, 0x47, 0xFB, 0xF3, 0xFF,
    0x4B, 0xDF, 0x21, 0x87, 0xCD, 0xE3, 0x68, 0xA1, 0xF7, 0xC7, 0xBC, 0x49, 0x80, 0x00,
};

// "PEI" compressed by EfiCompress: it also decodes as Tiano, to "EII".
const uint8_t kPeiEfi[] = {
    0x0D, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x03, 0x28,
    0x2C, 0x68, 0xA3, 0x86, 0x30, 0x38, 0xE0, 0x0E, 0x00, 0x00,
};

std::string Text(const Bytes& b) {
    return std::string(b.begin(), b.end());
}

TEST(Tiano, DecodesEdk2StreamsOfEachVariant) {
    EXPECT_EQ(Text(TianoDecompress(kTextEfi, TianoVariant::kEfi, "efi")), kText);
    EXPECT_EQ(Text(TianoDecompress(kTextTiano, TianoVariant::kTiano, "tiano")), kText);
    // Read as the other variant, each stream is refused.
    EXPECT_THROW(TianoDecompress(kTextEfi, TianoVariant::kTiano, "efi"), FormatError);
    EXPECT_THROW(TianoDecompress(kTextTiano, TianoVariant::kEfi, "tiano"), FormatError);
    auto efi = TianoDecompressEither(kTextEfi, "efi");
    EXPECT_EQ(efi.variant, TianoVariant::kEfi);
    EXPECT_FALSE(efi.both_decode);
    EXPECT_EQ(Text(efi.data), kText);
    auto tiano = TianoDecompressEither(kTextTiano, "tiano");
    EXPECT_EQ(tiano.variant, TianoVariant::kTiano);
    EXPECT_EQ(Text(tiano.data), kText);
}

TEST(Tiano, AStreamBothVariantsDecodeIsSettledByWhatTheOutputLooksLike) {
    EXPECT_EQ(Text(TianoDecompress(kPeiEfi, TianoVariant::kEfi, "s")), "PEI");
    EXPECT_EQ(Text(TianoDecompress(kPeiEfi, TianoVariant::kTiano, "s")), "EII");
    // Without a judge the Tiano reading wins, as in UEFIExtract.
    auto plain = TianoDecompressEither(kPeiEfi, "s");
    EXPECT_TRUE(plain.both_decode);
    EXPECT_EQ(plain.variant, TianoVariant::kTiano);
    std::vector<std::string> asked;
    auto judged = TianoDecompressEither(kPeiEfi, "s", formats::kMaxTianoDecompressedSize,
                                        [&](std::span<const uint8_t> out) {
                                            asked.push_back(std::string(out.begin(), out.end()));
                                            return asked.back() == "PEI";
                                        });
    EXPECT_EQ(judged.variant, TianoVariant::kEfi);
    EXPECT_EQ(Text(judged.data), "PEI");
    EXPECT_EQ(asked, (std::vector<std::string>{"EII", "PEI"})); // Tiano asked first
}

// Streams written bit by bit, most significant bit first.
class Bits {
  public:
    Bits& Put(uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            if (used_ % 8 == 0) {
                bytes_.push_back(0);
            }
            bytes_.back() |= uint8_t(((value >> i) & 1) << (7 - used_ % 8));
            ++used_;
        }
        return *this;
    }
    // A block whose three codes have one symbol each, taking no bits: every
    // symbol of the block is `symbol`, every copy `position` back.
    Bits& SingleSymbolBlock(uint16_t count, uint16_t symbol, unsigned position,
                            unsigned position_bits = 4) {
        Put(count, 16);
        Put(0, 5).Put(0, 5);                                // code-length code
        Put(0, 9).Put(symbol, 9);                           // char/length code
        Put(0, position_bits).Put(position, position_bits); // position code
        return *this;
    }
    Bytes Stream(uint32_t original, int compressed = -1) const {
        uint32_t c = compressed < 0 ? uint32_t(bytes_.size()) : uint32_t(compressed);
        Bytes s = {uint8_t(c),
                   uint8_t(c >> 8),
                   uint8_t(c >> 16),
                   uint8_t(c >> 24),
                   uint8_t(original),
                   uint8_t(original >> 8),
                   uint8_t(original >> 16),
                   uint8_t(original >> 24)};
        s.insert(s.end(), bytes_.begin(), bytes_.end());
        return s;
    }

  private:
    Bytes bytes_;
    unsigned used_ = 0;
};

constexpr uint16_t kCopy256 = 256 + 256 - 3; // the char/length symbol of a 256-byte copy

TEST(Tiano, DecodingRules) {
    // Literals, then copies: a copy may overlap its own output and stops at
    // the declared size.
    Bytes s = Bits()
                  .SingleSymbolBlock(2, 'A', 0)
                  .SingleSymbolBlock(1, 'B', 0)
                  .SingleSymbolBlock(2, kCopy256, 1) // two back
                  .Stream(300);
    Bytes out = TianoDecompress(s, TianoVariant::kEfi, "s");
    ASSERT_EQ(out.size(), 300u);
    EXPECT_EQ(Text(out).substr(0, 7), "AABABAB");
    EXPECT_EQ(out[299], 'A');
    // A declared size of 0 reads nothing.
    EXPECT_TRUE(TianoDecompress(Bits().Stream(0, 0), TianoVariant::kEfi, "s").empty());
    // Bytes past the compressed size are ignored.
    Bytes padded = Bits().SingleSymbolBlock(3, 'x', 0).Stream(3);
    padded.push_back(0xEE);
    EXPECT_EQ(Text(TianoDecompress(padded, TianoVariant::kEfi, "s")), "xxx");
    // A block of 0 symbols holds 65536, as EDK2's decoder reads it.
    Bytes big = Bits().SingleSymbolBlock(0, 'z', 0).SingleSymbolBlock(1, 'y', 0).Stream(65537);
    out = TianoDecompress(big, TianoVariant::kEfi, "s");
    EXPECT_EQ(out[65535], 'z');
    EXPECT_EQ(out[65536], 'y');
    // The Tiano variant reads 5-bit position counts.
    Bytes tiano = Bits().SingleSymbolBlock(2, 'q', 0, 5).Stream(2);
    EXPECT_EQ(Text(TianoDecompress(tiano, TianoVariant::kTiano, "s")), "qq");
}

struct BadStream {
    const char* name;
    Bytes stream;
    const char* error; // part of the message
};

TEST(Tiano, DamagedStreamsAreRefusedNamingTheProblem) {
    const BadStream cases[] = {
        {"short header", {1, 0, 0, 0}, "s: compressed stream shorter than its 8-byte header"},
        {"compressed size past the data", Bits().Put(0, 8).Stream(1, 2),
         "s: compressed stream declares 0x2 bytes of data, only 0x1 follow its header"},
        {"declared size over the limit", Bits().Stream(0x100001, 0),
         "declares 0x100001 decompressed bytes, more than the 0x100000 allowed"},
        {"data end before the output is complete", Bits().SingleSymbolBlock(3, 'a', 0).Stream(4),
         "s: the stream needs more than its 0x7 bytes of compressed data"},
        {"copy before the start", Bits().SingleSymbolBlock(1, 256, 0).Stream(3),
         "s: copy from 0x1 bytes back at output offset 0x0, before the start"},
        {"incomplete code", // one length of 1 fills half the code space
         Bits().Put(1, 16).Put(1, 5).Put(1, 3).Stream(1),
         "s: code-length code lengths do not form a prefix code"},
        {"code length over 16", Bits().Put(1, 16).Put(1, 5).Put(7, 3).Put(0x3FF, 10).Stream(1),
         "s: code-length code length over 16"},
        {"more lengths than symbols", Bits().Put(1, 16).Put(20, 5).Stream(1),
         "s: code-length code gives 20 lengths for 19 symbols"},
        {"single symbol out of range",
         Bits().Put(1, 16).Put(0, 5).Put(0, 5).Put(0, 9).Put(510, 9).Stream(1),
         "s: char/length code's single symbol 510 is out of range"},
        {"symbol of an empty code", // the char/length lengths: one run of zeros
         Bits().Put(1, 16).Put(0, 5).Put(0, 5).Put(1, 9).Put(0, 4).Put(0, 4).Put(0, 8).Stream(1),
         "s: char/length code not defined by the block's table"},
    };
    for (const auto& c : cases) {
        try {
            TianoDecompress(c.stream, TianoVariant::kEfi, "s", 0x100000);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
    // Neither variant: both reasons, the place once.
    Bytes cut(std::begin(kTextEfi), std::end(kTextEfi) - 80);
    cut[0] -= 80; // compressed size
    try {
        TianoDecompressEither(cut, "sec");
        ADD_FAILURE() << "accepted";
    } catch (const FormatError& e) {
        EXPECT_STREQ(e.what(), "sec: neither an EFI stream (the stream needs more than its 0x56 "
                               "bytes of compressed data) nor a Tiano stream (position code "
                               "lengths do not form a prefix code)");
    }
}

TEST(Tiano, AStreamDeclaringMoreThanItHoldsIsRefusedWithoutTakingTheDeclaredMemory) {
    // 256 MiB declared, 5 bytes produced before the data end.
    Bytes s = Bits().SingleSymbolBlock(5, 'm', 0).Stream(0x10000000);
    EXPECT_THROW(TianoDecompress(s, TianoVariant::kEfi, "s"), FormatError);
}

} // namespace

namespace {

// Our encoder, read back by our decoder (EDK2's decoder was checked on the
// same kinds of input by hand: docs/fvtool.md).
TEST(Tiano, CompressedStreamsDecodeToTheirInput) {
    std::vector<std::pair<const char*, Bytes>> inputs;
    inputs.push_back({"empty", {}});
    inputs.push_back({"one byte", {0x42}});
    inputs.push_back({"text", Bytes(kText.begin(), kText.end())});
    inputs.push_back({"zeros", Bytes(100000, 0)});
    Bytes noise(20000);
    uint32_t x = 12345;
    for (auto& b : noise) {
        x = x * 1103515245 + 12345;
        b = uint8_t(x >> 16);
    }
    inputs.push_back({"noise", noise});
    // The same 20000 bytes again 70000 bytes later: beyond both windows.
    Bytes far = noise;
    far.resize(90000, 0x5A);
    far.insert(far.end(), noise.begin(), noise.end());
    inputs.push_back({"far repeat", far});
    // Every byte value with long and short repeats: many symbols, deep codes.
    Bytes mixed;
    for (unsigned i = 0; i < 300000; ++i) {
        mixed.push_back(uint8_t((i * i) >> (i % 7)));
    }
    inputs.push_back({"mixed", mixed});
    for (const auto& [name, data] : inputs) {
        for (auto variant : {TianoVariant::kEfi, TianoVariant::kTiano}) {
            SCOPED_TRACE(std::string(name) + " " + formats::TianoVariantName(variant));
            Bytes stream = formats::TianoCompress(data, variant);
            EXPECT_EQ(TianoDecompress(stream, variant, "s"), data);
        }
    }
    EXPECT_LT(formats::TianoCompress(Bytes(100000, 0), TianoVariant::kEfi).size(), 1000u);
}

} // namespace
