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

// A saved list may hold a TRACE_LOG HOB too short for its UsedBytes field
// (another module's, or a damaged file): the text form says it is truncated
// instead of printing fields that were never decoded.
TEST_F(PeisimTest, SavedHobListWithShortTraceLogHob) {
    std::vector<uint8_t> list = {0x04, 0x00, 26, 0x00, 0, 0, 0, 0};
    const EFI_GUID trace = {
        0xEB916BD4, 0x6691, 0x4549, {0x90, 0x9E, 0x08, 0xA7, 0xB6, 0x0A, 0xBF, 0x0F}};
    const auto* g = reinterpret_cast<const uint8_t*>(&trace);
    list.insert(list.end(), g, g + sizeof trace);
    list.insert(list.end(), {0x01, 0x00});                         // 2 of UsedBytes' 4 bytes
    list.insert(list.end(), {0xFF, 0xFF, 0x08, 0x00, 0, 0, 0, 0}); // end of the list
    std::string saved = WriteBytes("hobs.bin", list);

    PeisimResult json = Run({"hobs", saved, "--json"});
    ASSERT_EQ(json.rc, 0) << json.err;
    EXPECT_EQ(json.json()["hobs"][0]["fields"], Json({{"truncated", true}}));

    PeisimResult text = Run({"hobs", saved});
    ASSERT_EQ(text.rc, 0) << text.err;
    EXPECT_NE(text.out.find("TRACE_LOG"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("truncated true"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("UsedBytes"), std::string::npos) << text.out;

    // The same in a live report: an earlier module's TRACE_LOG HOB without data.
    Write("scenario.json", R"({"earlier": {"hobs": [{"guid": "TRACE_LOG"}]}})");
    PeisimResult live = Run({"run", Path("scenario.json"), "--json"});
    ASSERT_EQ(live.rc, 0) << live.err;
    Json boot = live.json()["boots"][0];
    const Json* short_log = FindHob(boot, "TRACE_LOG");
    ASSERT_NE(short_log, nullptr);
    EXPECT_EQ((*short_log)["fields"], Json({{"truncated", true}}));
    EXPECT_EQ(boot["trace"].size(), 2u);
    PeisimResult live_text = Run({"run", Path("scenario.json")});
    ASSERT_EQ(live_text.rc, 0) << live_text.err;
    EXPECT_NE(live_text.out.find("truncated true"), std::string::npos) << live_text.out;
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

namespace {

// Blank CMOS is restored to defaults on the first boot; the next boots keep
// defaults mode without writing CMOS.
TEST_F(PeisimTest, BootsThreeTimesFromBlankCmos) {
    PeisimResult r = Run({"boot", "--boots", "3", "--json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Json boots = r.json()["boots"];
    ASSERT_EQ(boots.size(), 3u);

    const Json& first = boots[0]["cmos"];
    EXPECT_EQ(first["stateBefore"], "0x00");
    EXPECT_EQ(first["stateAfter"], "0x5A");
    EXPECT_EQ(first["defaultsMode"], 1);
    EXPECT_GT(first["dataPortWrites"].get<int>(), 0);
    Json changed = {{{"index", "0x6F"}, {"before", "0x00"}, {"after", "0x5A"}},
                    {{"index", "0x79"}, {"before", "0x00"}, {"after", "0x5A"}}};
    EXPECT_EQ(first["changed"], changed);

    // The follow-up found the event word and state 0x5A and reported so.
    ASSERT_EQ(boots[0]["statusCodes"].size(), 1u);
    EXPECT_EQ(boots[0]["statusCodes"][0]["value"], "0x92009802");

    for (int i = 1; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        const Json& next = boots[i]["cmos"];
        EXPECT_EQ(next["stateBefore"], "0x5A");
        EXPECT_EQ(next["stateAfter"], "0x5A");
        EXPECT_EQ(next["defaultsMode"], 1);
        EXPECT_EQ(next["dataPortWrites"], 0);
        EXPECT_TRUE(next["changed"].empty());
    }
}

// The CMOS file carries the lifecycle from one run to the next: created
// from the default board on the first run, loaded and saved on the second.
TEST_F(PeisimTest, CmosFileCarriesStateAcrossRuns) {
    std::string cmos = Path("cmos.bin");
    PeisimResult first = Run({"boot", "--cmos", cmos, "--json"});
    ASSERT_EQ(first.rc, 0) << first.err;
    std::vector<uint8_t> saved = peisim::ReadFile(cmos);
    ASSERT_EQ(saved.size(), 128u);
    EXPECT_EQ(saved[0x6F], 0x5A);

    // Another component marks CMOS trusted between the runs.
    saved[0x6F] = 0xA5;
    WriteBytes("cmos.bin", saved);
    PeisimResult second = Run({"boot", "--cmos", cmos, "--json"});
    ASSERT_EQ(second.rc, 0) << second.err;
    Json check = second.json()["boots"][0]["cmos"];
    EXPECT_EQ(check["stateBefore"], "0xA5");
    EXPECT_EQ(check["defaultsMode"], 0);
    EXPECT_EQ(peisim::ReadFile(cmos)[0x6F], 0xA5);
}

// A request to restore the backup says whether the backup was written back:
// only a backup of one byte per CMOS map row (13 built-in rows) is.
TEST_F(PeisimTest, RestoreRequestTellsWhetherTheBackupWasWritten) {
    struct Case {
        const char* name;
        const char* backup_record; // a store record, or "" for none
        const char* outcome;
        size_t changed;
    };
    // The outcome is what the boot wrote to CMOS (the map rows besides the
    // state); the report does not read the backup again after the boot.
    const Case cases[] = {
        {"ThirteenBytes", R"(, {"id": "1438", "data": "A5 11 22 33 01 40 41 42 43 44 45 0A 05"})",
         "backup setting 1438 written back (12 of 13 CMOS map rows besides the state), state 0xA5",
         12},
        {"TwelveBytes", R"(, {"id": "1438", "data": "A5 11 22 33 01 40 41 42 43 44 45 0A"})",
         "backup setting 1438 not written back: fields kept, state 0xA5", 1},
        {"Missing", "", "backup setting 1438 not written back: fields kept, state 0xA5", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("scenario.json",
              std::string(R"({"flash": {"regions": [{"address": "0xFFF01000", "store": {"records": [
                  {"id": "1869", "guid": "PLATFORM_SETTING_GUID", "data": "01"})") +
                  c.backup_record + R"(]}}]},
                  "earlier": {"hobs": [{"cmos_request": {"request": 2}}]}})");
        PeisimResult r = Run({"run", Path("scenario.json"), "--json"});
        ASSERT_EQ(r.rc, 0) << r.err;
        Json check = r.json()["boots"][0]["cmos"];
        EXPECT_EQ(check["why"], "request 2 (restore backup): " + std::string(c.outcome));
        EXPECT_EQ(check["stateAfter"], "0xA5");
        EXPECT_EQ(check["changed"].size(), c.changed);
    }
}

// The CMOS report says what the boot did, from what the board recorded. A
// planted fault: the power-management status byte says "CMOS lost" to the
// check's one read and "intact" from then on. The module restores defaults
// on CMOS whose bytes (trusted state, valid checksums) and whose status after
// the boot are those of the boot without the fault, which runs in normal
// mode: a report deciding again from them would have said "trusted: normal
// mode" for both.
TEST_F(PeisimTest, CmosReportFollowsTheRecordedBoot) {
    struct Case {
        const char* name;
        const char* chipset;
        const char* why;
        const char* state_after;
        int defaults_mode;
        bool intact;
    };
    const Case cases[] = {
        {"NoFault", "", "state 0xA5 (CMOS_STATE_TRUSTED) is trusted: normal mode", "0xA5", 0, true},
        {"StatusLostOnTheCheck'sRead", R"(, "chipset": {"pm_status_next_reads": ["0x04"]})",
         "CmosIntact answered FALSE: defaults restored, state 0x5A (CMOS_STATE_DEFAULTS)", "0x5A",
         1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Write("scenario.json",
              std::string(R"({"cmos": {"set": {"0x6F": "0xA5", "0x69": "0x11"}})") + c.chipset +
                  "}");
        PeisimResult r = Run({"run", Path("scenario.json"), "--json"});
        ASSERT_EQ(r.rc, 0) << r.err;
        Json boot = r.json()["boots"][0];
        const Json& check = boot["cmos"];
        // What a decision made again would start from: the same in both rows.
        EXPECT_EQ(check["stateBefore"], "0xA5");
        EXPECT_EQ(check["checksumsValid"], true);
        // What the boot recorded, and the report's line from it.
        EXPECT_EQ(check["cmosIntact"], c.intact);
        EXPECT_EQ(check["pmStatusReads"][0], c.intact ? "0x00" : "0x04");
        EXPECT_EQ(check["why"], c.why);
        EXPECT_EQ(check["stateAfter"], c.state_after);
        EXPECT_EQ(check["defaultsMode"], c.defaults_mode);
    }
}

// Where each value comes from, across the sources ReadSetting consults,
// in defaults mode (blank CMOS restored) and in normal mode (trusted CMOS).
struct SourceCase {
    const char* id;
    const char* source;
    const char* value; // null: not found
};

void ExpectSources(const Json& settings, std::initializer_list<SourceCase> cases) {
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(c.id);
        const Json* row = nullptr;
        for (const Json& s : settings) {
            if (s["id"] == c.id)
                row = &s;
        }
        ASSERT_NE(row, nullptr);
        EXPECT_EQ((*row)["source"], c.source);
        if (c.value) {
            EXPECT_EQ((*row)["value"], c.value);
        } else {
            EXPECT_EQ((*row)["status"]["name"], "EFI_NOT_FOUND");
        }
    }
}

TEST_F(PeisimTest, SettingsTableInDefaultsMode) {
    PeisimResult r = Run({"boot", "--json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Json settings = r.json()["boots"][0]["settings"];
    ExpectSources(settings, {
                                {"0x00000002", "CMOS", "5A"},     // the state byte, just restored
                                {"0x00000079", "CMOS", "0A"},     // low nibble of byte 0x79
                                {"0x00000420", "defaults", "01"}, // defaults hide the store's 00
                                {"0x00000711", "defaults", "32"},
                                {"0x0000059E", "store", "A5 11 22 33 01 40 41 42 43 44 45 0A 05"},
                                {"0x00001010", "store", "01"}, // packed booleans
                                {"0x00001011", "store", "01"},
                                {"0x00001012", "store", "00"},
                                {"0x0000D001", "pending", "01"}, // written when defaults mode began
                                {"0x00000050", "pending",
                                 "02 00"}, // the follow-up recorded the defaults event
                            });
}

TEST_F(PeisimTest, SettingsTableInNormalMode) {
    PeisimResult r = Run({"run", Source("docs/scenarios/trusted-cmos.json"), "--json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Json boot = r.json()["boots"][0];
    EXPECT_EQ(boot["cmos"]["defaultsMode"], 0);
    EXPECT_TRUE(boot["cmos"]["changed"].empty());
    ExpectSources(boot["settings"],
                  {
                      {"0x000004AB", "CMOS", "22"},     // written by a call
                      {"0x00000420", "store", "00"},    // the store's value now
                      {"0x00000430", "pending", "01"},  // written by a call
                      {"0x000006DC", "store", "08 00"}, // 0x05 wins over 0x15
                      {"0x00000711", "store", "30"},    // the last of two 0x15
                      {"0x00000712", "defaults", "5A"}, // deleted (0x55) in the store
                      {"0x000026AE", "defaults", "50 41"},
                      {"0x00000050", "store", "00 00"}, // no event, nothing written
                  });
    // The calls, in order, with what they returned.
    const Json& calls = boot["calls"];
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0]["value"], "00");
    EXPECT_EQ(calls[1]["status"]["name"], "EFI_SUCCESS");
    EXPECT_EQ(calls[2]["value"], "01");
    EXPECT_EQ(calls[2]["sizeOut"], 1);
}

} // namespace

namespace {

// With HOB creation refused from the fifth call on, the entry still
// succeeds, SETTING_PPI is installed without a context, and the report
// shows what was and was not made.
TEST_F(PeisimTest, RefusedHobsShowInTheReport) {
    PeisimResult r = Run({"run", Source("docs/scenarios/faults.json"), "--json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Json boot = r.json()["boots"][0];
    EXPECT_EQ(boot["entryStatus"]["name"], "EFI_SUCCESS");
    bool context = false, layout = false, setting_ppi = false;
    for (const Json& h : boot["hobs"]) {
        context |= h.value("name", "") == "SETTING_CONTEXT";
        layout |= h.value("name", "") == "NV_STORE_LAYOUT";
    }
    for (const Json& p : boot["ppis"]) {
        setting_ppi |= p["name"] == "SETTING_PPI";
    }
    EXPECT_TRUE(layout);   // the fourth HOB of the module
    EXPECT_FALSE(context); // refused
    EXPECT_TRUE(setting_ppi);
    EXPECT_TRUE(boot["cmos"]["defaultsMode"].is_null());
    // The boot wrote no CMOS byte: the report says so from the record, where
    // one deciding again from the blank bytes said "defaults restored".
    EXPECT_EQ(boot["cmos"]["dataPortWrites"], 0);
    EXPECT_EQ(boot["cmos"]["why"], "CMOS not touched, state 0x00 kept (CmosIntact not asked)");
}

// A value written in boot 1 is committed by the later phase and answered
// from the store in boot 2; a deletion leaves the next source to answer.
TEST_F(PeisimTest, CommitCarriesBootOneWritesIntoTheStoreForBootTwo) {
    PeisimResult r =
        Run({"run", PEI_SOURCE_DIR "/docs/scenarios/commit-across-boots.json", "--json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Json boots = r.json()["boots"];
    ASSERT_EQ(boots.size(), 2u);
    auto row = [&](int boot, const std::string& id) {
        for (const Json& s : boots[boot]["settings"]) {
            if (s["id"] == id)
                return s;
        }
        return Json();
    };
    struct Case {
        const char* id;
        const char* source1;
        const char* source2;
        const char* value2;
    } cases[] = {
        {"0x00004001", "pending", "store", "01 02"},
        {"0x00000430", "pending", "store", "05"},
        {"0x000006DC", "none", "defaults", "04 00"},
        {"0x00000420", "store", "store", "00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(row(0, c.id)["source"], c.source1);
        EXPECT_EQ(row(1, c.id)["source"], c.source2);
        EXPECT_EQ(row(1, c.id)["value"], c.value2);
    }
    const Json& commit = boots[0]["commit"];
    EXPECT_EQ(commit["status"]["name"], "EFI_SUCCESS");
    EXPECT_EQ(commit["written"], 2);
    EXPECT_EQ(commit["deleted"], 1);
    EXPECT_EQ(boots[1]["commit"]["records"].size(), 0u) << "boot 2 writes nothing";
    EXPECT_EQ(boots[1]["commit"]["flash"]["programs"], 0);

    // peisim boot --commit: the defaults-mode setting and the CMOS event word
    // the CMOS check writes on the blank CMOS go into the store after boot 1;
    // in boot 2 the mode is pending again and the commit finds it stored.
    PeisimResult b = Run({"boot", "--commit", "--boots", "2", "--json"});
    ASSERT_EQ(b.rc, 0) << b.err;
    Json bb = b.json()["boots"];
    ASSERT_EQ(bb[0]["commit"]["records"].size(), 2u) << "the mode and the CMOS event word";
    EXPECT_EQ(bb[0]["commit"]["records"][0]["id"], "0x0000D001");
    EXPECT_EQ(bb[0]["commit"]["written"], 2);
    ASSERT_EQ(bb[1]["commit"]["records"].size(), 1u);
    EXPECT_EQ(bb[1]["commit"]["unchanged"], 1);
    EXPECT_EQ(bb[1]["commit"]["flash"]["programs"], 0);
}

} // namespace
