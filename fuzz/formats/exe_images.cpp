// Fuzz target: the executable-image view (PE32, PE32+ and TE), on arbitrary
// files.
//
// Input: the file. A refusal, by any function, is one line naming the file
// and leaves the bytes it was given as they were. An accepted image:
//  - whose relocations patch bytes apart from each other, rebased (when it
//    is flat) to another base and back, is the same file again;
//  - laid out flat, parses, is flat and keeps its relocations;
//  - made into a TE image (when it can be), keeps its relocations' RVAs and
//    types (none when they are stripped), and linked with its first byte anywhere equals the PE
//    image rebased for the same RVA 0, behind the stripped headers.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "formats/exe/exe_image.h"
#include "support/fuzz_support.h"

namespace {

const std::string kName = "fuzz.efi";

// Runs `f`; false when it refused (with a proper one-line message).
bool Try(const std::function<void()>& f) {
    try {
        f();
        return true;
    } catch (const formats::FormatError& e) {
        const std::string what = e.what();
        FUZZ_CHECK(what.rfind(kName + ": ", 0) == 0);
        FUZZ_CHECK(what.size() > kName.size() + 2);
        FUZZ_CHECK(what.find('\n') == std::string::npos);
        return false;
    }
}

// Whether no two relocations patch a common byte (then moving there and
// back undoes itself: each patch adds modulo its own width).
bool PatchesApart(const formats::ExeImage& img) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const formats::ExeRelocation& r : img.relocations) {
        uint32_t width = r.type == formats::kRelocHighLow ? 4 : r.type == 0 ? 0 : 8;
        if (width != 0) {
            ranges.emplace_back(r.rva, uint64_t(r.rva) + width);
        }
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].first < ranges[i - 1].second) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> file(data, data + size);
    formats::ExeImage img;
    if (!Try([&] { img = formats::ExeImage::Parse(file, kName); })) {
        return 0;
    }
    FUZZ_CHECK(img.file_size == size);
    for (const formats::ExeRelocation& r : img.relocations) {
        FUZZ_CHECK(r.entry_offset + 2 <= size);
        FUZZ_CHECK(uint64_t(r.rva) + 8 <= img.size_of_image || r.type != formats::kRelocDir64);
    }

    // There and back.
    const uint64_t away = img.Is32Bit() ? 0xFFF81000u : 0x180000000u;
    // (A 32-bit TE image may claim a link address above 4 GiB, where it
    // cannot be moved back.)
    const bool can_return = !img.Is32Bit() || img.image_base <= UINT32_MAX;
    if (img.IsFlat() && PatchesApart(img) && can_return) {
        std::vector<uint8_t> moved = file;
        if (Try([&] { formats::RebaseImage(moved, away, kName); })) {
            formats::ExeImage there;
            FUZZ_CHECK(Try([&] { there = formats::ExeImage::Parse(moved, kName); }));
            FUZZ_CHECK(there.image_base == away);
            FUZZ_CHECK(Try([&] { formats::RebaseImage(moved, img.image_base, kName); }));
            FUZZ_CHECK(moved == file);
        } else {
            FUZZ_CHECK(moved == file);
        }
    }

    // Flat (a flat image is as large as the image in memory: up to 1 MiB
    // here, to keep executions quick).
    std::vector<uint8_t> flat;
    if (img.size_of_image <= (1u << 20) &&
        Try([&] { flat = formats::FlattenImage(file, kName); })) {
        const formats::ExeImage f = formats::ExeImage::Parse(flat, kName);
        FUZZ_CHECK(f.IsFlat());
        FUZZ_CHECK(f.relocations.size() == img.relocations.size());
        FUZZ_CHECK(!img.IsFlat() || flat == file);
    }

    // TE.
    std::vector<uint8_t> te;
    if (!img.IsTe() && Try([&] { te = formats::MakeTeImage(file, kName); })) {
        const formats::ExeImage t = formats::ExeImage::Parse(te, kName);
        FUZZ_CHECK(t.IsTe() && t.IsFlat());
        // (A stripped image's TE form has no relocation directory.)
        FUZZ_CHECK(t.RelocationsStripped() == img.RelocationsStripped());
        FUZZ_CHECK(t.relocations.size() ==
                   (img.RelocationsStripped() ? 0 : img.relocations.size()));
        for (size_t i = 0; i < t.relocations.size(); ++i) {
            FUZZ_CHECK(t.relocations[i].rva == img.relocations[i].rva);
            FUZZ_CHECK(t.relocations[i].type == img.relocations[i].type);
        }
        const uint32_t stripped = t.stripped_size;
        FUZZ_CHECK(std::equal(te.begin() + 40, te.end(), file.begin() + stripped));
        // Below 4 GiB, where images of both widths can go.
        const uint64_t at = 0x00820000u + (size & 0xFFF0);
        std::vector<uint8_t> pe = file;
        const bool te_linked = Try([&] { formats::LinkImageAt(te, at, kName); });
        const bool pe_linked = Try([&] { formats::RebaseImage(pe, t.RvaZeroAt(at), kName); });
        FUZZ_CHECK(te_linked == pe_linked);
        FUZZ_CHECK(std::equal(te.begin() + 40, te.end(), pe.begin() + stripped));
        if (te_linked) {
            FUZZ_CHECK(formats::ExeImage::Parse(te, kName).LinkedAt(at));
        }
    }
    return 0;
}
