#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using test::run_ostrune;

enum class Stream { Out, Err };

// What the process itself does with a command line that never reaches a
// subcommand: the exit code, the one stream written, and a telling part of it.
TEST(CommandLineProcess, ExitCodesAndStreams) {
    const std::vector<std::string> launch{"launch", "--state", "s", "--data-dir", "d", "--game-id", "g"};
    auto launch_with = [&](std::vector<std::string> extra) {
        std::vector<std::string> words = launch;
        words.insert(words.end(), extra.begin(), extra.end());
        return words;
    };
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        Stream stream;
        std::string text;
    } cases[] = {
        {{}, 2, Stream::Err, "Small fast-path game launcher stub"},
        {{"--help"}, 0, Stream::Out, "Small fast-path game launcher stub"},
        {{"-h"}, 0, Stream::Out, "run-core"},
        {{"help"}, 0, Stream::Out, "resolve-core"},
        {{"help", "run-core"}, 0, Stream::Out, "--confirm-starts-required <CONFIRM_STARTS_REQUIRED>"},
        {{"resolve", "--help"}, 0, Stream::Out, "Validate that a game can be resolved without launching it"},
        {{"--version"}, 0, Stream::Out, "ostrune 0.1.0\n"},
        {{"-V"}, 0, Stream::Out, "ostrune 0.1.0\n"},
        {{"resolve", "--version"}, 2, Stream::Err, "'--version'"},
        {{"lanch"}, 2, Stream::Err, "'launch'"},
        {{"launch", "--state", "s", "--data-dir", "d"}, 2, Stream::Err, "--game-id"},
        {launch_with({"--state", "t"}), 2, Stream::Err, "--state"},
        {launch_with({"--root-threshold", "4294967296"}), 2, Stream::Err, "4294967296"},
        {launch_with({"--root-threshold", "-1"}), 2, Stream::Err, "'-1'"},
        {launch_with({"--refresh-grace-ms", "1.5"}), 2, Stream::Err, "'1.5'"},
        {launch_with({"--manage=yes"}), 2, Stream::Err, "--manage"},
        {launch_with({"--repair="}), 2, Stream::Err, "unexpected value '' for '--repair'"},
        {launch_with({"--root-threshold="}), 2, Stream::Err, "invalid value ''"},
        {launch_with({"--game-id"}), 2, Stream::Err, "--game-id"},
        {launch_with({"--lifecycle-event", "f"}), 2, Stream::Err, "'--lifecycle-events'"},
        {{"resolve", "--state", "s", "--game-id", "\xc3\x28"}, 2, Stream::Err, "UTF-8"},
        {{"run-core", "--platform-dir", "p", "--", "\xff"}, 2, Stream::Err, "UTF-8"},
        {{"launch-plan", "--plan", "p", "extra"}, 2, Stream::Err, "'extra'"},
        {{"resolve-core", "--platform-dir", "p", "--", "x"}, 2, Stream::Err, "'x'"},
    };
    for (const auto& c : cases) {
        const auto run = run_ostrune(c.args);
        const std::string where = c.args.empty() ? std::string("(none)") : c.args.front() + " ... (" + c.text + ")";
        EXPECT_EQ(run.exit_code, c.exit_code) << where << "\n" << run.err;
        const std::string& written = c.stream == Stream::Out ? run.out : run.err;
        const std::string& silent = c.stream == Stream::Out ? run.err : run.out;
        EXPECT_NE(written.find(c.text), std::string::npos) << where << " wrote:\n" << written;
        EXPECT_EQ(silent, "") << where;
        if (c.exit_code == 2 && !c.args.empty()) {
            EXPECT_TRUE(run.err.starts_with("error: ")) << run.err;
            EXPECT_NE(run.err.find("Usage: ostrune"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("try '--help'"), std::string::npos) << run.err;
        }
    }
}

// An empty value after "=" is the empty text, as when given as its own word:
// the game whose id is empty is found, not refused as a missing value.
TEST(CommandLineProcess, EmptyValueAfterEqualsIsTheEmptyText) {
    test::TempDir dir;
    const auto state = dir / "state.json";
    test::write_file(state, R"({"schema":1,"installations":[)"
                            R"({"installation_id":"i1","game_id":"g","install_path":"/games/g",)"
                            R"("executable_path":"bin/g","active_build_id":"b1","channel":"stable",)"
                            R"("health_state":"healthy"},)"
                            R"({"installation_id":"i2","game_id":"","install_path":"/games/unnamed",)"
                            R"("executable_path":"bin/u","active_build_id":"b2","channel":"stable",)"
                            R"("health_state":"healthy"}]})");
    for (const std::vector<std::string>& args : {
             std::vector<std::string>{"resolve", "--state", state.string(), "--game-id="},
             std::vector<std::string>{"resolve", "--game-id=", "--state=" + state.string()},
             std::vector<std::string>{"resolve", "--state", state.string(), "--game-id", ""},
         }) {
        const auto run = run_ostrune(args);
        EXPECT_EQ(run.exit_code, 0) << args[1] << " " << args[2] << "\n" << run.err;
        EXPECT_EQ(run.out, "/games/unnamed/versions/b2/bin/u\n") << args[1] << " " << args[2];
        EXPECT_EQ(run.err, "");
    }
}

TEST(CommandLineProcess, VersionIsOneLineAndBareHelpMatchesTheErrorHelp) {
    EXPECT_EQ(run_ostrune({"--version"}).out, "ostrune 0.1.0\n");
    EXPECT_EQ(run_ostrune({}).err, run_ostrune({"--help"}).out);
}

}  // namespace
}  // namespace ostrune
