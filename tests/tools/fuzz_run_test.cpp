#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

// tests/fuzz/run.sh as a user calls it, with stand-ins for cmake and for the
// fuzz programs, so that how it reads its arguments shows in seconds, without
// clang or a fuzz build.
namespace ostrune {
namespace {

using test::RunResult;
using test::TempDir;

// Logs every call; a build leaves at each of its targets a fuzz program that
// notes its arguments and reports a fixed number of executions.
constexpr const char* kStandinCmake = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$*" >> "$here/cmake.log"
[ "$1" = --build ] || exit 0
dir=$2
while [ $# -gt 0 ] && [ "$1" != --target ]; do shift; done
[ $# -gt 0 ] && shift
mkdir -p "$dir/tests/fuzz"
for target in "$@"; do cp "$here/fuzzer" "$dir/tests/fuzz/$target"; done
)";

constexpr const char* kStandinFuzzer = R"(#!/bin/sh
printf '%s\n' "$@" > "$0.args"
echo 'stat::number_of_executed_units: 7'
)";

class FuzzRunScript : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bin());
        test::write_file(bin() / "cmake", kStandinCmake);
        test::write_file(bin() / "fuzzer", kStandinFuzzer);
        ::chmod((bin() / "cmake").c_str(), 0755);
        ::chmod((bin() / "fuzzer").c_str(), 0755);
    }

    std::filesystem::path bin() const { return tmp_ / "bin"; }
    std::filesystem::path build() const { return tmp_ / "build-fuzz"; }
    std::filesystem::path cmake_log() const { return bin() / "cmake.log"; }

    // The script from another working directory, FUZZ_SECONDS set or unset.
    RunResult run(const std::vector<std::string>& args, const std::optional<std::string>& fuzz_seconds) const {
        test::RunOptions options;
        const char* path = std::getenv("PATH");
        options.set_env = {{"PATH", bin().string() + ":" + (path != nullptr ? path : "/usr/bin:/bin")},
                           {"FUZZ_BUILD_DIR", build().string()},
                           {"FUZZ_BUILD_JOBS", "1"}};
        if (fuzz_seconds) {
            options.set_env["FUZZ_SECONDS"] = *fuzz_seconds;
        } else {
            options.unset_env = {"FUZZ_SECONDS"};
        }
        options.cwd = tmp_.path();
        options.deadline = std::chrono::seconds(60);
        return test::run_program(std::filesystem::path(OSTRUNE_SOURCE_DIR) / "tests/fuzz/run.sh", args, options);
    }

    // Forgets what a run built and logged, before the next case.
    void clear() const {
        std::filesystem::remove_all(build());
        std::filesystem::remove(cmake_log());
    }

    // The targets named to `cmake --build`, in order.
    std::vector<std::string> built_targets() const {
        std::istringstream log(test::read_file_text(cmake_log()));
        std::vector<std::string> targets;
        for (std::string line; std::getline(log, line);) {
            const std::string flag = " --target ";
            const auto at = line.find(flag);
            if (!line.starts_with("--build ") || at == std::string::npos) continue;
            std::istringstream words(line.substr(at + flag.size()));
            for (std::string word; words >> word;) targets.push_back(word);
        }
        return targets;
    }

    // The first argument each fuzz program was started with, by target.
    std::map<std::string, std::string> fuzzer_first_args() const {
        std::map<std::string, std::string> seen;
        if (!std::filesystem::exists(build() / "tests/fuzz")) return seen;
        for (const auto& entry : std::filesystem::directory_iterator(build() / "tests/fuzz")) {
            const std::string name = entry.path().filename().string();  // fuzz_<target>.args
            if (!name.ends_with(".args")) continue;
            const std::string args = test::read_file_text(entry.path());
            seen[name.substr(5, name.size() - 5 - 5)] = args.substr(0, args.find('\n'));
        }
        return seen;
    }

    TempDir tmp_;
};

// Every target: a folder of seed inputs each.
std::vector<std::string> all_targets() {
    return test::list_dir(std::filesystem::path(OSTRUNE_SOURCE_DIR) / "tests/fuzz/corpus");
}

// The build targets of those fuzz targets.
std::vector<std::string> fuzz_programs(const std::vector<std::string>& targets) {
    std::vector<std::string> programs;
    for (const auto& t : targets) programs.push_back("fuzz_" + t);
    return programs;
}

