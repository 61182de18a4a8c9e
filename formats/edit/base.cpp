#include "formats/edit/base.h"

#include "formats/fv/fsp.h"
#include "formats/edit/link.h"
#include "formats/base/guid.h"
#include "formats/fv/walk.h"

namespace formats {

namespace {

constexpr uint64_t kFourGiB = 0x100000000ull;

// What the linked images of a volume say.
struct ImageWord {
    std::optional<uint64_t> base; // when they agree
    size_t count = 0;
    std::string conflict; // when two disagree
    std::string first;    // "file X" of the first image
};

std::string FileOf(const LinkedImage& i) {
    return "file " + GuidToString(i.file);
}

ImageWord WordOfImages(const TreeVolume& v) {
    ImageWord w;
    for (const LinkedImage& i : LinkedImages(v)) {
        if (!w.base) {
            w.base = i.volume_base;
            w.first = FileOf(i);
        } else if (*w.base != i.volume_base && w.conflict.empty()) {
            w.conflict = w.first + "'s image is linked for the volume at " + Hex(*w.base) + ", " +
                         FileOf(i) + "'s for " + Hex(i.volume_base);
        }
        w.count++;
    }
    if (!w.conflict.empty()) {
        w.base.reset();
    }
    return w;
}

std::string Images(size_t n) {
    return std::to_string(n) + (n == 1 ? " linked image" : " linked images");
}
std::string ImagesAgree(size_t n) {
    return Images(n) + (n == 1 ? " agrees" : " agree");
}

// Decides the base of every volume as the walk meets it, from what its
// place says (an FSP header or the flash image for a top volume, the
// enclosing volume for one that sits in place in another) and its images.
class Finder : public TreeVisitor {
  public:
    Finder(const Tree& tree, const TreeVolume* target, std::optional<uint64_t> explicit_base)
        : tree_(tree), target_(target), explicit_(explicit_base) {}

    VolumeBases Run() {
        if (tree_.kind == ImageKind::FlashImage) {
            try {
                fsp_ = FindFspComponents(tree_);
            } catch (const FormatError& e) {
                fsp_error_ = e.what();
            }
            FlashTop();
        }
        // The volumes of a flash image or the one volume (an FFS file's are
        // not given a base).
        for (const TreeVolume* v : TopVolumes(tree_)) {
            Walk(*v, *this);
        }
        return std::move(bases_);
    }

    Next Volume(const TreeVolume& v) override {
        VolumeBase given;
        // Where the flash image is says nothing about a volume inside
        // another one.
        std::string unconfirmed;
        if (enclosing_.empty()) {
            size_t index = size_t(&v - tree_.volumes.data());
            for (const FspComponent& c : fsp_) {
                if (auto at = c.VolumeBase(tree_, index)) {
                    given = {at, "FSP header",
                             std::string("FSP-") + c.type + " information header at " +
                                 Hex(c.header_offset)};
                }
            }
            if (!given.address && top_confirmed_ && tree_.size <= kFourGiB) {
                given = {kFourGiB - tree_.size + v.offset, "flash image",
                         "it ends at 4 GiB: " + ImagesAgree(top_images_)};
            } else if (!given.address && tree_.kind == ImageKind::FlashImage) {
                unconfirmed = top_note_;
            }
        } else if (v.in_place && enclosing_.back().second) {
            const TreeVolume& outer = *enclosing_.back().first;
            given = {*enclosing_.back().second + (v.offset - outer.offset), "enclosing volume",
                     "it sits in place in a volume at a known address"};
        }
        VolumeBase b = Decide(v, given, unconfirmed);
        bases_[&v] = b;
        enclosing_.emplace_back(&v, b.address);
        return Next::Enter;
    }
    void LeaveVolume(const TreeVolume&) override { enclosing_.pop_back(); }

  private:
    // Whether the linked images of the flash image's own volumes agree with
    // its ending at 4 GiB.
    void FlashTop() {
        if (tree_.size > kFourGiB) {
            top_note_ = "the image is larger than 4 GiB";
            return;
        }
        for (const TreeVolume* v : TopVolumes(tree_)) {
            uint64_t top = kFourGiB - tree_.size + v->offset;
            for (const LinkedImage& i : LinkedImages(*v)) {
                if (i.volume_base != top) {
                    top_note_ =
                        "ending at 4 GiB would put " +
                        (v->header.name ? "volume " + GuidToString(*v->header.name) + " "
                                        : std::string("the volume at ") + Hex(v->offset) + " ") +
                        "at " + Hex(top) + ", but " + FileOf(i) + "'s image is linked for " +
                        Hex(i.volume_base);
                    top_images_ = 0;
                    return;
                }
                top_images_++;
            }
        }
        top_confirmed_ = top_images_ > 0;
        if (!top_confirmed_) {
            top_note_ = "no image linked in the flash image says it ends at 4 GiB";
        }
    }

    // The base of `v`, given what its place says (`given`); `unconfirmed`
    // says why the flash image's end does not give it.
    VolumeBase Decide(const TreeVolume& v, const VolumeBase& given,
                      const std::string& unconfirmed) const {
        VolumeBase b;
        ImageWord images = WordOfImages(v);
        if (&v == target_ && explicit_) {
            b = {explicit_, "--base", "given"};
        } else if (given.address) {
            b = given;
        } else if (images.base) {
            b = {images.base, "linked images", ImagesAgree(images.count)};
        } else if (!images.conflict.empty()) {
            b = {std::nullopt, "unknown", images.conflict, true};
        } else {
            b = {std::nullopt, "unknown",
                 unconfirmed.empty() ? "no image is linked in it" : unconfirmed};
        }
        // What was chosen must agree with the images.
        if (b.address && !images.conflict.empty()) {
            b = {std::nullopt, "unknown",
                 b.source + " says " + Hex(*b.address) + ", but " + images.conflict, true};
        } else if (b.address && images.base && *images.base != *b.address) {
            b = {std::nullopt, "unknown",
                 b.source + " says " + Hex(*b.address) + " (" + b.evidence + "), but " +
                     Images(images.count) + " (" + images.first + "'s first) are linked for " +
                     Hex(*images.base),
                 true};
        } else if (b.address && images.base && b.source != "linked images" &&
                   b.source != "flash image") {
            b.evidence += "; " + ImagesAgree(images.count);
        }
        if (!fsp_error_.empty() && b.source == "unknown") {
            b.evidence += " (" + fsp_error_ + ")";
        }
        return b;
    }

    const Tree& tree_;
    const TreeVolume* target_;
    std::optional<uint64_t> explicit_;
    std::vector<FspComponent> fsp_;
    std::string fsp_error_;
    bool top_confirmed_ = false;
    size_t top_images_ = 0;
    std::string top_note_;
    // The volumes around the walk's place, with their bases.
    std::vector<std::pair<const TreeVolume*, std::optional<uint64_t>>> enclosing_;
    VolumeBases bases_;
};

} // namespace

VolumeBases FindVolumeBases(const Tree& tree, const TreeVolume* target,
                            std::optional<uint64_t> explicit_base) {
    return Finder(tree, target, explicit_base).Run();
}

std::string DescribeBase(const VolumeBase& base) {
    if (!base.address) {
        return "base unknown (" + base.evidence + ")";
    }
    return "base " + Hex(*base.address) + " (" + base.source + ": " + base.evidence + ")";
}

} // namespace formats
