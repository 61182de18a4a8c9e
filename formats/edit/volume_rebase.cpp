#include "formats/edit/volume_rebase.h"

#include <cctype>

#include "formats/edit/base.h"
#include "formats/edit/link.h"
#include "formats/base/guid.h"

namespace formats {

namespace {

// The volume named `name`, outside compressed sections, depth first.
bool Matches(const TreeVolume& v, const VolumeRef& ref) {
    if (ref.name) {
        return v.header.name && SameGuid(*v.header.name, *ref.name);
    }
    return !v.decompressed && v.offset == ref.offset && v.header.length != 0;
}

const TreeVolume* FindVolume(const std::vector<TreeVolume>& volumes, const VolumeRef& name,
                             bool& compressed);

const TreeVolume* FindInSections(const std::vector<TreeSection>& sections, const VolumeRef& name,
                                 bool& compressed) {
    for (const TreeSection& s : sections) {
        bool inside = compressed;
        compressed = compressed || !StaysInPlace(s.contents);
        const TreeVolume* v = FindVolume(s.volumes, name, compressed);
        if (!v) {
            v = FindInSections(s.children, name, compressed);
        }
        if (v) {
            return v;
        }
        compressed = inside;
    }
    return nullptr;
}

const TreeVolume* FindVolume(const std::vector<TreeVolume>& volumes, const VolumeRef& name,
                             bool& compressed) {
    for (const TreeVolume& v : volumes) {
        if (Matches(v, name)) {
            return &v;
        }
        for (const TreeFile& f : v.files) {
            if (const TreeVolume* in = FindInSections(f.sections, name, compressed)) {
                return in;
            }
        }
    }
    return nullptr;
}

// Moves the images of `v` (which sits at v.offset of `out`) by `delta`.
void MoveImages(const TreeVolume& v, Bytes& out, uint64_t delta, VolumeRebaseReport& r) {
    auto bytes = std::span<uint8_t>(out).subspan(size_t(v.offset), size_t(v.header.length));
    for (const auto& m : MoveVolumeImages(v, bytes, delta)) {
        r.images.push_back({m.first, m.second});
    }
}

// Refuses a volume whose base is not known for sure.
const VolumeBase& KnownBase(const VolumeBases& bases, const TreeVolume& v) {
    const VolumeBase& b = bases.at(&v);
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
    bool compressed = false;
    const TreeVolume* v = FindVolume(tree.volumes, volume, compressed);
    if (!v) {
        throw FormatError(volume.Text() + " not found");
    }
    if (compressed) {
        throw FormatError(v->place + ": sits in a compressed section, which is copied before it "
                                     "runs (its images are relocated where they land)");
    }
    if (v < tree.volumes.data() || v >= tree.volumes.data() + tree.volumes.size()) {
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
    uint64_t delta = new_base - c->image_base;
    for (size_t i = c->first_volume; i < c->first_volume + c->volume_count; ++i) {
        KnownBase(bases, tree.volumes[i]); // the images agree with the header
        MoveImages(tree.volumes[i], out, delta, r);
    }
    r.patches = PatchFspComponent(out, *c, uint32_t(delta));
    return out;
}

} // namespace formats
