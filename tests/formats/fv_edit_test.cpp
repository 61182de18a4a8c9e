// Edits of volumes wherever they sit (nested, compressed), rebasing, the
// apriori file, depex rewrites and volumes placed to run in place, on small
// volumes built here.
#include <gtest/gtest.h>

#include "formats/edit/base.h"
#include "formats/edit/edit.h"
#include "formats/fv/tree.h"
#include "formats/codec/lzma.h"
#include "formats/exe/exe_image.h"
#include "tests/formats/fv_fixture.h"

using namespace fvtest;
using formats::ByteView;
using formats::FormatError;

// Each case inserts the same PEIM into a volume of three files, then checks where the new file
// lands, that its data sits on a 128-byte boundary, that extracting it gives the inserted bytes
// back and that removing it restores the original volume byte for byte.
TEST(Edit, InsertThenRemoveGivesTheVolumeBack) {
    Bytes v = VolumeWith(0x4000, {RawFile(kFileA, 10), PeimFile(kFileB), RawFile(kFileC, 300)});
    Bytes ffs = PeimFile(kNewFile);
    struct Case {
        const char* name;
        formats::Where where;
        EFI_GUID anchor;
        size_t index; // of the new file among the real ones
    } cases[] = {
        {"at the end", formats::Where::End, {}, 3},
        {"before the first", formats::Where::Before, kFileA, 0},
        {"after the first", formats::Where::After, kFileA, 1},
        {"before an aligned file", formats::Where::Before, kFileB, 1},
        {"after the last", formats::Where::After, kFileC, 3},
    };
    for (const auto& c : cases) {
        // For Where::End no anchor is given, so an empty GUID goes in its place.
        Bytes inserted = formats::InsertFile(v, kVolumeName, ffs, c.where, c.anchor, {});
        auto contents = formats::ReadVolume(inserted, c.name);
        EXPECT_TRUE(contents.problems.empty()) << c.name;
        auto files = RealFiles(inserted);
        ASSERT_EQ(files.size(), 4u) << c.name;
        EXPECT_TRUE(formats::SameGuid(files[c.index].header.name, kNewFile)) << c.name;
        // The new file is a PEIM like B, and its data must start on a 128-byte boundary wherever
        // it lands, including just in front of B, whose own alignment must then hold as well.
        EXPECT_EQ(files[c.index].data_offset() % 128, 0u) << c.name;
        EXPECT_EQ(FileBytes(inserted, kNewFile), ffs) << c.name << ": extract gives the file back";
        Bytes removed = formats::RemoveFile(inserted, kNewFile, {});
        // Exact equality means any padding added for alignment and any shift of the later files
        // must be undone completely by the removal.
        EXPECT_EQ(removed, v) << c.name << ": removal gives the volume back";
    }
}

// The apriori file starts by listing B; after the new file is inserted and added to the list,
// removing it must also take its GUID off the list so that the result equals the first volume.
TEST(Edit, RemovalTakesTheFileOffTheAprioriList) {
    // The list is B's GUID in its 16 in-memory bytes, the form an apriori RAW section holds.
    Bytes list(reinterpret_cast<const uint8_t*>(&kFileB),
               reinterpret_cast<const uint8_t*>(&kFileB) + 16);
    Bytes apriori =
        formats::BuildFile(formats::kPeiAprioriGuid, formats::kFileFreeform, 0,
                           formats::BuildSection(formats::kSectionRaw, list), true, false);
    Bytes v = VolumeWith(0x4000, {apriori, RawFile(kFileA, 10), PeimFile(kFileB)});
    Bytes in =
        formats::InsertFile(v, kVolumeName, RawFile(kNewFile, 8), formats::Where::End, {}, {});
    Bytes listed = formats::AddToApriori(in, kVolumeName, {kNewFile}, {});
    // 24-byte file header, 4-byte RAW section header and two 16-byte GUIDs (B, then the new file)
    // give 60 bytes.
    ASSERT_EQ(FileBytes(listed, formats::kPeiAprioriGuid).size(), 24u + 4 + 32);
    EXPECT_EQ(formats::RemoveFile(listed, kNewFile, {}), v)
        << "insert, listing, removal give the volume back";
}

