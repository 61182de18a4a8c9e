// The fvtool command line: its commands on small images, and bad input of
// every kind (one line, exit status 2, nothing written).
#include <nlohmann/json.hpp>

#include "cli_fixture.h"
#include "formats/codec/lzma.h"
#include "tests/formats/fv_fixture.h"

using namespace fvtest;
using Json = nlohmann::ordered_json;

namespace {

// GUID texts given as arguments and expected back in output; the listing checks tie kVol to the
// volume VolumeWith builds, and kA, kB and kNew to kFileA, kFileB and kNewFile.
const std::string kVol = "6A5B4C3D-0000-4000-8000-00000000F001";
const std::string kA = "AAAAAAAA-0000-4000-8000-000000000001";
const std::string kB = "BBBBBBBB-0000-4000-8000-000000000002";
const std::string kNew = "DDDDDDDD-0000-4000-8000-000000000004";

} // namespace

TEST_F(FvtoolTest, ListShowsVolumesFilesAndSections) {
    std::string image =
        WriteBytes("v.fv", VolumeWith(0x2000, {RawFile(kFileA, 10), PeimFile(kFileB)}));
    FvtoolResult r = Run({"list", image, "--json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Json j = Json::parse(r.out);
    EXPECT_EQ(j["kind"], "volume");
    const Json& v = j["volumes"][0];
    EXPECT_EQ(v["name"], kVol);
    EXPECT_EQ(v["size"], 0x2000);
    EXPECT_EQ(v["erase_polarity"], 1);
    // Used and free must add up to the whole 0x2000-byte volume, so no byte goes uncounted.
    EXPECT_EQ(v["used"].get<uint64_t>() + v["free"].get<uint64_t>(), 0x2000u);
    ASSERT_EQ(v["files"].size(), 3u); // A, a pad file, B
    EXPECT_EQ(v["files"][0]["name"], kA);
    EXPECT_EQ(v["files"][1]["type"], "PAD");
    const Json& b = v["files"][2];
    EXPECT_EQ(b["type"], "PEIM");
    EXPECT_EQ(b["ui_name"], "Test");
    EXPECT_EQ(b["state"], "valid");
    EXPECT_EQ(b["header_checksum_ok"], true);
    EXPECT_EQ(b["sections"][1]["type"], "PE32");
    EXPECT_TRUE(j["problems"].empty());

    // Without --json the same listing is text: the raw file shows as FREEFORM, and a clean image
    // says it has no problems.
    FvtoolResult text = Run({"list", image});
    ASSERT_EQ(text.rc, 0);
    EXPECT_NE(text.out.find("file " + kA + " FREEFORM"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("no problems"), std::string::npos);
}

TEST_F(FvtoolTest, InsertExtractRemoveRoundTrip) {
    formats::Bytes volume = VolumeWith(0x4000, {RawFile(kFileA, 10), RawFile(kFileB, 20)});
    std::string image = WriteBytes("v.fv", volume);
    formats::Bytes ffs = PeimFile(kNewFile);
    std::string file = WriteBytes("new.ffs", ffs);
    // The insert writes a new image and leaves v.fv as it was, which the final remove compares
    // against.
    FvtoolResult r = Run(
        {"insert", image, file, "--volume", kVol, "--after", kA, "-o", Path("out.fv"), "--json"});
    ASSERT_EQ(r.rc, 0) << r.err;
    Json report = Json::parse(r.out);
    // Free space falls by the file rounded up to 8 bytes plus 0x60 for a pad; a 0x2C5-byte file,
    // for example, would cost 0x2C8 + 0x60 = 0x328.
    EXPECT_EQ(report["volumes"][0]["free_before"].get<uint64_t>() -
                  report["volumes"][0]["free_after"].get<uint64_t>(),
              (ffs.size() + 7) / 8 * 8 + 0x60) // the file and the pad file that aligns its data
        << r.out;
    ASSERT_EQ(Run({"extract", Path("out.fv"), kNew, "-o", Path("x.ffs")}).rc, 0);
    EXPECT_EQ(ReadBytes(Path("x.ffs")), ffs);
    // With --section only the named section comes out, here 0x2A0 bytes for the PE32 section of
    // the PEIM fixture.
    FvtoolResult pe =
        Run({"extract", Path("out.fv"), kNew, "--section", "PE32", "-o", Path("x.efi")});
    ASSERT_EQ(pe.rc, 0) << pe.err;
    EXPECT_EQ(ReadBytes(Path("x.efi")).size(), 0x2A0u);
    // Removal must undo the insert byte for byte, pad file included, or the comparison with the
    // untouched volume fails.
    ASSERT_EQ(Run({"remove", Path("out.fv"), kNew, "-o", Path("back.fv")}).rc, 0);
    EXPECT_EQ(ReadBytes(Path("back.fv")), volume);
}

TEST_F(FvtoolTest, FfsFromAnImage) {
    pe32test::ImageSpec spec = pe32test::SmallDriver();
    std::string efi = WriteBytes("t.efi", pe32test::BuildPe32(spec));
    // Wraps a PE image as an FFS file with a GUID, a UI name and a dependency expression naming
    // one GUID.
    FvtoolResult r = Run({"ffs", efi, "--guid", kA, "--name", "PlatformPei", "--depex",
                          "F894643D-C449-42D1-8EA8-85BDD8C65BDE", "-o", Path("t.ffs")});
    ASSERT_EQ(r.rc, 0) << r.err;
    // A bare FFS file is listed under "file" instead of "volumes".
    FvtoolResult list = Run({"list", Path("t.ffs"), "--json"});
    ASSERT_EQ(list.rc, 0) << list.err;
    Json f = Json::parse(list.out)["file"];
    EXPECT_EQ(f["name"], kA);
    EXPECT_EQ(f["type"], "PEIM");
    EXPECT_EQ(f["ui_name"], "PlatformPei");
    EXPECT_EQ(f["data_alignment"], 128);
    EXPECT_EQ(f["sections"][0]["type"], "PEI_DEPEX");
    // 4 bytes of section header plus 18 of expression: a push opcode, the 16-byte GUID and an end
    // opcode.
    EXPECT_EQ(f["sections"][0]["size"], 4 + 18);
}

// A TE PEIM made by `ffs --te`, a volume of two linked at 0x820000: `list`
// names the base and its evidence, `remove` moves the second one, `rebase`
// moves the volume, and an image linked elsewhere makes a move refuse.
TEST_F(FvtoolTest, TeFilesBaseEvidenceAndRebase) {
    pe32test::ImageSpec spec = pe32test::SmallDriver();
    std::string efi = WriteBytes("t.efi", pe32test::BuildPe32(spec));
    // --te makes a TE image; A and B are the same image under two names.
    ASSERT_EQ(Run({"ffs", efi, "--guid", kA, "--name", "A", "--te", "-o", Path("a.ffs")}).rc, 0);
    ASSERT_EQ(Run({"ffs", efi, "--guid", kB, "--name", "B", "--te", "-o", Path("b.ffs")}).rc, 0);
    // The volume is built directly rather than through insert, so nothing records which address
    // its images are linked for.
    formats::Bytes volume =
        VolumeWith(0x4000, {ReadBytes(Path("a.ffs")), ReadBytes(Path("b.ffs"))});
    std::string v = WriteBytes("v.fv", volume);
    // Linked where they sit in a volume at 0x820000 (an empty volume holds
    // no evidence yet: --base gives it).
    FvtoolResult linked = Run({"insert", v, Path("b.ffs"), "--volume", kVol, "--base", "0x820000",
                               "--json", "-o", Path("unused.fv")});
    // Refused because the volume already holds a file named B, even with a base given.
    EXPECT_EQ(linked.rc, 2) << "the volume holds B already";
    ASSERT_EQ(Run({"rebase", v, "--volume", kVol, "--base", "0x820000", "-o", Path("l.fv")}).rc, 2)
        << "nothing says where it runs now";
    formats::Bytes empty = VolumeWith(0x4000, {});
    std::string e = WriteBytes("e.fv", empty);
    // In an empty volume the base can only come from --base; A gets linked for where it lands in a
    // volume at 0x820000.
    ASSERT_EQ(Run({"insert", e, Path("a.ffs"), "--volume", kVol, "--base", "0x820000", "-o",
                   Path("e1.fv")})
                  .rc,
              0);
    // No --base here: B is linked to agree with the base A now gives as evidence, as the two
    // agreeing images below show.
    ASSERT_EQ(
        Run({"insert", Path("e1.fv"), Path("b.ffs"), "--volume", kVol, "-o", Path("l.fv")}).rc, 0);
    FvtoolResult list = Run({"list", Path("l.fv"), "--json"});
    ASSERT_EQ(list.rc, 0) << list.err;
    const Json listed = Json::parse(list.out);
    const Json& base = listed["volumes"][0]["base"];
    EXPECT_EQ(base["address"], 0x820000);
    EXPECT_EQ(base["source"], "linked images");
    EXPECT_EQ(base["evidence"], "2 linked images agree");
    for (const Json& f : listed["volumes"][0]["files"]) {
        if (f["name"] == kA) {
            EXPECT_EQ(f["sections"][1]["type"], "TE"); // behind the RAW pad section
        }
    }

    // Removing A shifts B, so B has to be relinked; the report lists that one move.
    FvtoolResult removed = Run({"remove", Path("l.fv"), kA, "--json", "-o", Path("r.fv")});
    ASSERT_EQ(removed.rc, 0) << removed.err;
    Json moved = Json::parse(removed.out)["rebased"];
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0]["file"], kB);

    FvtoolResult rebased =
        Run({"rebase", Path("l.fv"), "--volume", kVol, "--base", "0xFFF00000", "-o", Path("m.fv")});
    ASSERT_EQ(rebased.rc, 0) << rebased.err;
    EXPECT_NE(rebased.out.find("moved from 0x820000 to 0xFFF00000"), std::string::npos)
        << rebased.out;
    EXPECT_NE(Run({"list", Path("m.fv")}).out.find("base 0xFFF00000 (linked images"),
              std::string::npos);
    // Moved back, the bytes come back.
    ASSERT_EQ(
        Run({"rebase", Path("m.fv"), "--volume", kVol, "--base", "0x820000", "-o", Path("back.fv")})
            .rc,
        0);
    EXPECT_EQ(ReadBytes(Path("back.fv")), ReadBytes(Path("l.fv")));

    // B linked for a volume elsewhere: removing A would move B, refused.
    formats::Bytes split = ReadBytes(Path("l.fv"));
    formats::Bytes far = ReadBytes(Path("m.fv"));
    // B's bytes as laid out in l.fv; the test relies on rebase changing files in place, so B sits
    // at the same offset in m.fv.
    formats::Bytes b = FileBytes(split, G(kB.c_str()));
    auto at = std::search(split.begin(), split.end(), b.begin(), b.end()) - split.begin();
    // Overwrites B in the copy with its 0xFFF00000-linked bytes, so A and B now disagree on the
    // volume's address.
    std::copy(far.begin() + at, far.begin() + at + ptrdiff_t(b.size()), split.begin() + at);
    std::string s = WriteBytes("split.fv", split);
    // Removing A would move B, which needs a known address; the refusal names B's link and leaves
    // no output file.
    FvtoolResult refused = Run({"remove", s, kA, "-o", Path("x.fv")});
    EXPECT_EQ(refused.rc, 2);
    EXPECT_NE(refused.err.find("the volume's address is not known"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("'s for 0xFFF00000"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(Path("x.fv")));
}

TEST_F(FvtoolTest, BadInputIsOneLineAndWritesNothing) {
    // Bad inputs: a volume cut to its first 0x100 bytes, a volume-image file whose LZMA section
    // holds 40 bytes of 0x33, a raw file too big for a 0x800 volume, and 300 bytes of 0x11 that
    // are neither volume nor FFS.
    formats::Bytes volume = VolumeWith(0x800, {RawFile(kFileA, 10)});
    formats::Bytes truncated(volume.begin(), volume.begin() + 0x100);
    formats::Bytes bad_stream = formats::BuildFile(
        G("F0000000-0000-4000-8000-00000000000F"), formats::kFileVolumeImage, 0,
        formats::BuildGuidSection(formats::kLzmaSectionGuid, 1, formats::Bytes(40, 0x33)), true,
        false);
    formats::Bytes broken = VolumeWith(0x800, {bad_stream});
    std::string v = WriteBytes("v.fv", volume);
    std::string t = WriteBytes("t.fv", truncated);
    std::string b = WriteBytes("b.fv", broken);
    std::string ffs = WriteBytes("n.ffs", RawFile(kNewFile, 16));
    std::string big = WriteBytes("big.ffs", RawFile(kNewFile, 0x900));
    std::string junk = WriteBytes("junk.bin", formats::Bytes(300, 0x11));
    std::string out = Path("out.fv");
    // Each case has a label for failure messages, the arguments, and text that the single error
    // line must contain.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {"missing image", {"list", Path("nope.fv")}, "cannot open"},
        {"not an image", {"list", junk}, "no firmware volume and not an FFS file"},
        {"truncated volume", {"list", t}, "runs past the image"},
        {"bad GUID text", {"remove", v, "not-a-guid", "-o", out}, "is not a GUID"},
        {"no such volume", {"insert", v, ffs, "--volume", kA, "-o", out}, "not found"},
        {"broken stream", {"insert", b, ffs, "--volume", kA, "-o", out}, "LZMA stream"},
        {"does not fit", {"insert", v, big, "--volume", kVol, "-o", out}, "does not fit"},
        {"already there", {"insert", v, ffs, "--volume", kVol, "-o", out}, ""},
        {"new file not FFS",
         {"insert", v, junk, "--volume", kVol, "-o", out},
         "not one whole FFS file"},
        {"no folder for the output",
         {"remove", v, kA, "-o", Path("no/such/out.fv")},
         "does not exist"},
        {"bad base", {"remove", v, kA, "-o", out, "--base", "0x12zz"}, "is not a number"},
        {"extract missing file", {"extract", v, kNew, "-o", out}, "no file DDDDDDDD"},
        {"extract missing section",
         {"extract", v, kA, "--section", "PE32", "-o", out},
         "has no PE32 section"},
        {"ffs of junk", {"ffs", junk, "--guid", kA, "--name", "X", "-o", out}, "junk.bin"},
        {"volume neither GUID nor offset",
         {"insert", v, ffs, "--volume", "vol", "-o", out},
         "--volume 'vol' is neither a GUID"},
        {"no volume at that offset",
         {"insert", v, ffs, "--volume", "0x10", "-o", out},
         "volume at 0x10 not found"},
    };
    // "already there": insert the file once, then again into the result.
    ASSERT_EQ(Run({"insert", v, ffs, "--volume", kVol, "-o", Path("once.fv")}).rc, 0);
    // Case 7 is "already there"; its arguments can only be set once once.fv exists, so the
    // placeholder is filled in here.
    cases[7].args = {"insert", Path("once.fv"), ffs, "--volume", kVol, "-o", out};
    cases[7].message = "already holds a file DDDDDDDD";
    // The snapshot is taken after once.fv is written, so only files that a failing case writes
    // show up as differences.
    std::vector<std::string> before = Files();
    for (const auto& c : cases) {
        FvtoolResult r = Run(c.args);
        EXPECT_EQ(r.rc, 2) << c.name << ": " << r.err;
        // rfind from position 0 checks that the error starts with the program name.
        EXPECT_EQ(r.err.rfind("fvtool: ", 0), 0u) << c.name << ": " << r.err;
        // Exactly one newline: the whole error is a single line.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
        // The image path must not appear twice in a row in the message.
        EXPECT_EQ(r.err.find(": " + c.args[1] + ": " + c.args[1] + ":"), std::string::npos)
            << c.name << ": the file named once: " << r.err;
        EXPECT_EQ(Files(), before) << c.name << ": nothing written";
    }
    // A volume named by its offset.
    EXPECT_EQ(Run({"insert", v, ffs, "--volume", "0x0", "-o", Path("at0.fv")}).rc, 0);
}

TEST_F(FvtoolTest, AprioriListsFilesToDispatchFirst) {
    std::string image =
        WriteBytes("v.fv", VolumeWith(0x4000, {RawFile(kFileA, 10), PeimFile(kFileB)}));
    // Adds A and B to the volume's list of files to dispatch first, which is stored as a new file.
    FvtoolResult r = Run({"apriori", image, "--volume", kVol, "--add", kA, "--add",
                          "BBBBBBBB-0000-4000-8000-000000000002", "-o", Path("out.fv")});
    ASSERT_EQ(r.rc, 0) << r.err;
    FvtoolResult list = Run({"list", Path("out.fv"), "--json"});
    ASSERT_EQ(list.rc, 0) << list.err;
    Json files = Json::parse(list.out)["volumes"][0]["files"];
    // The new list file comes first in the volume.
    EXPECT_EQ(files[0]["name"], "1B45CC0A-156A-428A-AF62-49864DA0E6E6");
    FvtoolResult again =
        Run({"apriori", Path("out.fv"), "--volume", kVol, "--add", kA, "-o", Path("again.fv")});
    // Adding A to a volume whose list already names it is refused, and nothing is written.
    EXPECT_EQ(again.rc, 2);
    EXPECT_NE(again.err.find("lists"), std::string::npos) << again.err;
    EXPECT_FALSE(std::filesystem::exists(Path("again.fv")));
}

TEST_F(FvtoolTest, VolumePlacedToRunInPlaceOrRefusedUnrebased) {
    // 0x20000 bytes of volume plus 0x1000 erased bytes makes 0x21000; the base below is
    // 0x100000000 - 0x21000 = 0xFFFDF000, so the image ends exactly at 4 GiB.
    formats::Bytes flash = VolumeWith(0x20000, {RawFile(kFileA, 10)});
    flash.resize(flash.size() + 0x1000, 0xFF); // a flash image ending at 4 GiB
    std::string image = WriteBytes("flash.fd", flash);
    std::string peim = WriteBytes("p.ffs", PeimFile(kNewFile));
    // Wraps the PEIM in a new volume with the given name, ready to be placed inside the flash
    // volume.
    FvtoolResult v =
        Run({"volume", peim, "--name", "5A1D3C0E-7B2F-4E8A-9C61-0D4F2B7E8A13", "-o", Path("m.fv")});
    ASSERT_EQ(v.rc, 0) << v.err;
    // Nothing in this flash image says where it is mapped: the test says so.
    std::vector<std::string> place = {"place",
                                      image,
                                      Path("m.fv"),
                                      "--volume",
                                      kVol,
                                      "--after",
                                      kA,
                                      "--name",
                                      "7E2C5B19-0A4D-4C3F-8B6E-1F9D2A5C7E31",
                                      "--base",
                                      formats::Hex(0x100000000ull - flash.size())};
    std::vector<std::string> args = place;
    args.insert(args.end(), {"--json", "-o", Path("out.fd")});
    FvtoolResult r = Run(args);
    ASSERT_EQ(r.rc, 0) << r.err;
    uint64_t address = Json::parse(r.out)["placement"]["address"];
    // The placed volume lands on a 128-byte boundary but not on a 0x1000 one, so placement does
    // not round up to pages.
    EXPECT_EQ(address % 128, 0u);
    EXPECT_NE(address % 0x1000, 0u);

    args = place;
    // With --no-rebase the PEIM stays linked for its old address, so the placement is refused and
    // nothing is written; adding --force lets it through.
    args.insert(args.end(), {"--no-rebase", "-o", Path("unrebased.fd")});
    FvtoolResult refused = Run(args);
    EXPECT_EQ(refused.rc, 2);
    EXPECT_NE(refused.err.find("linked at"), std::string::npos) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(Path("unrebased.fd")));
    args.push_back("--force");
    EXPECT_EQ(Run(args).rc, 0);
}

// When the images linked in a volume disagree about where it runs, the
// listing names that as a problem (it never ends with "no problems") and
// verify ends with status 3.
TEST_F(FvtoolTest, DisagreeingBasesAreAProblem) {
    pe32test::ImageSpec spec = pe32test::SmallDriver();
    std::string efi = WriteBytes("t.efi", pe32test::BuildPe32(spec));
    // The same image as two TE files, as in the rebase test.
    ASSERT_EQ(Run({"ffs", efi, "--guid", kA, "--name", "A", "--te", "-o", Path("a.ffs")}).rc, 0);
    ASSERT_EQ(Run({"ffs", efi, "--guid", kB, "--name", "B", "--te", "-o", Path("b.ffs")}).rc, 0);
    std::string e = WriteBytes("e.fv", VolumeWith(0x4000, {}));
    // A linked for a volume at 0x820000; B for one at 0x900000.
    ASSERT_EQ(Run({"insert", e, Path("a.ffs"), "--volume", kVol, "--base", "0x820000", "-o",
                   Path("a.fv")})
                  .rc,
              0);
    ASSERT_EQ(Run({"insert", e, Path("b.ffs"), "--volume", kVol, "--base", "0x900000", "-o",
                   Path("b.fv")})
                  .rc,
              0);
    // The extracted B stays linked for 0x900000, and --no-rebase keeps the insert from relinking
    // it to A's 0x820000.
    ASSERT_EQ(Run({"extract", Path("b.fv"), kB, "-o", Path("b9.ffs")}).rc, 0);
    ASSERT_EQ(Run({"insert", Path("a.fv"), Path("b9.ffs"), "--volume", kVol, "--no-rebase", "-o",
                   Path("ab.fv")})
                  .rc,
              0);
    // The disagreement counts as a problem, not an error, so list still exits with 0.
    FvtoolResult list = Run({"list", Path("ab.fv")});
    ASSERT_EQ(list.rc, 0) << list.err;
    EXPECT_EQ(list.out.find("no problems"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("1 problem(s):"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find("base unknown"), std::string::npos) << list.out;
    // verify reports problems with status 3; the volume holding only A passes with 0.
    EXPECT_EQ(Run({"verify", Path("ab.fv")}).rc, 3);
    EXPECT_EQ(Run({"verify", Path("a.fv")}).rc, 0);
}
