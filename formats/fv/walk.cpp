/*
 * Runs the depth-first walk over a tree and builds three finders on it. Each Walk overload asks
 * the visitor about its own node and goes into the children only on Enter. It returns true as soon
 * as a nested walk reports Stop, so a stop travels straight up and no Leave call follows it. Each
 * finder is a visitor that collects node pointers and returns Skip, which keeps it one level deep.
 */
#include "formats/fv/walk.h"

namespace formats {

namespace {

// Whether the walk goes on into the node: Stop ends the whole walk.
bool Enters(Next next, bool& stopped) {
    // Skip and Stop both give false; `stopped` tells the caller which, so the node's Walk returns
    // true only for Stop.
    stopped = next == Next::Stop;
    return next == Next::Enter;
}

} // namespace

bool Walk(const TreeVolume& volume, TreeVisitor& visitor) {
    bool stopped = false;
    if (!Enters(visitor.Volume(volume), stopped)) {
        return stopped;
    }
    for (const TreeFile& f : volume.files) {
        if (Walk(f, visitor)) {
            return true;
        }
    }
    // Reached only when no child stopped the walk; an early return skips Leave for this node and
    // for every node above it.
    visitor.LeaveVolume(volume);
    return false;
}

bool Walk(const TreeFile& file, TreeVisitor& visitor) {
    bool stopped = false;
    if (!Enters(visitor.File(file), stopped)) {
        return stopped;
    }
    for (const TreeSection& s : file.sections) {
        if (Walk(s, visitor)) {
            return true;
        }
    }
    visitor.LeaveFile(file);
    return false;
}

bool Walk(const TreeSection& section, TreeVisitor& visitor) {
    bool stopped = false;
    if (!Enters(visitor.Section(section), stopped)) {
        return stopped;
    }
    for (const TreeSection& s : section.children) {
        if (Walk(s, visitor)) {
            return true;
        }
    }
    // Nested sections come before volumes, so both lists of one section are walked in that order.
    for (const TreeVolume& v : section.volumes) {
        if (Walk(v, visitor)) {
            return true;
        }
    }
    visitor.LeaveSection(section);
    return false;
}

bool Walk(const Tree& tree, TreeVisitor& visitor) {
    // An FFS file input has no volumes, so the file alone is walked.
    if (tree.file) {
        return Walk(*tree.file, visitor);
    }
    for (const TreeVolume& v : tree.volumes) {
        if (Walk(v, visitor)) {
            return true;
        }
    }
    return false;
}

std::vector<const TreeVolume*> TopVolumes(const Tree& tree) {
    struct Top : TreeVisitor {
        std::vector<const TreeVolume*> out;
        Next Volume(const TreeVolume& v) override {
            out.push_back(&v);
            return Next::Skip;
        }
        Next File(const TreeFile&) override { return Next::Skip; } // an FFS file input
    } top;
    Walk(tree, top);
    return top.out;
}

std::vector<const TreeFile*> OwnFiles(const TreeVolume& volume) {
    struct Own : TreeVisitor {
        explicit Own(const TreeVolume& root) : volume(root) {}
        Next Volume(const TreeVolume& x) override {
            // Only the root volume is entered; Skip from File keeps any nested volume out of reach
            // anyway.
            return &x == &volume ? Next::Enter : Next::Skip;
        }
        Next File(const TreeFile& f) override {
            if (!f.file.pad()) {
                out.push_back(&f);
            }
            return Next::Skip;
        }
        const TreeVolume& volume;
        std::vector<const TreeFile*> out;
    } own(volume);
    Walk(volume, own);
    return own.out;
}

std::vector<const TreeSection*> OwnSections(const TreeFile& file) {
    struct Own : TreeVisitor {
        std::vector<const TreeSection*> out;
        Next Section(const TreeSection& s) override {
            out.push_back(&s);
            return Next::Skip;
        }
    } own;
    Walk(file, own);
    return own.out;
}

} // namespace formats
