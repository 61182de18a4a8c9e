// Bad input: one line naming the file, the place and the problem, exit
// code 2, nothing on stdout and no file written.
#include "peisim_fixture.h"

namespace {

// One case: the files to stage, the command line, and the fragment the single error line must
// contain.
struct BadInputCase {
    const char* name;
    const char* scenario; // written to scenario.json (null: none)
    // Arguments starting with "@" are rewritten to paths in the scratch folder before the run.
    std::vector<std::string> args;
    // Matched as a substring, so a prefix of the message is enough.
    const char* expected; // in the message, after the file name
};

class BadInput : public PeisimTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInput, OneLineExitTwoNothingWritten) {
    const BadInputCase& c = GetParam();
    // A null scenario writes no scenario.json; MissingScenario depends on absent.json never being
    // created.
    if (c.scenario)
        Write("scenario.json", c.scenario);
    // Written for every case. At 100 bytes it fails the 16 MiB flash and 128-byte CMOS checks. As
    // a HOB list, its 'x' bytes (0x78) give a length of 0x7878 = 30840, the figure
    // HobListWithoutEnd expects.
    Write("short.bin", std::string(100, 'x'));
    // A full 16 MiB of 0xFF passes the image size check, so only the --address check can fail.
    if (c.name == std::string("StoreDumpOutsideFlash"))
        WriteBytes("flash.bin", std::vector<uint8_t>(0x1000000, 0xFF));
    if (c.name == std::string("FileBeyondFourGiB")) {
        // Sparse: takes no disk space. Its size does not fit a 32-bit size_t.
        WriteBytes("huge.bin", {});
        // 0x100000010 is 4294967312 bytes, the number in the expected message; the ASSERT stops
        // the case if the file system refuses the size.
        ASSERT_EQ(truncate64(Path("huge.bin").c_str(), 0x100000010LL), 0);
    }
    std::vector<std::string> args;
    // Only "@" followed by a name is rewritten; a lone "@" is passed through as it is.
    for (const std::string& a : c.args) {
        // "@name" is a file of the scratch folder.
        args.push_back(a.size() > 1 && a[0] == '@' ? Path(a.substr(1)) : a);
    }
    // A snapshot of the scratch folder, taken after staging, so that outputs such as h.bin or
    // region.bin show up as a difference if the program writes them.
    std::vector<std::string> before = Files();

    PeisimResult r = Run(args);

    EXPECT_EQ(r.rc, 2) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    // Exactly one newline: the message is a single line and nothing else is on stderr.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_EQ(Files(), before) << "a file was written";
}

