// FFS files, image files and volume layout, on small volumes built here.
#include <gtest/gtest.h>

#include "formats/edit/edit.h"
#include "formats/fv/tree.h"
#include "formats/codec/lzma.h"
#include "formats/exe/exe_image.h"
#include "tests/formats/fv_fixture.h"

using namespace fvtest;
using formats::ByteView;
using formats::FormatError;

// Builds a PEIM with 100 data bytes, so its size is the 24-byte header plus 100, or 124. The
// uint8_t sum wraps mod 256, the same arithmetic the header checksum uses. The loop leaves out
// byte 17 (data checksum) and byte 23 (state), so what it checks is the header checksum alone.
TEST(FfsFile, HeaderChecksumsStateAndLargeForm) {
    Bytes data(100, 0x42);
    Bytes f = formats::BuildFile(kFileA, formats::kFilePeim, 0x10, data, true, false);
    auto h = formats::ReadFileHeader(f);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size, 124u);
    EXPECT_EQ(f[23], 0xF8) << "header and data valid, polarity 1";
    EXPECT_EQ(f[17], 0xAA) << "no data checksum without the attribute";
    EXPECT_TRUE(formats::HeaderChecksumOk(f, *h));
    uint8_t sum = 0;
    for (size_t i = 0; i < 24; ++i) {
        if (i != 17 && i != 23) {
            sum = uint8_t(sum + f[i]);
        }
    }
    EXPECT_EQ(sum, 0) << "header bytes sum to 0 with state and data checksum left out";

    Bytes summed =
        formats::BuildFile(kFileA, formats::kFilePeim, formats::kAttrChecksum, data, true, false);
    // 100 bytes of 0x42 sum to 6600, which is 200 mod 256, so the checksum byte must be 56 for the
    // data to sum to 0.
    EXPECT_EQ(uint8_t(summed[17] + 100 * 0x42), 0) << "data checksum makes the data sum to 0";
    EXPECT_TRUE(formats::DataChecksumOk(summed, *formats::ReadFileHeader(summed)));

    // The data alone is 0x1000000 bytes, which with its header cannot fit the 24-bit size of a
    // normal header, so BuildFile refuses it. Passing the last argument true asks for the large
    // form instead: a 32-byte header and a size of 0x1000000 + 32.
    Bytes big(0x1000000, 0);
    EXPECT_NE(ErrorOf([&] { formats::BuildFile(kFileA, 1, 0, big, true, false); }), "");
    Bytes large = formats::BuildFile(kFileA, 1, 0, big, true, true);
    auto lh = formats::ReadFileHeader(large);
    EXPECT_EQ(lh->header_size, 32u);
    EXPECT_EQ(lh->size, 0x1000020u);
    EXPECT_TRUE(lh->attributes & formats::kAttrLargeFile);
    EXPECT_TRUE(formats::HeaderChecksumOk(large, *lh));
}

// Each case checks a wanted alignment against its attribute bits, and those bits against the
// alignment they give back. A wanted 32 has no code of its own and comes back as 128. The 128K and
// 16M codes both carry the 0x02 bit.
TEST(FfsFile, AlignmentAttributes) {
    struct Case {
        const char* name;
        uint32_t want;
        uint8_t attributes;
        uint32_t got;
    } cases[] = {
        {"8", 8, 0x00, 8},
        {"16", 16, 0x08, 16},
        {"32 rounds to 128", 32, 0x10, 128},
        {"4K", 4096, 0x28, 4096},
        {"64K", 0x10000, 0x38, 0x10000},
        {"128K", 0x20000, 0x02, 0x20000},
        {"16M", 0x1000000, 0x3A, 0x1000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formats::AlignmentAttributes(c.want), c.attributes) << c.name;
        EXPECT_EQ(formats::FileDataAlignment(c.attributes), c.got) << c.name;
    }
}