// Removing a file leaves an apriori file that is not one RAW section of
// whole GUIDs as it is (adding to it is refused, Apriori.RefusalsNameTheProblem):
// the removal does not depend on it.
TEST(Edit, RemovalLeavesAnUnreadableAprioriFileAlone) {
    // Two RAW sections, each listing A, make an apriori file that is not a single RAW section of
    // whole GUIDs.
    Bytes list(reinterpret_cast<const uint8_t*>(&kFileA),
               reinterpret_cast<const uint8_t*>(&kFileA) + 16);
    Bytes two = formats::BuildSection(formats::kSectionRaw, list);
    formats::AppendSection(two, formats::BuildSection(formats::kSectionRaw, list));
    Bytes apriori =
        formats::BuildFile(formats::kPeiAprioriGuid, formats::kFileFreeform, 0, two, true, false);
    Bytes v = VolumeWith(0x4000, {apriori, RawFile(kFileA, 10), RawFile(kFileB, 10)});
    Bytes out = formats::RemoveFile(v, kFileA, {});
    // The apriori file still names A after A is removed, and its bytes are unchanged.
    EXPECT_EQ(FileBytes(out, formats::kPeiAprioriGuid), apriori);
    // Two real files are left: the apriori file and B.
    EXPECT_EQ(RealFiles(out).size(), 2u);
}

// B grows from 20 to 200 data bytes but keeps its place between A and C, C is moved intact, and
// replacing B with its old bytes gives the original volume back.
TEST(Edit, ReplaceKeepsThePlace) {
    Bytes v = VolumeWith(0x4000, {RawFile(kFileA, 10), RawFile(kFileB, 20), RawFile(kFileC, 30)});
    Bytes longer = RawFile(kFileB, 200, 0x77);
    Bytes out = formats::ReplaceFile(v, kFileB, longer, {});
    auto files = RealFiles(out);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_TRUE(formats::SameGuid(files[1].header.name, kFileB));
    EXPECT_EQ(FileBytes(out, kFileB), longer);
    EXPECT_EQ(FileBytes(out, kFileC), RawFile(kFileC, 30));
    EXPECT_EQ(formats::ReplaceFile(out, kFileB, RawFile(kFileB, 20), {}), v);
}

// Each edit on this 0x800-byte volume must throw, and its message must contain the given text,
// which names the GUID or the reason involved.
TEST(Edit, RefusalsNameTheProblem) {
    Bytes v = VolumeWith(0x800, {RawFile(kFileA, 10), RawFile(kFileB, 20)});
    struct Case {
        const char* name;
        std::function<void()> edit;
        const char* message;
    } cases[] = {
        {"does not fit",
         [&] {
             // 0x800 data bytes cannot fit in a volume that is only 0x800 bytes long once headers
             // are counted.
             formats::InsertFile(v, kVolumeName, RawFile(kNewFile, 0x800), formats::Where::End, {},
                                 {});
         },
         "does not fit"},
        {"name already there",
         [&] {
             // A is already in the volume, so a second file named A is refused.
             formats::InsertFile(v, kVolumeName, RawFile(kFileA, 1), formats::Where::End, {}, {});
         },
         "already holds a file AAAAAAAA"},
        {"no such volume",
         [&] { formats::InsertFile(v, kFileC, RawFile(kNewFile, 1), formats::Where::End, {}, {}); },
         "volume CCCCCCCC-0000-4000-8000-000000000003 not found"},
        {"no anchor",
         [&] {
             // The anchor C is not in the volume.
             formats::InsertFile(v, kVolumeName, RawFile(kNewFile, 1), formats::Where::Before,
                                 kFileC, {});
         },
         "no file CCCCCCCC"},
        {"no file to remove", [&] { formats::RemoveFile(v, kFileC, {}); },
         "file CCCCCCCC-0000-4000-8000-000000000003 not found"},
        {"new file cut short",
         [&] {
             // The file is cut to 30 bytes, short of the size its own header gives.
             Bytes f = RawFile(kNewFile, 40);
             f.resize(30);
             formats::InsertFile(v, kVolumeName, f, formats::Where::End, {}, {});
         },
         "not one whole FFS file"},
    };
    for (const auto& c : cases) {
        // ErrorOf runs the edit and yields the message of the FormatError it throws.
        std::string error = ErrorOf(c.edit);
        EXPECT_NE(error.find(c.message), std::string::npos) << c.name << ": " << error;
    }
}

