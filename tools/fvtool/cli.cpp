#include "cli.h"

#include <CLI/CLI.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "formats/ffs_image.h"
#include "formats/fv_edit.h"
#include "formats/fv_tree.h"
#include "formats/guid.h"
#include "list.h"

namespace fvtool {

namespace {

using Json = nlohmann::ordered_json;
using formats::Bytes;
using formats::FormatError;

// Bad input: the message names the file, the place and the problem.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& file, const std::string& problem) {
    throw InputError(file + ": " + problem);
}

// The largest firmware images are 32 MiB; twice that bounds what is read.
constexpr std::streamoff kMaxInput = 64 << 20;

Bytes ReadFile(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        Fail(path, "is a directory, not a file");
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Fail(path, std::string("cannot open: ") + std::strerror(errno));
    }
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0) {
        Fail(path, "cannot tell its size");
    }
    if (size > kMaxInput) {
        Fail(path, "too large: " + std::to_string(size) + " bytes (inputs are at most 64 MiB)");
    }
    Bytes bytes(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    if (in.gcount() != size) {
        Fail(path, "read error");
    }
    return bytes;
}

// Fails before any work when the output has no folder to go to.
void CheckWritable(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty() && !std::filesystem::is_directory(parent, ec)) {
        Fail(path, "cannot write: folder " + parent.string() + " does not exist");
    }
    if (std::filesystem::is_directory(path, ec)) {
        Fail(path, "cannot write: is a directory");
    }
}

// Writes to a temporary file beside the output, then renames it over the
// output: a failure leaves no half-written file.
void WriteFile(const std::string& path, const Bytes& bytes) {
    std::string temp = path + ".tmp" + std::to_string(getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            Fail(path, std::string("cannot write: ") + std::strerror(errno));
        }
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        out.close();
        if (!out) {
            std::filesystem::remove(temp);
            Fail(path, "write error");
        }
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        Fail(path, "cannot write: " + ec.message());
    }
}

EFI_GUID Guid(const std::string& text, const std::string& what) {
    auto g = formats::ParseGuidText(text);
    if (!g) {
        throw InputError("command line: " + what + " '" + text +
                         "' is not a GUID (XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX)");
    }
    return *g;
}

uint64_t Number(const std::string& text, const std::string& what) {
    size_t used = 0;
    uint64_t v = 0;
    try {
        v = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != text.size()) {
        throw InputError("command line: " + what + " '" + text + "' is not a number");
    }
    return v;
}

struct Options {
    std::string image;
    std::string ffs;
    std::string guid;
    std::string output;
    std::string volume;
    std::string before;
    std::string after;
    std::string base;
    std::string section;
    std::string name;
    std::string version = "1.0";
    std::string type = "PEIM";
    std::vector<std::string> depex;
    std::vector<std::string> add;
    std::vector<std::string> ppi;
    std::vector<std::string> files;
    bool force = false;
    bool json = false;
    bool no_flatten = false;
    bool no_rebase = false;
    uint32_t lzma_level = 6;
};

formats::EditOptions EditOptionsOf(const Options& o) {
    formats::EditOptions e;
    e.flatten = !o.no_flatten;
    e.rebase = !o.no_rebase;
    e.lzma.level = o.lzma_level;
    if (!o.base.empty()) {
        e.base = Number(o.base, "--base");
    }
    return e;
}

Json ReportJson(const formats::EditReport& r, const std::string& output, double seconds) {
    Json j;
    j["output"] = output;
    if (r.file_offset) {
        j["file_offset"] = *r.file_offset;
    }
    j["base_source"] = r.base_source;
    if (r.base) {
        j["base"] = *r.base;
    }
    j["flattened"] = r.flattened;
    Json vols = Json::array();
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
    j["seconds"] = seconds;
    return j;
}

