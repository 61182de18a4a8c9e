// The host build and the shipped image on the same boards: every scenario of
// docs/scenarios/ and the default board give equal reports (addresses
// inside the module compared only as such: the image's are shown as
// base+offset, the host build's are its own) and the same port, MMIO and
// service-call records, in the same order with the same values. The host
// build also records each flash-pointer request of its seam; the image reads
// flash in place and makes none, so those records are left out. The
// report's watched reads (which source answered a setting) lie at each
// build's own addresses and come in each compiler's widths: a run of reads
// of one range counts once, by the range.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "host/board.h"
#include "commit.h"
#include "host/image_run.h"
#include "report.h"
#include "scenario.h"
#include "tests/shipped_image.h"

namespace {

using pei_test::Build;
using peisim::Json;

struct Boots {
    Json reports = Json::array();
    // Per boot, FlashMap records left out: the boot's records, and those of
    // the calls the report makes after it.
    std::vector<std::vector<std::string>> logs;
    std::vector<std::vector<std::string>> report_logs;
    size_t boot_flash_requests = 0;
};

std::vector<std::string> Log(const host::Platform& p, size_t from, size_t* flash_requests) {
    std::vector<std::string> log;
    for (size_t i = from; i < p.log().size(); ++i) {
        const host::Access& a = p.log()[i];
        if (a.kind == host::AccessKind::FlashMap) {
            ++*flash_requests;
            continue;
        }
        if (a.kind == host::AccessKind::MemoryRead) {
            const std::string line = "memory (watched range " + std::to_string(a.value) + ")";
            if (log.empty() || log.back() != line)
                log.push_back(line);
            continue;
        }
        log.push_back(host::FormatAccess(a));
    }
    return log;
}

// Boots the scenario (or the default board when `scenario` is empty) with
// the given build, as peisim run / peisim boot do.
Boots BootWith(const std::string& scenario, const host::LoadedImage* image) {
    Boots out;
    host::Board board;
    if (image) {
        std::string error;
        EXPECT_TRUE(board.emulator().UseImage(image, error)) << error;
    }
    peisim::Scenario s;
    if (scenario.empty()) {
        host::SetUpDefaultBoard(board);
        s.report.settings = peisim::DefaultSettingKeys();
        s.boots = 2;
    } else {
        s = peisim::LoadScenario(scenario, board);
    }
    for (int i = 1; i <= s.boots; ++i) {
        host::BootFacts facts = board.Boot();
        const size_t boot_end = board.platform().log().size();
        out.logs.push_back(Log(board.platform(), 0, &out.boot_flash_requests));
        Json report = peisim::BootReport(board, facts, i, s.report);
        if (s.commit)
            report["commit"] = peisim::CommitPending(board);
        // Other modules' interfaces are wherever this process put them.
        for (Json& p : report["ppis"]) {
            if (p["by"] == "other")
                p["interface"] = "(another module's)";
        }
        out.reports.push_back(report);
        size_t ignored = 0;
        out.report_logs.push_back(Log(board.platform(), boot_end, &ignored));
    }
    return out;
}

// Compares two reports; a string "base+0x..." of the image's report stands
// for an address inside the module, which the host's report shows as its
// own address ("0x...").
void Compare(const Json& host, const Json& image, const std::string& path,
             std::vector<std::string>& diffs) {
    if (image.is_string() && image.get<std::string>().rfind("base+0x", 0) == 0) {
        if (!host.is_string() || host.get<std::string>().rfind("0x", 0) != 0)
            diffs.push_back(path + ": host " + host.dump() + ", image " + image.dump());
        return;
    }
    if (host.type() != image.type() || host.size() != image.size()) {
        diffs.push_back(path + ": host " + host.dump() + ", image " + image.dump());
        return;
    }
    if (host.is_object()) {
        for (auto it = host.begin(); it != host.end(); ++it) {
            if (!image.contains(it.key())) {
                diffs.push_back(path + "/" + it.key() + ": missing in the image's report");
                continue;
            }
            Compare(it.value(), image[it.key()], path + "/" + it.key(), diffs);
        }
    } else if (host.is_array()) {
        for (size_t i = 0; i < host.size(); ++i)
            Compare(host[i], image[i], path + "/" + std::to_string(i), diffs);
    } else if (host != image) {
        diffs.push_back(path + ": host " + host.dump() + ", image " + image.dump());
    }
}

std::vector<std::string> Scenarios() {
    std::vector<std::string> files = {""}; // the default board
    for (const auto& e : std::filesystem::recursive_directory_iterator(std::string(PEI_SOURCE_DIR) +
                                                                       "/docs/scenarios")) {
        if (e.path().extension() == ".json" && e.path().parent_path().filename() == "scenarios")
            files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    return files;
}

TEST(SideBySide, EveryScenarioGivesTheSameReportAndAccesses) {
    PEI_SHIPPED_IMAGE(image);
    const std::vector<std::string> scenarios = Scenarios();
    ASSERT_GE(scenarios.size(), 7u);
    for (const std::string& scenario : scenarios) {
        SCOPED_TRACE(scenario.empty() ? "default board" : scenario);
        Boots host = BootWith(scenario, nullptr);
        Boots img = BootWith(scenario, image);
        std::vector<std::string> diffs;
        Compare(host.reports, img.reports, "", diffs);
        EXPECT_TRUE(diffs.empty()) << ::testing::PrintToString(diffs);
        ASSERT_EQ(host.logs.size(), img.logs.size());
        for (size_t b = 0; b < host.logs.size(); ++b) {
            SCOPED_TRACE("boot " + std::to_string(b + 1));
            EXPECT_EQ(host.logs[b], img.logs[b]);
            EXPECT_EQ(host.report_logs[b], img.report_logs[b]);
        }
        // The host build asks its seam for flash pointers during the boot;
        // the image reads flash in place.
        EXPECT_GT(host.boot_flash_requests, 0u);
        EXPECT_EQ(img.boot_flash_requests, 0u);
    }
    const host::ImageRunStats& n = host::ImageRunCounts();
    std::printf("image runs: %llu MMIO reads and %llu MMIO writes emulated, %llu reads of the "
                "last flash page\n",
                (unsigned long long)n.mmio_reads, (unsigned long long)n.mmio_writes,
                (unsigned long long)n.flash_reads);
}

} // namespace
