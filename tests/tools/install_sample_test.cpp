#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/installer/installation_files.hpp"
#include "tests/support/test_support.hpp"

// The built install_sample against an installation root in a temporary
// directory, as scripts/demo.sh and the benchmarks call it.
namespace ostrune {
namespace {

using test::RunResult;
using test::TempDir;

// Every entry under `dir` as its owner sees it: a link by its target (not
// followed), a file by its fingerprint.
std::map<std::string, std::string> tree(const std::filesystem::path& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).string();
        if (entry.is_symlink()) {
            entries[name] = "link to " + std::filesystem::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "directory";
        } else {
            entries[name] = test::file_fingerprint(entry.path());
        }
    }
    return entries;
}

class InstallSample : public ::testing::Test {
protected:
    // A fresh installation root for each case: build 0.9 committed, and beside
    // it build 1.0 with bin/game (0755), bin/readme.txt (0644) and an empty
    // folder data/, not yet committed.
    void prepare(const std::string& name) {
        root_ = tmp_ / name / "games/hello";
        for (const std::string build : {"0.9", "1.0"}) add_file(build + "/bin/game", 0755);
        add_file("1.0/bin/readme.txt", 0644);
        std::filesystem::create_directories(root() / "versions/1.0/data");
        const RunResult committed = install("0.9", "bin/game");
        ASSERT_EQ(committed.exit_code, 0) << committed.err;
    }

    const std::filesystem::path& root() const { return root_; }

    // A file of versions/ with that mode.
    void add_file(const std::string& path, mode_t mode) const {
        const auto file = root() / "versions" / path;
        std::filesystem::create_directories(file.parent_path());
        test::write_file(file, "#!/bin/sh\nexit 0\n");
        ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    }

    RunResult install(const std::string& build, const std::string& executable) const {
        test::RunOptions options;
        options.deadline = std::chrono::seconds(60);
        return test::run_program(INSTALL_SAMPLE_BIN, {root().string(), "hello", build, executable}, options);
    }

    TempDir tmp_;
    std::filesystem::path root_;
};

// An executable path that is not a regular file with an execute bit inside
// the build is refused with one error line, and the installation stays as it
// was: build 0.9 committed, no manifest for 1.0, nothing left behind.
TEST_F(InstallSample, RefusesAnExecutableThatIsNotAnExecutableFileOfTheBuild) {
    struct Case {
        std::string executable;
        // Plants what the case needs, given the folder outside the root.
        std::function<void(const std::filesystem::path&)> plant;
    } cases[] = {
        {"bin/nothere", {}},
        {"bin", {}},
        {"data", {}},
        {"bin/readme.txt", {}},
        {"bin/outside",
         [&](const auto& outside) { test::plant_link(root() / "versions/1.0/bin/outside", outside / "tool", true); }},
        {"bin/dangling",
         [&](const auto& outside) { test::plant_link(root() / "versions/1.0/bin/dangling", outside / "none", false); }},
        {"../0.9/bin/game", {}},
        {"bin/../../0.9/bin/game", {}},
        {"/bin/sh", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        const std::string name = "case-" + std::to_string(++n);
        prepare(name);
        if (c.plant) c.plant(tmp_ / name / "elsewhere");
        const auto before = tree(tmp_ / name);
        const RunResult run = install("1.0", c.executable);
        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(tree(tmp_ / name), before);
    }
}

// Any execute bit will do, and the path is read by its components, as the
// launch reads it.
TEST_F(InstallSample, CommitsAnExecutableFileOfTheBuild) {
    struct Case {
        std::string executable;
        mode_t mode;
    } cases[] = {
        {"bin/game", 0755},
        {"./bin//game", 0755},
        {"bin/game", 0641},
        {"bin/game", 0601},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::ostringstream trace;
        trace << c.executable << " mode " << std::oct << c.mode;
        SCOPED_TRACE(trace.str());
        prepare("case-" + std::to_string(++n));
        ASSERT_EQ(::chmod((root() / "versions/1.0/bin/game").c_str(), c.mode), 0);
        const RunResult run = install("1.0", c.executable);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.err, "");
        const auto installed = read_installation_json(root());
        ASSERT_TRUE(installed);
        EXPECT_EQ(installed->build_id, "1.0");
        EXPECT_EQ(installed->executable_path, c.executable);
        EXPECT_EQ(read_active_build(root()).value().active_build_id, "1.0");
        EXPECT_TRUE(std::filesystem::exists(root() / "manifests/1.0.json"));
    }
}

}  // namespace
}  // namespace ostrune
