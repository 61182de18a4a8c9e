// The volume tool on a real firmware image: Debian's OVMF IA32 code image
// (package ovmf-ia32). Its PEI volume sits in an LZMA section of the main
// volume's only file, runs from RAM at 0x820000, and its PEIMs are linked
// there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "formats/edit/base.h"
#include "formats/edit/edit.h"
#include "formats/fv/tree.h"
#include "formats/exe/exe_image.h"
#include "tests/formats/fv_fixture.h"

using namespace fvtest;
using formats::ByteView;

namespace {

const EFI_GUID kPeiVolume = G("6938079B-B503-4E3D-9D24-B28337A25806");
const EFI_GUID kPlatformPei = G("222C386D-5ABC-4FB4-B124-FBB82488ACF4"); // installs memory
constexpr uint64_t kPeiBase = 0x820000;

std::string OvmfPath() {
    const char* env = std::getenv("PEI_OVMF_CODE");
    return env ? env : "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd";
}

class Ovmf : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::ifstream in(OvmfPath(), std::ios::binary);
        if (in) {
            image_ = new Bytes(std::istreambuf_iterator<char>(in), {});
        }
    }
    void SetUp() override {
        ASSERT_TRUE(image_) << OvmfPath()
                            << " is missing: install Debian's ovmf-ia32 (scripts/setup.sh does)";
    }
    static const Bytes& Image() { return *image_; }
    static Bytes* image_;
};
Bytes* Ovmf::image_ = nullptr;

// The LZMA section of the main volume's only file: where its stream starts
// in the image, and what it decompresses to.
struct Lzma {
    size_t stream = 0;
    Bytes plain;
};

Lzma Decompress(const Bytes& image) {
    auto main = formats::ReadVolume(image, "ovmf");
    const auto& file = main.files.at(0);
    ByteView area = ByteView(image).subspan(file.data_offset(), file.header.size - 24);
    formats::Section s = formats::ParseSections(area, "ovmf").at(0);
    Lzma out;
    out.stream = file.data_offset() + s.data_start();
    out.plain = formats::LzmaDecompress(area.subspan(s.data_start(), s.data_size()), "ovmf");
    return out;
}

// The PEI volume's bytes, decompressed from the image.
Bytes PeiVolume(const Bytes& image) {
    Bytes plain = Decompress(image).plain;
    formats::Section s = formats::ParseSections(plain, "plain").at(1);
    return Bytes(plain.begin() + ptrdiff_t(s.data_start()),
                 plain.begin() + ptrdiff_t(s.data_start() + 0xE0000));
}

struct PeImage {
    EFI_GUID file;
    size_t offset;       // in the volume
    uint32_t image_base; // as linked
};

// Every PE32 image of a PEIM or the PEI core in the volume.
std::vector<PeImage> Images(const Bytes& volume) {
    std::vector<PeImage> out;
    for (const auto& f : formats::ReadVolume(volume, "pei").files) {
        if (f.header.type == formats::kFilePeim || f.header.type == formats::kFilePeiCore) {
            size_t at = ImageAt(volume, f.offset);
            auto image = formats::ExeImage::Parse(ByteView(volume).subspan(at), "pei");
            out.push_back({f.header.name, at, uint32_t(image.image_base)});
        }
    }
    return out;
}

} // namespace