// Each case damages one header field, and the damage must show up either as a listed problem of
// the tree or as a refusal, and inserting into the damaged image must fail.
TEST(Edit, DamagedVolumeIsListedNotEdited) {
    Bytes v = VolumeWith(0x800, {RawFile(kFileA, 10), RawFile(kFileB, 20)});
    // B's header starts here; within the 24-byte file header the checksum byte is at 16 and the
    // 24-bit size at 20.
    size_t b = RealFiles(v)[1].offset;
    // A new size for B, with its header checksum made right again.
    auto resize = [b](Bytes& x, uint32_t size) {
        // Rewriting the checksum after the size means only the size is wrong, so the reader must
        // catch it by the size checks rather than by the checksum.
        formats::Put24(x, b + 20, size);
        x[b + 16] = formats::ComputeHeaderChecksum(ByteView(x).subspan(b, 24));
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> damage;
        const char* problem;
    } cases[] = {
        {"header checksum", [b](Bytes& x) { x[b + 16] ^= 1; }, "bad header checksum"},
        {"size past the volume", [&](Bytes& x) { resize(x, 0x100000); }, "runs past its volume"},
        {"size below the header", [&](Bytes& x) { resize(x, 8); }, "smaller than its header"},
        {"volume header checksum", [](Bytes& x) { x[50] ^= 1; }, "bad volume header checksum"},
        {"volume length past the file", [](Bytes& x) { formats::Put64(x, 32, 0x100000); },
         "runs past"},
    };
    for (const auto& c : cases) {
        Bytes bad = v;
        c.damage(bad);
        // Listed as a problem, or, when no volume is left to list, refused.
        std::string problem = ErrorOf([&] {
            formats::Tree tree = formats::ReadTree(bad, "t");
            if (!tree.problems.empty()) {
                throw FormatError(tree.problems[0]);
            }
        });
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
        // Editing must be refused in every damaged case, even when reading only lists a problem.
        EXPECT_NE(ErrorOf([&] {
                      formats::InsertFile(bad, kVolumeName, RawFile(kNewFile, 1),
                                          formats::Where::End, {}, {});
                  }),
                  "")
            << c.name;
    }
}

namespace {

// A volume holding one FV_IMAGE file whose LZMA section holds `inner` (and a
// RAW section in front, as real images have).
Bytes CompressedVolumeAround(const Bytes& inner, uint64_t length, const EFI_GUID& name) {
    // The plain stream is a 16-byte RAW section followed by the volume-image section that holds
    // `inner`.
    Bytes plain;
    formats::AppendSection(plain, formats::BuildSection(formats::kSectionRaw, Bytes(0x10, 0)));
    formats::AppendSection(plain, formats::BuildSection(formats::kSectionVolumeImage, inner));
    formats::LzmaSettings s;
    s.level = 0;
    // The LZMA stream goes into a GUIDed section marked as needing processing, so a reader must
    // decompress it to reach the inner volume.
    Bytes guided =
        formats::BuildGuidSection(formats::kLzmaSectionGuid, formats::kGuidedProcessingRequired,
                                  formats::LzmaCompress(plain, s));
    Bytes file = formats::BuildFile(G("F0000000-0000-4000-8000-00000000000F"),
                                    formats::kFileVolumeImage, 0, guided, true, false);
    // The FV_IMAGE file is then laid out from the first file offset of an empty volume of `length`
    // bytes.
    Bytes v = EmptyVolume(length, name);
    auto h = formats::ReadVolumeHeader(v, "t");
    return formats::LayOutFiles(v, h, h.files_start, {file}, "t");
}

} // namespace

