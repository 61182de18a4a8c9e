#include "formats/edit/layout.h"

#include <algorithm>

#include "formats/base/guid.h"
#include "formats/edit/link.h"
#include "formats/fv/walk.h"

namespace formats::edit_detail {

namespace {

size_t Align8(size_t v) {
    return (v + 7) & ~size_t(7);
}

// Where the files of a volume land: those in front of `kept` stay as read,
// `files` (the rest, as they will be laid out) from `start`, at `offsets`,
// up to `end`.
struct Plan {
    size_t kept = 0;
    size_t start = 0;
    std::vector<Bytes> files;
    std::vector<size_t> offsets;
    size_t end = 0;
};

// The offsets of `plan.files` laid out from `plan.start`; refused when they
// do not fit.
void PlaceFiles(const TreeVolume& v, Plan& plan) {
    plan.offsets = PlanLayout(v.header, plan.start, plan.files, &plan.end);
    if (plan.end > v.header.length) {
        uint64_t need = 0;
        for (const auto& t : plan.files) {
            need += t.size();
        }
        throw FormatError(
            v.place + ": the edit does not fit: the volume has " + Hex(v.free_bytes()) +
            " bytes free, the files from " + Hex(plan.start) + " on need " + Hex(need) +
            " bytes with alignment " +
            (plan.end == SIZE_MAX ? "and the volume-top file" : "up to " + Hex(plan.end)) + " of " +
            Hex(v.header.length));
    }
}

// The plan of `slots` in `v`, laid out from the first one that is not as it
// was read; files made for their address are made where they land (their
// offset does not depend on their size).
Plan PlanVolume(const TreeVolume& v, const std::vector<const TreeFile*>& old,
                const std::vector<Slot>& slots, std::optional<uint64_t> located) {
    Plan plan;
    size_t& k = plan.kept;
    auto unchanged = [&](size_t i) {
        return slots[i].old_offset == old[i]->file.offset &&
               std::equal(slots[i].bytes.begin(), slots[i].bytes.end(), old[i]->bytes.begin(),
                          old[i]->bytes.end());
    };
    while (k < slots.size() && k < old.size() && unchanged(k)) {
        ++k;
    }
    plan.start = k == 0 ? v.header.files_start : Align8(size_t(old[k - 1]->file.end()));
    for (size_t i = k; i < slots.size(); ++i) {
        plan.files.push_back(slots[i].bytes);
    }
    PlaceFiles(v, plan);
    for (size_t i = 0; i < plan.files.size(); ++i) {
        if (AddressedFile* a = slots[k + i].addressed) {
            std::optional<uint64_t> at;
            if (located) {
                at = *located + plan.offsets[i];
            }
            plan.files[i] = a->make(at);
            a->address = at.value_or(0);
            PlaceFiles(v, plan);
        }
    }
    return plan;
}

// The free space of a volume as planned: behind the last file, or, with
// a volume-top file last, between the file in front of it and it (as
// FreeSpace reads it from a volume).
uint64_t PlannedFree(const TreeVolume& v, const std::vector<const TreeFile*>& old,
                     const Plan& plan) {
    struct Laid {
        uint64_t offset;
        uint64_t end;
        bool top;
    };
    std::vector<Laid> laid;
    for (size_t i = 0; i < plan.kept; ++i) {
        laid.push_back({old[i]->file.offset, old[i]->file.end(),
                        SameGuid(old[i]->file.header.name, kVolumeTopFileGuid)});
    }
    std::vector<Laid> planned;
    for (size_t i = 0; i < plan.files.size(); ++i) {
        planned.push_back({plan.offsets[i], plan.offsets[i] + plan.files[i].size(),
                           SameGuid(ReadFileHeader(plan.files[i])->name, kVolumeTopFileGuid)});
    }
    std::sort(planned.begin(), planned.end(),
              [](const Laid& a, const Laid& b) { return a.offset < b.offset; });
    laid.insert(laid.end(), planned.begin(), planned.end());
    if (!laid.empty() && laid.back().top) {
        uint64_t from =
            laid.size() > 1 ? Align8(size_t(laid[laid.size() - 2].end)) : v.header.files_start;
        return laid.back().offset - from;
    }
    return v.header.length - std::min<uint64_t>(plan.end, v.header.length);
}

// A volume whose files ask for more data alignment than its attributes
// give gets its alignment attribute raised, where it sits on a boundary
// of that alignment (in the input, or in the decompressed data holding
// it); elsewhere the edit is refused.
void Realign(const TreeVolume& v, const std::vector<Bytes>& laid, Bytes& volume,
             EditReport& report) {
    uint32_t need = 1;
    for (const auto& f : laid) {
        need = std::max(need, FileDataAlignment(ReadFileHeader(f)->attributes));
    }
    uint32_t have = VolumeAlignment(v.header.attributes);
    if (need <= have) {
        return;
    }
    if (v.offset % need != 0) {
        throw FormatError(v.place + ": a file asks for " + Hex(need) +
                          "-byte data alignment, the volume's attributes give " + Hex(have) +
                          ", and the volume cannot be realigned: it starts at " + Hex(v.offset) +
                          ", not on a " + Hex(need) + "-byte boundary");
    }
    uint32_t bits = 0;
    while ((1u << bits) < need) {
        ++bits;
    }
    uint32_t attributes = (v.header.attributes & ~kFvbAlignmentMask) | (bits << 16);
    Put32(volume, offsetof(records::FIRMWARE_VOLUME_HEADER, Attributes), attributes);
    FixVolumeChecksum(volume, v.header.header_length);
    report.realigned = {have, need};
}

// Links the images of a file that moved (or came in) to where it lands.
// A file that moves with images in it while the volume's address is not
// known (or its evidence disagrees) is refused: they would stay linked
// for where they were.
void Link(const TreeVolume& v, const Slot& slot, Bytes& file, size_t offset, bool target,
          Linking& linking) {
    const std::optional<uint64_t>& base = linking.base;
    if (slot.old_offset && *slot.old_offset == offset) {
        return;
    }
    auto h = ReadFileHeader(file);
    if (!RunsInPlace(h->type) && h->type != kFileVolumeImage) {
        return; // loaded into memory before it runs: the loader relocates it
    }
    if (!base && !(linking.rebase && slot.old_offset)) {
        return; // a new file stays as it is linked; nothing is rebased on request
    }
    TreeFile read;
    const TreeFile* node = slot.node;
    if (!node || !std::equal(file.begin(), file.end(), node->bytes.begin(), node->bytes.end())) {
        // A file the edit made or rebuilt, read under what is left of the
        // edit's decompression budget.
        VolumeFile f;
        f.offset = offset;
        f.header = *h;
        uint64_t used = 0;
        read = ReadFileNode(file, f, v.place + " > file " + GuidToString(h->name), linking.budget,
                            &used);
        linking.budget -= std::min(linking.budget, used);
        node = &read;
    }
    if (!base) {
        if (HoldsLinkedImages(*node)) {
            throw FormatError(v.place + ": file " + GuidToString(h->name) + " would move from " +
                              Hex(*slot.old_offset) + " to " + Hex(offset) +
                              " with images that run in place, but the volume's address is not "
                              "known: " +
                              linking.evidence + " (--base gives it)");
        }
        return;
    }
    std::optional<uint64_t> old_data;
    if (slot.old_offset) {
        old_data = *base + *slot.old_offset + h->header_size;
    } else if (!target) {
        return; // a rebuilt enclosing file: nothing in it runs in place here
    }
    Bytes copy = file;
    ImageMoves moved =
        RebaseFile(*node, copy, old_data, *base + offset + h->header_size, v.header.ffs3());
    file = std::move(copy);
    for (auto& m : moved) {
        linking.report.rebased.push_back({h->name, m.first, m.second});
    }
}

} // namespace

Bytes LayVolume(const TreeVolume& v, std::vector<Slot>& slots, std::optional<uint64_t> located,
                bool target, Linking& linking) {
    std::vector<const TreeFile*> old = OwnFiles(v);
    Plan plan = PlanVolume(v, old, slots, located);
    for (size_t i = 0; i < plan.files.size(); ++i) {
        Slot& slot = slots[plan.kept + i];
        if (!slot.old_offset && target) {
            linking.report.file_offset = plan.offsets[i];
        }
        Link(v, slot, plan.files[i], plan.offsets[i], target, linking);
        if (slot.addressed) {
            slot.addressed->laid = plan.files[i];
        }
    }
    Bytes out = LayOutFiles(v.bytes, v.header, plan.start, plan.files, v.place);
    if (target) {
        Realign(v, plan.files, out, linking.report);
    }
    linking.report.volumes.push_back(
        {v.place, v.header.name, v.header.length, v.free_bytes(), PlannedFree(v, old, plan)});
    return out;
}

} // namespace formats::edit_detail