// StoreDumpOutsideFlash and FileBeyondFourGiB are looked up by name in the test body to stage
// their files, so renaming either one drops its input file.
const BadInputCase kBadInputs[] = {
    // ---- scenario files ----
    {"MalformedJson",
     "{\n  \"boots\": 2,\n  \"calls\": [\n}",
     {"run", "@scenario.json", "--save-hobs", "@h.bin"},
     "scenario.json: malformed JSON at line 4, column 1"},
    {"UnknownTopLevelField",
     R"({"boot": 2})",
     {"run", "@scenario.json"},
     "scenario.json: /boot: unknown field \"boot\""},
    {"UnknownNestedField",
     R"({"earlier": {"hobs": [{"guid": "CMOS_REQUEST", "dta": "00"}]}})",
     {"run", "@scenario.json"},
     "scenario.json: /earlier/hobs/0/dta: unknown field \"dta\""},
    {"MissingScenario",
     nullptr,
     {"run", "@absent.json"},
     "absent.json: cannot open: No such file or directory"},
    {"FlashImageWrongSize",
     R"({"flash": {"image": "short.bin"}})",
     {"run", "@scenario.json"},
     "short.bin: flash image is 100 bytes, expected 16777216 (16 MiB)"},
    {"MissingFlashImage",
     R"({"flash": {"image": "nothing.bin"}})",
     {"run", "@scenario.json"},
     "nothing.bin: cannot open"},
    {"AddressBelowFlash",
     R"({"flash": {"regions": [{"address": "0xFE000000", "bytes": "00"}]}})",
     {"run", "@scenario.json"},
     "scenario.json: /flash/regions/0/address: address 0xFE000000 (+0x1 bytes) lies outside"},
    {"RegionPastTop",
     R"({"flash": {"regions": [{"address": "0xFFFFFFFF", "bytes": "00 01"}]}})",
     {"run", "@scenario.json"},
     "/flash/regions/0/address: address 0xFFFFFFFF (+0x2 bytes) lies outside"},
    {"BadHex",
     R"({"flash": {"regions": [{"address": "0xFFF00000", "bytes": "0G"}]}})",
     {"run", "@scenario.json"},
     "/flash/regions/0/bytes: expected hex bytes"},
    {"BadGuid",
     R"({"earlier": {"ppis": [{"guid": "1234"}]}})",
     {"run", "@scenario.json"},
     "/earlier/ppis/0/guid: expected a GUID"},
    {"UnknownService",
     R"({"faults": [{"service": "CreateHobs", "nth": 1}]})",
     {"run", "@scenario.json"},
     "/faults/0/service: unknown service \"CreateHobs\""},
    {"UnknownCall",
     R"({"calls": [{"call": "ReadSettings", "id": 2}]})",
     {"run", "@scenario.json"},
     "/calls/0/call: unknown call \"ReadSettings\""},
    {"NumberTooLarge",
     R"({"calls": [{"call": "GpioGet", "group": 256, "pad": 0}]})",
     {"run", "@scenario.json"},
     "/calls/0/group: number 256 is larger than 255"},
    {"CallInBootZero",
     R"({"calls": [{"call": "WriteSetting", "id": 2, "data": "01", "boot": 0}]})",
     {"run", "@scenario.json"},
     "/calls/0/boot: boot counts from 1"},
    {"CommitNotABoolean", R"({"commit": 1})", {"run", "@scenario.json"}, "/commit: expected"},
    {"NotAnObject", R"([1, 2])", {"run", "@scenario.json"}, "scenario.json: /: expected an object"},
    // ---- boot ----
    {"FlashFileWrongSize",
     nullptr,
     {"boot", "--flash", "@short.bin"},
     "short.bin: flash image is 100 bytes"},
    {"CmosFileWrongSize",
     nullptr,
     {"boot", "--cmos", "@short.bin"},
     "short.bin: CMOS file is 100 bytes, expected 128"},
    {"ScenarioCmosWrongSize",
     R"({"cmos": {"bytes": "00 01"}})",
     {"run", "@scenario.json"},
     "scenario.json: /cmos/bytes: CMOS bytes are 2 bytes, expected 128"},
    {"ScenarioCmosIndex",
     R"({"cmos": {"set": {"0x80": 1}}})",
     {"run", "@scenario.json"},
     "/cmos/set/0x80: a CMOS index is 0x00 to 0x7F"},
    {"HobTooLargeForTheList",
     R"({"earlier": {"hobs": [{"guid": "11111111-2222-3333-4444-555555555555", "size": 65505}]}})",
     {"run", "@scenario.json"},
     "/earlier/hobs/0/size: number 65505 is larger than 65504"},
    {"BankOverrideOutsideFlash",
     R"({"earlier": {"hobs": [{"cmos_request": {"request": 1, "bank_override": "0x1234"}}]}})",
     {"run", "@scenario.json"},
     "/earlier/hobs/0/cmos_request/bank_override: a bank table"},
    {"OutputFolderMissing",
     nullptr,
     {"boot", "--save-hobs", "@nowhere/hobs.bin"},
     "nowhere/hobs.bin: cannot write: folder"},
    // ---- store build ----
    {"StoreSpecUnknownField",
     R"({"records": [{"id": 1, "dat": "00"}]})",
     {"store", "build", "@scenario.json", "-o", "@region.bin"},
     "scenario.json: /records/0/dat: unknown field \"dat\""},
    {"StoreSpecIdAndName",
     R"({"records": [{"id": 1, "name": "Setup", "data": "00"}]})",
     {"store", "build", "@scenario.json", "-o", "@region.bin"},
     "/records/0: a record has exactly one of \"id\" or \"name\""},
    {"StoreRecordsDoNotFit",
     R"({"size": 16, "records": [{"id": 1, "data": "00 01 02 03 04 05 06 07"}]})",
     {"store", "build", "@scenario.json", "-o", "@region.bin"},
     "scenario.json: /: the records do not fit the region"},
    {"FileBeyondFourGiB",
     nullptr,
     {"store", "dump", "@huge.bin"},
     "huge.bin: too large: 4294967312 bytes (inputs are at most 64 MiB)"},
    {"StoreDumpOutsideFlash",
     nullptr,
     {"store", "dump", "@flash.bin", "--address", "0x1000"},
     "flash.bin: address 0x00001000 lies outside the flash window"},
    {"StoreDumpAddressOfARegionFile",
     nullptr,
     {"store", "dump", "@short.bin", "--address", "0xFFF01000"},
     "short.bin: --address needs a 16 MiB flash image; this file is 100 bytes"},
    // ---- hobs ----
    {"HobListWithoutEnd",
     nullptr,
     {"hobs", "@short.bin"},
     "short.bin: offset 0x0: HOB of length 30840 runs past"},
    {"MissingHobFile", nullptr, {"hobs", "@absent.bin"}, "absent.bin: cannot open"},
    // ---- command line ----
    {"UnknownCommand", nullptr, {"reboot"}, "command line:"},
    {"BootsZero", nullptr, {"boot", "--boots", "0"}, "command line:"},
};

// Each row's name becomes the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Peisim, BadInput, ::testing::ValuesIn(kBadInputs),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