void PrintReport(const formats::EditReport& r, const std::string& output, std::ostream& out) {
    using formats::Hex;
    out << "wrote " << output << "\n";
    if (r.file_offset) {
        out << "  new file at " << Hex(*r.file_offset) << " in its volume\n";
    }
    out << "  volume base: " << (r.base ? Hex(*r.base) : std::string("none")) << " ("
        << r.base_source << ")\n";
    if (r.flattened) {
        out << "  the new file's image was laid out flat\n";
    }
    for (const auto& v : r.volumes) {
        out << "  " << v.place << ": free " << Hex(v.free_before) << " -> " << Hex(v.free_after)
            << " of " << Hex(v.length) << " bytes\n";
    }
    for (const auto& c : r.recompressed) {
        out << "  recompressed " << Hex(c.plain) << " bytes: stream " << Hex(c.before) << " -> "
            << Hex(c.after) << " bytes\n";
    }
    for (const auto& m : r.rebased) {
        out << "  rebased " << formats::GuidToString(m.file) << ": " << Hex(m.old_base) << " -> "
            << Hex(m.new_base) << "\n";
    }
}

int Finish(const Options& o, const Bytes& result, const formats::EditReport& report,
           std::chrono::steady_clock::time_point began, std::ostream& out) {
    WriteFile(o.output, result);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (o.json) {
        out << ReportJson(report, o.output, seconds).dump(2) << "\n";
    } else {
        PrintReport(report, o.output, out);
    }
    return 0;
}

// Runs a library call, turning its FormatError into bad input of `file`.
template <class F>
auto OnImage(const std::string& file, F&& f) {
    try {
        return f();
    } catch (const FormatError& e) {
        Fail(file, e.what());
    }
}

int CmdList(const Options& o, std::ostream& out) {
    Bytes image = ReadFile(o.image);
    formats::Tree tree = OnImage(o.image, [&] { return formats::ReadTree(image, o.image); });
    if (o.json) {
        out << TreeJson(tree).dump(2) << "\n";
    } else {
        PrintTree(tree, out);
    }
    return 0;
}

uint8_t SectionType(const std::string& text) {
    for (unsigned t = 1; t < 0x100; ++t) {
        if (formats::SectionTypeName(uint8_t(t)) == text) {
            return uint8_t(t);
        }
    }
    uint64_t v = Number(text, "--section");
    if (v == 0 || v > 0xFF) {
        throw InputError("command line: --section '" + text + "' is not a section type");
    }
    return uint8_t(v);
}

int CmdExtract(const Options& o, std::ostream& out) {
    EFI_GUID name = Guid(o.guid, "file GUID");
    std::optional<uint8_t> type;
    if (!o.section.empty()) {
        type = SectionType(o.section);
    }
    CheckWritable(o.output);
    Bytes image = ReadFile(o.image);
    Bytes found = OnImage(o.image, [&] {
        formats::Tree tree = formats::ReadTreeForEdit(image, formats::kMaxDecompressedTotal);
        const formats::TreeFile* file = formats::FindFile(tree, [&](const formats::TreeFile& f) {
            return !f.file.pad() && formats::SameGuid(f.file.header.name, name);
        });
        if (!file) {
            Fail(o.image, "no file " + formats::GuidToString(name));
        }
        if (!type) {
            return Bytes(file->bytes.begin(), file->bytes.end());
        }
        const formats::TreeSection* section = formats::FindSection(*file, *type);
        if (!section) {
            Fail(o.image, "file " + formats::GuidToString(name) + " has no " +
                              formats::SectionTypeName(*type) + " section");
        }
        return Bytes(section->data().begin(), section->data().end());
    });
    WriteFile(o.output, found);
    out << "wrote " << o.output << " (" << found.size() << " bytes)\n";
    return 0;
}

int CmdInsert(const Options& o, std::ostream& out) {
    auto began = std::chrono::steady_clock::now();
    EFI_GUID volume = Guid(o.volume, "--volume");
    formats::Where where = formats::Where::End;
    EFI_GUID anchor = {};
    if (!o.before.empty()) {
        where = formats::Where::Before;
        anchor = Guid(o.before, "--before");
    } else if (!o.after.empty()) {
        where = formats::Where::After;
        anchor = Guid(o.after, "--after");
    }
    formats::EditOptions e = EditOptionsOf(o);
    CheckWritable(o.output);
    Bytes image = ReadFile(o.image);
    Bytes ffs = ReadFile(o.ffs);
    formats::EditReport report;
    Bytes result = OnImage(o.image, [&] {
        return formats::InsertFile(image, volume, ffs, where, anchor, e, &report);
    });
    return Finish(o, result, report, began, out);
}

