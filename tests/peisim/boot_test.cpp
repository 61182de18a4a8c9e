// peisim boot and run on the default board and on scenario files.
#include <set>

#include "peisim_fixture.h"

namespace {

using peisim::Json;

const Json* FindHob(const Json& boot, const std::string& name) {
    for (const Json& h : boot["hobs"]) {
        if (h.value("name", "") == name)
            return &h;
    }
    return nullptr;
}

TEST_F(PeisimTest, DefaultBootReportsWhatTheFoundationRecorded) {
    PeisimResult r = Run({"boot", "--json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Json boots = r.json()["boots"];
    ASSERT_EQ(boots.size(), 1u);
    const Json& boot = boots[0];
    EXPECT_EQ(boot["entryStatus"]["value"], 0);
    EXPECT_EQ(boot["entryStatus"]["name"], "EFI_SUCCESS");

    // The flash directory is an earlier module's; every PPI of the module is
    // named.
    const Json* dir = FindHob(boot, "FLASH_DIRECTORY");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ((*dir)["by"], "earlier");
    EXPECT_EQ((*dir)["fields"]["Entries"][0]["Name"], "VAROFW");
    for (const Json& p : boot["ppis"]) {
        if (p["by"] == "module") {
            EXPECT_NE(p["name"], "") << p.dump();
        }
    }
}

TEST_F(PeisimTest, SavedHobListDecodesLikeTheLiveOne) {
    std::string saved = Path("hobs.bin");
    PeisimResult live = Run({"boot", "--json", "--save-hobs", saved});
    ASSERT_EQ(live.rc, 0) << live.err;
    PeisimResult decoded = Run({"hobs", saved, "--json"});
    ASSERT_EQ(decoded.rc, 0) << decoded.err;

    Json live_hobs = live.json()["boots"][0]["hobs"];
    for (Json& h : live_hobs)
        h.erase("by");
    EXPECT_EQ(decoded.json()["hobs"], live_hobs);
}

TEST_F(PeisimTest, TextReportHasEverySection) {
    PeisimResult r = Run({"boot"});
    ASSERT_EQ(r.rc, 0) << r.err;
    for (const char* heading :
         {"== Boot 1 of 1", "ModuleEntry returned EFI_SUCCESS", "Trace records", "HOB list",
          "PPIs installed", "Notifications registered", "Notifications run"}) {
        EXPECT_NE(r.out.find(heading), std::string::npos) << heading;
    }
}

// Every example of the documentation runs.
TEST_F(PeisimTest, DocumentedScenariosRun) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(Source("docs/scenarios"))) {
        if (e.path().extension() == ".json")
            names.insert(e.path().string());
    }
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        PeisimResult text = Run({"run", name});
        EXPECT_EQ(text.rc, 0) << text.err;
        PeisimResult json = Run({"run", name, "--json"});
        ASSERT_EQ(json.rc, 0) << json.err;
        EXPECT_NO_THROW(json.json());
    }
}

} // namespace
