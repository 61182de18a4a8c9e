// Runs fvtool in process: arguments in, exit code and both streams out, in
// a scratch folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli.h"
#include "formats/fv/ffs.h"

// Exit code and everything fvtool::Main wrote to its output and error streams during one Run.
struct FvtoolResult {
    int rc;
    std::string out;
    std::string err;
};

// Each test gets its own empty scratch folder, made in SetUp and removed in TearDown; the helpers
// write inputs there, run fvtool::Main in process and read back or list what it wrote.
class FvtoolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps runs of other builds at the same time apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("fvtool-" + std::to_string(getpid()) + "-" + std::string(info->test_suite_name()) +
                "-" + info->name());
        // Clearing first means a folder left behind by an earlier run with the same process id and
        // test name cannot put stray files into Files().
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string WriteBytes(const std::string& name, const formats::Bytes& bytes) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the path is handed to fvtool.
        std::ofstream(Path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return Path(name);
    }
    formats::Bytes ReadBytes(const std::string& path) const {
        std::ifstream in(path, std::ios::binary);
        // Reads to the end of the file; a path that cannot be opened gives empty bytes.
        return formats::Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // Names of the files in the scratch folder.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_)) {
            names.push_back(e.path().filename().string());
        }
        // Sorted so that two listings compare equal whatever order the directory yields.
        std::sort(names.begin(), names.end());
        return names;
    }

    FvtoolResult Run(std::vector<std::string> args) const {
        // argv[0] is the program name, so Main sees the same layout as from a shell; the pointers
        // stay valid because args outlives the call.
        args.insert(args.begin(), "fvtool");
        std::vector<const char*> argv;
        for (const auto& a : args) {
            argv.push_back(a.c_str());
        }
        std::ostringstream out, err;
        int rc = fvtool::Main(int(argv.size()), argv.data(), out, err);
        return {rc, out.str(), err.str()};
    }

    std::filesystem::path dir_;
};