int CmdApriori(const Options& o, std::ostream& out) {
    auto began = std::chrono::steady_clock::now();
    EFI_GUID volume = Guid(o.volume, "--volume");
    std::vector<EFI_GUID> names;
    for (const std::string& a : o.add) {
        names.push_back(Guid(a, "--add"));
    }
    formats::EditOptions e = EditOptionsOf(o);
    CheckWritable(o.output);
    Bytes image = ReadFile(o.image);
    formats::EditReport report;
    Bytes result =
        OnImage(o.image, [&] { return formats::AddToApriori(image, volume, names, e, &report); });
    return Finish(o, result, report, began, out);
}

int CmdDepex(const Options& o, std::ostream& out) {
    auto began = std::chrono::steady_clock::now();
    EFI_GUID name = Guid(o.guid, "file GUID");
    std::vector<EFI_GUID> ppis;
    for (const std::string& p : o.ppi) {
        ppis.push_back(Guid(p, "--ppi"));
    }
    formats::EditOptions e = EditOptionsOf(o);
    CheckWritable(o.output);
    Bytes image = ReadFile(o.image);
    formats::EditReport report;
    Bytes result =
        OnImage(o.image, [&] { return formats::RewriteDepex(image, name, ppis, e, &report); });
    return Finish(o, result, report, began, out);
}

int CmdVolume(const Options& o, std::ostream& out) {
    EFI_GUID name = Guid(o.name, "--name");
    CheckWritable(o.output);
    std::vector<Bytes> files;
    for (const std::string& f : o.files) {
        files.push_back(ReadFile(f));
    }
    Bytes volume = OnImage(o.output, [&] { return formats::BuildVolume(files, name); });
    WriteFile(o.output, volume);
    out << "wrote " << o.output << " (volume " << formats::GuidToString(name) << ", "
        << formats::Hex(volume.size()) << " bytes, " << files.size() << " files)\n";
    return 0;
}

int CmdPlace(const Options& o, std::ostream& out) {
    auto began = std::chrono::steady_clock::now();
    EFI_GUID into = Guid(o.volume, "--volume");
    EFI_GUID anchor = Guid(o.after, "--after");
    EFI_GUID name = Guid(o.name, "--name");
    formats::EditOptions e = EditOptionsOf(o);
    CheckWritable(o.output);
    Bytes image = ReadFile(o.image);
    Bytes volume = ReadFile(o.ffs);
    formats::EditReport report;
    formats::Placement placed;
    Bytes result = OnImage(o.image, [&] {
        return formats::PlaceVolume(image, into, anchor, name, volume, o.force, e, &placed,
                                    &report);
    });
    WriteFile(o.output, result);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (o.json) {
        Json j = ReportJson(report, o.output, seconds);
        j["placement"] = {{"address", placed.address},
                          {"file_address", placed.file_address},
                          {"length", placed.length}};
        out << j.dump(2) << "\n";
    } else {
        out << "volume at " << formats::Hex(placed.address) << " (" << formats::Hex(placed.length)
            << " bytes), in FV image file " << o.name << " at " << formats::Hex(placed.file_address)
            << "\n";
        PrintReport(report, o.output, out);
    }
    return 0;
}

int CmdReplace(const Options& o, std::ostream& out) {
    auto began = std::chrono::steady_clock::now();
    EFI_GUID name = Guid(o.guid, "file GUID");
    formats::EditOptions e = EditOptionsOf(o);
    CheckWritable(o.output);
    Bytes image = ReadFile(o.image);
    Bytes ffs = ReadFile(o.ffs);
    formats::EditReport report;
    Bytes result =
        OnImage(o.image, [&] { return formats::ReplaceFile(image, name, ffs, e, &report); });
    return Finish(o, result, report, began, out);
}