// The inner volume, built by VolumeWith, carries kVolumeName, so the insertion must reach it
// through the outer volume's LZMA section, recompress that single stream and rebuild the outer
// volume around it.
TEST(Edit, InsertIntoACompressedVolumeRebuildsEverythingAround) {
    Bytes inner = VolumeWith(0x2000, {RawFile(kFileA, 10), RawFile(kFileB, 20)});
    Bytes outer = CompressedVolumeAround(inner, 0x4000, G("0E000000-0000-4000-8000-0000000000E0"));
    formats::EditOptions o;
    // Recompression during the edit uses these LZMA settings.
    o.lzma.level = 0;
    formats::EditReport report;
    Bytes out = formats::InsertFile(outer, kVolumeName, RawFile(kNewFile, 50),
                                    formats::Where::After, kFileA, o, &report);
    formats::Tree tree = formats::ReadTree(out, "t");
    EXPECT_TRUE(tree.problems.empty()) << tree.problems[0];
    ASSERT_EQ(report.recompressed.size(), 1u);
    // The report lists the volumes it changed from the inside out, and the inner one must have
    // less free space after the insertion.
    ASSERT_EQ(report.volumes.size(), 2u) << "the inner volume, then the outer one";
    EXPECT_LT(report.volumes[0].free_after, report.volumes[0].free_before);
    EXPECT_EQ(FileBytes(out, kNewFile), RawFile(kNewFile, 50));

    // Removal must go through the same decompress, edit and recompress path.
    Bytes back = formats::RemoveFile(out, kNewFile, o);
    // The stream is made again, so compare what it holds.
    Bytes inner_back;
    formats::VisitFiles(back, [&](const formats::VolumeFile&, ByteView) { return false; });
    auto t2 = formats::ReadTree(back, "t");
    // The outer volume's first file has one section, the LZMA GUIDed section, whose children are
    // the RAW section and the volume-image section holding one volume.
    const auto& section = t2.volumes[0].files[0].sections[0];
    ASSERT_EQ(section.children.size(), 2u);
    ASSERT_EQ(section.children[1].volumes.size(), 1u);
    // The section's offset and size come from the tree of `back` and are applied to both images,
    // and the streams are compared only after decompression.
    EXPECT_EQ(formats::LzmaDecompress(
                  ByteView(back).subspan(size_t(section.offset + section.section.header_size),
                                         section.section.data_size()),
                  "t"),
              formats::LzmaDecompress(
                  ByteView(outer).subspan(size_t(section.offset + section.section.header_size),
                                          section.section.data_size()),
                  "t"))
        << "insert then remove gives the decompressed volume back";
}

// Each pass wraps the current volume in a volume-image section inside an FV_IMAGE file inside a
// new outer volume, kMaxNesting + 2 times, so the volume named kVolumeName ends up nested past the
// limit.
TEST(Edit, NestingWithoutEndIsRefused) {
    // Volumes nested in volume-image sections, deeper than any real image.
    Bytes v = VolumeWith(0x200, {RawFile(kFileA, 1)});
    for (int i = 0; i < formats::kMaxNesting + 2; ++i) {
        Bytes section = formats::BuildSection(formats::kSectionVolumeImage, v);
        Bytes file = formats::BuildFile(kFileB, formats::kFileVolumeImage, 0, section, true, false);
        // The outer length is the inner size plus 0x200, rounded up to a multiple of 0x100; the
        // first pass gives (0x200 + 0x200 + 0xFF) & ~0xFF = 0x400, the next 0x600.
        Bytes outer = EmptyVolume(((v.size() + 0x200) + 0xFF) & ~size_t(0xFF),
                                  G("0E000000-0000-4000-8000-0000000000E1"));
        auto h = formats::ReadVolumeHeader(outer, "t");
        v = formats::LayOutFiles(outer, h, h.files_start, {file}, "t");
    }
    // Reading lists the excess depth as a problem, and inserting refuses with the same text
    // instead of descending further.
    formats::Tree tree = formats::ReadTree(v, "t");
    ASSERT_FALSE(tree.problems.empty());
    EXPECT_NE(tree.problems[0].find("nested deeper"), std::string::npos) << tree.problems[0];
    std::string error = ErrorOf([&] {
        formats::InsertFile(v, kVolumeName, RawFile(kNewFile, 1), formats::Where::End, {}, {});
    });
    EXPECT_NE(error.find("nested deeper"), std::string::npos) << error;
}

