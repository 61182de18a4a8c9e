// Small firmware volumes, files and images for the tests of the volume code
// and of the volume tool.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "formats/fv/ffs.h"
#include "formats/fv/ffs_image.h"
#include "formats/fv/fv.h"
#include "formats/fv/fv_image.h"
#include "formats/fv/tree.h"
#include "formats/base/guid.h"
#include "tests/formats/pe32_builder.h"

namespace fvtest {

using formats::Bytes;

inline EFI_GUID G(const char* text) {
    return *formats::ParseGuidText(text);
}

const EFI_GUID kVolumeName = G("6A5B4C3D-0000-4000-8000-00000000F001");
const EFI_GUID kFileA = G("AAAAAAAA-0000-4000-8000-000000000001");
const EFI_GUID kFileB = G("BBBBBBBB-0000-4000-8000-000000000002");
const EFI_GUID kFileC = G("CCCCCCCC-0000-4000-8000-000000000003");
const EFI_GUID kNewFile = G("DDDDDDDD-0000-4000-8000-000000000004");

// An empty FFS2 volume of `length` bytes, erase polarity 1, with an extended
// header naming it.
inline Bytes EmptyVolume(uint64_t length, const EFI_GUID& name = kVolumeName) {
    formats::FvHeaderSpec spec;
    spec.fv_length = length;
    spec.file_system_guid = formats::kFfs2Guid;
    spec.attributes = 0x0007FEFF; // 128-byte alignment, as the PEI volume of the firmware
    spec.block_size = 0x10;
    spec.ext_header_size = 20;
    spec.volume_name = name;
    Bytes header = formats::BuildFvHeader(spec);
    Bytes v(length, 0xFF);
    std::copy(header.begin(), header.end(), v.begin());
    return v;
}

// A volume holding `files` laid out by the library.
inline Bytes VolumeWith(uint64_t length, const std::vector<Bytes>& files) {
    Bytes v = EmptyVolume(length);
    auto h = formats::ReadVolumeHeader(v, "fixture");
    return formats::LayOutFiles(v, h, h.files_start, files, "fixture");
}

// A FREEFORM file holding one RAW section of `n` bytes of `fill`.
inline Bytes RawFile(const EFI_GUID& name, size_t n, uint8_t fill = 0x5A, uint8_t attributes = 0) {
    Bytes section = formats::BuildSection(formats::kSectionRaw, Bytes(n, fill));
    return formats::BuildFile(name, formats::kFileFreeform, attributes, section, true, false);
}

// A PEIM holding the small test driver, linked at `base`.
inline Bytes PeimFile(const EFI_GUID& name, uint32_t base = 0, bool flat = true) {
    pe32test::ImageSpec spec = pe32test::SmallDriver();
    if (flat) {
        // Each section's raw data at its RVA, covering its memory size.
        spec.sections[0].raw_offset = 0x200;
        spec.sections[1].raw_offset = 0x240;
        spec.sections[1].data.resize(0x40, 0x11);
    }
    spec.image_base = base;
    // The HIGHLOW word points at RVA 0x260: linked at `base` it holds base + 0x260.
    uint32_t target = base + 0x260;
    std::memcpy(spec.sections[0].data.data() + 0x10, &target, 4);
    Bytes pe = pe32test::BuildPe32(spec);
    formats::ImageFileSpec f;
    f.name = name;
    f.ui_name = "Test";
    f.flatten = true;
    if (!flat) {
        // Keep the image as it is: build the file around it by hand.
        Bytes area;
        formats::AppendSection(area, formats::BuildSection(formats::kSectionRaw, Bytes(0x18, 0)));
        formats::AppendSection(area, formats::BuildSection(formats::kSectionPe32, pe));
        return formats::BuildFile(name, formats::kFilePeim, 0x10, area, true, false);
    }
    return formats::BuildImageFile(pe, "test.efi", f);
}

// Offset in `volume` of the first PE32 image of the file at `offset`.
inline size_t ImageAt(const Bytes& volume, size_t offset) {
    auto h = formats::ReadFileHeader(formats::ByteView(volume).subspan(offset));
    formats::ByteView area =
        formats::ByteView(volume).subspan(offset + h->header_size, h->size - h->header_size);
    for (const auto& s : formats::ParseSections(area, "test")) {
        if (s.type == formats::kSectionPe32) {
            return offset + h->header_size + s.data_start();
        }
    }
    ADD_FAILURE() << "no PE32 section in the file at " << offset;
    return 0;
}

// The ImageBase of that image.
inline uint32_t ImageBaseAt(const Bytes& volume, size_t offset) {
    return formats::Get32(volume, ImageAt(volume, offset) + pe32test::kOpt + 28);
}

// The files of a volume, pad files left out.
inline std::vector<formats::VolumeFile> RealFiles(const Bytes& volume) {
    std::vector<formats::VolumeFile> out;
    for (const auto& f : formats::ReadVolume(volume, "test").files) {
        if (!f.pad()) {
            out.push_back(f);
        }
    }
    return out;
}

// The bytes of the first file named `name`, wherever it sits.
inline Bytes FileBytes(const Bytes& volume, const EFI_GUID& name) {
    Bytes found;
    formats::VisitFiles(volume, [&](const formats::VolumeFile& f, formats::ByteView b) {
        if (!formats::SameGuid(f.header.name, name)) {
            return false;
        }
        found.assign(b.begin(), b.end());
        return true;
    });
    return found;
}

// The message of the FormatError `f` throws ("" when it throws none).
template <class F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const formats::FormatError& e) {
        return e.what();
    }
    return "";
}

} // namespace fvtest