int CmdRemove(const Options& o, std::ostream& out) {
    auto began = std::chrono::steady_clock::now();
    EFI_GUID name = Guid(o.guid, "file GUID");
    formats::EditOptions e = EditOptionsOf(o);
    CheckWritable(o.output);
    Bytes image = ReadFile(o.image);
    formats::EditReport report;
    Bytes result = OnImage(o.image, [&] { return formats::RemoveFile(image, name, e, &report); });
    return Finish(o, result, report, began, out);
}

uint8_t FileType(const std::string& text) {
    for (unsigned t = 1; t < 0x100; ++t) {
        if (formats::FileTypeName(uint8_t(t)) == text) {
            return uint8_t(t);
        }
    }
    uint64_t v = Number(text, "--type");
    if (v == 0 || v > 0xFF) {
        throw InputError("command line: --type '" + text + "' is not a file type");
    }
    return uint8_t(v);
}

int CmdFfs(const Options& o, std::ostream& out) {
    formats::ImageFileSpec spec;
    spec.name = Guid(o.guid, "--guid");
    spec.type = FileType(o.type);
    spec.ui_name = o.name;
    spec.version = o.version;
    spec.flatten = !o.no_flatten;
    for (const auto& d : o.depex) {
        // CMake hands a list over as one argument with ';' between items.
        size_t from = 0;
        while (from <= d.size()) {
            size_t to = d.find(';', from);
            std::string item =
                d.substr(from, to == std::string::npos ? std::string::npos : to - from);
            if (!item.empty()) {
                spec.depex.push_back(Guid(item, "--depex"));
            }
            if (to == std::string::npos) {
                break;
            }
            from = to + 1;
        }
    }
    CheckWritable(o.output);
    Bytes pe32 = ReadFile(o.image);
    Bytes file = OnImage(o.image, [&] { return formats::BuildImageFile(pe32, o.image, spec); });
    WriteFile(o.output, file);
    out << "wrote " << o.output << " (" << file.size() << " bytes, "
        << formats::FileTypeName(spec.type) << " " << formats::GuidToString(spec.name) << ")\n";
    return 0;
}

void EditFlags(CLI::App* cmd, Options& o) {
    cmd->add_option("-o,--output", o.output, "the edited image")->required();
    cmd->add_option("--base", o.base, "address the edited volume runs at (rebasing)");
    cmd->add_flag("--no-flatten", o.no_flatten,
                  "refuse a new image that is not laid out flat instead of flattening it");
    cmd->add_flag("--no-rebase", o.no_rebase, "leave every image at its link address");
    cmd->add_option("--lzma-level", o.lzma_level, "liblzma preset for recompressed sections (0-9)")
        ->check(CLI::Range(0, 9));
    cmd->add_flag("--json", o.json, "print the report as JSON");
}

} // namespace