TEST_F(Ovmf, ListShowsTheKnownLayout) {
    formats::Tree tree = formats::ReadTree(Image(), "ovmf");
    EXPECT_TRUE(tree.problems.empty()) << tree.problems[0];
    ASSERT_EQ(tree.volumes.size(), 2u) << "the main volume and the reset-vector volume";
    const auto& main = tree.volumes[0];
    EXPECT_EQ(formats::GuidToString(*main.header.name), "48DB5E17-707C-472D-91CD-1613E7EF51B0");
    EXPECT_EQ(main.header.length, 0x348000u);
    ASSERT_EQ(main.files.size(), 1u);
    const auto& lzma = main.files[0].sections.at(0);
    EXPECT_TRUE(formats::SameGuid(lzma.section.guid, formats::kLzmaSectionGuid));
    EXPECT_EQ(lzma.decoded_size, 0xCE0090u);
    ASSERT_EQ(lzma.children.size(), 4u);
    const auto& pei = lzma.children[1].volumes.at(0);
    EXPECT_TRUE(formats::SameGuid(*pei.header.name, kPeiVolume));
    EXPECT_EQ(pei.header.length, 0xE0000u);
    EXPECT_EQ(pei.free_bytes(), 0xB8DC8u);
    EXPECT_EQ(lzma.children[3].volumes.at(0).header.length, 0xC00000u);

    Bytes volume = PeiVolume(Image());
    auto contents = formats::ReadVolume(volume, "pei");
    {
        // Where the volume runs, as the tools find it: its linked images agree.
        formats::Tree alone = formats::ReadTree(volume, "pei");
        formats::VolumeBase base = formats::FindVolumeBases(alone).at(&alone.volumes[0]);
        EXPECT_EQ(base.address, kPeiBase) << base.evidence;
        EXPECT_EQ(base.source, "linked images");
    }
    // Laying the files out again gives the same bytes: pad files are made
    // as the firmware's own build makes them.
    std::vector<Bytes> files;
    for (const auto& f : contents.files) {
        if (!f.pad()) {
            files.emplace_back(volume.begin() + ptrdiff_t(f.offset),
                               volume.begin() + ptrdiff_t(f.end()));
        }
    }
    EXPECT_EQ(
        formats::LayOutFiles(volume, contents.header, contents.header.files_start, files, "pei"),
        volume);
}

TEST_F(Ovmf, InsertBeforeThePlatformPeimRebasesEveryLaterPeimAndRemoveUndoesIt) {
    formats::EditOptions o;
    o.lzma.level = 1; // quick; the stream stays one the firmware decodes
    formats::EditReport report;
    Bytes ffs = PeimFile(kNewFile);
    Bytes out = formats::InsertFile(Image(), kPeiVolume, ffs, formats::Where::Before, kPlatformPei,
                                    o, &report);
    EXPECT_EQ(out.size(), Image().size());
    EXPECT_EQ(report.base, kPeiBase);
    EXPECT_EQ(report.base_source, "linked images");
    EXPECT_TRUE(formats::ReadTree(out, "out").problems.empty());

    Bytes before = PeiVolume(Image());
    Bytes after = PeiVolume(out);
    ASSERT_EQ(report.recompressed.size(), 1u);
    auto files = formats::ReadVolume(after, "pei").files;
    size_t at = 0;
    while (at < files.size() && !formats::SameGuid(files[at].header.name, kNewFile)) {
        ++at;
    }
    ASSERT_LT(at, files.size());
    while (files[at + 1].pad()) {
        ++at;
    }
    EXPECT_TRUE(formats::SameGuid(files[at + 1].header.name, kPlatformPei));
    // Every image is linked where it now sits, the moved ones included.
    size_t moved = 0;
    for (const PeImage& i : Images(after)) {
        EXPECT_EQ(i.image_base, kPeiBase + i.offset) << formats::GuidToString(i.file);
    }
    for (const auto& r : report.rebased) {
        moved += formats::SameGuid(r.file, kNewFile) ? 0 : 1;
    }
    EXPECT_EQ(moved, 12u) << "the platform PEIM and the eleven behind it";
    // The recompressed stream carries the real size.
    EXPECT_EQ(formats::Get64(out, Decompress(out).stream + 5), 0xCE0090u);

    Bytes back = formats::RemoveFile(out, kNewFile, o);
    EXPECT_EQ(PeiVolume(back), before) << "insert then remove gives the PEI volume back";
    EXPECT_EQ(ByteView(back).subspan(0x348000).size(), 0x34000u);
    EXPECT_TRUE(std::equal(back.begin() + 0x348000, back.end(), Image().begin() + 0x348000))
        << "the reset-vector volume is left alone";
}
