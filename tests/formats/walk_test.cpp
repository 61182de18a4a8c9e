// The one walk over the tree: what the reader marks as sitting in place,
// the order of the walk, and what Skip and Stop do.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/codec/lzma.h"
#include "formats/fv/tree.h"
#include "formats/base/guid.h"
#include "formats/fv/walk.h"
#include "tests/formats/fv_fixture.h"

namespace {

using formats::Bytes;
using namespace fvtest;

const EFI_GUID kInPlaceVolume = G("11111111-0000-4000-8000-0000000000A1");
const EFI_GUID kCopiedVolume = G("22222222-0000-4000-8000-0000000000A2");
const EFI_GUID kOuterFile = G("EEEEEEEE-0000-4000-8000-000000000005");

// A volume named `name` holding one RAW-section file named `file`.
Bytes SmallVolume(const EFI_GUID& name, const EFI_GUID& file) {
    Bytes v = EmptyVolume(0x400, name);
    auto h = formats::ReadVolumeHeader(v, "fixture");
    return formats::LayOutFiles(v, h, h.files_start, {RawFile(file, 8)}, "fixture");
}

// The outer volume: one FV image file with, in this order, a GUID-defined
// section that needs no processing (its sections stay in place) holding a
// volume, and an LZMA section (decoded: copied) holding another.
Bytes Nested() {
    Bytes in_place = formats::BuildGuidSection(
        G("33333333-0000-4000-8000-0000000000A3"), 0,
        formats::BuildSection(formats::kSectionVolumeImage, SmallVolume(kInPlaceVolume, kFileA)));
    Bytes plain =
        formats::BuildSection(formats::kSectionVolumeImage, SmallVolume(kCopiedVolume, kFileB));
    Bytes copied =
        formats::BuildGuidSection(formats::kLzmaSectionGuid, formats::kGuidedProcessingRequired,
                                  formats::LzmaCompress(plain, {}));
    Bytes data = in_place;
    formats::AppendSection(data, copied);
    Bytes file = formats::BuildFile(kOuterFile, formats::kFileVolumeImage, 0, data, true, false);
    return VolumeWith(0x2000, {file});
}

// Records the walk as lines: "+V name in_place", "-V", "F name in_place",
// "S type in_place", and can skip or stop at a node.
struct Recorder : formats::TreeVisitor {
    std::vector<std::string> lines;
    EFI_GUID skip_volume = {};
    EFI_GUID stop_at_file = {};

    static std::string Mark(bool in_place) { return in_place ? " in place" : " copied"; }
    formats::Next Volume(const formats::TreeVolume& v) override {
        lines.push_back("+V " + formats::GuidToString(*v.header.name) + Mark(v.in_place));
        return formats::SameGuid(*v.header.name, skip_volume) ? formats::Next::Skip
                                                              : formats::Next::Enter;
    }
    void LeaveVolume(const formats::TreeVolume&) override { lines.push_back("-V"); }
    formats::Next File(const formats::TreeFile& f) override {
        lines.push_back("F " + formats::GuidToString(f.file.header.name) + Mark(f.in_place));
        return formats::SameGuid(f.file.header.name, stop_at_file) ? formats::Next::Stop
                                                                   : formats::Next::Enter;
    }
    formats::Next Section(const formats::TreeSection& s) override {
        lines.push_back("S " + formats::SectionTypeName(s.section.type) + Mark(s.in_place));
        return formats::Next::Enter;
    }
};

TEST(Walk, MarksWhatSitsInPlaceAndVisitsInImageOrder) {
    Bytes image = Nested();
    formats::Tree tree = formats::ReadTree(image, "t");
    ASSERT_TRUE(tree.problems.empty()) << tree.problems[0];
    Recorder r;
    EXPECT_FALSE(formats::Walk(tree, r));
    const std::vector<std::string> want = {
        // A top volume sits in no volume.
        "+V 6A5B4C3D-0000-4000-8000-00000000F001 copied",
        "F EEEEEEEE-0000-4000-8000-000000000005 in place",
        "S GUID_DEFINED in place",
        "S FIRMWARE_VOLUME_IMAGE in place",
        "+V 11111111-0000-4000-8000-0000000000A1 in place",
        "F AAAAAAAA-0000-4000-8000-000000000001 in place",
        "S RAW in place",
        "-V",
        "S GUID_DEFINED in place",
        // Decoded: not where the volume runs.
        "S FIRMWARE_VOLUME_IMAGE copied",
        "+V 22222222-0000-4000-8000-0000000000A2 copied",
        // In place again inside that volume (relative to it).
        "F BBBBBBBB-0000-4000-8000-000000000002 in place",
        "S RAW in place",
        "-V",
        "-V",
    };
    EXPECT_EQ(r.lines, want);
}

TEST(Walk, SkipPassesOverANodeAndStopEndsTheWalk) {
    Bytes image = Nested();
    formats::Tree tree = formats::ReadTree(image, "t");
    struct Case {
        const char* name;
        EFI_GUID skip_volume;
        EFI_GUID stop_at_file;
        bool stopped;
        size_t lines;
        const char* last;
    };
    const Case cases[] = {
        {"skip the in-place volume: no file of it, no Leave", kInPlaceVolume, {}, false, 12, "-V"},
        {"stop at the copied volume's file: nothing after it",
         {},
         kFileB,
         true,
         12,
         "F BBBBBBBB-0000-4000-8000-000000000002 in place"},
    };
    for (const Case& c : cases) {
        Recorder r;
        r.skip_volume = c.skip_volume;
        r.stop_at_file = c.stop_at_file;
        EXPECT_EQ(formats::Walk(tree, r), c.stopped) << c.name;
        ASSERT_EQ(r.lines.size(), c.lines) << c.name;
        EXPECT_EQ(r.lines.back(), c.last) << c.name;
    }
}

TEST(Walk, OwnFilesAndOwnSectionsStayAtTheirLevel) {
    Bytes image = Nested();
    formats::Tree tree = formats::ReadTree(image, "t");
    ASSERT_EQ(tree.volumes.size(), 1u);
    // The files of the nested volumes are not the outer volume's.
    std::vector<const formats::TreeFile*> files = formats::OwnFiles(tree.volumes[0]);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(formats::SameGuid(files[0]->file.header.name, kOuterFile));
    // The two GUID-defined sections, not the volume images inside them.
    std::vector<std::string> types;
    for (const formats::TreeSection* s : formats::OwnSections(*files[0])) {
        types.push_back(formats::SectionTypeName(s->section.type));
    }
    EXPECT_EQ(types, (std::vector<std::string>{"GUID_DEFINED", "GUID_DEFINED"}));
}

} // namespace
