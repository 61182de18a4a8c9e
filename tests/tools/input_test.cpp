// The tools' shared input and output layer: files written whole or not at
// all, bounded reads, and the numbers and hex text the tools take and print.
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "tools/common/input.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own empty folder, named by the random seed and the test name, and removed
// afterwards.
class ToolFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("tools_input_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears a folder left by an earlier run with the same seed and test.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    // The names of the files in the folder, used to show that no temporary file remains.
    std::vector<std::string> Names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) {
            out.push_back(e.path().filename().string());
        }
        return out;
    }

    fs::path dir_;
};

TEST_F(ToolFiles, WriteReplacesTheWholeFileAndLeavesNoTemporaryFile) {
    std::string out = Path("flash.bin");
    tools::WriteFile(out, std::vector<uint8_t>(4096, 0xFF));
    // The second write is shorter than the first, so passing means the file was replaced whole,
    // not written over its first three bytes.
    tools::WriteFile(out, {1, 2, 3});
    EXPECT_EQ(tools::ReadFile(out), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(Names(), std::vector<std::string>{"flash.bin"});
}

TEST_F(ToolFiles, RefusalsNameTheFileAndWriteNothing) {
    struct Case {
        const char* name;
        std::string path;
        const char* problem;
    } cases[] = {
        {"no folder", Path("missing/out.bin"), "cannot write: folder"},
        {"a folder", Path(""), "cannot write: is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            tools::CheckWritable(c.path);
            FAIL() << "accepted";
        } catch (const tools::InputError& e) {
            // rfind with position 0 matches only at the start, so the message must begin with the
            // path and ": ".
            EXPECT_EQ(std::string(e.what()).rfind(c.path + ": ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
        }
        EXPECT_THROW(tools::WriteFile(c.path, {1}), tools::InputError);
    }
    // Neither refused path may leave a file or a temporary file behind.
    EXPECT_TRUE(Names().empty());
}

TEST_F(ToolFiles, ReadsAreBounded) {
    std::string big = Path("big.bin");
    { std::ofstream f(big, std::ios::binary); }
    // Resizing an empty file gives one byte over the bound without writing the bytes.
    fs::resize_file(big, tools::kMaxInput + 1);
    struct Case {
        const char* name;
        std::string path;
        const char* problem;
    } cases[] = {
        {"too large", big, "too large"},
        {"missing", Path("none.bin"), "cannot open"},
        {"a folder", Path(""), "is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            tools::ReadFile(c.path);
            FAIL() << "read";
        } catch (const tools::InputError& e) {
            EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
        }
    }
}

TEST(ToolText, Numbers) {
    struct Case {
        const char* text;
        std::optional<uint64_t> value;
    } cases[] = {
        // Taken.
        {"31", 31},
        {"0x1F", 31},
        {"0X1f", 31},
        {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
        // Refused: signs, spaces, other bases, overflow, nothing.
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"0x", std::nullopt},
        {"0x12zz", std::nullopt},
        {"1e3", std::nullopt},
        {"18446744073709551616", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tools::ParseNumber(c.text), c.value) << c.text;
    }
    try {
        tools::NumberArgument("0x12zz", "--base");
        FAIL();
    } catch (const tools::InputError& e) {
        EXPECT_STREQ(e.what(), "command line: --base '0x12zz' is not a number");
    }
}

TEST(ToolText, HexAndGuids) {
    EXPECT_EQ(tools::Hex(0), "0x0");
    EXPECT_EQ(tools::Hex(0x1A2B), "0x1A2B");
    EXPECT_EQ(tools::Hex32(0x1A), "0x0000001A");
    // Values that fit in 32 bits get Hex32's eight digits; larger ones get Hex's digits with no
    // padding.
    EXPECT_EQ(tools::Hex64(0x1A), "0x0000001A");
    EXPECT_EQ(tools::Hex64(0x100000000ull), "0x100000000");
    const uint8_t bytes[] = {0xFA, 0x09, 0x00};
    EXPECT_EQ(tools::HexBytes(bytes, 3), "FA 09 00");
    EXPECT_EQ(tools::HexBytes(bytes, 3, ""), "FA0900");
    EXPECT_EQ(tools::ParseHexBytes("fa 09 00"), (std::vector<uint8_t>{0xFA, 0x09, 0x00}));
    // A space inside a byte is refused.
    EXPECT_EQ(tools::ParseHexBytes("f a"), std::nullopt);
    EXPECT_TRUE(tools::ParseGuid("{89F10049-DD0E-48A3-A3CA-5B12EF8B8637}"));
    EXPECT_THROW(tools::GuidArgument("89F10049", "--volume"), tools::InputError);
}

} // namespace
