// The tools beside the boot: store build and dump, defaults dump, GPIO
// calls of a scenario.
#include "formats/nvram/store_image.h"
#include "peisim_fixture.h"

namespace {

using peisim::Json;

// Builds a region from the shipped store spec, then dumps that region as JSON and checks the
// records in the order they sit in it.
TEST_F(PeisimTest, StoreBuiltFromSpecDumpsRecordByRecord) {
    std::string region = Path("region.bin");
    PeisimResult built =
        Run({"store", "build", Source("docs/scenarios/store/primary-store.json"), "-o", region});
    ASSERT_EQ(built.rc, 0) << built.err;
    // The written file is checked at the region's full size, 0x7000 bytes, not just the bytes its
    // records take.
    EXPECT_EQ(peisim::ReadFile(region).size(), 0x7000u);

    PeisimResult dump = Run({"store", "dump", region, "--json"});
    ASSERT_EQ(dump.rc, 0) << dump.err;
    Json d = dump.json();
    EXPECT_EQ(d["headerCurrent"], true);
    const Json& records = d["records"];
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0]["id"], "0x00000420");
    EXPECT_EQ(records[0]["guid"], "PLATFORM_SETTING_GUID {417ACEE0-6FA9-4A82-99D7-F9B1DD271E48}");
    EXPECT_EQ(records[1]["type"], "0x00000015");
    EXPECT_EQ(records[3]["type"], "0x00000055");
    EXPECT_EQ(records[4]["name"], "Setup");
    EXPECT_EQ(records[5]["name"], "VaroBrightnessValue");
    EXPECT_EQ(records[5]["data"], "05 0A");
    // "erased" means the walk ran into unwritten space after the last record; the next test shows
    // the "invalid" stop.
    EXPECT_EQ(d["stop"]["why"], "erased");
}

// A damaged record ends the walk; the dump says where and why.
TEST_F(PeisimTest, StoreDumpTellsWhereTheWalkStops) {
    // A 64-byte region of three records; only the second differs from the others, with a widths
    // list that holds a zero, and that record is where the walk stops.
    Write("spec.json", R"({"size": 64, "records": [
        {"id": "0x420", "guid": "PLATFORM_SETTING_GUID", "data": "00"},
        {"id": "0x421", "data": "00", "widths": [1, 1, 0, 1]},
        {"id": "0x422", "data": "00"}]})");
    // The build still succeeds: the damaged record is written as described, not refused.
    ASSERT_EQ(Run({"store", "build", Path("spec.json"), "-o", Path("r.bin")}).rc, 0);
    PeisimResult dump = Run({"store", "dump", Path("r.bin"), "--json"});
    ASSERT_EQ(dump.rc, 0) << dump.err;
    Json d = dump.json();
    // Only the first record is reported; the third, though well formed, lies past the stop at
    // offset 0x22.
    EXPECT_EQ(d["records"].size(), 1u);
    EXPECT_EQ(d["stop"]["offset"], "0x00000022");
    EXPECT_EQ(d["stop"]["why"], "invalid");
}

// Names in the description are UTF-8 text; the region holds them as UTF-16LE
// (or one byte per character), as the module compares them.
TEST_F(PeisimTest, StoreBuildEncodesNamesBeyondAscii) {
    // Four names: a Latin-1 letter, letters above U+00FF, a character outside the BMP, and a name
    // forced to one byte per character.
    Write("spec.json", R"({"size": 128, "records": [
        {"name": "Caf\u00e9", "data": "01"},
        {"name": "\u0141\u00f3d\u017a", "data": "02"},
        {"name": "\ud83d\ude00", "data": "03"},
        {"name": "\u00dcn\u00ef", "encoding": "ascii", "data": "04"}]})");
    PeisimResult built = Run({"store", "build", Path("spec.json"), "-o", Path("r.bin")});
    ASSERT_EQ(built.rc, 0) << built.err;
    formats::StoreDump d = formats::DecodeStore(peisim::ReadFile(Path("r.bin")));
    ASSERT_EQ(d.records.size(), 4u) << formats::FormatStoreDump(d);
    // U+00E9 becomes the two bytes E9 00, low byte first.
    EXPECT_EQ(d.records[0].name, (std::vector<uint8_t>{'C', 0, 'a', 0, 'f', 0, 0xE9, 0}));
    EXPECT_EQ(d.records[1].name_text, u"\u0141\u00f3d\u017a");
    // U+1F600 becomes the surrogate pair D83D DE00, each unit stored low byte first: 3D D8 00 DE.
    EXPECT_EQ(d.records[2].name, (std::vector<uint8_t>{0x3D, 0xD8, 0x00, 0xDE}));
    // With "ascii", each character is one byte: U+00DC is DC and U+00EF is EF.
    EXPECT_EQ(d.records[3].name, (std::vector<uint8_t>{0xDC, 'n', 0xEF}));

    // A character that one byte cannot hold is refused, naming the record.
    Write("wide.json", R"({"records": [{"name": "\u0141", "encoding": "ascii", "data": "01"}]})");
    PeisimResult wide = Run({"store", "build", Path("wide.json"), "-o", Path("w.bin")});
    EXPECT_EQ(wide.rc, 2);
    EXPECT_NE(wide.err.find("/records/0"), std::string::npos) << wide.err;
}