// The volume is taken to run at 0xFFF00000; after a PEIM is inserted in front of B, B's image base
// and its relocated words must follow it by the distance it moved, and the new PEIM must be linked
// at its own address.
TEST(Rebase, MovedImagesFollowTheirFiles) {
    // Volume at 0xFFF00000: B's image is linked where it sits.
    const uint64_t base = 0xFFF00000;
    Bytes v = VolumeWith(0x4000, {RawFile(kFileA, 10), PeimFile(kFileB)});
    // ImageAt gives the offset of the file's image within the volume, so base + that offset is
    // where the image runs in place.
    size_t b_at = RealFiles(v)[1].offset;
    size_t b_image = ImageAt(v, b_at);
    Bytes linked = formats::ReplaceFile(v, kFileB, PeimFile(kFileB, uint32_t(base + b_image)),
                                        formats::EditOptions{});
    ASSERT_EQ(ImageBaseAt(linked, b_at), base + b_image);

    formats::EditOptions o;
    o.base = base;
    formats::EditReport report;
    Bytes out = formats::InsertFile(linked, kVolumeName, PeimFile(kNewFile), formats::Where::Before,
                                    kFileB, o, &report);
    auto files = RealFiles(out);
    ASSERT_EQ(files.size(), 3u);
    // B is now the third real file, and `moved` is how far it shifted.
    size_t moved = files[2].offset - b_at;
    EXPECT_GT(moved, 0u);
    EXPECT_EQ(ImageBaseAt(out, files[2].offset), base + b_image + moved);
    // The relocated word follows: base + 0x260 at the image's .text + 0x10.
    size_t word = b_image + moved + 0x200 + 0x10;
    EXPECT_EQ(formats::Get32(out, word), base + b_image + moved + 0x260);
    // The new file's image is linked where it landed.
    size_t new_image = ImageAt(out, files[1].offset);
    EXPECT_EQ(ImageBaseAt(out, files[1].offset), base + new_image);
    // Two images were rebased: the new PEIM and B.
    EXPECT_EQ(report.rebased.size(), 2u);

    // Removing the new file with the same base must move B back and undo its rebase exactly.
    EXPECT_EQ(formats::RemoveFile(out, kNewFile, o), linked)
        << "removal moves B back and rebases it back";
    // Found without --base: the volume's images say where it runs.
    formats::Tree tree = formats::ReadTree(out, "t");
    // FindVolumeBases infers the base from where the images are linked, and the evidence string
    // explains the guess if the check fails.
    formats::VolumeBase found = formats::FindVolumeBases(tree).at(&tree.volumes[0]);
    EXPECT_EQ(found.address, base) << found.evidence;
    EXPECT_EQ(found.source, "linked images");
}

// B's image has no relocations and is linked where it sits, so any edit that moves B must be
// refused, while an edit that leaves it in place is allowed.
TEST(Rebase, ImageWithoutRelocationsThatMustMoveIsRefused) {
    const uint64_t base = 0x820000;
    Bytes v = VolumeWith(0x4000, {RawFile(kFileA, 10), PeimFile(kFileB)});
    size_t b_at = RealFiles(v)[1].offset;
    pe32test::ImageSpec spec = pe32test::SmallDriver();
    // The second section's 0x40 bytes start at 0x240, and the relocation list is emptied so the
    // image cannot be rebased.
    spec.sections[0].raw_offset = 0x200;
    spec.sections[1].raw_offset = 0x240;
    spec.sections[1].data.resize(0x40, 0x11);
    spec.relocs.clear();
    uint32_t at = uint32_t(base + ImageAt(v, b_at));
    spec.image_base = at;
    formats::ImageFileSpec f;
    f.name = kFileB;
    Bytes fixed = formats::BuildImageFile(pe32test::BuildPe32(spec), "b.efi", f);
    Bytes linked = formats::ReplaceFile(v, kFileB, fixed, {});
    ASSERT_EQ(ImageBaseAt(linked, b_at), at);
    formats::EditOptions o;
    o.base = base;
    // Inserting before B would move it, so the error must name B and the lack of relocations.
    std::string error = ErrorOf([&] {
        formats::InsertFile(linked, kVolumeName, RawFile(kNewFile, 100), formats::Where::Before,
                            kFileB, o);
    });
    EXPECT_NE(error.find("BBBBBBBB-0000-4000-8000-000000000002"), std::string::npos) << error;
    EXPECT_NE(error.find("no relocations"), std::string::npos) << error;
    // Behind it nothing moves: allowed.
    EXPECT_NO_THROW(formats::InsertFile(linked, kVolumeName, RawFile(kNewFile, 100),
                                        formats::Where::End, {}, o));
    // A driver is loaded into memory (and relocated there) before it runs:
    // the same image in a DRIVER file moves as it is.
    f.type = formats::kFileDriver;
    Bytes driver = formats::ReplaceFile(
        v, kFileB, formats::BuildImageFile(pe32test::BuildPe32(spec), "b.efi", f), {});
    Bytes moved = formats::InsertFile(driver, kVolumeName, RawFile(kNewFile, 100),
                                      formats::Where::Before, kFileB, o);
    auto files = RealFiles(moved);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(ImageBaseAt(moved, files[2].offset), at) << "left at its link address";
}

