/*
 * Turns a parsed firmware tree into ordered JSON and then prints that JSON as indented text.
 * TreeJson walks the tree once, recursing from volume to file to section and on into nested
 * sections and volumes. Each FFS volume's base comes from a single VolumeBases map that is
 * computed from the whole tree. The printers read only the JSON, so the keys the builders choose
 * to write decide what the text shows: a volume without "size" prints as unreadable, and "files"
 * or "nv" picks how its body is printed. Problems stay on the node they were found in, and base
 * conflicts are added to the top-level list.
 */
#include "list.h"

#include "formats/edit/base.h"
#include "formats/base/guid.h"

namespace fvtool {

namespace {

using Json = nlohmann::ordered_json;
using formats::Hex;

// The state bits are tested in a fixed order and the first one set decides the text. With erase
// polarity 1 the byte is inverted first, so a byte still all ones (0xFF) becomes 0 and reads
// "under construction".
std::string StateText(uint8_t state, bool polarity) {
    uint8_t s = polarity ? uint8_t(~state) : state;
    // This order lets a later state override an earlier one: a file with both the deleted and the
    // data-valid bits set shows "deleted".
    if (s & formats::kStateHeaderInvalid) {
        return "header invalid";
    }
    if (s & formats::kStateDeleted) {
        return "deleted";
    }
    if (s & formats::kStateMarkedForUpdate) {
        return "marked for update";
    }
    if (s & formats::kStateDataValid) {
        return "valid";
    }
    if (s & formats::kStateHeaderValid) {
        return "header only";
    }
    return "under construction";
}

// Declared ahead because sections can hold volumes and volumes hold files with sections, so the
// two builders call each other.
Json VolumeJson(const formats::TreeVolume& v, const formats::VolumeBases& bases);

// Which keys a section gets depends on its type. Children and embedded volumes are built by
// recursing, and the same bases map is passed down so nested FFS volumes can still find their
// base.
Json SectionJson(const formats::TreeSection& t, const formats::VolumeBases& bases) {
    const formats::Section& s = t.section;
    Json j;
    j["type"] = formats::SectionTypeName(s.type);
    j["offset"] = t.offset;
    if (t.decompressed) {
        j["in_decompressed_data"] = true;
    }
    j["size"] = s.size;
    // Only GUID-defined sections carry a GUID, a data offset and attributes; PrintSection uses the
    // "guid" key to decide whether to print them.
    if (s.type == formats::kSectionGuidDefined) {
        j["guid"] = formats::GuidToString(s.guid);
        j["data_offset"] = s.data_offset;
        j["attributes"] = s.guided_attributes;
    }
    if (s.type == formats::kSectionCompression) {
        j["compression_type"] = s.compression_type;
        j["uncompressed_length"] = s.uncompressed_length;
    }
    // "method" is written only when a codec was identified, and "decompressed_size" only when
    // decoding produced a size; a section that failed to decode has neither.
    if (t.codec != formats::Codec::None) {
        j["method"] = formats::CodecName(t.codec);
    }
    if (t.decoded_size) {
        j["decompressed_size"] = *t.decoded_size;
    }
    if (!t.text.empty()) {
        j["text"] = t.text;
    }
    if (!t.children.empty()) {
        Json c = Json::array();
        for (const auto& x : t.children) {
            c.push_back(SectionJson(x, bases));
        }
        j["sections"] = c;
    }
    if (!t.volumes.empty()) {
        Json c = Json::array();
        for (const auto& x : t.volumes) {
            c.push_back(VolumeJson(x, bases));
        }
        j["volumes"] = c;
    }
    if (!t.problems.empty()) {
        j["problems"] = t.problems;
    }
    return j;
}

// `polarity` is the containing volume's erase polarity, which is needed to read the state byte the
// right way round.
Json FileJson(const formats::TreeFile& t, bool polarity, const formats::VolumeBases& bases) {
    const auto& h = t.file.header;
    Json j;
    j["name"] = formats::GuidToString(h.name);
    j["type"] = formats::FileTypeName(h.type);
    j["offset"] = t.offset;
    if (t.decompressed) {
        j["in_decompressed_data"] = true;
    }
    j["size"] = h.size;
    j["attributes"] = h.attributes;
    // The alignment is derived from the attribute bits, so the listing shows both the raw
    // attributes and their meaning.
    j["data_alignment"] = formats::FileDataAlignment(h.attributes);
    j["state"] = StateText(h.state, polarity);
    j["header_checksum_ok"] = t.file.header_checksum_ok;
    j["data_checksum_ok"] = t.file.data_checksum_ok;
    if (!t.ui_name.empty()) {
        j["ui_name"] = t.ui_name;
    }
    Json s = Json::array();
    for (const auto& x : t.sections) {
        s.push_back(SectionJson(x, bases));
    }
    j["sections"] = s;
    if (!t.problems.empty()) {
        j["problems"] = t.problems;
    }
    return j;
}

// kFree breaks out of the switch to the final return, as does any kind value the switch does not
// name.
const char* AreaKind(formats::NvArea::Kind kind) {
    switch (kind) {
    case formats::NvArea::Kind::kVariableStore:
        return "variable store";
    case formats::NvArea::Kind::kFtwWorkingBlock:
        return "working block";
    case formats::NvArea::Kind::kPadding:
        return "padding";
    case formats::NvArea::Kind::kFree:
        break;
    }
    return "free";
}

// The body of an NV data volume: its areas in order, the variable store's
// variables and the working block's header inside theirs.
Json NvJson(const formats::NvStorage& nv) {
    // Areas are listed in stored order. Store and working-block details are attached to an area of
    // that kind only when the matching part was actually parsed.
    Json areas = Json::array();
    for (const auto& a : nv.areas) {
        Json j = {{"kind", AreaKind(a.kind)}, {"offset", a.offset}, {"size", a.size}};
        if (a.kind == formats::NvArea::Kind::kPadding) {
            j["erased"] = a.erased;
        }
        if (a.kind == formats::NvArea::Kind::kVariableStore && nv.store) {
            const auto& s = *nv.store;
            j["authenticated"] = s.authenticated;
            j["format"] = s.format;
            j["state"] = s.state;
            Json vars = Json::array();
            for (const auto& v : s.variables) {
                vars.push_back({{"offset", v.offset},
                                {"size", v.size()},
                                {"name", v.name},
                                {"vendor", formats::GuidToString(v.vendor)},
                                {"attributes", v.attributes},
                                {"attributes_text", formats::VariableAttributesText(v.attributes)},
                                {"state", v.state},
                                {"state_text", formats::VariableStateText(v.state)},
                                {"live", v.live()},
                                {"data_size", v.data_size}});
            }
            j["variables"] = vars;
            // The unused tail of the store, as an offset and a size.
            j["free"] = {{"offset", s.free_offset}, {"size", s.free_size}};
        }
        if (a.kind == formats::NvArea::Kind::kFtwWorkingBlock && nv.working_block) {
            const auto& w = *nv.working_block;
            j["signature"] = formats::GuidToString(w.signature);
            j["state"] = w.state;
            j["valid"] = w.valid;
            j["crc_ok"] = w.crc_ok;
            j["write_queue_size"] = w.write_queue_size;
        }
        areas.push_back(j);
    }
    return {{"areas", areas}};
}

// Volumes appear at the top level and inside sections; `bases` is keyed by the address of the
// TreeVolume, so `v` must be the tree's own object, not a copy.
Json VolumeJson(const formats::TreeVolume& v, const formats::VolumeBases& bases) {
    Json j;
    j["offset"] = v.offset;
    if (v.decompressed) {
        j["in_decompressed_data"] = true;
    }
    // A zero length means the header was never parsed. Only the offset, the decompressed flag and
    // the problems are written, and PrintVolume treats the missing "size" as "unreadable".
    if (v.header.length == 0) { // the header could not be read
        j["problems"] = v.problems;
        return j;
    }
    if (v.header.name) {
        j["name"] = formats::GuidToString(*v.header.name);
    }
    j["file_system"] = formats::GuidToString(v.header.file_system);
    j["size"] = v.header.length;
    j["attributes"] = v.header.attributes;
    // Written as 0 or 1 because PrintVolume reads it back with get<int>.
    j["erase_polarity"] = v.header.erase_polarity() ? 1 : 0;
    j["header_length"] = v.header.header_length;
    j["header_checksum_ok"] = v.header.checksum_ok;
    if (v.header.ext_header_offset != 0) {
        j["extended_header"] = {{"offset", v.header.ext_header_offset},
                                {"size", v.header.ext_header_size}};
    }
    // Used and free space, the base and the files exist only for FFS volumes. PrintVolume keys its
    // FFS branch on "files", and it does so even when the files array is empty.
    if (v.format == formats::VolumeFormat::Ffs) {
        j["used"] = v.free_start;
        j["free"] = v.free_bytes();
        if (auto b = bases.find(&v); b != bases.end()) {
            Json base;
            // The address may be unknown; the source and the evidence are always written, so the
            // text can say why no base was found.
            if (b->second.address) {
                base["address"] = *b->second.address;
            }
            base["source"] = b->second.source;
            base["evidence"] = b->second.evidence;
            j["base"] = base;
        }
        Json f = Json::array();
        for (const auto& x : v.files) {
            f.push_back(FileJson(x, v.header.erase_polarity(), bases));
        }
        j["files"] = f;
    }
    if (v.nv) {
        j["nv"] = NvJson(*v.nv);
    }
    if (!v.problems.empty()) {
        j["problems"] = v.problems;
    }
    return j;
}

// An offset inside decompressed data is relative to that data, not to the image. It is shown as
// "at +" followed by the hex offset and the suffix " (decompressed)".
std::string At(const Json& j) {
    bool decompressed = j.contains("in_decompressed_data");
    return (decompressed ? "at +" : "at ") + Hex(j["offset"].get<uint64_t>()) +
           (decompressed ? " (decompressed)" : "");
}

// The value must be a JSON number; nlohmann's get throws a type_error otherwise.
std::string HexOf(const Json& j) {
    return Hex(j.get<uint64_t>());
}

void PrintVolume(const Json& v, int depth, std::ostream& out);

// Each depth level indents two spaces. The codec name is appended only after a GUID or a
// compression type, so it is not printed for other section types.
void PrintSection(const Json& s, int depth, std::ostream& out) {
    out << std::string(size_t(depth) * 2, ' ') << "section " << s["type"].get<std::string>() << " "
        << At(s) << ", " << HexOf(s["size"]) << " bytes";
    std::string method = s.contains("method") ? " (" + s["method"].get<std::string>() + ")" : "";
    if (s.contains("guid")) {
        out << ", " << s["guid"].get<std::string>() << method << ", attributes "
            << HexOf(s["attributes"]);
    }
    if (s.contains("compression_type")) {
        out << ", compression type " << s["compression_type"].get<unsigned>() << method;
    }
    if (s.contains("decompressed_size")) {
        out << ", " << HexOf(s["decompressed_size"]) << " bytes decompressed";
    }
    if (s.contains("text")) {
        out << ", \"" << s["text"].get<std::string>() << "\"";
    }
    out << "\n";
    // value() with an empty array default lets leaf sections, which have no "sections" or
    // "volumes" key, iterate nothing.
    for (const auto& c : s.value("sections", Json::array())) {
        PrintSection(c, depth + 1, out);
    }
    for (const auto& v : s.value("volumes", Json::array())) {
        PrintVolume(v, depth + 1, out);
    }
}

// The checksums print as header/data, each "ok" or "BAD". "sections" is always present because
// FileJson writes an array even when it is empty.
void PrintFile(const Json& f, int depth, std::ostream& out) {
    out << std::string(size_t(depth) * 2, ' ') << "file " << f["name"].get<std::string>() << " "
        << f["type"].get<std::string>() << " " << At(f) << ", " << HexOf(f["size"])
        << " bytes, attributes " << HexOf(f["attributes"]) << " (align "
        << f["data_alignment"].get<uint32_t>() << "), " << f["state"].get<std::string>()
        << ", checksums " << (f["header_checksum_ok"].get<bool>() ? "ok" : "BAD") << "/"
        << (f["data_checksum_ok"].get<bool>() ? "ok" : "BAD");
    if (f.contains("ui_name")) {
        out << ", \"" << f["ui_name"].get<std::string>() << "\"";
    }
    out << "\n";
    for (const auto& s : f["sections"]) {
        PrintSection(s, depth + 1, out);
    }
}

// Compares the GUID text against the two known FFS GUIDs; any other file system prints as its
// GUID.
std::string FileSystemText(const std::string& guid) {
    if (guid == formats::GuidToString(formats::kFfs3Guid)) {
        return "FFS3";
    }
    if (guid == formats::GuidToString(formats::kFfs2Guid)) {
        return "FFS2";
    }
    return guid;
}

// Each area prints on one line. A variable store then lists one indented line per variable, and a
// working block adds its header fields.
void PrintNv(const Json& nv, const std::string& pad, std::ostream& out) {
    for (const auto& a : nv["areas"]) {
        std::string kind = a["kind"].get<std::string>();
        out << pad << kind << " at " << HexOf(a["offset"]) << ", " << HexOf(a["size"]) << " bytes";
        if (a.contains("erased")) {
            out << (a["erased"].get<bool>() ? ", erased" : ", not erased");
        }
        if (a.contains("variables")) {
            const Json& vars = a["variables"];
            size_t live = 0;
            for (const auto& v : vars) {
                // A bool is added as 0 or 1, so this counts the live variables.
                live += v["live"].get<bool>();
            }
            out << ", " << (a["authenticated"].get<bool>() ? "authenticated" : "plain")
                << ", format " << HexOf(a["format"]) << ", state " << HexOf(a["state"]) << ", "
                << vars.size() << " variables (" << live << " live), free "
                << HexOf(a["free"]["size"]) << " at " << HexOf(a["free"]["offset"]) << "\n";
            for (const auto& v : vars) {
                out << pad << "  variable \"" << v["name"].get<std::string>() << "\" "
                    << v["vendor"].get<std::string>() << " at " << HexOf(v["offset"]) << ", "
                    << HexOf(v["size"]) << " bytes (data " << HexOf(v["data_size"]) << "), "
                    << v["attributes_text"].get<std::string>() << ", "
                    << v["state_text"].get<std::string>() << "\n";
            }
            // The store's line and its variable lines already ended, so the shared newline below
            // is skipped.
            continue;
        }
        if (a.contains("signature")) {
            out << ", " << a["signature"].get<std::string>() << ", "
                << (a["valid"].get<bool>() ? "valid" : "not valid") << ", CRC "
                << (a["crc_ok"].get<bool>() ? "ok" : "BAD") << ", write queue "
                << HexOf(a["write_queue_size"]);
        }
        out << "\n";
    }
}

// One of three bodies: FFS files, NV areas, or a note that the contents are not listed. A volume
// without "size" stops after one line.
void PrintVolume(const Json& v, int depth, std::ostream& out) {
    std::string pad(size_t(depth) * 2, ' ');
    if (!v.contains("size")) {
        out << pad << "volume " << At(v) << ": unreadable\n";
        return;
    }
    // The name is optional because VolumeJson writes it only when the header has one.
    out << pad << "volume " << v.value("name", std::string("(no name)")) << " " << At(v) << ", "
        << HexOf(v["size"]) << " bytes, " << FileSystemText(v["file_system"].get<std::string>())
        << ", attributes " << HexOf(v["attributes"]) << ", erase polarity "
        << v["erase_polarity"].get<int>();
    if (v.contains("extended_header")) {
        out << ", extended header at " << HexOf(v["extended_header"]["offset"]) << " ("
            << HexOf(v["extended_header"]["size"]) << " bytes)";
    }
    if (v.contains("files")) {
        out << ", used " << HexOf(v["used"]) << ", free " << HexOf(v["free"]);
        if (v.contains("base")) {
            const Json& b = v["base"];
            // Without an address the source and evidence still print, explaining the unknown base.
            out << ", " << (b.contains("address") ? "base " + HexOf(b["address"]) : "base unknown")
                << " (" << b["source"].get<std::string>() << ": "
                << b["evidence"].get<std::string>() << ")";
        }
        out << "\n";
        for (const auto& f : v["files"]) {
            PrintFile(f, depth + 1, out);
        }
    } else if (v.contains("nv")) {
        out << ", NV data (variable store), not FFS\n";
        PrintNv(v["nv"], pad + "  ", out);
    } else {
        out << ", not FFS: contents not listed\n";
    }
}

} // namespace

// The bases are computed once for the whole tree, because a volume's base can depend on links from
// other volumes in the image.
Json TreeJson(const formats::Tree& tree) {
    Json j;
    j["kind"] = tree.kind == formats::ImageKind::FlashImage ? "flash image"
                : tree.kind == formats::ImageKind::Volume   ? "volume"
                                                            : "file";
    j["size"] = tree.size;
    const formats::VolumeBases bases = formats::FindVolumeBases(tree);
    // A tree whose root is a single file has no containing volume, so its state is read with
    // polarity true.
    if (tree.file) {
        j["file"] = FileJson(*tree.file, true, bases);
    } else {
        Json v = Json::array();
        for (const auto& x : tree.volumes) {
            v.push_back(VolumeJson(x, bases));
        }
        j["volumes"] = v;
    }
    // The tree's own problems come first, followed by one entry per base conflict, prefixed with
    // the volume's place.
    j["problems"] = tree.problems;
    // A volume whose linked images disagree about where it runs cannot be
    // edited safely: that is a problem of the image, not only a remark.
    for (const auto& [volume, base] : bases) {
        if (base.conflict) {
            j["problems"].push_back(volume->place + ": " + formats::DescribeBase(base));
        }
    }
    return j;
}

// Prints the file and then the volumes; a tree's JSON normally has only one of the two keys.
void PrintVolumes(const Json& tree, int depth, std::ostream& out) {
    if (tree.contains("file")) {
        PrintFile(tree["file"], depth, out);
    }
    for (const auto& v : tree.value("volumes", Json::array())) {
        PrintVolume(v, depth, out);
    }
}

// The kind "file" is shown as "FFS file". The volumes are indented one level, and the problem list
// always ends the output, even if it only says "no problems".
void PrintTree(const Json& tree, std::ostream& out) {
    std::string kind = tree["kind"].get<std::string>();
    out << (kind == "file" ? "FFS file" : kind) << ", " << HexOf(tree["size"]) << " bytes\n";
    PrintVolumes(tree, 1, out);
    const Json& problems = tree["problems"];
    if (problems.empty()) {
        out << "no problems\n";
    } else {
        out << problems.size() << " problem(s):\n";
        for (const auto& p : problems) {
            out << "  " << p.get<std::string>() << "\n";
        }
    }
}

} // namespace fvtool
