/*
 * Turns fvtool's command line into calls on the firmware-format library, and turns their results
 * into reports. Main builds one CLI11 subcommand for each entry of kCommands, and every subcommand
 * binds into a single shared Options. The one subcommand that was parsed then runs and returns a
 * JSON report, which is either dumped or handed to the command's printer. Edit commands go through
 * RunEdit, which reads the image and runs the edit on it directly, or, in an IFWI image, on one
 * directory entry through EditInIfwi; it then writes the output and builds the report. OnImage
 * wraps library calls so a FormatError becomes bad input naming the file, and Main maps every
 * error to exit status 2.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "formats/fv/ffs_image.h"
#include "formats/edit/edit.h"
#include "formats/fv/tree.h"
#include "formats/base/guid.h"
#include "formats/edit/volume_rebase.h"
#include "ifwi.h"
#include "list.h"
#include "tools/common/input.h"

namespace fvtool {

namespace {

// `verify` found problems (bad input stays 2).
constexpr int kProblemsFound = 3;

using Json = nlohmann::ordered_json;
using formats::Bytes;
using formats::FormatError;
using tools::Fail;
using tools::GuidArgument;
using tools::InputError;
using tools::ReadFile;
using tools::WriteFile;

// Every subcommand's flags bind into the one Options object that Main creates, so each field is
// read only by the commands that register it. version, type and lzma_level hold the defaults that
// the help texts promise.
struct Options {
    std::string image;
    std::string ffs;
    std::string guid;
    std::string output;
    std::string volume;
    std::string before;
    std::string after;
    std::string base;
    std::string fsp;
    std::string section;
    std::string entry;
    std::string key;
    std::string name;
    std::string version = "1.0";
    std::string type = "PEIM";
    std::vector<std::string> depex;
    std::vector<std::string> add;
    std::vector<std::string> ppi;
    std::vector<std::string> files;
    bool force = false;
    bool allow_unsigned = false;
    bool json = false;
    bool no_flatten = false;
    bool no_rebase = false;
    bool te = false;
    uint32_t lzma_level = 6;
};

// --volume: the GUID of the volume's extended header, or the offset of a
// volume without one.
formats::VolumeRef VolumeArgument(const std::string& text) {
    // A slash marks a directory-entry path such as IBBP/IBB. The edit then runs on that entry's
    // bytes alone, so the reference is the volume at offset 0 within them.
    if (text.find('/') != std::string::npos) {
        // An entry of a Gemini Lake image (IBBP/IBB): its first volume.
        return formats::VolumeRef::At(0);
    }
    // A GUID is tried before the offset test, so text that parses as a GUID never reaches the
    // number parser.
    if (auto g = formats::ParseGuidText(text)) {
        return *g;
    }
    // Only text made of hex digits and x goes to the number parser, e.g. 0x10000; any other text
    // falls through to the error below.
    if (!text.empty() && text.find_first_not_of("0123456789abcdefABCDEFxX") == std::string::npos) {
        return formats::VolumeRef::At(tools::NumberArgument(text, "--volume"));
    }
    throw InputError("command line: --volume '" + text +
                     "' is neither a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX) nor an offset");
}

// Runs a library call, turning its FormatError into bad input of `file`
// (named once: places the library was given the name for start with it).
template <class F>
auto OnImage(const std::string& file, F&& f) {
    try {
        return f();
    } catch (const FormatError& e) {
        std::string problem = e.what();
        // rfind at position 0 is a prefix test. A message that already begins with "file: " is
        // passed on unchanged, so the name is not printed twice; any other message goes to Fail
        // with the file name supplied.
        if (problem.rfind(file + ": ", 0) == 0) {
            throw InputError(problem);
        }
        Fail(file, "", problem);
    }
}

// The time since a command began, for its report.
class Clock {
  public:
    // Measured from construction, so a Clock declared at a command's start covers reading, editing
    // and writing.
    double Seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - began_).count();
    }

  private:
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
};

uint8_t TypeNumber(const std::string& text, const char* option, const char* what,
                   std::string (*name_of)(uint8_t)) {
    // Names are tried before numbers: each type from 1 to 0xFF is looked up through name_of first.
    // Only text that matches no name is parsed as a number, and 0 or anything above 0xFF is then
    // rejected.
    for (unsigned t = 1; t < 0x100; ++t) {
        if (name_of(uint8_t(t)) == text) {
            return uint8_t(t);
        }
    }
    uint64_t v = tools::NumberArgument(text, option);
    if (v == 0 || v > 0xFF) {
        throw InputError("command line: " + std::string(option) + " '" + text + "' is not a " +
                         what);
    }
    return uint8_t(v);
}

// ------------------------------------------------------------- reports --

formats::EditOptions EditOptionsOf(const Options& o) {
    // --no-flatten and --no-rebase are inverted into the positive switches. --base is parsed only
    // when given, which leaves e.base at its default otherwise.
    formats::EditOptions e;
    e.flatten = !o.no_flatten;
    e.rebase = !o.no_rebase;
    e.lzma.level = o.lzma_level;
    if (!o.base.empty()) {
        e.base = tools::NumberArgument(o.base, "--base");
    }
    return e;
}

Json EditJson(const formats::EditReport& r, const std::string& output, double seconds) {
    Json j;
    j["output"] = output;
    // Optional report values become keys only when they are present; PrintEdit tests with contains
    // before it reads them.
    if (r.file_offset) {
        j["file_offset"] = *r.file_offset;
    }
    j["base_source"] = r.base_source;
    j["base_evidence"] = r.base_evidence;
    if (r.base) {
        j["base"] = *r.base;
    }
    j["flattened"] = r.flattened;
    Json vols = Json::array();
    // One entry per volume the edit touched, with its free space before and after; PrintEdit
    // prints these as "free X -> Y of L bytes".
    for (const auto& v : r.volumes) {
        Json x;
        x["place"] = v.place;
        if (v.name) {
            x["name"] = formats::GuidToString(*v.name);
        }
        x["length"] = v.length;
        x["free_before"] = v.free_before;
        x["free_after"] = v.free_after;
        vols.push_back(x);
    }
    j["volumes"] = vols;
    Json rebased = Json::array();
    for (const auto& m : r.rebased) {
        rebased.push_back({{"file", formats::GuidToString(m.file)},
                           {"old_base", m.old_base},
                           {"new_base", m.new_base}});
    }
    j["rebased"] = rebased;
    Json comp = Json::array();
    for (const auto& c : r.recompressed) {
        comp.push_back({{"place", c.place},
                        {"decompressed", c.plain},
                        {"stream_before", c.before},
                        {"stream_after", c.after}});
    }
    j["recompressed"] = comp;
    if (r.realigned) {
        j["realigned"] = {{"from", r.realigned->first}, {"to", r.realigned->second}};
    }
    j["seconds"] = seconds;
    return j;
}

std::string HexOf(const Json& j) {
    return tools::Hex(j.get<uint64_t>());
}

// What an edit inside a Gemini Lake image did to the entry and the chain.
void PrintEntryEdit(const Json& r, std::ostream& out) {
    // Only the reports of edits inside an IFWI image carry the ifwi object, so for plain-volume
    // edits nothing is printed here.
    if (!r.contains("ifwi")) {
        return;
    }
    const Json& e = r["ifwi"];
    out << "  " << e["entry"].get<std::string>() << ": " << HexOf(e["old_length"]) << " -> "
        << HexOf(e["new_length"]) << " bytes\n";
    for (const auto& m : e["moved"]) {
        out << "  moved " << m.get<std::string>() << "\n";
    }
    for (const auto& u : e["updated"]) {
        out << "  updated " << u.get<std::string>() << "\n";
    }
    // An empty signature text leaves nothing to say about IBBP.man, so no line is printed for it.
    if (!e["signature"].get<std::string>().empty()) {
        out << "  IBBP.man signature: " << e["signature"].get<std::string>() << "\n";
    }
}

void PrintEdit(const Json& r, const Options&, std::ostream& out) {
    out << "wrote " << r["output"].get<std::string>() << "\n";
    if (r.contains("file_offset")) {
        out << "  new file at " << HexOf(r["file_offset"]) << " in its volume\n";
    }
    // When the report had no base, the key is absent and "none" is printed. The source and the
    // evidence behind that choice are printed either way.
    out << "  volume base: " << (r.contains("base") ? HexOf(r["base"]) : std::string("none"))
        << " (" << r["base_source"].get<std::string>() << ": "
        << r["base_evidence"].get<std::string>() << ")\n";
    if (r["flattened"].get<bool>()) {
        out << "  the new file's image was laid out flat\n";
    }
    for (const auto& v : r["volumes"]) {
        out << "  " << v["place"].get<std::string>() << ": free " << HexOf(v["free_before"])
            << " -> " << HexOf(v["free_after"]) << " of " << HexOf(v["length"]) << " bytes\n";
    }
    if (r.contains("realigned")) {
        out << "  volume alignment raised from " << HexOf(r["realigned"]["from"]) << " to "
            << HexOf(r["realigned"]["to"]) << " bytes for the new file\n";
    }
    for (const auto& c : r["recompressed"]) {
        out << "  recompressed " << HexOf(c["decompressed"]) << " bytes: stream "
            << HexOf(c["stream_before"]) << " -> " << HexOf(c["stream_after"]) << " bytes\n";
    }
    for (const auto& m : r["rebased"]) {
        out << "  rebased " << m["file"].get<std::string>() << ": " << HexOf(m["old_base"])
            << " -> " << HexOf(m["new_base"]) << "\n";
    }
    PrintEntryEdit(r, out);
}

void PrintWrote(const Json& r, const Options&, std::ostream& out) {
    out << "wrote " << r["output"].get<std::string>() << " (" << r["text"].get<std::string>()
        << ")\n";
}

formats::ifwi::SigningOptions SigningOf(const Options& o) {
    formats::ifwi::SigningOptions s;
    s.allow_unsigned = o.allow_unsigned;
    if (!o.key.empty()) {
        // The key file is read as bytes and handed to ReadRsaKey as PEM text. Without --key, the
        // options carry only the allow_unsigned choice.
        Bytes pem = ReadFile(o.key);
        s.key = OnImage(o.key, [&] {
            return formats::ifwi::ReadRsaKey(std::string(pem.begin(), pem.end()), o.key);
        });
    }
    return s;
}

// An edit of the image: the inputs read, the library call made, the output
// written, the report returned. In a Gemini Lake image the edit runs on the
// volumes of one directory entry (IBBP/IBB, OBBP/OBB), which is then put
// back with the directories and the chain of trust brought up to date.
template <class Edit>
Json RunEdit(const Options& o, Edit&& edit) {
    Clock clock;
    formats::EditOptions e = EditOptionsOf(o);
    // The output path is checked before the image is read, so an unwritable path fails before any
    // editing work is done.
    tools::CheckWritable(o.output);
    Bytes image = ReadFile(o.image);
    formats::EditReport report;
    std::optional<formats::ifwi::EntryEditReport> entry;
    Bytes result = OnImage(o.image, [&] {
        // A plain image runs the edit on its whole contents. A slash in --volume names a directory
        // entry, which only an IFWI image has, so that combination is refused.
        if (!IsIfwiImage(image)) {
            if (o.volume.find('/') != std::string::npos) {
                Fail(o.image, "",
                     "--volume " + o.volume +
                         " names an entry of a Gemini Lake image, and this is none");
            }
            return edit(image, e, report);
        }
        // The entry report is created before EditInIfwi is called, so the pointer handed to it is
        // valid. Whether it exists later decides whether the ifwi object is added to the JSON.
        entry.emplace();
        return EditInIfwi(
            image, o.image, o.volume, o.guid,
            [&](formats::ifwi::ByteView bytes) {
                // The entry's view is copied into Bytes because the edit callbacks take a Bytes
                // image. The same report object collects what the edit did on both paths.
                Bytes volumes(bytes.begin(), bytes.end());
                return edit(volumes, e, report);
            },
            SigningOf(o), &*entry);
    });
    // Written only after the whole edit has succeeded; any exception above leaves no output file.
    WriteFile(o.output, result);
    Json j = EditJson(report, o.output, clock.Seconds());
    if (entry) {
        j["ifwi"] = EntryEditJson(*entry);
    }
    return j;
}

// ------------------------------------------------------------ commands --

Json RunList(const Options& o) {
    Bytes image = ReadFile(o.image);
    // An IFWI image gets the flash-layout listing; anything else is read as a tree of volumes,
    // files and sections.
    if (IsIfwiImage(image)) {
        return OnImage(o.image, [&] { return IfwiJson(image, o.image); });
    }
    formats::Tree tree = OnImage(o.image, [&] { return formats::ReadTree(image, o.image); });
    return TreeJson(tree);
}

void PrintList(const Json& tree, const Options&, std::ostream& out) {
    // Only IfwiJson writes a partitions key, which tells the two listing shapes apart.
    if (tree.contains("partitions")) {
        PrintIfwi(tree, out);
    } else {
        PrintTree(tree, out);
    }
}

Json RunExtract(const Options& o) {
    // --entry works on the IFWI layout alone: the bytes of the region, subpartition or entry are
    // copied out unchanged.
    if (!o.entry.empty()) {
        tools::CheckWritable(o.output);
        Bytes image = ReadFile(o.image);
        Bytes found = OnImage(o.image, [&] {
            formats::ifwi::Image img = formats::ifwi::Read(image, o.image);
            auto span = formats::ifwi::Find(img, o.entry);
            // A span that reaches past the end of the image is treated like a missing one, so the
            // copy below stays within the image.
            if (!span || span->offset + span->length > image.size()) {
                Fail(o.image, "", "no region, subpartition or entry " + o.entry);
            }
            return Bytes(image.begin() + span->offset, image.begin() + span->offset + span->length);
        });
        WriteFile(o.output, found);
        return {{"output", o.output}, {"text", std::to_string(found.size()) + " bytes"}};
    }
    // FILE-GUID is optional in the flags only because --entry can take its place; one of the two
    // is required here.
    if (o.guid.empty()) {
        throw InputError("command line: extract needs a FILE-GUID or --entry");
    }
    EFI_GUID name = GuidArgument(o.guid, "file GUID");
    std::optional<uint8_t> type;
    if (!o.section.empty()) {
        type = TypeNumber(o.section, "--section", "section type", formats::SectionTypeName);
    }
    tools::CheckWritable(o.output);
    Bytes image = ReadFile(o.image);
    Bytes found = OnImage(o.image, [&] {
        formats::Tree tree = formats::ReadTreeForEdit(image, formats::kMaxDecompressedTotal);
        const formats::TreeFile* file = formats::FindFile(tree, [&](const formats::TreeFile& f) {
            // Pad files are skipped, so a pad that happens to carry the GUID is never returned.
            return !f.file.pad() && formats::SameGuid(f.file.header.name, name);
        });
        if (!file) {
            Fail(o.image, "", "no file " + formats::GuidToString(name));
        }
        // Without --section, the file's bytes are written as read from the tree. With it, only the
        // data of the matching section is written.
        if (!type) {
            return Bytes(file->bytes.begin(), file->bytes.end());
        }
        const formats::TreeSection* section = formats::FindSection(*file, *type);
        if (!section) {
            Fail(o.image, "",
                 "file " + formats::GuidToString(name) + " has no " +
                     formats::SectionTypeName(*type) + " section");
        }
        return Bytes(section->data().begin(), section->data().end());
    });
    WriteFile(o.output, found);
    return {{"output", o.output}, {"text", std::to_string(found.size()) + " bytes"}};
}

Json RunInsert(const Options& o) {
    // Arguments are parsed before RunEdit, so a malformed GUID fails before any file is read.
    formats::VolumeRef volume = VolumeArgument(o.volume);
    // With neither flag, the file goes at the end of the volume. The two flags exclude each other,
    // so at most one anchor is parsed.
    formats::Where where = formats::Where::End;
    EFI_GUID anchor = {};
    if (!o.before.empty()) {
        where = formats::Where::Before;
        anchor = GuidArgument(o.before, "--before");
    } else if (!o.after.empty()) {
        where = formats::Where::After;
        anchor = GuidArgument(o.after, "--after");
    }
    Bytes ffs;
    return RunEdit(
        o, [&](const Bytes& image, const formats::EditOptions& e, formats::EditReport& report) {
            // The FFS file is read on the edit's first run and kept for any later run; a file of
            // zero bytes is read again each time.
            if (ffs.empty()) {
                ffs = ReadFile(o.ffs);
            }
            return formats::InsertFile(image, volume, ffs, where, anchor, e, &report);
        });
}

Json RunApriori(const Options& o) {
    formats::VolumeRef volume = VolumeArgument(o.volume);
    std::vector<EFI_GUID> names;
    // Each --add GUID is parsed before any file is read and kept in command-line order.
    for (const std::string& a : o.add) {
        names.push_back(GuidArgument(a, "--add"));
    }
    return RunEdit(
        o, [&](const Bytes& image, const formats::EditOptions& e, formats::EditReport& report) {
            return formats::AddToApriori(image, volume, names, e, &report);
        });
}

Json RunDepex(const Options& o) {
    EFI_GUID name = GuidArgument(o.guid, "file GUID");
    std::vector<EFI_GUID> ppis;
    // Every --ppi value is parsed up front in command-line order, so one bad GUID fails the
    // command before the image is read.
    for (const std::string& p : o.ppi) {
        ppis.push_back(GuidArgument(p, "--ppi"));
    }
    return RunEdit(
        o, [&](const Bytes& image, const formats::EditOptions& e, formats::EditReport& report) {
            return formats::RewriteDepex(image, name, ppis, e, &report);
        });
}

Json RunReplace(const Options& o) {
    EFI_GUID name = GuidArgument(o.guid, "file GUID");
    Bytes ffs;
    return RunEdit(
        o, [&](const Bytes& image, const formats::EditOptions& e, formats::EditReport& report) {
            if (ffs.empty()) {
                ffs = ReadFile(o.ffs);
            }
            return formats::ReplaceFile(image, name, ffs, e, &report);
        });
}

Json RunRebase(const Options& o) {
    Clock clock;
    // The flags make --base required, so it is always parsed here.
    uint64_t base = tools::NumberArgument(o.base, "--base");
    std::optional<formats::VolumeRef> volume;
    if (!o.volume.empty()) {
        volume = VolumeArgument(o.volume);
    }
    tools::CheckWritable(o.output);
    Bytes image = ReadFile(o.image);
    formats::VolumeRebaseReport r;
    std::optional<formats::ifwi::EntryEditReport> entry;
    Bytes out = OnImage(o.image, [&] {
        // With --volume, the named volume is moved. Otherwise --fsp is set, because the flags'
        // callback demands one of the two and excludes both, and its single letter picks the FSP
        // component.
        auto rebase = [&](formats::ifwi::ByteView bytes) {
            return volume ? formats::RebaseVolume(bytes, *volume, base, &r)
                          : formats::RebaseFspComponent(bytes, o.fsp[0], base, &r);
        };
        if (!IsIfwiImage(image)) {
            return rebase(image);
        }
        // Inside an IFWI image, the entry has to be named through --volume, since EditInIfwi finds
        // the bytes to rebase by that path or GUID; --fsp alone is refused.
        if (o.volume.empty()) {
            Fail(o.image, "",
                 "in a Gemini Lake image name the entry to rebase (--volume IBBP/IBB)");
        }
        entry.emplace();
        // The empty file GUID leaves EditInIfwi to find the entry from the volume text alone.
        return EditInIfwi(image, o.image, o.volume, "", rebase, SigningOf(o), &*entry);
    });
    WriteFile(o.output, out);
    Json images = Json::array();
    for (const auto& i : r.images) {
        images.push_back({{"old_base", i.old_base}, {"new_base", i.new_base}});
    }
    Json j = {{"output", o.output},     {"moved", r.what},        {"old_base", r.old_base},
              {"new_base", r.new_base}, {"evidence", r.evidence}, {"images", images}};
    if (entry) {
        j["ifwi"] = EntryEditJson(*entry);
    }
    // The patch table is reported only when an FSP component was moved, which is when r.fsp is
    // set.
    if (r.fsp) {
        j["patch_table"] = {{"entries", r.patches.entries}, {"applied", r.patches.applied}};
    }
    j["seconds"] = clock.Seconds();
    return j;
}

void PrintRebase(const Json& r, const Options&, std::ostream& out) {
    // Prints the count of rebased images rather than each one; the JSON keeps each image's old and
    // new base.
    out << "wrote " << r["output"].get<std::string>() << "\n  " << r["moved"].get<std::string>()
        << " moved from " << HexOf(r["old_base"]) << " to " << HexOf(r["new_base"]) << " ("
        << r["evidence"].get<std::string>() << ")\n  " << r["images"].size() << " images rebased\n";
    PrintEntryEdit(r, out);
    if (r.contains("patch_table")) {
        out << "  patch table: " << r["patch_table"]["applied"].get<size_t>() << " of "
            << r["patch_table"]["entries"].get<size_t>()
            << " entries applied, and the information header's ImageBase\n";
    }
}

Json RunRemove(const Options& o) {
    EFI_GUID name = GuidArgument(o.guid, "file GUID");
    return RunEdit(
        o, [&](const Bytes& image, const formats::EditOptions& e, formats::EditReport& report) {
            return formats::RemoveFile(image, name, e, &report);
        });
}

Json RunPlace(const Options& o) {
    formats::VolumeRef into = VolumeArgument(o.volume);
    EFI_GUID anchor = GuidArgument(o.after, "--after");
    EFI_GUID name = GuidArgument(o.name, "--name");
    formats::Placement placed;
    Bytes volume;
    Json j = RunEdit(
        o, [&](const Bytes& image, const formats::EditOptions& e, formats::EditReport& report) {
            // The volume file is read anew on each run of the edit.
            volume = ReadFile(o.ffs);
            return formats::PlaceVolume(image, into, anchor, name, volume, o.force, e, &placed,
                                        &report);
        });
    // placed is filled in by PlaceVolume during the edit, so its values are read only after
    // RunEdit has returned.
    j["placement"] = {{"address", placed.address},
                      {"file_address", placed.file_address},
                      {"length", placed.length}};
    return j;
}

void PrintPlace(const Json& r, const Options& o, std::ostream& out) {
    const Json& p = r["placement"];
    // The FV image file's name is printed from the --name text, not from the report.
    out << "volume at " << HexOf(p["address"]) << " (" << HexOf(p["length"])
        << " bytes), in FV image file " << o.name << " at " << HexOf(p["file_address"]) << "\n";
    PrintEdit(r, o, out);
}

Json RunVolume(const Options& o) {
    EFI_GUID name = GuidArgument(o.name, "--name");
    tools::CheckWritable(o.output);
    std::vector<Bytes> files;
    for (const std::string& f : o.files) {
        files.push_back(ReadFile(f));
    }
    // There is no input image here, so errors are attributed to the output's name.
    Bytes volume = OnImage(o.output, [&] { return formats::MakeVolume(files, name); });
    WriteFile(o.output, volume);
    return {{"output", o.output},
            {"text", "volume " + formats::GuidToString(name) + ", " + tools::Hex(volume.size()) +
                         " bytes, " + std::to_string(files.size()) + " files"}};
}

Json RunFfs(const Options& o) {
    formats::ImageFileSpec spec;
    spec.name = GuidArgument(o.guid, "--guid");
    spec.type = TypeNumber(o.type, "--type", "file type", formats::FileTypeName);
    spec.ui_name = o.name;
    spec.version = o.version;
    spec.flatten = !o.no_flatten;
    spec.te = o.te;
    // Each --depex value is split on ';' and empty items are skipped: "A;;B;" gives A and then B.
    for (const auto& d : o.depex) {
        // CMake hands a list over as one argument with ';' between items.
        size_t from = 0;
        // The test uses <= so that a value ending in ';' reaches from == size. substr then yields
        // an empty item, which is skipped, and find returns npos, which ends the loop.
        while (from <= d.size()) {
            size_t to = d.find(';', from);
            std::string item =
                d.substr(from, to == std::string::npos ? std::string::npos : to - from);
            if (!item.empty()) {
                spec.depex.push_back(GuidArgument(item, "--depex"));
            }
            if (to == std::string::npos) {
                break;
            }
            from = to + 1;
        }
    }
    tools::CheckWritable(o.output);
    Bytes pe32 = ReadFile(o.image);
    Bytes file = OnImage(o.image, [&] { return formats::BuildImageFile(pe32, o.image, spec); });
    WriteFile(o.output, file);
    return {{"output", o.output},
            {"text", std::to_string(file.size()) + " bytes, " + formats::FileTypeName(spec.type) +
                         " " + formats::GuidToString(spec.name)}};
}

// ---------------------------------------------------------------- flags --

void ImageArgument(CLI::App& c, Options& o, const char* what = "the image") {
    c.add_option("IMAGE", o.image, what)->required();
}

// Edits inside a Gemini Lake image change IBBP.man: re-signed with the OEM
// key, or (on boards without verified boot) left with a broken signature.
void SigningFlags(CLI::App& c, Options& o) {
    c.add_option("--key", o.key, "the OEM private key (PEM) that re-signs IBBP.man");
    c.add_flag("--allow-unsigned", o.allow_unsigned,
               "without --key, write an image whose IBBP.man signature no longer verifies");
}

void EditFlags(CLI::App& c, Options& o) {
    c.add_option("-o,--output", o.output, "the edited image")->required();
    c.add_option("--base", o.base, "address the edited volume runs at (rebasing)");
    c.add_flag("--no-flatten", o.no_flatten,
               "refuse a new image that is not laid out flat instead of flattening it");
    c.add_flag("--no-rebase", o.no_rebase, "leave every image at its link address");
    // CLI::Range rejects levels outside 0 to 9 while parsing, before the value reaches the liblzma
    // preset.
    c.add_option("--lzma-level", o.lzma_level, "liblzma preset for recompressed sections (0-9)")
        ->check(CLI::Range(0, 9));
    c.add_flag("--json", o.json, "print the report as JSON");
    SigningFlags(c, o);
}

void ListFlags(CLI::App& c, Options& o) {
    ImageArgument(c, o);
    c.add_flag("--json", o.json, "print as JSON");
}

void ExtractFlags(CLI::App& c, Options& o) {
    ImageArgument(c, o);
    c.add_option("FILE-GUID", o.guid, "the file's name");
    c.add_option("--entry", o.entry,
                 "in a Gemini Lake image: a region (BIOS), a subpartition (IBBP, LBP2/OBBP) "
                 "or a directory entry (IBBP/IBB)");
    c.add_option("-o,--output", o.output, "where to write it")->required();
    c.add_option("--section", o.section, "a section type (PE32, RAW, 0x10...): its data");
}

void InsertFlags(CLI::App& c, Options& o) {
    ImageArgument(c, o);
    c.add_option("FILE", o.ffs, "the FFS file")->required();
    c.add_option("--volume", o.volume,
                 "the volume's name GUID, or the offset of a volume without a name")
        ->required();
    auto* before = c.add_option("--before", o.before, "insert in front of this file");
    auto* after = c.add_option("--after", o.after, "insert behind this file");
    // --before and --after exclude each other, so RunInsert sees at most one of them.
    before->excludes(after);
    EditFlags(c, o);
}

void AprioriFlags(CLI::App& c, Options& o) {
    ImageArgument(c, o);
    c.add_option("--volume", o.volume,
                 "the volume's name GUID, or the offset of a volume without a name")
        ->required();
    c.add_option("--add", o.add, "a file GUID to add at the end of the list")->required();
    EditFlags(c, o);
}

void DepexFlags(CLI::App& c, Options& o) {
    ImageArgument(c, o);
    c.add_option("FILE-GUID", o.guid, "the file")->required();
    c.add_option("--ppi", o.ppi, "a PPI GUID the file is to wait for")->required();
    EditFlags(c, o);
}

void VolumeFlags(CLI::App& c, Options& o) {
    // The files keep their command-line order, which is the order RunVolume reads them in and
    // passes them to MakeVolume.
    c.add_option("FILE", o.files, "the FFS files, in order")->required();
    c.add_option("--name", o.name, "the volume's name GUID")->required();
    c.add_option("-o,--output", o.output, "the volume")->required();
}

void PlaceFlags(CLI::App& c, Options& o) {
    ImageArgument(c, o, "the flash image");
    c.add_option("VOLUME", o.ffs, "the volume to place")->required();
    c.add_option("--volume", o.volume, "the name GUID of the volume that takes it")->required();
    c.add_option("--after", o.after, "the file it goes behind")->required();
    c.add_option("--name", o.name, "the name GUID of the FV image file")->required();
    c.add_flag("--force", o.force, "place a volume whose images are not linked at their addresses");
    EditFlags(c, o);
}

void ReplaceFlags(CLI::App& c, Options& o) {
    ImageArgument(c, o);
    c.add_option("FILE-GUID", o.guid, "the file to replace")->required();
    c.add_option("FILE", o.ffs, "the new FFS file")->required();
    EditFlags(c, o);
}

void RemoveFlags(CLI::App& c, Options& o) {
    ImageArgument(c, o);
    c.add_option("FILE-GUID", o.guid, "the file to remove")->required();
    EditFlags(c, o);
}

void RebaseFlags(CLI::App& c, Options& o) {
    ImageArgument(c, o);
    auto* volume =
        c.add_option("--volume", o.volume, "the volume to move (its name GUID, or its offset)");
    auto* fsp = c.add_option("--fsp", o.fsp, "the FSP component to move")
                    ->check(CLI::IsMember({"t", "m", "s", "o", "i", "T", "M", "S", "O", "I"}));
    volume->excludes(fsp);
    c.add_option("--base", o.base, "where it is to run")->required();
    c.add_option("-o,--output", o.output, "the image")->required();
    SigningFlags(c, o);
    // Runs after this subcommand has been parsed and demands one of --volume and --fsp; excludes
    // already forbids giving both.
    c.callback([volume, fsp] {
        if (volume->count() == 0 && fsp->count() == 0) {
            throw CLI::RequiredError("--volume or --fsp");
        }
    });
}

void FfsFlags(CLI::App& c, Options& o) {
    ImageArgument(c, o, "the PE32 or PE32+ image");
    c.add_option("--guid", o.guid, "the file's name GUID")->required();
    c.add_option("--name", o.name, "the user-interface name")->required();
    c.add_option("--depex", o.depex, "PPI GUIDs to wait for (a PEI depex)");
    c.add_option("--type", o.type, "file type (default PEIM)");
    c.add_option("--version", o.version, "the version string (default 1.0)");
    c.add_flag("--no-flatten", o.no_flatten, "refuse an image that is not laid out flat");
    c.add_flag("--te", o.te, "a TE section (the stripped form of run-in-place PEIMs)");
    c.add_option("-o,--output", o.output, "the FFS file")->required();
}

// A command: its flags, what runs it (reading inputs, calling the library,
// writing the output, returning the report) and how its report reads as text.
struct Command {
    const char* name;
    const char* help;
    void (*flags)(CLI::App&, Options&);
    Json (*run)(const Options&);
    void (*print)(const Json&, const Options&, std::ostream&);
};

// verify shares list's flags, runner and printer; only its exit status in Main differs.
constexpr Command kCommands[] = {
    {"list", "the tree of a flash image, a volume or an FFS file", ListFlags, RunList, PrintList},
    {"verify", "list, and end with status 3 when any problem is found", ListFlags, RunList,
     PrintList},
    {"extract", "write one file (or one of its sections)", ExtractFlags, RunExtract, PrintWrote},
    {"insert", "insert an FFS file into a volume", InsertFlags, RunInsert, PrintEdit},
    {"apriori", "list files in a volume's PEI apriori file (dispatched first)", AprioriFlags,
     RunApriori, PrintEdit},
    {"depex", "rewrite a file's PEI depex in place (same size)", DepexFlags, RunDepex, PrintEdit},
    {"volume", "make a firmware volume of FFS files", VolumeFlags, RunVolume, PrintWrote},
    {"place", "place a volume in a flash image's volume, to run in place from flash", PlaceFlags,
     RunPlace, PrintPlace},
    {"replace", "replace a file by an FFS file", ReplaceFlags, RunReplace, PrintEdit},
    {"remove", "remove a file", RemoveFlags, RunRemove, PrintEdit},
    {"ffs", "make an FFS file from a PE32 or PE32+ image", FfsFlags, RunFfs, PrintWrote},
    {"rebase", "move a volume or an FSP component to a new base", RebaseFlags, RunRebase,
     PrintRebase},
};

} // namespace

int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    // One Options serves every subcommand; only one subcommand can be parsed, so only its flags
    // fill it.
    Options o;
    CLI::App app{"fvtool: lists and edits firmware images (volumes, FFS files, sections)",
                 "fvtool"};
    // Exactly one subcommand is required, so a bare fvtool or two subcommands is a parse error.
    app.require_subcommand(1);
    std::vector<std::pair<const CLI::App*, const Command*>> commands;
    for (const Command& c : kCommands) {
        CLI::App* sub = app.add_subcommand(c.name, c.help);
        c.flags(*sub, o);
        commands.emplace_back(sub, &c);
    }

    std::vector<std::string> args;
    // CLI11's parse of a vector takes the arguments in reverse order, so argv is pushed from last
    // to first, leaving out argv[0].
    for (int i = argc - 1; i > 0; --i) {
        args.push_back(argv[i]);
    }
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::ParseError& e) {
        err << "fvtool: command line: " << e.what() << "\n";
        return 2;
    }

    try {
        for (const auto& [sub, command] : commands) {
            // Only the parsed subcommand runs, and the loop returns once it has finished.
            if (!sub->parsed()) {
                continue;
            }
            Json report = command->run(o);
            if (o.json) {
                out << report.dump(2) << "\n";
            } else {
                command->print(report, o, out);
            }
            // verify differs from list only here: a non-empty problems array ends with status 3
            // after the listing has been printed.
            if (std::string(command->name) == "verify" && !report["problems"].empty()) {
                return kProblemsFound;
            }
            return 0;
        }
    } catch (const InputError& e) {
        err << "fvtool: " << e.what() << "\n";
        return 2;
    } catch (const FormatError& e) {
        err << "fvtool: " << e.what() << "\n";
        return 2;
    } catch (const std::bad_alloc&) {
        // Out of memory is attributed to the image argument's text.
        err << "fvtool: " << o.image << ": out of memory\n";
        return 2;
    }
    // Reached only when the loop finds no parsed subcommand.
    return 2;
}

} // namespace fvtool