// An image that is not laid out flat is flattened on insertion by default and reported as such,
// and with flattening turned off the insertion is refused.
TEST(Rebase, NewImageIsLaidOutFlatOrRefused) {
    Bytes v = VolumeWith(0x4000, {RawFile(kFileA, 10)});
    Bytes not_flat = PeimFile(kNewFile, 0, false);
    formats::EditReport report;
    Bytes out = formats::InsertFile(v, kVolumeName, not_flat, formats::Where::End, {}, {}, &report);
    EXPECT_TRUE(report.flattened);
    Bytes got = FileBytes(out, kNewFile);
    // The file header is 24 bytes; the second section holds the image, which must now parse as
    // flat.
    auto sections = formats::ParseSections(ByteView(got).subspan(24), "t");
    EXPECT_TRUE(
        formats::ExeImage::Parse(
            ByteView(got).subspan(24 + sections[1].data_start(), sections[1].data_size()), "t")
            .IsFlat());

    formats::EditOptions o;
    o.flatten = false;
    EXPECT_NE(ErrorOf([&] {
                  formats::InsertFile(v, kVolumeName, not_flat, formats::Where::End, {}, o);
              }).find("not laid out flat"),
              std::string::npos);
}

// ---- The PEI apriori file ----

namespace {

// An apriori file (FREEFORM, one RAW section) listing `names`.
Bytes AprioriFile(const std::vector<EFI_GUID>& names) {
    // The GUIDs are concatenated as their 16 in-memory bytes each, in the given order, into one
    // RAW section of a FREEFORM file named with the PEI apriori GUID.
    Bytes list;
    for (const EFI_GUID& g : names) {
        const auto* b = reinterpret_cast<const uint8_t*>(&g);
        list.insert(list.end(), b, b + 16);
    }
    return formats::BuildFile(formats::kPeiAprioriGuid, formats::kFileFreeform, 0,
                              formats::BuildSection(formats::kSectionRaw, list), true, false);
}

} // namespace

// Names are appended after those already listed; with no apriori file, one is made and placed
// first, and the other files stay unchanged, with B's data still 128-byte aligned.
TEST(Apriori, NamesAreAddedAtTheEndOrAFileIsMade) {
    Bytes with = VolumeWith(0x4000, {AprioriFile({kFileA}), RawFile(kFileA, 10), PeimFile(kFileB)});
    Bytes without = VolumeWith(0x4000, {RawFile(kFileA, 10), PeimFile(kFileB)});
    struct Case {
        const char* name;
        const Bytes& volume;
        std::vector<EFI_GUID> add;
        std::vector<EFI_GUID> listed;
    } cases[] = {
        {"appended to the list", with, {kFileC, kNewFile}, {kFileA, kFileC, kNewFile}},
        {"a new apriori file", without, {kFileB}, {kFileB}},
    };
    for (const Case& c : cases) {
        Bytes out = formats::AddToApriori(c.volume, kVolumeName, c.add, {});
        auto contents = formats::ReadVolume(out, c.name);
        EXPECT_TRUE(contents.problems.empty()) << c.name;
        auto files = RealFiles(out);
        ASSERT_EQ(files.size(), 3u) << c.name;
        EXPECT_TRUE(formats::SameGuid(files[0].header.name, formats::kPeiAprioriGuid)) << c.name;
        // The result must match a freshly built apriori file listing the expected names in order.
        EXPECT_EQ(FileBytes(out, formats::kPeiAprioriGuid), AprioriFile(c.listed)) << c.name;
        // The other files are untouched, the PEIM's data still aligned.
        EXPECT_EQ(FileBytes(out, kFileA), RawFile(kFileA, 10)) << c.name;
        EXPECT_EQ(files[2].data_offset() % 128, 0u) << c.name;
    }
}