// Fixes the driver's two section offsets and pads .data to 0x40 bytes, then builds a PEIM from it
// that names two other files in its dependency expression.
TEST(ImageFile, SectionsInOrderWithTheImageAligned) {
    pe32test::ImageSpec spec = pe32test::SmallDriver();
    spec.sections[0].raw_offset = 0x200;
    spec.sections[1].raw_offset = 0x240;
    spec.sections[1].data.resize(0x40, 0x11);
    Bytes pe = pe32test::BuildPe32(spec);
    formats::ImageFileSpec f;
    f.name = kFileA;
    f.ui_name = "PlatformPei";
    f.depex = {kFileB, kFileC};
    Bytes file = formats::BuildImageFile(pe, "t.efi", f);
    auto h = formats::ReadFileHeader(file);
    ASSERT_EQ(h->size, file.size());
    EXPECT_EQ(h->type, formats::kFilePeim);
    EXPECT_EQ(formats::FileDataAlignment(h->attributes), 128u);
    // Skips the 24-byte normal file header to reach the first section.
    ByteView area = ByteView(file).subspan(24);
    auto sections = formats::ParseSections(area, "t");
    std::vector<uint8_t> types;
    for (const auto& s : sections) {
        types.push_back(s.type);
    }
    EXPECT_EQ(types, (std::vector<uint8_t>{formats::kSectionPeiDepex, formats::kSectionRaw,
                                           formats::kSectionPe32, formats::kSectionUserInterface,
                                           formats::kSectionVersion}));
    EXPECT_EQ(sections[2].data_start() % 32, 0u) << "image data on its section alignment";
    EXPECT_TRUE(
        std::equal(pe.begin(), pe.end(), area.begin() + ptrdiff_t(sections[2].data_start())));
    // Each PUSH is one opcode plus a 16-byte GUID, 17 bytes. Two pushes, then AND and END, give 17
    // * 2 + 2 = 36.
    ByteView depex = area.subspan(sections[0].data_start(), sections[0].data_size());
    ASSERT_EQ(depex.size(), 17u * 2 + 2);
    EXPECT_EQ(depex[0], formats::kDepexPush);
    EXPECT_EQ(depex[17], formats::kDepexPush);
    EXPECT_EQ(depex[34], formats::kDepexAnd);
    EXPECT_EQ(depex[35], formats::kDepexEnd);
    EXPECT_EQ(formats::ReadUcs2(area.subspan(sections[3].data_start(), sections[3].data_size())),
              "PlatformPei");

    // Rebuilding with an empty depex list shows that no depex section is emitted, so the raw
    // section comes first.
    f.depex.clear();
    Bytes plain = formats::BuildImageFile(pe, "t.efi", f);
    EXPECT_EQ(formats::ParseSections(ByteView(plain).subspan(24), "t")[0].type,
              formats::kSectionRaw)
        << "no depex section without PPIs";
}

// With flattening on by default, the image stored in section 1 parses as flat. With flatten set to
// false, the same input is refused by an error that names the layout.
TEST(ImageFile, NotFlatIsFlattenedOrRefused) {
    Bytes pe = pe32test::BuildPe32(pe32test::SmallDriver()); // .data zero-filled past its raw data
    formats::ImageFileSpec f;
    f.name = kFileA;
    f.ui_name = "T";
    Bytes file = formats::BuildImageFile(pe, "t.efi", f);
    auto sections = formats::ParseSections(ByteView(file).subspan(24), "t");
    EXPECT_TRUE(
        formats::ExeImage::Parse(
            ByteView(file).subspan(24 + sections[1].data_start(), sections[1].data_size()), "t")
            .IsFlat());

    f.flatten = false;
    EXPECT_NE(ErrorOf([&] { formats::BuildImageFile(pe, "t.efi", f); }).find("not laid out flat"),
              std::string::npos);
}

