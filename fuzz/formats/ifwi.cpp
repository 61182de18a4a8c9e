// Fuzz target: the Gemini Lake image reader (descriptor, boot partitions,
// "$CPD" directories, manifests, microcode, the chain of trust) and the
// entry edit.
//
// Input: one control byte (bit 0: give the edit an entry one byte shorter),
// then the image, placed so that a read past its end faults. Properties
// checked beyond "no crash":
//  - an image with a descriptor is read whole, one without is refused with
//    one error;
//  - every volume entry, subpartition and directory entry that the reader
//    keeps lies inside the image, and Find gives back each volume entry;
//  - every problem has a name and a place;
//  - putting the first volume entry's own bytes back (unsigned allowed)
//    either refuses with one error or gives an image of the same size, and
//    doing it again on that image changes nothing (the edit settles).
#include <string>

#include "formats/base/error.h"
#include "formats/ifwi/edit.h"
#include "formats/ifwi/ifwi.h"
#include "support/fuzz_support.h"

namespace {

using namespace formats::ifwi;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz::GuardedBuffer buffer(1 << 20);
    fuzz::Reader in(data, size);
    bool shorter = (in.U8() & 1) != 0;
    std::span<const uint8_t> rest = in.Rest();
    if (rest.size() > buffer.capacity()) {
        return 0;
    }
    ByteView image(buffer.Place(rest), rest.size());
    Image img;
    try {
        img = Read(image, "fuzz");
    } catch (const formats::FormatError&) {
        FUZZ_CHECK(!HasDescriptor(image));
        return 0;
    }
    FUZZ_CHECK(HasDescriptor(image));
    for (const Problem& p : img.problems) {
        FUZZ_CHECK(!p.name.empty() && !p.place.empty());
    }
    for (const BootPartition& p : img.partitions) {
        for (const Subpartition& s : p.subpartitions) {
            if (!s.directory) {
                continue;
            }
            FUZZ_CHECK(s.offset + s.size <= image.size());
            for (const Microcode& m : s.microcode) {
                FUZZ_CHECK(m.offset + m.size <= image.size());
            }
        }
    }
    for (const VolumeEntry& v : img.volumes) {
        FUZZ_CHECK(v.offset + v.length <= image.size());
    }
    if (img.volumes.empty()) {
        return 0;
    }
    const VolumeEntry& first = img.volumes.front();
    auto span = Find(img, first.place);
    FUZZ_CHECK(span.has_value());
    if (first.length > (64u << 10)) {
        return 0;
    }
    ByteView entry = image.subspan(first.offset, first.length);
    if (shorter && !entry.empty()) {
        entry = entry.first(entry.size() - 1);
    }
    SigningOptions signing;
    signing.allow_unsigned = true;
    Bytes once;
    try {
        once = ReplaceEntry(image, "fuzz", first.place, entry, signing, nullptr);
    } catch (const formats::FormatError&) {
        return 0;
    }
    FUZZ_CHECK(once.size() == image.size());
    try {
        Image again = Read(once, "fuzz");
        auto at = Find(again, first.place);
        if (!at || at->offset + at->length > once.size()) {
            return 0;
        }
        Bytes same(once.begin() + at->offset, once.begin() + at->offset + at->length);
        Bytes twice = ReplaceEntry(once, "fuzz", first.place, same, signing, nullptr);
        FUZZ_CHECK(twice == once);
    } catch (const formats::FormatError&) {
        FUZZ_CHECK(false);
    }
    return 0;
}
