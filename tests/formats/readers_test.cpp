// What the volume tool reads beside FFS and LZMA: EFI/Tiano compressed
// sections (listed, edited inside), variable-store volumes (listed, never
// edited), the alignment an insert asks of its volume, and the small rules
// of listing (type names, UTF-8 names, the free space in front of a
// volume-top file, unnamed volumes).
#include <gtest/gtest.h>

#include "formats/edit/edit.h"
#include "formats/fv/tree.h"
#include "formats/codec/tiano.h"
#include "tests/formats/fv_fixture.h"
#include "tests/formats/var_store_builder.h"

using namespace fvtest;
using formats::ByteView;

namespace {

const EFI_GUID kOuterName = G("0E000000-0000-4000-8000-0000000000E7");

// A volume holding one FV_IMAGE file whose sections are `wrapped(plain)`,
// `plain` being a RAW section and the inner volume.
Bytes VolumeAroundCompressed(const Bytes& inner, bool tiano_guid) {
    Bytes plain;
    formats::AppendSection(plain, formats::BuildSection(formats::kSectionRaw, Bytes(0x10, 0)));
    formats::AppendSection(plain, formats::BuildSection(formats::kSectionVolumeImage, inner));
    Bytes section;
    if (tiano_guid) {
        section = formats::BuildGuidSection(
            formats::kTianoSectionGuid, formats::kGuidedProcessingRequired,
            formats::TianoCompress(plain, formats::TianoVariant::kTiano));
    } else {
        Bytes data = {uint8_t(plain.size()), uint8_t(plain.size() >> 8),
                      uint8_t(plain.size() >> 16), uint8_t(plain.size() >> 24),
                      formats::kCompressionStandard};
        Bytes stream = formats::TianoCompress(plain, formats::TianoVariant::kEfi);
        data.insert(data.end(), stream.begin(), stream.end());
        section = formats::BuildSection(formats::kSectionCompression, data);
    }
    Bytes file = formats::BuildFile(G("F0000000-0000-4000-8000-00000000000F"),
                                    formats::kFileVolumeImage, 0, section, true, false);
    Bytes v = EmptyVolume(0x4000, kOuterName);
    auto h = formats::ReadVolumeHeader(v, "t");
    return formats::LayOutFiles(v, h, h.files_start, {file}, "t");
}

TEST(CompressedSections, ListedAndEditedInsideBothVariants) {
    for (bool tiano_guid : {false, true}) {
        SCOPED_TRACE(tiano_guid ? "Tiano GUID-defined section" : "compression section");
        const auto codec = tiano_guid ? formats::Codec::Tiano : formats::Codec::Efi;
        Bytes inner = VolumeWith(0x2000, {RawFile(kFileA, 10), PeimFile(kFileB)});
        Bytes image = VolumeAroundCompressed(inner, tiano_guid);
        formats::Tree tree = formats::ReadTree(image, "t");
        ASSERT_EQ(tree.problems, std::vector<std::string>{});
        const auto& s = tree.volumes[0].files[0].sections[0];
        EXPECT_EQ(s.contents, formats::SectionContents::Compressed);
        EXPECT_EQ(s.codec, codec);
        ASSERT_EQ(s.children.size(), 2u);
        ASSERT_EQ(s.children[1].volumes.size(), 1u);
        const auto& files = s.children[1].volumes[0].files;
        ASSERT_EQ(files.size(), 3u); // A, the pad before B, B
        EXPECT_EQ(files[2].ui_name, "Test");

        formats::EditReport report;
        Bytes out = formats::InsertFile(image, kVolumeName, RawFile(kNewFile, 40),
                                        formats::Where::End, {}, {}, &report);
        ASSERT_EQ(report.recompressed.size(), 1u);
        formats::Tree edited = formats::ReadTree(out, "t");
        ASSERT_EQ(edited.problems, std::vector<std::string>{});
        const auto& e = edited.volumes[0].files[0].sections[0];
        EXPECT_EQ(e.codec, codec) << "written again as the variant it was read as";
        EXPECT_EQ(FileBytes(out, kNewFile), RawFile(kNewFile, 40));
        if (!tiano_guid) {
            EXPECT_EQ(e.section.uncompressed_length, *e.decoded_size);
        }
        Bytes back = formats::RemoveFile(out, kNewFile, {});
        formats::Tree back_tree = formats::ReadTree(back, "t");
        const auto& b = back_tree.volumes[0].files[0].sections[0];
        EXPECT_EQ(*b.decoded, *s.decoded) << "insert then remove gives the decoded data back";
    }
}

TEST(CompressedSections, ADamagedStreamIsAProblemOfItsSection) {
    Bytes image = VolumeAroundCompressed(VolumeWith(0x1000, {RawFile(kFileA, 10)}), false);
    formats::Tree tree = formats::ReadTree(image, "t");
    const auto& s = tree.volumes[0].files[0].sections[0];
    // Cut the stream's declared compressed size: neither variant decodes it.
    size_t stream = size_t(s.offset) + s.section.header_size;
    image[stream] = 4;
    image[stream + 1] = image[stream + 2] = image[stream + 3] = 0;
    tree = formats::ReadTree(image, "t");
    ASSERT_FALSE(tree.problems.empty());
    EXPECT_NE(tree.problems[0].find("section at 0x0: the stream needs more than its 0x4 bytes"),
              std::string::npos)
        << tree.problems[0];
}

// An NV data volume (EDK2's variable store and working block), named by an
// extended header when `name` is given.
Bytes NvVolume(const std::optional<EFI_GUID>& name) {
    formats::FvHeaderSpec spec;
    spec.fv_length = 0x1000;
    spec.file_system_guid = formats::kNvDataVolumeGuid;
    spec.attributes = 0x0004FEFF;
    spec.block_size = 0x1000;
    if (name) {
        spec.ext_header_size = 20;
        spec.volume_name = *name;
    }
    Bytes header = formats::BuildFvHeader(spec);
    Bytes v(spec.fv_length, 0xFF);
    std::copy(header.begin(), header.end(), v.begin());
    size_t body = formats::ReadVolumeHeader(v, "t").files_start;
    std::vector<varstoretest::Var> vars = {{u"Lang", formats::kVarAdded, 7, {'e', 'n', 'g'}},
                                           {u"Timeout", formats::kVarAdded, 7, {5, 0}}};
    Bytes nv = varstoretest::Body(varstoretest::Store(true, vars, 0x300));
    std::copy(nv.begin(), nv.end(), v.begin() + ptrdiff_t(body));
    return v;
}

TEST(VariableStoreVolumes, ListedAsStoresNeverAsFfsAndNotEdited) {
    // A flash image: the variable volume, then an FFS volume.
    Bytes image = NvVolume(std::nullopt);
    Bytes ffs = VolumeWith(0x1000, {RawFile(kFileA, 10)});
    image.insert(image.end(), ffs.begin(), ffs.end());
    formats::Tree tree = formats::ReadTree(image, "t");
    ASSERT_EQ(tree.problems, std::vector<std::string>{});
    ASSERT_EQ(tree.volumes.size(), 2u);
    const auto& nv = tree.volumes[0];
    EXPECT_EQ(nv.format, formats::VolumeFormat::Other);
    EXPECT_TRUE(nv.files.empty());
    ASSERT_TRUE(nv.nv && nv.nv->store && nv.nv->working_block);
    ASSERT_EQ(nv.nv->store->variables.size(), 2u);
    EXPECT_EQ(nv.nv->store->variables[1].name, "Timeout");
    EXPECT_EQ(nv.nv->store->offset, 0x48u);
    // A name no volume has: the refusal lists the volumes without a name.
    std::string error = ErrorOf([&] {
        formats::InsertFile(image, kNewFile, RawFile(kNewFile, 4), formats::Where::End, {}, {});
    });
    EXPECT_NE(error.find("volume DDDDDDDD-0000-4000-8000-000000000004 not found in the image; "
                         "volumes are named by the GUID of their extended header, those without "
                         "one by their offset: 0x0 (variable store)"),
              std::string::npos)
        << error;
    // Named by its offset, it is refused as what it is.
    error = ErrorOf([&] {
        formats::InsertFile(image, formats::VolumeRef::At(0), RawFile(kNewFile, 4),
                            formats::Where::End, {}, {});
    });
    EXPECT_EQ(error, "volume at 0x0: a variable store volume (file system "
                     "FFF12B8D-7696-4C8B-A985-2747075B4F50): fvtool edits FFS volumes only");
    // The FFS volume behind it, named by its offset too.
    Bytes out = formats::InsertFile(image, formats::VolumeRef::At(0x1000), RawFile(kNewFile, 4),
                                    formats::Where::End, {}, {});
    EXPECT_EQ(FileBytes(out, kNewFile), RawFile(kNewFile, 4));
    // Named by an extended header: refused as what it is.
    Bytes named = NvVolume(kOuterName);
    ASSERT_EQ(formats::ReadTree(named, "t").problems, std::vector<std::string>{});
    error = ErrorOf([&] {
        formats::InsertFile(named, kOuterName, RawFile(kNewFile, 4), formats::Where::End, {}, {});
    });
    EXPECT_NE(error.find("a variable store volume (file system FFF12B8D-7696-4C8B-A985-"
                         "2747075B4F50): fvtool edits FFS volumes only"),
              std::string::npos)
        << error;
}

// A volume of `length` bytes whose attributes give 16-byte alignment.
Bytes Volume16(uint64_t length) {
    Bytes v = EmptyVolume(length);
    formats::Put32(v, 44, 0x0004FEFF);
    formats::FixVolumeChecksum(v, formats::ReadVolumeHeader(v, "t").header_length);
    return v;
}

TEST(Alignment, InsertRaisesTheVolumeAlignmentOrRefuses) {
    // A PEIM asks for 128 bytes: the volume's attribute goes from 16 to 128.
    Bytes v = Volume16(0x2000);
    formats::EditReport report;
    Bytes out = formats::InsertFile(v, kVolumeName, PeimFile(kNewFile), formats::Where::End, {}, {},
                                    &report);
    ASSERT_TRUE(report.realigned);
    EXPECT_EQ(*report.realigned, (std::pair<uint32_t, uint32_t>{0x10, 0x80}));
    auto h = formats::ReadVolumeHeader(out, "t");
    EXPECT_EQ(formats::VolumeAlignment(h.attributes), 0x80u);
    EXPECT_TRUE(h.checksum_ok);
    // A file asking for no more than 16 leaves the attribute.
    formats::EditReport plain;
    formats::InsertFile(v, kVolumeName, RawFile(kNewFile, 4), formats::Where::End, {}, {}, &plain);
    EXPECT_FALSE(plain.realigned);
    // A volume that does not sit on a 128-byte boundary cannot be realigned.
    Bytes image(0x1008, 0xFF);
    image.insert(image.end(), v.begin(), v.end());
    std::string error = ErrorOf([&] {
        formats::InsertFile(image, kVolumeName, PeimFile(kNewFile), formats::Where::End, {}, {});
    });
    EXPECT_NE(error.find("volume at 0x1008: a file asks for 0x80-byte data alignment, the "
                         "volume's attributes give 0x10, and the volume cannot be realigned: "
                         "it starts at 0x1008, not on a 0x80-byte boundary"),
              std::string::npos)
        << error;
}

TEST(Listing, SmallRules) {
    // File and section type names: every PI type, ranges by name, others as
    // two hex digits.
    const std::pair<uint8_t, const char*> files[] = {
        {0x0A, "MM"},
        {0x0C, "COMBINED_MM_DXE"},
        {0x0D, "MM_CORE"},
        {0x0E, "MM_STANDALONE"},
        {0x0F, "MM_CORE_STANDALONE"},
        {0xC5, "OEM_0xC5"},
        {0xE1, "DEBUG_0xE1"},
        {0x30, "0x30"},
        {0x00, "0x00"},
    };
    for (const auto& [type, name] : files) {
        EXPECT_EQ(formats::FileTypeName(type), name);
    }
    EXPECT_EQ(formats::SectionTypeName(0x1A), "0x1A");

    // A UI name beyond ASCII comes out as UTF-8.
    std::u16string text = u"Größe\U0001F600";
    Bytes ui;
    for (char16_t c : text + u'\0') {
        ui.push_back(uint8_t(c));
        ui.push_back(uint8_t(c >> 8));
    }
    Bytes area;
    formats::AppendSection(area, formats::BuildSection(formats::kSectionRaw, Bytes(4, 0)));
    formats::AppendSection(area, formats::BuildSection(formats::kSectionUserInterface, ui));
    Bytes named = formats::BuildFile(kFileC, formats::kFileFreeform, 0, area, true, false);
    formats::Tree tree = formats::ReadTree(VolumeWith(0x1000, {named}), "t");
    EXPECT_EQ(tree.volumes[0].files[0].ui_name, "Größe\xF0\x9F\x98\x80");

    // A volume-top file stays at the end: the pad in front of it is free.
    Bytes top = formats::BuildFile(formats::kVolumeTopFileGuid, formats::kFileRaw, 0,
                                   Bytes(0x40, 1), true, false);
    Bytes v = VolumeWith(0x400, {RawFile(kFileA, 0x20), top});
    tree = formats::ReadTree(v, "t");
    const auto& vol = tree.volumes[0];
    uint64_t after_a = (vol.files[0].file.end() + 7) & ~uint64_t(7);
    EXPECT_EQ(vol.free_bytes(), 0x400 - (24 + 0x40) - after_a);
    // A file of exactly that size fits.
    Bytes fits = RawFile(kNewFile, size_t(vol.free_bytes()) - 24 - 4);
    Bytes out = formats::InsertFile(v, kVolumeName, fits, formats::Where::End, {}, {});
    EXPECT_EQ(formats::ReadTree(out, "t").volumes[0].free_bytes(), 0u);
    std::string error = ErrorOf([&] {
        formats::InsertFile(v, kVolumeName, RawFile(kNewFile, fits.size() - 24 - 4 + 8),
                            formats::Where::End, {}, {});
    });
    EXPECT_NE(error.find("the volume has " + formats::Hex(vol.free_bytes()) + " bytes free"),
              std::string::npos)
        << error;
}

} // namespace
