/*
 * Lists and edits IFWI flash images for fvtool. IsIfwiImage decides whether an image takes this
 * path. IfwiJson reads regions, partitions, subpartitions, code directories and the chain of trust
 * into JSON, adds the tree of each volume, and gathers every problem into one list that PrintIfwi
 * prints last. EditInIfwi works out which directory entry a command means, hands that entry's
 * bytes to the edit callback, and puts the result back through ReplaceEntry with the signing
 * options. EntryEditJson turns what that replacement did into the report's ifwi object.
 */
#include "ifwi.h"

#include "formats/fv/tree.h"
#include "formats/fv/walk.h"
#include "formats/base/guid.h"
#include "formats/base/text.h"
#include "list.h"

namespace fvtool {

namespace {

using Json = nlohmann::ordered_json;
namespace ifwi = formats::ifwi;
using formats::Hex;

std::string DigestText(const ifwi::Digest& d) {
    // Two lowercase hex digits per byte, high nibble first: a byte 0xA5 gives "a5".
    static const char* const kHex = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

Json DirectoryJson(const ifwi::Directory& d) {
    Json entries = Json::array();
    for (const auto& e : d.entries) {
        Json x = {{"name", e.name}, {"offset", e.offset}, {"length", e.length}};
        // huffman is written only when it is set, and PrintIfwi tests for the key.
        if (e.huffman) {
            x["huffman"] = true;
        }
        entries.push_back(x);
    }
    return {{"name", d.name},         {"offset", d.offset},           {"revision", d.revision},
            {"checksum", d.checksum}, {"checksum_ok", d.checksum_ok}, {"entries", entries}};
}

Json SubpartitionJson(const ifwi::Subpartition& s) {
    Json j = {{"type", s.type},     {"name", s.type_name}, {"flags", s.flags},
              {"offset", s.offset}, {"size", s.size},      {"in_sbpdt", s.in_sbpdt}};
    if (s.directory) {
        j["directory"] = DirectoryJson(*s.directory);
    }
    // The microcode key is present only for subpartitions that hold patches; PrintIfwi reads it
    // through value() with an empty-array default.
    if (!s.microcode.empty()) {
        Json m = Json::array();
        for (const auto& p : s.microcode) {
            m.push_back({{"name", p.name},
                         {"offset", p.offset},
                         {"revision", p.revision},
                         {"date", p.date},
                         {"processor_signature", p.signature},
                         {"size", p.size},
                         {"checksum_ok", p.checksum_ok}});
        }
        j["microcode"] = m;
    }
    return j;
}

Json ChainJson(const ifwi::Chain& c) {
    Json j = Json::object();
    if (c.manifest) {
        const ifwi::Manifest& m = *c.manifest;
        Json ext = Json::array();
        for (const auto& e : m.extensions) {
            ext.push_back(
                {{"type", e.type}, {"name", e.name}, {"offset", e.offset}, {"length", e.length}});
        }
        j["manifest"] = {{"offset", m.offset},
                         {"length", m.length},
                         {"date", m.date},
                         {"version", {m.version[0], m.version[1], m.version[2], m.version[3]}},
                         {"security_version", m.security_version},
                         {"exponent", m.exponent},
                         {"key_hash", DigestText(m.key_hash)},
                         {"signature_ok", m.signature_ok},
                         {"extensions", ext}};
        // bpm_hash is optional in the manifest and is added only when it was read.
        if (m.bpm_hash) {
            j["manifest"]["bpm_hash"] = DigestText(*m.bpm_hash);
        }
    }
    if (c.boot_policy_at) {
        j["boot_policy"] = {{"offset", *c.boot_policy_at}, {"length", *c.boot_policy_size}};
    }
    Json hashes = Json::array();
    for (const auto& h : c.hashes) {
        Json x = {{"entry", h.entry}};
        if (h.stored) {
            x["stored"] = DigestText(*h.stored);
        }
        if (h.actual) {
            x["actual"] = DigestText(*h.actual);
        }
        // A hash counts as ok only when the stored and the computed digests both exist and are
        // equal, so a missing one prints as not matching.
        x["ok"] = h.stored && h.actual && *h.stored == *h.actual;
        hashes.push_back(x);
    }
    j["hashes"] = hashes;
    if (c.oem_key_hash) {
        j["oem_key_hash"] = DigestText(*c.oem_key_hash);
    }
    return j;
}

// Whether the volume `name` is anywhere in the tree, nested ones included.
bool HoldsVolume(const formats::Tree& tree, const EFI_GUID& name) {
    struct Finder : formats::TreeVisitor {
        explicit Finder(const EFI_GUID& n) : name(n) {}
        // Stop ends the walk at the first volume whose header name matches. Every other volume,
        // including one without a name, is entered, so nested volumes are reached as well.
        formats::Next Volume(const formats::TreeVolume& v) override {
            return v.header.name && formats::SameGuid(*v.header.name, name) ? formats::Next::Stop
                                                                            : formats::Next::Enter;
        }
        const EFI_GUID& name;
    } finder(name);
    return formats::Walk(tree, finder);
}

std::string HexOf(const Json& j) {
    return Hex(j.get<uint64_t>());
}

} // namespace

// Reads the whole image to look for partitions; callers read it again for their own work.
bool IsIfwiImage(ifwi::ByteView image) {
    // A descriptor whose BIOS region holds no BPDT is another board's flash
    // (its volumes sit in the BIOS region as they are): listed and edited
    // as a flash image of volumes.
    return ifwi::HasDescriptor(image) && !ifwi::Read(image, "").partitions.empty();
}

Json IfwiJson(ifwi::ByteView image, const std::string& name) {
    ifwi::Image img = ifwi::Read(image, name);
    Json j;
    j["kind"] = "Gemini Lake flash image";
    j["size"] = img.size;
    Json regions = Json::array();
    for (const auto& r : img.regions) {
        regions.push_back({{"index", r.index}, {"name", r.name}, {"base", r.base}, {"end", r.end}});
    }
    j["regions"] = regions;
    Json parts = Json::array();
    for (const auto& p : img.partitions) {
        Json x = {{"number", p.number},   {"offset", p.offset},
                  {"end", p.end},         {"signature", p.signature},
                  {"version", p.version}, {"ifwi_version", p.ifwi_version}};
        // sbpdt_offset is present only when the partition has a secondary BPDT.
        if (p.sbpdt_offset) {
            x["sbpdt_offset"] = *p.sbpdt_offset;
        }
        Json subs = Json::array();
        for (const auto& s : p.subpartitions) {
            subs.push_back(SubpartitionJson(s));
        }
        x["subpartitions"] = subs;
        parts.push_back(x);
    }
    j["partitions"] = parts;
    j["chain"] = ChainJson(img.chain);
    Json problems = Json::array();
    for (const auto& p : img.problems) {
        problems.push_back({{"name", p.name}, {"place", p.place}, {"text", p.text}});
    }
    Json volumes = Json::array();
    for (const auto& v : img.volumes) {
        Json x = {{"place", v.place}, {"offset", v.offset}, {"length", v.length}};
        // Each volume's tree is read on its own. A FormatError becomes a volume problem instead of
        // ending the listing, so one broken volume still leaves the rest listed.
        try {
            formats::Tree tree = formats::ReadTree(image.subspan(v.offset, v.length), v.place);
            x["tree"] = TreeJson(tree);
            for (const auto& p : x["tree"]["problems"]) {
                std::string text = p.get<std::string>();
                // Tree problems are copied into the image-wide list, which is the list verify
                // checks. Text containing ": base unknown (" is classed as base-conflict, and
                // everything else as volume.
                bool base = text.find(": base unknown (") != std::string::npos;
                problems.push_back({{"name", base ? "base-conflict" : "volume"},
                                    {"place", v.place},
                                    {"text", text}});
            }
        } catch (const formats::FormatError& e) {
            problems.push_back({{"name", "volume"}, {"place", v.place}, {"text", e.what()}});
        }
        volumes.push_back(x);
    }
    j["volumes"] = volumes;
    j["problems"] = problems;
    return j;
}

void PrintIfwi(const Json& l, std::ostream& out) {
    out << l["kind"].get<std::string>() << ", " << HexOf(l["size"]) << " bytes\n";
    for (const auto& r : l["regions"]) {
        out << "  region " << r["name"].get<std::string>() << " " << HexOf(r["base"]) << "-"
            << Hex(r["end"].get<uint64_t>() - 1) << "\n";
    }
    for (const auto& p : l["partitions"]) {
        out << "  LBP" << p["number"].get<unsigned>() << " at " << HexOf(p["offset"]) << "-"
            << Hex(p["end"].get<uint64_t>() - 1) << ": BPDT version "
            << p["version"].get<unsigned>() << ", IFWI version " << HexOf(p["ifwi_version"]);
        if (p.contains("sbpdt_offset")) {
            out << ", S-BPDT at " << HexOf(p["sbpdt_offset"]);
        }
        out << "\n";
        for (const auto& s : p["subpartitions"]) {
            // Subpartitions of size 0 take no space and are left out of the text; the JSON keeps
            // them.
            if (s["size"].get<uint64_t>() == 0) {
                continue;
            }
            out << "    " << s["name"].get<std::string>()
                << (s["in_sbpdt"].get<bool>() ? " (S-BPDT)" : "") << " at " << HexOf(s["offset"])
                << ", " << HexOf(s["size"]) << " bytes\n";
            if (s.contains("directory")) {
                const Json& d = s["directory"];
                out << "      $CPD \"" << d["name"].get<std::string>() << "\" revision "
                    << d["revision"].get<unsigned>() << ", " << d["entries"].size()
                    << " entries, checksum " << HexOf(d["checksum"])
                    << (d["checksum_ok"].get<bool>() ? " ok" : " BAD") << "\n";
                for (const auto& e : d["entries"]) {
                    out << "        " << e["name"].get<std::string>() << " at +"
                        << HexOf(e["offset"]) << ", " << HexOf(e["length"]) << " bytes"
                        << (e.contains("huffman") ? " (Huffman)" : "") << "\n";
                }
            }
            for (const auto& m : s.value("microcode", Json::array())) {
                out << "        microcode " << m["name"].get<std::string>() << ": CPUID "
                    << HexOf(m["processor_signature"]) << ", revision " << HexOf(m["revision"])
                    << ", date " << HexOf(m["date"]) << ", " << HexOf(m["size"])
                    << " bytes, checksum " << (m["checksum_ok"].get<bool>() ? "ok" : "BAD") << "\n";
            }
        }
    }
    const Json& c = l["chain"];
    if (c.contains("manifest")) {
        const Json& m = c["manifest"];
        out << "  IBBP.man at " << HexOf(m["offset"]) << ", " << HexOf(m["length"])
            << " bytes, key SHA-256 " << m["key_hash"].get<std::string>() << ", signature "
            << (m["signature_ok"].get<bool>() ? "verifies" : "DOES NOT VERIFY") << "\n";
        for (const auto& e : m["extensions"]) {
            out << "    extension " << HexOf(e["type"]) << " " << e["name"].get<std::string>()
                << ", " << HexOf(e["length"]) << " bytes\n";
        }
    }
    for (const auto& h : c["hashes"]) {
        out << "  BPM.met hash of " << h["entry"].get<std::string>() << ": "
            << (h["ok"].get<bool>() ? "matches" : "DOES NOT MATCH") << "\n";
    }
    if (c.contains("oem_key_hash")) {
        out << "  OEM key hash (UEP) " << c["oem_key_hash"].get<std::string>() << "\n";
    }
    for (const auto& v : l["volumes"]) {
        out << "  " << v["place"].get<std::string>() << " at " << HexOf(v["offset"]) << ", "
            << HexOf(v["length"]) << " bytes\n";
        if (v.contains("tree")) {
            PrintVolumes(v["tree"], 2, out);
        }
    }
    const Json& problems = l["problems"];
    // An empty problems list prints "no problems" and returns; otherwise a count line comes before
    // the problems.
    if (problems.empty()) {
        out << "no problems\n";
        return;
    }
    out << problems.size() << " problem(s):\n";
    for (const auto& p : problems) {
        out << "  " << p["name"].get<std::string>() << ": " << p["place"].get<std::string>() << ": "
            << p["text"].get<std::string>() << "\n";
    }
}

ifwi::Bytes EditInIfwi(ifwi::ByteView image, const std::string& name, const std::string& volume,
                       const std::string& file, const EntryEdit& edit,
                       const ifwi::SigningOptions& signing, ifwi::EntryEditReport* report) {
    ifwi::Image img = ifwi::Read(image, name);
    std::string path;
    // A slash means the text is already an entry path; otherwise the entry is found by what it
    // holds.
    if (volume.find('/') != std::string::npos) {
        path = volume;
    } else {
        auto vguid = formats::ParseGuidText(volume);
        auto fguid = formats::ParseGuidText(file);
        // A non-empty --volume that is not a GUID is an offset, which cannot pick out one entry of
        // the whole flash image, so it is refused.
        if (!volume.empty() && !vguid) {
            throw formats::FormatError(
                name + ": in a Gemini Lake image a volume is named by its entry (IBBP/IBB, "
                       "OBBP/OBB) or its GUID, not by an offset");
        }
        // Each volume entry is read as a tree in turn, and the first one that holds the wanted
        // volume, or else the wanted non-pad file, gives the path. A volume GUID takes precedence
        // over a file GUID.
        for (const auto& v : img.volumes) {
            formats::Tree tree = formats::ReadTreeForEdit(image.subspan(v.offset, v.length),
                                                          formats::kMaxDecompressedTotal);
            bool hit = false;
            if (vguid) {
                hit = HoldsVolume(tree, *vguid);
            } else if (fguid) {
                hit = formats::FindFile(tree, [&](const formats::TreeFile& f) {
                          return !f.file.pad() && formats::SameGuid(f.file.header.name, *fguid);
                      }) != nullptr;
            }
            if (hit) {
                path = v.place;
                break;
            }
        }
        // If neither GUID was found in any entry, or neither was given, the command ends with this
        // error.
        if (path.empty()) {
            throw formats::FormatError(name + ": no volume entry (IBBL, IBB, OBB) holds " +
                                       (vguid ? "volume " + volume : "file " + file));
        }
    }
    auto span = ifwi::Find(img, path);
    if (!span) {
        throw formats::FormatError(name + ": no directory entry " + path);
    }
    // The callback sees only the entry's bytes. ReplaceEntry then puts the result back, and its
    // length may differ from the entry's, since report records the old and new lengths along with
    // what was moved or updated and the signature outcome.
    ifwi::Bytes edited = edit(image.subspan(span->offset, span->length));
    return ifwi::ReplaceEntry(image, name, path, edited, signing, report);
}

Json EntryEditJson(const ifwi::EntryEditReport& r) {
    return {{"entry", r.entry}, {"old_length", r.old_length}, {"new_length", r.new_length},
            {"moved", r.moved}, {"updated", r.updated},       {"signature", r.signature}};
}

} // namespace fvtool