// Stored names are any bytes; the JSON dump gives them as UTF-8 text (an
// unpaired surrogate as U+FFFD) instead of failing.
TEST_F(PeisimTest, StoreDumpJsonGivesNamesBeyondAsciiAsText) {
    // Built in memory rather than from a spec, so a name can hold a lone surrogate.
    formats::StoreImageBuilder b(0x100);
    b.Add(formats::StoreRecord::ByName(1, u"Caf\u00e9", {1}, formats::NameEncoding::Ascii));
    b.Add(formats::StoreRecord::ByName(1, u"\u0141\U0001F600", {2}));
    b.Add(formats::StoreRecord::ByName(1, std::u16string(u"a") + char16_t(0xD800) + u"b", {3}));
    std::string region = WriteBytes("r.bin", b.Build());
    PeisimResult dump = Run({"store", "dump", region, "--json"});
    ASSERT_EQ(dump.rc, 0) << dump.err;
    Json records = dump.json()["records"];
    ASSERT_EQ(records.size(), 3u);
    // The one-byte name is read back as Latin-1, so E9 comes out as the UTF-8 pair C3 A9.
    EXPECT_EQ(records[0]["name"], "Caf\xC3\xA9");
    EXPECT_EQ(records[1]["name"], "\xC5\x81\xF0\x9F\x98\x80");
    // The lone D800 comes out as EF BF BD; the literal is split because \xBDb would read the b as
    // another hex digit.
    EXPECT_EQ(records[2]["name"], "a\xEF\xBF\xBD"
                                  "b");
}

// The flash image saved by boot holds the default board's primary region.
TEST_F(PeisimTest, StoreDumpReadsTheRegionOfAFlashImage) {
    // The boot writes its flash image into the scratch folder.
    std::string flash = Path("flash.bin");
    ASSERT_EQ(Run({"boot", "--flash", flash, "--json"}).rc, 0);
    PeisimResult primary = Run({"store", "dump", flash, "--json"});
    ASSERT_EQ(primary.rc, 0) << primary.err;
    EXPECT_EQ(primary.json()["records"].size(), 17u);
    // Without --address the dump finds the primary region, with 17 records; --address picks the
    // region at 0xFFF09000 instead.
    PeisimResult alternate = Run({"store", "dump", flash, "--address", "0xFFF09000", "--json"});
    ASSERT_EQ(alternate.rc, 0) << alternate.err;
    EXPECT_EQ(alternate.json()["state"], "0x00000078");

    // The image also boots from a scenario.
    Write("scenario.json",
          R"({"flash": {"image": "flash.bin"}, "cmos": {"set": {"0x6F": "0xA5"}}})");
    PeisimResult run = Run({"run", Path("scenario.json"), "--json"});
    ASSERT_EQ(run.rc, 0) << run.err;
    // With 0x6F set to 0xA5, the boot from the saved image reports defaults mode 0.
    EXPECT_EQ(run.json()["boots"][0]["cmos"]["defaultsMode"], 0);
}

TEST_F(PeisimTest, DefaultsDumpListsTheBuiltInDatabase) {
    PeisimResult r = Run({"defaults", "dump", "--json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Json d = r.json();
    EXPECT_EQ(d["size"], 9275);
    EXPECT_EQ(d["counts"]["IdEntryCount"], 183);
    EXPECT_EQ(d["variables"].size(), 6u);
    bool found = false;
    // The flag makes the test fail if id 0x26AE is missing, since the check inside the loop would
    // then never run.
    for (const Json& e : d["ids"]) {
        if (e["id"] == "0x000026AE") {
            EXPECT_EQ(e["value"], "50 41");
            found = true;
        }
    }
    EXPECT_TRUE(found);
    PeisimResult text = Run({"defaults", "dump"});
    ASSERT_EQ(text.rc, 0);
    // The text form is matched with its exact column spacing, so any change to its field widths
    // breaks this check.
    EXPECT_NE(text.out.find("Setup                  2701   168"), std::string::npos);
}

TEST_F(PeisimTest, GpioCallsGoThroughTheHandedOverInterface) {
    PeisimResult r = Run({"run", Source("docs/scenarios/gpio.json"), "--json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Json boot = r.json()["boots"][0];
    EXPECT_EQ(boot["chipset"]["gpioReady"], true);
    EXPECT_EQ(boot["chipset"]["p2sbHiddenAfter"], true);
    const Json& calls = boot["calls"];
    // The scenario makes five calls; those not checked by index here still count toward this size.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0]["status"]["name"], "EFI_SUCCESS"); // set of a host-owned output
    EXPECT_EQ(calls[1]["levelOut"], 1);                   // input seeing high
    EXPECT_EQ(calls[3]["levelOut"], 0);                   // pad 20 of group 2 does not exist
    EXPECT_EQ(calls[4]["status"]["name"], "EFI_UNSUPPORTED");
    // The power-management status byte says CMOS is not intact.
    EXPECT_EQ(boot["cmos"]["cmosIntact"], false);
}

TEST_F(PeisimTest, GpioHandOverRefused) {
    // The GPIO registration is told to fail with 0x80000003, so no interface is handed over before
    // the GpioGet call.
    Write("scenario.json", R"({"later": {"gpio_registration": {"fail_with": "0x80000003"}},
                               "calls": [{"call": "GpioGet", "group": 0, "pad": 0}]})");
    PeisimResult r = Run({"run", Path("scenario.json"), "--json"});
    // The run still exits 0: the refused hand-over shows in the report, and the call gets an error
    // text instead of a status.
    ASSERT_EQ(r.rc, 0) << r.err;
    Json boot = r.json()["boots"][0];
    EXPECT_EQ(boot["chipset"]["gpioReady"], false);
    EXPECT_EQ(boot["calls"][0]["error"], "no GPIO interface was handed over on this board");
}

} // namespace
