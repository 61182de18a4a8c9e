#include "list.h"

#include "formats/guid.h"

namespace fvtool {

namespace {

using Json = nlohmann::ordered_json;
using formats::Hex;

std::string StateText(uint8_t state, bool polarity) {
    uint8_t s = polarity ? uint8_t(~state) : state;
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

Json VolumeJson(const formats::TreeVolume& v);

Json SectionJson(const formats::TreeSection& t) {
    const formats::Section& s = t.section;
    Json j;
    j["type"] = formats::SectionTypeName(s.type);
    j["offset"] = t.offset;
    if (t.decompressed) {
        j["in_decompressed_data"] = true;
    }
    j["size"] = s.size;
    if (s.type == formats::kSectionGuidDefined) {
        j["guid"] = formats::GuidToString(s.guid);
        j["data_offset"] = s.data_offset;
        j["attributes"] = s.guided_attributes;
        if (formats::SameGuid(s.guid, formats::kLzmaSectionGuid)) {
            j["method"] = "LZMA";
        }
    }
    if (s.type == formats::kSectionCompression) {
        j["compression_type"] = s.compression_type;
        j["uncompressed_length"] = s.uncompressed_length;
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
            c.push_back(SectionJson(x));
        }
        j["sections"] = c;
    }
    if (!t.volumes.empty()) {
        Json c = Json::array();
        for (const auto& x : t.volumes) {
            c.push_back(VolumeJson(x));
        }
        j["volumes"] = c;
    }
    if (!t.problems.empty()) {
        j["problems"] = t.problems;
    }
    return j;
}

Json FileJson(const formats::TreeFile& t, bool polarity) {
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
    j["data_alignment"] = formats::FileDataAlignment(h.attributes);
    j["state"] = StateText(h.state, polarity);
    j["header_checksum_ok"] = t.file.header_checksum_ok;
    j["data_checksum_ok"] = t.file.data_checksum_ok;
    if (!t.ui_name.empty()) {
        j["ui_name"] = t.ui_name;
    }
    Json s = Json::array();
    for (const auto& x : t.sections) {
        s.push_back(SectionJson(x));
    }
    j["sections"] = s;
    if (!t.problems.empty()) {
        j["problems"] = t.problems;
    }
    return j;
}

Json VolumeJson(const formats::TreeVolume& v) {
    Json j;
    j["offset"] = v.offset;
    if (v.decompressed) {
        j["in_decompressed_data"] = true;
    }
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
    j["erase_polarity"] = v.header.erase_polarity() ? 1 : 0;
    j["header_length"] = v.header.header_length;
    j["header_checksum_ok"] = v.header.checksum_ok;
    if (v.header.ext_header_offset != 0) {
        j["extended_header"] = {{"offset", v.header.ext_header_offset},
                                {"size", v.header.ext_header_size}};
    }
    j["used"] = v.free_start;
    j["free"] = v.free_bytes();
    Json f = Json::array();
    for (const auto& x : v.files) {
        f.push_back(FileJson(x, v.header.erase_polarity()));
    }
    j["files"] = f;
    if (!v.problems.empty()) {
        j["problems"] = v.problems;
    }
    return j;
}

std::string At(uint64_t offset, bool decompressed) {
    return (decompressed ? "at +" : "at ") + Hex(offset) + (decompressed ? " (decompressed)" : "");
}

void PrintVolume(const formats::TreeVolume& v, int depth, std::ostream& out);

void PrintSection(const formats::TreeSection& t, int depth, std::ostream& out) {
    const formats::Section& s = t.section;
    out << std::string(size_t(depth) * 2, ' ') << "section " << formats::SectionTypeName(s.type)
        << " " << At(t.offset, t.decompressed) << ", " << Hex(s.size) << " bytes";
    if (s.type == formats::kSectionGuidDefined) {
        out << ", " << formats::GuidToString(s.guid)
            << (formats::SameGuid(s.guid, formats::kLzmaSectionGuid) ? " (LZMA)" : "")
            << ", attributes " << Hex(s.guided_attributes);
    }
    if (s.type == formats::kSectionCompression) {
        out << ", compression type " << unsigned(s.compression_type);
    }
    if (t.decoded_size) {
        out << ", " << Hex(*t.decoded_size) << " bytes decompressed";
    }
    if (!t.text.empty()) {
        out << ", \"" << t.text << "\"";
    }
    out << "\n";
    for (const auto& c : t.children) {
        PrintSection(c, depth + 1, out);
    }
    for (const auto& v : t.volumes) {
        PrintVolume(v, depth + 1, out);
    }
}

void PrintFile(const formats::TreeFile& t, bool polarity, int depth, std::ostream& out) {
    const auto& h = t.file.header;
    out << std::string(size_t(depth) * 2, ' ') << "file " << formats::GuidToString(h.name) << " "
        << formats::FileTypeName(h.type) << " " << At(t.offset, t.decompressed) << ", "
        << Hex(h.size) << " bytes, attributes " << Hex(h.attributes) << " (align "
        << formats::FileDataAlignment(h.attributes) << "), " << StateText(h.state, polarity)
        << ", checksums " << (t.file.header_checksum_ok ? "ok" : "BAD") << "/"
        << (t.file.data_checksum_ok ? "ok" : "BAD");
    if (!t.ui_name.empty()) {
        out << ", \"" << t.ui_name << "\"";
    }
    out << "\n";
    for (const auto& s : t.sections) {
        PrintSection(s, depth + 1, out);
    }
}

void PrintVolume(const formats::TreeVolume& v, int depth, std::ostream& out) {
    std::string pad(size_t(depth) * 2, ' ');
    if (v.header.length == 0) {
        out << pad << "volume " << At(v.offset, v.decompressed) << ": unreadable\n";
        return;
    }
    out << pad << "volume "
        << (v.header.name ? formats::GuidToString(*v.header.name) : std::string("(no name)")) << " "
        << At(v.offset, v.decompressed) << ", " << Hex(v.header.length) << " bytes, "
        << (v.header.ffs3()  ? "FFS3"
            : v.header.ffs() ? "FFS2"
                             : formats::GuidToString(v.header.file_system))
        << ", attributes " << Hex(v.header.attributes) << ", erase polarity "
        << (v.header.erase_polarity() ? 1 : 0);
    if (v.header.ext_header_offset != 0) {
        out << ", extended header at " << Hex(v.header.ext_header_offset) << " ("
            << Hex(v.header.ext_header_size) << " bytes)";
    }
    out << ", used " << Hex(v.free_start) << ", free " << Hex(v.free_bytes()) << "\n";
    for (const auto& f : v.files) {
        PrintFile(f, v.header.erase_polarity(), depth + 1, out);
    }
}

} // namespace

Json TreeJson(const formats::Tree& tree) {
    Json j;
    j["kind"] = tree.kind == formats::ImageKind::FlashImage ? "flash image"
                : tree.kind == formats::ImageKind::Volume   ? "volume"
                                                            : "file";
    j["size"] = tree.size;
    if (tree.file) {
        j["file"] = FileJson(*tree.file, true);
    } else {
        Json v = Json::array();
        for (const auto& x : tree.volumes) {
            v.push_back(VolumeJson(x));
        }
        j["volumes"] = v;
    }
    j["problems"] = tree.problems;
    return j;
}

void PrintTree(const formats::Tree& tree, std::ostream& out) {
    out << (tree.kind == formats::ImageKind::FlashImage ? "flash image"
            : tree.kind == formats::ImageKind::Volume   ? "volume"
                                                        : "FFS file")
        << ", " << Hex(tree.size) << " bytes\n";
    if (tree.file) {
        PrintFile(*tree.file, true, 1, out);
    }
    for (const auto& v : tree.volumes) {
        PrintVolume(v, 1, out);
    }
    if (tree.problems.empty()) {
        out << "no problems\n";
    } else {
        out << tree.problems.size() << " problem(s):\n";
        for (const auto& p : tree.problems) {
            out << "  " << p << "\n";
        }
    }
}

} // namespace fvtool
