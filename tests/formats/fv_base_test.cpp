// Where a volume runs and moving images there: the base evidence (FSP
// information header, linked images, a flash image ending at 4 GiB only where
// they agree) and its refusals, TE and PE32+ images moved by edits, `rebase`
// of volumes and FSP components, on volumes made here and on Debian's
// AAVMF (AArch64) and AAVMF32 (ARM) images. Every moved image is compared
// with a relocation done here from its own relocation blocks.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>

#include "formats/exe/exe_image.h"
#include "formats/edit/base.h"
#include "formats/edit/edit.h"
#include "formats/edit/volume_rebase.h"
#include "tests/formats/fv_fixture.h"

using namespace fvtest;
using formats::ByteView;

namespace {

// ---- Images found and relocated here, apart from the library ----

// The relocation blocks of a PE32, PE32+ or TE image, read by fixed offsets,
// and the shift from an RVA to its file offset.
std::vector<pe32test::RelocBlock> BlocksOf(const Bytes& img, uint32_t& shift) {
    uint32_t rva = 0, size = 0;
    shift = 0;
    if (img[0] == 'V') {
        shift = pe32test::Get16(img, 6) - 40;
        rva = pe32test::Get32(img, 24);
        size = pe32test::Get32(img, 28);
    } else {
        uint32_t opt = pe32test::Get32(img, 0x3C) + 24;
        uint32_t dirs = opt + (pe32test::Get16(img, opt) == 0x20B ? 112 : 96);
        rva = pe32test::Get32(img, dirs + 40);
        size = pe32test::Get32(img, dirs + 44);
    }
    std::vector<pe32test::RelocBlock> blocks;
    for (uint32_t at = rva - shift; at < rva - shift + size;) {
        pe32test::RelocBlock b;
        b.page = pe32test::Get32(img, at);
        uint32_t block = pe32test::Get32(img, at + 4);
        for (uint32_t e = 8; e < block; e += 2) {
            b.entries.push_back(pe32test::Get16(img, at + e));
        }
        blocks.push_back(b);
        at += block;
    }
    return blocks;
}

// `img` moved by `delta`: its relocations and its ImageBase.
Bytes Moved(Bytes img, uint64_t delta) {
    uint32_t shift = 0;
    const auto blocks = BlocksOf(img, shift);
    pe32test::ReferenceRelocate(img, blocks, delta, shift);
    if (img[0] == 'V') {
        pe32test::Put64(img, 16, pe32test::Get64(img, 16) + delta);
    } else {
        uint32_t opt = pe32test::Get32(img, 0x3C) + 24;
        if (pe32test::Get16(img, opt) == 0x20B) {
            pe32test::Put64(img, opt + 24, pe32test::Get64(img, opt + 24) + delta);
        } else {
            pe32test::Put32(img, opt + 28, uint32_t(pe32test::Get32(img, opt + 28) + delta));
        }
    }
    return img;
}

struct Placed {
    size_t offset; // of the image in the input
    Bytes bytes;
};

// Every PE32 and TE image of the files of the image's volumes (and the
// volumes in them, outside compressed sections), by file name.
std::map<std::string, Placed> ImagesOf(const Bytes& image) {
    std::map<std::string, Placed> out;
    formats::Tree tree = formats::ReadTree(image, "t");
    std::function<void(const std::vector<formats::TreeVolume>&)> volumes;
    std::function<void(const std::vector<formats::TreeSection>&, const std::string&)> sections =
        [&](const std::vector<formats::TreeSection>& list, const std::string& file) {
            for (const auto& s : list) {
                if (s.decompressed) {
                    continue;
                }
                if (s.section.type == formats::kSectionPe32 ||
                    s.section.type == formats::kSectionTe) {
                    out[file] = {size_t(s.offset + s.section.header_size),
                                 Bytes(s.data().begin(), s.data().end())};
                }
                sections(s.children, file);
                volumes(s.volumes);
            }
        };
    volumes = [&](const std::vector<formats::TreeVolume>& list) {
        for (const auto& v : list) {
            for (const auto& f : v.files) {
                sections(f.sections, formats::GuidToString(f.file.header.name));
            }
        }
    };
    volumes(tree.volumes);
    return out;
}

// Every image of `after` is its counterpart in `before` moved by how far it
// moved in the file (plus `extra`); returns how many moved.
size_t CheckMoves(const Bytes& before, const Bytes& after, int64_t extra = 0) {
    auto old_images = ImagesOf(before);
    size_t moved = 0;
    for (const auto& [name, now] : ImagesOf(after)) {
        auto it = old_images.find(name);
        if (it == old_images.end()) {
            continue;
        }
        int64_t delta = int64_t(now.offset) - int64_t(it->second.offset) + extra;
        EXPECT_EQ(now.bytes, Moved(it->second.bytes, uint64_t(delta))) << "file " << name;
        moved += delta != 0;
    }
    return moved;
}

// ---- Volumes made here ----

const EFI_GUID kFspHeaderFile = G("912740BE-2284-4734-B971-84B027353F0C");

// A PEIM holding the flat small driver as a TE image (as `ffs --te` makes);
// without relocations, may it move (an empty relocation directory) or not
// (stripped).
enum class Relocs { Some, NoneToApply, Stripped };
Bytes TePeim(const EFI_GUID& name, Relocs relocs = Relocs::Some) {
    pe32test::ImageSpec spec = pe32test::SmallDriver();
    spec.sections[0].raw_offset = 0x200;
    spec.sections[1].raw_offset = 0x240;
    spec.sections[1].data.resize(0x40, 0x11);
    if (relocs != Relocs::Some) {
        spec.relocs.clear();
    }
    Bytes pe = pe32test::BuildPe32(spec);
    if (relocs == Relocs::Stripped) {
        pe32test::Put16(pe, pe32test::kCoff + 18, 0x2103);
    }
    formats::ImageFileSpec f;
    f.name = name;
    f.ui_name = "Te";
    f.te = true;
    return formats::BuildImageFile(pe, "te.efi", f);
}

// Links every image of the volume at the start of `image` for the volume
// sitting at `base` (one that may not move is built there: its ImageBase
// written).
void LinkAll(Bytes& image, uint64_t base) {
    for (auto& [name, p] : ImagesOf(image)) {
        auto bytes = std::span<uint8_t>(image).subspan(p.offset, p.bytes.size());
        formats::ExeImage view = formats::ExeImage::Parse(bytes, name);
        if (view.RelocationsStripped()) {
            pe32test::Put64(image, p.offset + view.image_base_offset,
                            view.RvaZeroAt(base + p.offset));
        } else {
            formats::LinkImageAt(bytes, base + p.offset, name);
        }
    }
}

// The FSP information header file: FSPH (ImageBase, ImageSize, FSP-M), a
// patch table with one entry naming the 32-bit word at `patched` of the
// component, and that word (an address in the component) behind it.
Bytes FspHeaderFile(uint32_t base, uint32_t size, uint32_t patched) {
    formats::records::FspInfoHeader h{};
    h.Signature = formats::records::kFspInfoSignature;
    h.HeaderLength = sizeof h;
    h.HeaderRevision = 3;
    h.ImageSize = size;
    h.ImageBase = base;
    h.ComponentAttribute = 0x2000; // FSP-M
    Bytes data(sizeof h);
    std::memcpy(data.data(), &h, sizeof h);
    formats::records::FspPatchTable t{formats::records::kFspPatchSignature, 16, 1, 0, 1};
    data.resize(data.size() + sizeof t + 8);
    std::memcpy(data.data() + sizeof h, &t, sizeof t);
    std::memcpy(data.data() + sizeof h + sizeof t, &patched, 4);
    uint32_t address = base + 0x100;
    std::memcpy(data.data() + sizeof h + sizeof t + 4, &address, 4);
    return formats::BuildFile(kFspHeaderFile, formats::kFileRaw, 0,
                              formats::BuildSection(formats::kSectionRaw, data), true, false);
}

constexpr uint64_t kVolumeLength = 0x8000;
constexpr uint64_t kLinked = 0xFEF71000; // not where a flash image ending at 4 GiB puts it
// The information header's place in the volume, and the word its patch
// table names.
constexpr uint32_t kHeader = 0x7C;
constexpr uint32_t kPatched = kHeader + 88 + 12 + 4;

// A flash image: one volume of three TE PEIMs linked for kLinked, then
// erased space (so that ending at 4 GiB would put the volume elsewhere).
Bytes FlashWithTe(bool fsp = false) {
    std::vector<Bytes> files;
    if (fsp) {
        files.push_back(FspHeaderFile(uint32_t(kLinked), kVolumeLength, kPatched));
    }
    for (const EFI_GUID& g : {kFileA, kFileB, kFileC}) {
        files.push_back(TePeim(g));
    }
    Bytes flash = VolumeWith(kVolumeLength, files);
    LinkAll(flash, kLinked);
    flash.resize(flash.size() + 0x10000, 0xFF);
    return flash;
}

std::string Base(const Bytes& image) {
    formats::Tree tree = formats::ReadTree(image, "t");
    return formats::DescribeBase(formats::FindVolumeBases(tree).at(&tree.volumes[0]));
}

TEST(VolumeBase, TheEvidenceInOrder) {
    EXPECT_EQ(Base(FlashWithTe()), "base 0xFEF71000 (linked images: 3 linked images agree)");
    EXPECT_EQ(Base(FlashWithTe(true)),
              "base 0xFEF71000 (FSP header: FSP-M information header at 0x7C; 3 linked images "
              "agree)");
    Bytes loose = VolumeWith(kVolumeLength, {TePeim(kFileA)});
    loose.resize(loose.size() + 0x1000, 0xFF);
    EXPECT_EQ(Base(loose),
              "base unknown (no image linked in the flash image says it ends at 4 GiB)");
    LinkAll(loose, 0x100000000ull - loose.size());
    EXPECT_EQ(Base(loose),
              "base 0xFFFF7000 (flash image: it ends at 4 GiB: 1 linked image agrees)");
}

// Every edit either refuses, naming the evidence, or leaves each moved image
// equal to the relocation done here; an insert then a removal gives the
// bytes back.
TEST(VolumeBase, EditsOfTeImagesLinkedAwayFromTheFlashTop) {
    const Bytes flash = FlashWithTe();
    Bytes removed = formats::RemoveFile(flash, kFileA, {});
    EXPECT_EQ(CheckMoves(flash, removed), 2u);

    formats::EditReport r;
    Bytes inserted = formats::InsertFile(flash, kVolumeName, TePeim(kNewFile),
                                         formats::Where::Before, kFileB, {}, &r);
    EXPECT_EQ(r.base, kLinked);
    EXPECT_EQ(r.base_source, "linked images");
    EXPECT_EQ(CheckMoves(flash, inserted), 2u);
    auto images = ImagesOf(inserted);
    const Placed& added = images.at(formats::GuidToString(kNewFile));
    EXPECT_TRUE(formats::ExeImage::Parse(added.bytes, "new").LinkedAt(kLinked + added.offset));
    EXPECT_EQ(formats::RemoveFile(inserted, kNewFile, {}), flash);

    // The images disagree: one of them was linked for somewhere else.
    Bytes split = flash;
    const Placed c = ImagesOf(split).at(formats::GuidToString(kFileC));
    formats::LinkImageAt(std::span<uint8_t>(split).subspan(c.offset, c.bytes.size()),
                         0x10000 + c.offset, "c");
    std::string error = ErrorOf([&] { formats::RemoveFile(split, kFileA, {}); });
    EXPECT_NE(error.find("would move from"), std::string::npos) << error;
    EXPECT_NE(error.find("'s for 0x10000"), std::string::npos) << error;

    // --base against the images.
    formats::EditOptions wrong;
    wrong.base = 0xFFFF0000;
    error = ErrorOf([&] { formats::RemoveFile(flash, kFileA, wrong); });
    EXPECT_NE(error.find("--base says 0xFFFF0000 (given), but 3 linked images"), std::string::npos)
        << error;
}

// A TE image without relocations moves when its (empty) relocation
// directory says it may, and is refused when it says it may not.
TEST(VolumeBase, TeImagesWithoutRelocations) {
    for (Relocs relocs : {Relocs::NoneToApply, Relocs::Stripped}) {
        Bytes flash = VolumeWith(kVolumeLength, {TePeim(kFileA), TePeim(kFileB, relocs)});
        LinkAll(flash, kLinked);
        flash.resize(flash.size() + 0x1000, 0xFF);
        std::string error = ErrorOf([&] {
            Bytes out = formats::RemoveFile(flash, kFileA, {});
            EXPECT_EQ(CheckMoves(flash, out), 1u);
        });
        if (relocs == Relocs::Stripped) {
            EXPECT_NE(error.find("but carries no relocations"), std::string::npos) << error;
        } else {
            EXPECT_EQ(error, "");
        }
    }
}

TEST(VolumeBase, RebaseAnFspComponentAndAVolume) {
    const Bytes flash = FlashWithTe(true);
    constexpr uint64_t kNew = 0xFEE00000;
    formats::VolumeRebaseReport r;
    Bytes out = formats::RebaseFspComponent(flash, 'm', kNew, &r);
    EXPECT_EQ(r.images.size(), 3u);
    EXPECT_EQ(r.patches.applied, 1u);
    EXPECT_EQ(CheckMoves(flash, out, int64_t(kNew - kLinked)), 3u);
    EXPECT_EQ(pe32test::Get32(out, kPatched), uint32_t(kNew) + 0x100);
    EXPECT_EQ(pe32test::Get32(out, kHeader + 0x1C), uint32_t(kNew));
    EXPECT_EQ(Base(out), "base 0xFEE00000 (FSP header: FSP-M information header at 0x7C; 3 linked "
                         "images agree)");
    EXPECT_EQ(formats::RebaseFspComponent(out, 'M', kLinked), flash);

    Bytes moved = formats::RebaseVolume(FlashWithTe(), kVolumeName, kNew, &r);
    EXPECT_EQ(r.old_base, kLinked);
    EXPECT_EQ(Base(moved), "base 0xFEE00000 (linked images: 3 linked images agree)");
    EXPECT_EQ(ErrorOf([&] { formats::RebaseFspComponent(FlashWithTe(), 's', kNew); }),
              "no FSP-S component in the image (0 FSP information headers)");
}

// A PE32+ image of the X64 sample program as a PEIM, in a volume linked at
// a base above 4 GiB: an insert in front of it moves it by DIR64
// relocations.
TEST(VolumeBase, Pe32PlusImagesMove) {
    std::ifstream in(std::string(PEI_EXE_SAMPLES) + "/x64_low.efi", std::ios::binary);
    Bytes pe((std::istreambuf_iterator<char>(in)), {});
    ASSERT_FALSE(pe.empty());
    formats::ImageFileSpec f;
    f.name = kFileB;
    f.ui_name = "X64";
    Bytes volume = VolumeWith(kVolumeLength, {RawFile(kFileA, 0x10), BuildImageFile(pe, "x64", f)});
    LinkAll(volume, 0x180000000);
    formats::EditReport r;
    Bytes out = formats::InsertFile(volume, kVolumeName, RawFile(kNewFile, 0x300),
                                    formats::Where::Before, kFileB, {}, &r);
    EXPECT_EQ(r.base, 0x180000000u);
    ASSERT_EQ(r.rebased.size(), 1u);
    EXPECT_EQ(CheckMoves(volume, out), 1u);
}

// ---- Debian's ARM firmware: flash at 0, PEIMs as TE images run in place ----

Bytes ReadImage(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path
                    << " is missing: install Debian's qemu-efi-aarch64 and qemu-efi-arm "
                       "(scripts/setup.sh does)";
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(Aavmf, RemovalsMoveEveryTeImageLikeTheRelocationHere) {
    const EFI_GUID kCpuPei = G("2FD8B7AD-F8FA-4021-9FC0-0AA572147CDC");
    for (const char* path :
         {"/usr/share/AAVMF/AAVMF_CODE.fd", "/usr/share/AAVMF/AAVMF32_CODE.fd"}) {
        SCOPED_TRACE(path);
        Bytes image = ReadImage(path);
        if (image.empty()) {
            continue;
        }
        formats::EditReport r;
        Bytes out = formats::RemoveFile(image, kCpuPei, {}, &r);
        EXPECT_EQ(r.base, 0x1000u) << "flash at 0, the volume behind 4 KiB";
        EXPECT_EQ(r.base_source, "linked images");
        EXPECT_GE(r.rebased.size(), 5u);
        EXPECT_EQ(CheckMoves(image, out), r.rebased.size());
    }
}

} // namespace
