/*
 * The peisim command line parses its subcommands with CLI11 into one shared Options, then runs the
 * handler of the subcommand given. boot sets up the default board, optionally swaps in a PE32
 * image, loads CMOS and flash from files, boots N times through BootAndReport and writes the state
 * back. run builds the board from a scenario instead, and hobs, store and defaults hand off to
 * their own tools. InputError and parse errors exit with 2, and any other std::exception exits
 * with 1.
 */
#include "cli.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

#include "commit.h"
#include "defaults_tool.h"
#include "hob_decode.h"
#include "input.h"
#include "report.h"
#include "scenario.h"
#include "store_tool.h"
#include "host/board.h"
#include "host/image_loader.h"
#include "names.h"

namespace peisim {

namespace {

// A single struct is bound to every subcommand's options, and each field matters only to the
// subcommands that bind it; `file`, for example, serves hobs, store dump and store build.
struct Options {
    int boots = 1;
    bool commit = false;
    std::string cmos_file;
    std::string flash_file;
    std::string save_hobs;
    bool json = false;
    std::string scenario;
    std::string file;
    std::string output;
    std::string image_file;
};

// The image the boots run instead of the host build, when --image is given.
// A file the loader refuses is bad input; a process that cannot run images
// is a failed run.
std::unique_ptr<host::LoadedImage> UseImage(const Options& o, host::Board& board) {
    // Without --image the board keeps running the host build and nothing needs to outlive the
    // call.
    if (o.image_file.empty())
        return nullptr;
    std::string error;
    std::unique_ptr<host::LoadedImage> image = host::LoadedImage::LoadFile(o.image_file, error);
    // A file the loader rejects becomes an InputError (exit 2), while an emulator that refuses the
    // image becomes a runtime_error (exit 1).
    if (!image)
        throw InputError(error);
    if (!board.emulator().UseImage(image.get(), error))
        throw std::runtime_error(error);
    // The emulator was given the raw pointer, so callers must keep the returned owner alive for as
    // long as the board boots; CmdBoot and CmdRun keep it in `loaded` for the whole command.
    return image;
}

// The entry point is a PE RVA added to the load base: base 0x100000 with entry 0x240 gives
// 0x100240.
Json ImageJson(const host::LoadedImage& image) {
    return {{"file", image.name()},
            {"base", Hex32(image.base())},
            {"size", Hex32(image.size())},
            {"entry", AddressText(image.base() + image.pe().entry_point)}};
}

// 0x1000000 is 16,777,216 bytes (16 MiB), the only flash file size CmdBoot accepts.
constexpr uint32_t kFlashSize = 0x1000000;

// Boots `board` `boots` times and prints every boot's report.
int BootAndReport(host::Board& board, int boots, const ReportInput& input, bool commit,
                  const Options& o, std::ostream& out, std::ostream& err) {
    // In JSON mode every boot is collected and one document is printed at the end; in text mode
    // each boot prints as soon as it finishes.
    Json all = Json::array();
    // BootReport overwrites this on every boot, so after the loop it holds the last boot's HOB
    // list.
    std::vector<uint8_t> last_hobs;
    if (const host::LoadedImage* image = board.emulator().image(); image && !o.json) {
        out << "Image " << image->name() << " loaded at " << Hex32(image->base()) << " ("
            << Hex32(image->size()) << " bytes); addresses inside it are shown as base+offset\n\n";
    }
    for (int i = 1; i <= boots; ++i) {
        // Progress goes to err only on long runs: with 120 boots it reports boots 1, 10, 20 and so
        // on up to 120.
        if (boots >= 50 && (i == 1 || i % 10 == 0))
            err << "peisim: boot " << i << " of " << boots << "\n";
        host::BootFacts facts = board.Boot();
        Json boot = BootReport(board, facts, i, input, &last_hobs);
        // Commit runs after the boot's report is built, and its result goes into that same boot's
        // JSON.
        if (commit)
            boot["commit"] = CommitPending(board);
        if (o.json) {
            all.push_back(boot);
        } else {
            out << "== Boot " << i << " of " << boots << " " << std::string(60, '=') << "\n";
            PrintBoot(boot, out);
            if (commit)
                PrintCommit(boot["commit"], out);
            out << "\n";
        }
    }
    if (o.json) {
        Json doc = Json::object();
        if (const host::LoadedImage* image = board.emulator().image())
            doc["image"] = ImageJson(*image);
        doc["boots"] = all;
        out << doc.dump(2) << "\n";
    }
    // Written once after all the boots, so only the final boot's list is saved.
    if (!o.save_hobs.empty())
        WriteFile(o.save_hobs, last_hobs);
    // Always 0; failures reach Main as exceptions.
    return 0;
}

// Fails before anything runs when a file to be written has no folder to go
// to, so that bad input never leaves half the output behind.
void CheckWritable(const std::string& path) {
    // An empty path means the option was not given, so there is nothing to check.
    if (!path.empty())
        tools::CheckWritable(path);
}

// Order: check the output folders, build the board, attach the image, read the input files, boot,
// then write the board's state back.
int CmdBoot(const Options& o, std::ostream& out, std::ostream& err) {
    CheckWritable(o.cmos_file);
    CheckWritable(o.flash_file);
    CheckWritable(o.save_hobs);
    host::Board board;
    host::SetUpDefaultBoard(board);
    std::unique_ptr<host::LoadedImage> loaded = UseImage(o, board);
    // Files are read (and checked) before anything runs or is written.
    if (!o.flash_file.empty() && FileExists(o.flash_file)) {
        std::vector<uint8_t> image = ReadFile(o.flash_file);
        // The size must match exactly; anything else is reported through Fail with both sizes.
        if (image.size() != kFlashSize) {
            Fail(o.flash_file, "",
                 "flash image is " + std::to_string(image.size()) + " bytes, expected " +
                     std::to_string(kFlashSize) + " (16 MiB)");
        }
        board.flash().Load(image);
    }
    if (!o.cmos_file.empty() && FileExists(o.cmos_file)) {
        std::vector<uint8_t> cmos = ReadFile(o.cmos_file);
        if (cmos.size() != host::CmosRtc::kSize) {
            Fail(o.cmos_file, "",
                 "CMOS file is " + std::to_string(cmos.size()) + " bytes, expected " +
                     std::to_string(host::CmosRtc::kSize));
        }
        board.cmos().Load(cmos);
    }
    ReportInput input;
    input.settings = DefaultSettingKeys();
    int rc = BootAndReport(board, o.boots, input, o.commit, o, out, err);
    // The board's state goes back to the files (a missing file is created
    // from the default board's state as the boots left it).
    if (!o.cmos_file.empty()) {
        const host::CmosRtc::Bytes& bytes = board.cmos().bytes();
        WriteFile(o.cmos_file, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    if (!o.flash_file.empty()) {
        WriteFile(o.flash_file, board.flash().Image());
    }
    return rc;
}

// The scenario supplies the board setup, the boot count and the report input. --commit forces
// committing even when the scenario does not ask for it. The image is attached before the scenario
// is loaded onto the board.
int CmdRun(const Options& o, std::ostream& out, std::ostream& err) {
    CheckWritable(o.save_hobs);
    host::Board board;
    std::unique_ptr<host::LoadedImage> loaded = UseImage(o, board);
    Scenario s = LoadScenario(o.scenario, board);
    return BootAndReport(board, s.boots, s.report, s.commit || o.commit, o, out, err);
}

int CmdHobs(const Options& o, std::ostream& out) {
    std::vector<uint8_t> bytes = ReadFile(o.file);
    Json hobs = DecodeHobList(bytes.data(), bytes.size(), o.file);
    if (o.json) {
        out << Json{{"hobs", hobs}}.dump(2) << "\n";
        return 0;
    }
    // Text mode prefixes the file name; JSON mode wraps the decoded list under "hobs".
    out << o.file << ": ";
    PrintHobs(hobs, out);
    return 0;
}

} // namespace

int Main(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    Options o;
    CLI::App app{"peisim: boots the platform PEI module on an emulated board and shows what it did",
                 "peisim"};
    // Exactly one top-level subcommand must be given, and store and defaults each require one of
    // their own.
    app.require_subcommand(1);

    CLI::App* boot = app.add_subcommand("boot", "boot the module on the default board");
    // CLI11 rejects values outside 1..100000 as a parse error, giving exit 2.
    boot->add_option("--boots", o.boots, "boot the same board N times (CMOS and flash kept)")
        ->check(CLI::Range(1, 100000));
    boot->add_option("--cmos", o.cmos_file, "load CMOS from FILE (128 bytes) and save it back");
    boot->add_option("--flash", o.flash_file, "load flash from FILE (16 MiB) and save it back");
    boot->add_option("--save-hobs", o.save_hobs, "save the last boot's HOB list to FILE");
    boot->add_flag("--json", o.json, "print the report as JSON");
    boot->add_flag("--commit", o.commit,
                   "after each boot, commit its pending settings into the store in flash, as the "
                   "later phase does");
    boot->add_option("--image", o.image_file,
                     "boot this PE32 image (e.g. build/firmware/PlatformPei.efi) instead of the "
                     "host build");

    CLI::App* run = app.add_subcommand("run", "boot a board described in a scenario file");
    run->add_option("scenario", o.scenario, "scenario JSON file")->required();
    run->add_option("--save-hobs", o.save_hobs, "save the last boot's HOB list to FILE");
    run->add_flag("--json", o.json, "print the report as JSON");
    run->add_flag("--commit", o.commit, "commit the pending settings after each boot");
    run->add_option("--image", o.image_file, "boot this PE32 image instead of the host build");

    CLI::App* hobs = app.add_subcommand("hobs", "decode a HOB list saved with --save-hobs");
    hobs->add_option("file", o.file, "saved HOB list")->required();
    hobs->add_flag("--json", o.json, "print as JSON");

    CLI::App* store = app.add_subcommand("store", "store regions: dump and build");
    store->require_subcommand(1);
    CLI::App* store_dump = store->add_subcommand(
        "dump", "decode every record of a store region and tell where the walk stops");
    store_dump->add_option("file", o.file, "a store region, or a 16 MiB flash image")->required();
    // Defaults to the default board's store base. count() below tells StoreDump whether the user
    // gave --address at all.
    uint32_t address = host::DefaultStoreBase();
    CLI::Option* address_option = store_dump->add_option(
        "--address", address,
        "where the region lies in a flash image (default: the default board's primary region)");
    store_dump->add_flag("--json", o.json, "print as JSON");
    CLI::App* store_build =
        store->add_subcommand("build", "build a store region from a JSON description");
    store_build->add_option("description", o.file, "store description (JSON)")->required();
    store_build->add_option("-o,--output", o.output, "region file to write")->required();

    CLI::App* defaults = app.add_subcommand("defaults", "the built-in defaults database");
    defaults->require_subcommand(1);
    CLI::App* defaults_dump =
        defaults->add_subcommand("dump", "print the built-in database as tables");
    defaults_dump->add_flag("--json", o.json, "print as JSON");

    std::vector<std::string> args;
    // CLI11's vector form of parse takes the arguments in reverse order, so they are pushed from
    // the last one back, skipping argv[0].
    for (int i = argc - 1; i > 0; --i)
        args.push_back(argv[i]);
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::ParseError& e) {
        err << "peisim: command line: " << e.what() << "\n";
        return 2;
    }

    try {
        // A CLI::App converts to true when its subcommand was parsed.
        if (*boot)
            return CmdBoot(o, out, err);
        if (*run)
            return CmdRun(o, out, err);
        if (*hobs)
            return CmdHobs(o, out);
        if (*store_dump)
            return StoreDump(o.file, address, address_option->count() != 0, o.json, out);
        if (*store_build)
            return StoreBuild(o.file, o.output, out);
        if (*defaults_dump)
            return DefaultsDump(o.json, out);
    } catch (const InputError& e) {
        err << "peisim: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        err << "peisim: the emulated run failed: " << e.what() << "\n";
        return 1;
    }
    // Reached only when no handler matched; it returns 2, as for bad input.
    return 2;
}

} // namespace peisim
