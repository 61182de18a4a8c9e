/*
 * Finds the one volume or FSP component to move, checks that its current base is known from the
 * evidence, then copies the input and moves every linked image in it by the distance from the old
 * base to the new one. RebaseVolume walks the top volumes with FoundVolume, which counts the
 * volumes and copied sections around the match so that a nested or compressed volume can be
 * refused. RebaseFspComponent takes its range of top volumes from the FSP information header,
 * moves their images, then patches that header and its patch table by the same distance. Both fill
 * the caller's report, or a local one when none is passed.
 */
#include "formats/edit/volume_rebase.h"

#include <cctype>

#include "formats/edit/base.h"
#include "formats/edit/link.h"
#include "formats/base/guid.h"
#include "formats/fv/walk.h"

namespace formats {

namespace {

// The volume `ref` names, depth first, and whether it sits where it runs:
// not inside a section that is copied or decoded before use, and not
// inside another volume.
struct FoundVolume : TreeVisitor {
    explicit FoundVolume(const VolumeRef& r) : ref(r) {}
    // On a match the walk is stopped, and the counters are read afterwards as what surrounds the
    // match; a volume that does not match is counted here and uncounted in LeaveVolume.
    Next Volume(const TreeVolume& v) override {
        if (ref.Matches(v)) {
            found = &v;
            return Next::Stop;
        }
        volumes++;
        return Next::Enter;
    }
    void LeaveVolume(const TreeVolume&) override { volumes--; }
    // Every section is entered, whatever it holds, so that a volume inside a compressed section is
    // still found (and then refused); the copied count rises here and falls in LeaveSection, so it
    // holds only the sections enclosing the walk's place.
    Next Section(const TreeSection& s) override {
        copied += StaysInPlace(s.contents) ? 0 : 1;
        return Next::Enter;
    }
    void LeaveSection(const TreeSection& s) override { copied -= StaysInPlace(s.contents) ? 0 : 1; }

    const VolumeRef& ref;
    const TreeVolume* found = nullptr;
    int volumes = 0; // around the walk's place
    int copied = 0;  // sections around it that are not in place
};

// Moves the images of `v` (which sits at v.offset of `out`) by `delta`.
void MoveImages(const TreeVolume& v, Bytes& out, uint64_t delta, VolumeRebaseReport& r) {
    // The span is exactly the volume's bytes, from its offset for its header length, which is what
    // MoveVolumeImages takes as the root it addresses from v.offset.
    auto bytes = std::span<uint8_t>(out).subspan(size_t(v.offset), size_t(v.header.length));
    for (const auto& m : MoveVolumeImages(v, bytes, delta)) {
        r.images.push_back({m.first, m.second});
    }
}

// Refuses a volume whose base is not known for sure.
const VolumeBase& KnownBase(const VolumeBases& bases, const TreeVolume& v) {
    const VolumeBase& b = bases.at(&v);
    // An empty address means the evidence did not settle where the volume runs; its evidence text
    // goes into the message.
    if (!b.address) {
        throw FormatError(v.place + ": where it runs now is not known: " + b.evidence);
    }
    return b;
}

} // namespace

Bytes RebaseVolume(ByteView image, const VolumeRef& volume, uint64_t new_base,
                   VolumeRebaseReport* report) {
    VolumeRebaseReport local;
    VolumeRebaseReport& r = report ? *report : local;
    Tree tree = ReadTreeForEdit(image, kMaxDecompressedTotal);
    FoundVolume find(volume);
    // The loop ends at the first top volume whose walk reports a stop, which FoundVolume asks for
    // only on a match.
    for (const TreeVolume* top : TopVolumes(tree)) {
        if (Walk(*top, find)) {
            break;
        }
    }
    const TreeVolume* v = find.found;
    if (!v) {
        throw FormatError(volume.Text() + " not found");
    }
    // Counters above zero mean the match was reached through a copied section or another volume.
    if (find.copied > 0) {
        throw FormatError(v->place + ": sits in a compressed section, which is copied before it "
                                     "runs (its images are relocated where they land)");
    }
    if (find.volumes > 0) {
        throw FormatError(v->place + ": sits inside another volume, which moves with it (rebase "
                                     "that one)");
    }
    const VolumeBases bases = FindVolumeBases(tree);
    const VolumeBase& base = KnownBase(bases, *v);
    r.what = volume.Text();
    r.old_base = *base.address;
    r.new_base = new_base;
    r.evidence = base.source + ": " + base.evidence;
    Bytes out(image.begin(), image.end());
    // The distance wraps in unsigned arithmetic when the new base is lower, and adding it back
    // still lands on the new base: old 0xFF800000, new 0xFF700000 gives 0xFFFFFFFFFFF00000, and
    // 0xFF800000 plus that is 0xFF700000.
    MoveImages(*v, out, new_base - *base.address, r);
    return out;
}

Bytes RebaseFspComponent(ByteView image, char component, uint64_t new_base,
                         VolumeRebaseReport* report) {
    VolumeRebaseReport local;
    VolumeRebaseReport& r = report ? *report : local;
    Tree tree = ReadTreeForEdit(image, kMaxDecompressedTotal);
    std::vector<FspComponent> all = FindFspComponents(tree);
    const FspComponent* c = nullptr;
    for (const FspComponent& x : all) {
        // FSP 1.x: one component, whichever is asked for.
        if (x.header_revision < 3 || std::tolower(x.type) == std::tolower(component)) {
            c = &x;
            break;
        }
    }
    if (!c) {
        throw FormatError(std::string("no FSP-") + char(std::toupper(component)) +
                          " component in the image (" + std::to_string(all.size()) +
                          " FSP information headers)");
    }
    if (new_base > UINT32_MAX) {
        throw FormatError("an FSP component runs below 4 GiB, not at " + Hex(new_base));
    }
    VolumeBases bases = FindVolumeBases(tree);
    r.what = std::string("FSP-") + c->type;
    r.old_base = c->image_base;
    r.new_base = new_base;
    r.evidence = "FSP information header at " + Hex(c->header_offset);
    r.fsp = true;
    Bytes out(image.begin(), image.end());
    // Wraps like the volume distance when the component moves down; the images of every volume in
    // the component move by this one value.
    uint64_t delta = new_base - c->image_base;
    // The component's volumes are a run of top volumes in tree.volumes, from first_volume for
    // volume_count entries.
    for (size_t i = c->first_volume; i < c->first_volume + c->volume_count; ++i) {
        // The returned base is not used: the call is there only to throw when a volume's base is
        // unknown.
        KnownBase(bases, tree.volumes[i]); // the images agree with the header
        MoveImages(tree.volumes[i], out, delta, r);
    }
    // The header and patch table are patched in the same copy after all images moved.
    r.patches = PatchFspComponent(out, *c, uint32_t(delta));
    return out;
}

} // namespace formats