TEST(Apriori, RefusalsNameTheProblem) {
    Bytes v = VolumeWith(0x4000, {AprioriFile({kFileA}), RawFile(kFileA, 10)});
    // A RAW section of 20 bytes is not a whole number of 16-byte GUIDs.
    Bytes odd = VolumeWith(
        0x4000, {formats::BuildFile(formats::kPeiAprioriGuid, formats::kFileFreeform, 0,
                                    formats::BuildSection(formats::kSectionRaw, Bytes(20, 1)), true,
                                    false)});
    struct Case {
        const char* name;
        const Bytes& volume;
        EFI_GUID volume_name;
        std::vector<EFI_GUID> add;
        const char* says;
    } cases[] = {
        {"listed already", v, kVolumeName, {kFileA}, "lists"},
        {"given twice", v, kVolumeName, {kFileB, kFileB}, "lists"},
        {"not whole GUIDs", odd, kVolumeName, {kFileB}, "whole GUIDs"},
        {"no such volume", v, kFileC, {kFileB}, "volume"},
    };
    for (const Case& c : cases) {
        try {
            formats::AddToApriori(c.volume, c.volume_name, c.add, {});
            // Reaching this line means the call returned instead of throwing.
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const formats::FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

// ---- Depex rewrite, new volumes, volumes placed to run in place ----

namespace {

// The test PEIM with a depex waiting for `ppis`.
Bytes PeimWithDepex(const EFI_GUID& name, const std::vector<EFI_GUID>& ppis) {
    // The plain PEIM's PE32 section is found among the sections after the file header, and its
    // image is rebuilt into a file with the UI name "Test" and a depex over `ppis`.
    Bytes plain = PeimFile(name);
    formats::ImageFileSpec f;
    f.name = name;
    f.ui_name = "Test";
    f.depex = ppis;
    formats::ByteView data = formats::ByteView(plain).subspan(formats::kFileHeaderSize);
    for (const auto& s : formats::ParseSections(data, "fixture")) {
        if (s.type == formats::kSectionPe32) {
            return formats::BuildImageFile(data.subspan(s.data_start(), s.data_size()), "t.efi", f);
        }
    }
    // Without a PE32 section the fixture fails the test and returns an empty file.
    ADD_FAILURE() << "no image";
    return {};
}

} // namespace

// Swapping A for C in B's depex keeps its length, so the rewrite is done in place: no file moves,
// and B's bytes equal those of a fresh build with the new depex.
TEST(Depex, RewrittenInPlaceKeepingTheSize) {
    Bytes v = VolumeWith(0x4000, {RawFile(kFileA, 10), PeimWithDepex(kFileB, {kFileA})});
    Bytes out = formats::RewriteDepex(v, kFileB, {kFileC}, {});
    auto before = RealFiles(v);
    auto after = RealFiles(out);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].offset, before[1].offset) << "nothing moves";
    EXPECT_EQ(FileBytes(out, kFileB), PeimWithDepex(kFileB, {kFileC}));
    EXPECT_TRUE(formats::ReadVolume(out, "out").problems.empty());

    struct Case {
        const char* name;
        EFI_GUID file;
        std::vector<EFI_GUID> ppis;
        const char* says;
    } refused[] = {
        {"another size", kFileB, {kFileA, kFileC}, "keeps the size"},
        {"no depex", kFileA, {kFileC}, "no PEI depex"},
        {"no such file", kNewFile, {kFileC}, "file"},
    };
    for (const Case& c : refused) {
        try {
            formats::RewriteDepex(v, c.file, c.ppis, {});
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const formats::FormatError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

// A new volume holding one PEIM is placed into a holder file after the anchor file; it must land
// on a 128-byte boundary, linked where it runs, and otherwise be refused unless forced.
TEST(PlaceVolume, RunsInPlaceOnA128ByteBoundaryRebasedOrRefused) {
    const EFI_GUID kInner = G("5A1D3C0E-7B2F-4E8A-9C61-0D4F2B7E8A13");
    const EFI_GUID kHolder = G("7E2C5B19-0A4D-4C3F-8B6E-1F9D2A5C7E31");
    // MakeVolume sizes the volume to a multiple of 0x1000 and names it kInner.
    Bytes inner = formats::MakeVolume({PeimFile(kNewFile)}, kInner);
    auto ih = formats::ReadVolumeHeader(inner, "inner");
    EXPECT_EQ(ih.length % 0x1000, 0u);
    ASSERT_TRUE(ih.name.has_value());
    EXPECT_TRUE(formats::SameGuid(*ih.name, kInner));
    EXPECT_EQ(RealFiles(inner).size(), 1u);

    // A flash image ending at 4 GiB: a volume whose first file is the
    // anchor, then erased space. No image in it says where it is mapped, so
    // the test says so.
    for (size_t anchor_size : {size_t(10), size_t(200), size_t(0xF90)}) {
        // 0x1000 erased bytes after the volume make the flash image 0x41000 bytes long.
        Bytes flash = VolumeWith(0x40000, {RawFile(kFileA, anchor_size)});
        flash.resize(flash.size() + 0x1000, 0xFF);
        formats::Placement where;
        formats::EditOptions at_top;
        // The image is taken to end at 4 GiB; for 0x41000 bytes that gives a base of 0xFFFBF000.
        at_top.base = 0x100000000ull - flash.size();
        Bytes out =
            formats::PlaceVolume(flash, kVolumeName, kFileA, kHolder, inner, false, at_top, &where);
        EXPECT_EQ(where.address % 128, 0u) << anchor_size;
        // For every anchor size the placement lands off a 4 KiB boundary while staying on a
        // 128-byte one.
        EXPECT_NE(where.address % 0x1000, 0u) << anchor_size;
        uint64_t flash_base = 0x100000000ull - out.size();
        // The placed volume's offset in `out` is its address minus the base of the output image.
        size_t at = size_t(where.address - flash_base);
        Bytes placed(out.begin() + ptrdiff_t(at), out.begin() + ptrdiff_t(at + inner.size()));
        auto files = RealFiles(placed);
        ASSERT_EQ(files.size(), 1u);
        size_t image = ImageAt(placed, files[0].offset);
        // The inner PEIM is rebased so its image base equals the address where its image runs.
        EXPECT_EQ(ImageBaseAt(placed, files[0].offset), where.address + image)
            << anchor_size << ": linked where it runs";
        EXPECT_TRUE(formats::ReadVolume(out, "out").problems.empty());

        // Not rebased: refused, unless forced.
        formats::EditOptions as_linked = at_top;
        // Without a rebase the inner volume keeps its link address 0, which does not match where
        // it would run, so PlaceVolume refuses.
        as_linked.rebase = false;
        try {
            formats::PlaceVolume(flash, kVolumeName, kFileA, kHolder, inner, false, as_linked,
                                 &where);
            ADD_FAILURE() << "a volume linked at 0 was placed";
        } catch (const formats::FormatError& e) {
            EXPECT_NE(std::string(e.what()).find("linked at 0x0"), std::string::npos) << e.what();
        }
        // The true argument forces placement anyway, and the bytes are then copied without change.
        Bytes forced = formats::PlaceVolume(flash, kVolumeName, kFileA, kHolder, inner, true,
                                            as_linked, &where);
        // The offset found for the rebased placement is reused, so the forced placement must land
        // at the same spot.
        Bytes left(forced.begin() + ptrdiff_t(at), forced.begin() + ptrdiff_t(at + inner.size()));
        EXPECT_EQ(left, inner) << "forced: placed as it is";
    }
}