// Files start at 0x60 in the volume. The PEIM needs its data on 128 bytes, so a pad file is placed
// in front of it, which makes four files out of three.
TEST(Volume, LayoutPadsAlignedDataAndFreeSpace) {
    Bytes v = VolumeWith(0x2000, {RawFile(kFileA, 10), PeimFile(kFileB), RawFile(kFileC, 3)});
    auto c = formats::ReadVolume(v, "t");
    EXPECT_TRUE(c.problems.empty());
    ASSERT_EQ(c.files.size(), 4u);
    EXPECT_TRUE(formats::SameGuid(c.files[0].header.name, kFileA));
    EXPECT_TRUE(c.files[1].pad()) << "a pad file puts the PEIM's data on 128 bytes";
    EXPECT_EQ(c.files[1].offset, 0x60u + 0x28u); // A: 24 + 4 + 10 = 0x26 bytes, then 8-aligned
    EXPECT_EQ(c.files[2].data_offset() % 128, 0u);
    EXPECT_TRUE(formats::SameGuid(c.files[3].header.name, kFileC));
    for (const auto& f : c.files) {
        EXPECT_EQ(f.offset % 8, 0u);
        EXPECT_TRUE(f.header_checksum_ok && f.data_checksum_ok && f.in_use);
    }
    // Adding 7 and clearing the low three bits rounds the last file's end up to 8; for example
    // 0x1A3 becomes 0x1A8.
    EXPECT_EQ(c.free_start, (c.files[3].end() + 7) & ~uint64_t(7));
    EXPECT_TRUE(std::all_of(v.begin() + ptrdiff_t(c.free_start), v.end(),
                            [](uint8_t b) { return b == 0xFF; }));
}

// The top file is 0x40 bytes, so it must occupy 0xFC0 to 0x1000. A file inserted at End therefore
// lands in front of it, at index 1, rather than after it.
TEST(Volume, VolumeTopFileStaysAtTheEnd) {
    Bytes vtf = RawFile(formats::kVolumeTopFileGuid, 0x24); // 24 + 4 + 0x24 = 0x40 bytes
    Bytes v = VolumeWith(0x1000, {RawFile(kFileA, 8), vtf});
    Bytes out =
        formats::InsertFile(v, kVolumeName, RawFile(kNewFile, 16), formats::Where::End, {}, {});
    auto files = RealFiles(out);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_TRUE(formats::SameGuid(files[1].header.name, kNewFile));
    EXPECT_TRUE(formats::SameGuid(files[2].header.name, formats::kVolumeTopFileGuid));
    EXPECT_EQ(files[2].end(), 0x1000u);
    EXPECT_TRUE(formats::ReadVolume(out, "t").problems.empty()) << "a pad file fills the gap";
}

// A new volume can hold a volume-top file (a boot block's reset vector): it
// ends at the volume's end, with a pad file (or nothing) in front of it, for
// any gap the other files leave.
TEST(Volume, MakeVolumeEndsWithTheVolumeTopFile) {
    // The file in front takes 24 header bytes, 4 section header bytes and `other` data bytes. The
    // volume-top file takes 28 + top_data bytes, which is 0x40 for 0x24 of data.
    struct Case {
        const char* name;
        size_t other;    // raw data bytes of the file in front; 0: none
        size_t top_data; // raw data bytes of the volume-top file
    };
    // In the third case the other file ends at 0xFC0 and the 0x40-byte top file ends exactly at
    // 0x1000. In the fourth it ends at 0xFB8, leaving 8 bytes, fewer than a 24-byte pad header, so
    // the volume grows by a block. The last top file is 28 + 0x17FC = 0x1818 bytes.
    const Case cases[] = {
        {"only the top file", 0, 0x24},
        {"a gap for a pad file", 0x100, 0x24},
        // Files start at 0x60; the other file ends at 0x60 + 28 + other.
        {"the top file right behind the other", 0xFC0 - 0x60 - 28, 0x24},
        {"a gap too small for a pad file grows the volume", 0xFB8 - 0x60 - 28, 0x24},
        {"a top file larger than a block", 0x10, 0x17FC},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> files;
        if (c.other) {
            files.push_back(RawFile(kFileA, c.other));
        }
        files.push_back(RawFile(formats::kVolumeTopFileGuid, c.top_data));
        Bytes v = formats::MakeVolume(files, kVolumeName);
        // Volumes made here are whole 0x1000-byte blocks, whatever gap or growth the top file
        // needed.
        EXPECT_EQ(v.size() % 0x1000, 0u);
        auto real = RealFiles(v);
        ASSERT_EQ(real.size(), files.size());
        EXPECT_TRUE(formats::SameGuid(real.back().header.name, formats::kVolumeTopFileGuid));
        // Its end equals the volume size, so no erased space is left after it.
        EXPECT_EQ(real.back().end(), v.size());
        EXPECT_TRUE(formats::ReadVolume(v, "t").problems.empty());
    }
}
