// Runs peisim in process: arguments in, exit code and both streams out, in
// a scratch folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "cli.h"
#include "input.h"

struct PeisimResult {
    int rc;
    std::string out;
    std::string err;
    peisim::Json json() const { return peisim::Json::parse(out); }
};

// peisim's Main with these arguments (the program name is added).
inline PeisimResult RunPeisim(std::vector<std::string> args) {
    args.insert(args.begin(), "peisim");
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    std::ostringstream out, err;
    int rc = peisim::Main(int(argv.size()), argv.data(), out, err);
    return {rc, out.str(), err.str()};
}

class PeisimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps runs of other builds at the same time apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("peisim-" + std::to_string(getpid()) + "-" + std::string(info->test_suite_name()) +
                "-" + info->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string Write(const std::string& name, const std::string& text) const {
        std::ofstream(Path(name), std::ios::binary) << text;
        return Path(name);
    }
    std::string WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes) const {
        std::ofstream(Path(name), std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return Path(name);
    }
    // Names of the files in the scratch folder.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static PeisimResult Run(std::vector<std::string> args) { return RunPeisim(std::move(args)); }

    static std::string Source(const std::string& relative) {
        return std::string(PEI_SOURCE_DIR) + "/" + relative;
    }

  private:
    std::filesystem::path dir_;
};