int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    Options o;
    CLI::App app{"fvtool: lists and edits firmware images (volumes, FFS files, sections)",
                 "fvtool"};
    app.require_subcommand(1);

    CLI::App* list =
        app.add_subcommand("list", "the tree of a flash image, a volume or an FFS file");
    list->add_option("IMAGE", o.image, "the image")->required();
    list->add_flag("--json", o.json, "print as JSON");

    CLI::App* extract = app.add_subcommand("extract", "write one file (or one of its sections)");
    extract->add_option("IMAGE", o.image, "the image")->required();
    extract->add_option("FILE-GUID", o.guid, "the file's name")->required();
    extract->add_option("-o,--output", o.output, "where to write it")->required();
    extract->add_option("--section", o.section, "a section type (PE32, RAW, 0x10...): its data");

    CLI::App* insert = app.add_subcommand("insert", "insert an FFS file into a volume");
    insert->add_option("IMAGE", o.image, "the image")->required();
    insert->add_option("FILE", o.ffs, "the FFS file")->required();
    insert->add_option("--volume", o.volume, "the volume's name GUID")->required();
    auto* before = insert->add_option("--before", o.before, "insert in front of this file");
    auto* after = insert->add_option("--after", o.after, "insert behind this file");
    before->excludes(after);
    EditFlags(insert, o);

    CLI::App* apriori = app.add_subcommand(
        "apriori", "list files in a volume's PEI apriori file (dispatched first)");
    apriori->add_option("IMAGE", o.image, "the image")->required();
    apriori->add_option("--volume", o.volume, "the volume's name GUID")->required();
    apriori->add_option("--add", o.add, "a file GUID to add at the end of the list")->required();
    EditFlags(apriori, o);

    CLI::App* depex =
        app.add_subcommand("depex", "rewrite a file's PEI depex in place (same size)");
    depex->add_option("IMAGE", o.image, "the image")->required();
    depex->add_option("FILE-GUID", o.guid, "the file")->required();
    depex->add_option("--ppi", o.ppi, "a PPI GUID the file is to wait for")->required();
    EditFlags(depex, o);

    CLI::App* volume = app.add_subcommand("volume", "make a firmware volume of FFS files");
    volume->add_option("FILE", o.files, "the FFS files, in order")->required();
    volume->add_option("--name", o.name, "the volume's name GUID")->required();
    volume->add_option("-o,--output", o.output, "the volume")->required();

    CLI::App* place = app.add_subcommand(
        "place", "place a volume in a flash image's volume, to run in place from flash");
    place->add_option("IMAGE", o.image, "the flash image")->required();
    place->add_option("VOLUME", o.ffs, "the volume to place")->required();
    place->add_option("--volume", o.volume, "the name GUID of the volume that takes it")
        ->required();
    place->add_option("--after", o.after, "the file it goes behind")->required();
    place->add_option("--name", o.name, "the name GUID of the FV image file")->required();
    place->add_flag("--force", o.force,
                    "place a volume whose images are not linked at their addresses");
    EditFlags(place, o);

    CLI::App* replace = app.add_subcommand("replace", "replace a file by an FFS file");
    replace->add_option("IMAGE", o.image, "the image")->required();
    replace->add_option("FILE-GUID", o.guid, "the file to replace")->required();
    replace->add_option("FILE", o.ffs, "the new FFS file")->required();
    EditFlags(replace, o);

    CLI::App* remove = app.add_subcommand("remove", "remove a file");
    remove->add_option("IMAGE", o.image, "the image")->required();
    remove->add_option("FILE-GUID", o.guid, "the file to remove")->required();
    EditFlags(remove, o);

    CLI::App* ffs = app.add_subcommand("ffs", "make an FFS file from a PE32 image");
    ffs->add_option("IMAGE", o.image, "the PE32 image")->required();
    ffs->add_option("--guid", o.guid, "the file's name GUID")->required();
    ffs->add_option("--name", o.name, "the user-interface name")->required();
    ffs->add_option("--depex", o.depex, "PPI GUIDs to wait for (a PEI depex)");
    ffs->add_option("--type", o.type, "file type (default PEIM)");
    ffs->add_option("--version", o.version, "the version string (default 1.0)");
    ffs->add_flag("--no-flatten", o.no_flatten, "refuse an image that is not laid out flat");
    ffs->add_option("-o,--output", o.output, "the FFS file")->required();

    std::vector<std::string> args;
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
        if (*list) {
            return CmdList(o, out);
        }
        if (*extract) {
            return CmdExtract(o, out);
        }
        if (*insert) {
            return CmdInsert(o, out);
        }
        if (*apriori) {
            return CmdApriori(o, out);
        }
        if (*depex) {
            return CmdDepex(o, out);
        }
        if (*volume) {
            return CmdVolume(o, out);
        }
        if (*place) {
            return CmdPlace(o, out);
        }
        if (*replace) {
            return CmdReplace(o, out);
        }
        if (*remove) {
            return CmdRemove(o, out);
        }
        if (*ffs) {
            return CmdFfs(o, out);
        }
    } catch (const InputError& e) {
        err << "fvtool: " << e.what() << "\n";
        return 2;
    } catch (const FormatError& e) {
        err << "fvtool: " << e.what() << "\n";
        return 2;
    } catch (const std::bad_alloc&) {
        err << "fvtool: " << o.image << ": out of memory\n";
        return 2;
    }
    return 2;
}

} // namespace fvtool
