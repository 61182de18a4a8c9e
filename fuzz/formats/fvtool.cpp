// Fuzz target: the volume tool's reading and editing of firmware images.
//
// Input: three control bytes (which volume to edit, where to insert, what
// to insert), then the image (a flash image, a volume or an FFS file). The
// image is placed so that a read past its end faults. Each input is listed
// (the whole tree, LZMA sections decoded) and a file is inserted into one of
// its named volumes outside compressed sections (with the rebasing of the
// files it moves). Properties checked beyond "no crash":
//  - listing gives a tree or refuses with one error;
//  - an insert either refuses with a message or gives an image of the same
//    size that holds the new file's bytes;
//  - removing the file again and repeating insert and removal gives the
//    same bytes (an edit's layout is stable).
#include <cstring>
#include <string>
#include <vector>

#include "formats/edit/edit.h"
#include "formats/fv/tree.h"
#include "formats/fv/walk.h"
#include "formats/base/guid.h"
#include "support/fuzz_support.h"

namespace {

using formats::Bytes;
using formats::ByteView;

// Decoded data per input: small enough that every buffer of an input comes
// from the sanitizer's pooled allocator (large blocks mapped and unmapped per
// input trip the i386 runtime under qemu-i386, see docs/fuzzing.md).
constexpr uint64_t kDecompressLimit = 64u << 10;
constexpr EFI_GUID kNewFile = {
    0xDDDDDDDD, 0x0000, 0x4000, {0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04}};

// Volumes to edit: those outside compressed sections. Editing one inside
// compresses again, and liblzma's encoder takes blocks of several hundred
// KiB per input (see kDecompressLimit); the tests cover that path. Finding
// the target still decodes every LZMA section on the way.
struct NamedVolumes : formats::TreeVisitor {
    formats::Next Volume(const formats::TreeVolume& v) override {
        if (v.header.name) {
            names.push_back(*v.header.name);
        }
        return formats::Next::Enter;
    }
    formats::Next Section(const formats::TreeSection& s) override {
        return s.decoded_size ? formats::Next::Skip : formats::Next::Enter;
    }
    std::vector<EFI_GUID> names;
};

bool Holds(ByteView image, const Bytes& file) {
    bool found = false;
    formats::VisitFiles(
        image,
        [&](const formats::VolumeFile& f, ByteView bytes) {
            if (!formats::SameGuid(f.header.name, kNewFile)) {
                return false;
            }
            found =
                bytes.size() == file.size() && std::equal(bytes.begin(), bytes.end(), file.begin());
            return true;
        },
        kDecompressLimit);
    return found;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::GuardedBuffer buffer(1 << 20);
    fuzz::Reader in(data, size);
    uint8_t which = in.U8();
    uint8_t where = in.U8();
    uint8_t payload = in.U8();
    std::span<const uint8_t> rest = in.Rest();
    if (rest.size() > buffer.capacity()) {
        return 0;
    }
    ByteView image(buffer.Place(rest), rest.size());

    formats::Tree tree;
    try {
        tree = formats::ReadTree(image, "fuzz", kDecompressLimit);
    } catch (const formats::FormatError&) {
        return 0; // no volume, not a file
    }
    if (formats::VisitFiles(tree, [](const formats::VolumeFile& f, ByteView) {
            return formats::SameGuid(f.header.name, kNewFile);
        })) {
        return 0; // the new file's name is taken: the checks below could not tell them apart
    }
    NamedVolumes named;
    for (const formats::TreeVolume* v : formats::TopVolumes(tree)) {
        formats::Walk(*v, named);
    }
    const std::vector<EFI_GUID>& volumes = named.names;
    if (volumes.empty()) {
        return 0;
    }
    EFI_GUID target = volumes[which % volumes.size()];

    // The new file: RAW data of a size the input picks, or a file of the
    // largest alignment the small volumes of the seeds can take.
    Bytes body(size_t(payload & 0x3F) * 4 + 1, 0x5A);
    uint8_t attributes = (payload & 0x40) ? 0x10 : 0x00; // data on 128 bytes
    Bytes section = formats::BuildSection(formats::kSectionRaw, body);
    Bytes file =
        formats::BuildFile(kNewFile, formats::kFileFreeform, attributes, section, true, false);

    formats::Where w = formats::Where(where % 3);
    EFI_GUID anchor = {};
    if (w != formats::Where::End) {
        // An anchor from the target volume when there is one, else a name
        // that is nowhere.
        for (const formats::TreeVolume* v : formats::TopVolumes(tree)) {
            if (!v->header.name || !formats::SameGuid(*v->header.name, target)) {
                continue;
            }
            auto files = formats::OwnFiles(*v);
            if (!files.empty()) {
                anchor = files[(where / 3) % files.size()]->file.header.name;
            }
        }
    }
    formats::EditOptions options;
    options.lzma.level = 0;
    options.max_decompressed = kDecompressLimit;
    Bytes inserted;
    try {
        inserted = formats::InsertFile(image, target, file, w, anchor, options);
    } catch (const formats::FormatError& e) {
        FUZZ_CHECK(std::strlen(e.what()) > 0);
        return 0;
    }
    FUZZ_CHECK(inserted.size() == image.size());
    FUZZ_CHECK(Holds(inserted, file));

    // Insert and remove settle on one layout: a second round changes nothing.
    Bytes removed = formats::RemoveFile(inserted, kNewFile, options);
    FUZZ_CHECK(!Holds(removed, file));
    Bytes again = formats::InsertFile(removed, target, file, w, anchor, options);
    FUZZ_CHECK(formats::RemoveFile(again, kNewFile, options) == removed);
    return 0;
}