std::string describe(const std::vector<std::string>& args, const std::optional<std::string>& fuzz_seconds) {
    std::string text = "run.sh";
    for (const auto& a : args) text += " " + a;
    return text + " with FUZZ_SECONDS " + fuzz_seconds.value_or("unset");
}

// The script's line for a target that ran to its end.
std::string result_line(const std::string& target, const std::string& seconds) {
    char line[128];
    std::snprintf(line, sizeof line, "%-22s %10s executions in %s s\n", target.c_str(), "7", seconds.c_str());
    return line;
}

// A time that is no positive whole number or a name that is no target stops
// the script with one line on stderr before cmake runs, so that no build
// starts and no fuzzer runs without end.
TEST_F(FuzzRunScript, UsageErrorsStopBeforeTheBuild) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> fuzz_seconds;
        std::string named;  // what the message must quote
    } cases[] = {
        {{}, "abc", "'abc'"},
        {{}, "0", "'0'"},
        {{}, "-5", "'-5'"},
        {{}, "1.5", "'1.5'"},
        {{"event_line"}, "abc", "'abc'"},
        {{"0"}, std::nullopt, "'0'"},
        {{"00", "event_line"}, "3", "'00'"},
        {{"no_such_target"}, std::nullopt, "'no_such_target'"},
        {{"5", "event_line", "no_such_target"}, std::nullopt, "'no_such_target'"},
        {{"--build-only", "no_such_target"}, std::nullopt, "'no_such_target'"},
        {{"--build-only", "5"}, std::nullopt, "'5'"},
        {{"../fuzz"}, std::nullopt, "'../fuzz'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args, c.fuzz_seconds));
        const RunResult run = this->run(c.args, c.fuzz_seconds);
        EXPECT_EQ(run.exit_code, 2) << run.out << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
        EXPECT_NE(run.err.find(c.named), std::string::npos) << run.err;
        EXPECT_FALSE(std::filesystem::exists(cmake_log())) << test::read_file_text(cmake_log());
        EXPECT_FALSE(std::filesystem::exists(build()));
        clear();
    }
}

// Only a whole number first is the time; a target first is a target, and the
// time is then FUZZ_SECONDS or 20. Exactly the targets asked for are built and
// run, each for that time.
TEST_F(FuzzRunScript, FirstArgumentIsTheTimeOnlyWhenItIsANumber) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> fuzz_seconds;
        std::string seconds;
        std::vector<std::string> targets;
    } cases[] = {
        {{"event_line", "launcher_pointer"}, "3", "3", {"event_line", "launcher_pointer"}},
        {{"event_line"}, std::nullopt, "20", {"event_line"}},
        {{"7", "event_line"}, "3", "7", {"event_line"}},
        {{"7", "event_line"}, "abc", "7", {"event_line"}},
        {{"4"}, std::nullopt, "4", all_targets()},
        {{}, "9", "9", all_targets()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args, c.fuzz_seconds));
        const RunResult run = this->run(c.args, c.fuzz_seconds);
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        std::map<std::string, std::string> first_args;
        for (const auto& t : c.targets) {
            first_args[t] = "-max_total_time=" + c.seconds;
            EXPECT_NE(run.out.find(result_line(t, c.seconds)), std::string::npos) << run.out;
        }
        EXPECT_EQ(built_targets(), fuzz_programs(c.targets));
        EXPECT_EQ(fuzzer_first_args(), first_args);
        EXPECT_NE(run.out.find("fuzzing " + std::to_string(c.targets.size()) + " targets for " + c.seconds + " s"),
                  std::string::npos)
            << run.out;
        clear();
    }
}

// --build-only builds the targets named, or all, and runs none.
TEST_F(FuzzRunScript, BuildOnlyBuildsWithoutRunning) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> targets;
    } cases[] = {
        {{"--build-only", "event_line", "install_plan"}, {"event_line", "install_plan"}},
        {{"--build-only"}, all_targets()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(describe(c.args, "abc"));
        const RunResult run = this->run(c.args, "abc");
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        EXPECT_EQ(built_targets(), fuzz_programs(c.targets));
        EXPECT_TRUE(fuzzer_first_args().empty());
        clear();
    }
}

}  // namespace
}  // namespace ostrune
