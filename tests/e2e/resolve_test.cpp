/*
 * Drives `ostrune resolve` end to end through the built binary. Each test writes a launcher state
 * file with state_json, which holds one unrelated installation and one for g1, then runs resolve
 * on it through resolve_args. The tests check the exit code, standard output, standard error, and
 * that the directory is left as it was. Success prints
 * install_path/versions/<active_build_id>/<executable_path> and one newline; every failure exits 1
 * with one `error:` line on standard error. run_with_lost_stdout spawns the binary itself with
 * posix_spawn, so that descriptor 1 can be closed or left with no reader.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

// Handed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace ostrune {
namespace {

using test::read_file_text;
using test::run_ostrune;
using test::TempDir;
using test::write_file;

// schema_member is spliced in verbatim, so "" gives a legacy file with no schema member and other
// text gives bad or future schemas. The first installation belongs to game 'other', so resolve has
// to pick by game_id. i2 is marked needs_recovery, yet the tests expect its path to be printed.
std::string state_json(const std::string& install_path, const std::string& schema_member = R"("schema":1,)") {
    return "{" + schema_member +
           R"("installations":[)"
           R"({"installation_id":"i1","game_id":"other","install_path":"/elsewhere","executable_path":"x",)"
           R"("active_build_id":"b0","channel":"stable","health_state":"healthy"},)"
           R"({"installation_id":"i2","game_id":"g1","install_path":")" +
           install_path +
           R"(","executable_path":"bin/game","active_build_id":"b7","channel":"stable",)"
           R"("health_state":"needs_recovery"}]})";
}

// game defaults to g1, the game_id of the second installation in state_json.
std::vector<std::string> resolve_args(const std::filesystem::path& state, const std::string& game = "g1") {
    return {"resolve", "--state", state.string(), "--game-id", game};
}

TEST(Resolve, PrintsTheInstalledExecutableWithoutTouchingAnything) {
    TempDir dir;
    const auto state = dir / "state.json";
    // The build directory does not exist: resolve neither checks nor creates it.
    const std::string text = state_json((dir / "games/g1").string());
    write_file(state, text);

    const auto run = run_ostrune(resolve_args(state));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // install_path, then versions, then active build b7, then executable_path bin/game:
    // dir/games/g1/versions/b7/bin/game.
    EXPECT_EQ(run.out, (dir / "games/g1/versions/b7/bin/game").string() + "\n");
    EXPECT_EQ(run.err, "");
    // Unchanged text and a directory holding only state.json show that resolve writes no state,
    // backup, lock or build directory.
    EXPECT_EQ(read_file_text(state), text);
    EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"state.json"});
}

TEST(Resolve, FallsBackToTheBackupAndMigratesLegacyState) {
    struct Case {
        std::string name;
        std::optional<std::string> state;  // none: the file is missing
        std::string backup;
    } cases[] = {
        {"missing state", std::nullopt, state_json("/from-backup")},
        {"unparsable state", "{\"schema\":1,", state_json("/from-backup")},
        {"legacy backup", std::nullopt, state_json("/from-backup", "")},
        {"schema 0 backup", std::nullopt, state_json("/from-backup", R"("schema":0,)")},
    };
    // A fresh directory per case keeps one case's backup or state out of the next.
    for (const auto& c : cases) {
        TempDir dir;
        const auto state = dir / "state.json";
        // With no state text, state.json is never created, so resolve meets a missing file and has
        // to turn to state.json.bak.
        if (c.state) write_file(state, *c.state);
        write_file(dir / "state.json.bak", c.backup);
        const auto run = run_ostrune(resolve_args(state));
        EXPECT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
        // /from-backup appears only in the backup, so this output proves the backup was the one
        // read.
        EXPECT_EQ(run.out, "/from-backup/versions/b7/bin/game\n") << c.name;
        // Neither a migrated legacy or schema 0 backup nor a recovered unparsable state is written
        // back: the directory holds exactly the files the case made.
        const std::vector<std::string> files = c.state ? std::vector<std::string>{"state.json", "state.json.bak"}
                                                       : std::vector<std::string>{"state.json.bak"};
        EXPECT_EQ(test::list_dir(dir.path()), files) << c.name << ": nothing is written";
        if (c.state) {
            EXPECT_EQ(read_file_text(state), *c.state) << c.name;
        }
    }
}

TEST(Resolve, FailuresPrintOneErrorLineAndNothingOnStandardOutput) {
    TempDir dir;
    const auto good = dir / "good.json";
    write_file(good, state_json("/games/g1"));
    const auto future = dir / "future.json";
    write_file(future, state_json("/games/g1", R"("schema":2,)"));
    const auto bad_schema = dir / "bad-schema.json";
    write_file(bad_schema, state_json("/games/g1", R"("schema":"1",)"));
    const auto not_a_record = dir / "not-a-record.json";
    write_file(not_a_record, R"({"schema":1,"installations":[{"game_id":"g1"}]})");
    // missing.json is never written, which gives the I/O error case.
    const auto missing = dir / "missing.json";

    // 'G1' failing while g1 exists shows game ids are matched case-sensitively. The missing-field
    // and directory cases pin only the start of the message, because err is checked as a prefix.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {resolve_args(good, "nope"), "error: not found: installation for game 'nope'\n"},
        {resolve_args(good, "G1"), "error: not found: installation for game 'G1'\n"},
        {resolve_args(future), "error: invalid state: unsupported launcher state schema 2\n"},
        {resolve_args(bad_schema), "error: invalid state: launcher state schema must be an unsigned integer\n"},
        {resolve_args(not_a_record), "error: JSON error at " + not_a_record.string() + ": missing field"},
        {resolve_args(missing),
         "error: I/O error at " + missing.string() + ": No such file or directory (os error 2)\n"},
        {resolve_args(dir.path()), "error: "},
    };
    for (const auto& c : cases) {
        const auto run = run_ostrune(c.args);
        EXPECT_EQ(run.exit_code, 1) << c.err;
        EXPECT_EQ(run.out, "") << c.err;
        EXPECT_TRUE(run.err.starts_with(c.err)) << "want " << c.err << "got " << run.err;
        // Exactly one newline in standard error, so the whole failure is a single line.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
}

TEST(Resolve, StatePathBytesArePassedThroughAndShownAsText) {
    TempDir dir;
    // The state file name holds a byte that is not valid UTF-8; resolve must still open the file
    // through those raw bytes. install_path bytes reach standard output unchanged.
    const std::filesystem::path state = dir / "st\xff.json";
    write_file(state, state_json("/games/g\xc3\xa9"));
    const auto run = run_ostrune(resolve_args(state));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "/games/g\xc3\xa9/versions/b7/bin/game\n");

    const auto missing = run_ostrune(resolve_args(dir / "gone\xff.json"));
    EXPECT_EQ(missing.exit_code, 1);
    // In the error, the invalid byte appears as the three-byte sequence searched for rather than
    // as the raw byte, so the path is shown as text.
    EXPECT_NE(missing.err.find("gone\xef\xbf\xbd.json"), std::string::npos) << missing.err;
}

// Runs ostrune with its standard output closed, or on a pipe whose reader is
// gone; gives the exit code and what it wrote to standard error.
std::pair<int, std::string> run_with_lost_stdout(bool closed, const std::vector<std::string>& args) {
    // Both pipes are close-on-exec, so only the dup2'd copies reach the child. out_pipe's read end
    // is closed at once, so any write to out_pipe fails with a broken pipe.
    int err_pipe[2], out_pipe[2];
    EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
    ::close(out_pipe[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error always goes to err_pipe. closed chooses between closing descriptor 1 outright
    // and pointing it at the pipe that has no reader.
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (closed) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else {
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    }
    // storage owns the strings, so argv's pointers stay valid through posix_spawn. argv[0] is the
    // binary path and the list ends with nullptr.
    std::vector<std::string> storage{OSTRUNE_BIN};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawn(&pid, OSTRUNE_BIN, &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    // The parent closed its write ends just above, so read returns 0 once the child's copy closes;
    // otherwise this loop would block forever.
    std::string err;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err_pipe[0], buffer, sizeof buffer)) > 0;)
        err.append(buffer, static_cast<std::size_t>(n));
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal yields -1 instead of an exit code.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, err};
}

TEST(Resolve, LostStandardOutput) {
    TempDir dir;
    const auto state = dir / "state.json";
    write_file(state, state_json("/games/g1"));

    // A closed descriptor is reopened on /dev/null: the line goes nowhere, quietly.
    const auto [closed_code, closed_err] = run_with_lost_stdout(true, resolve_args(state));
    EXPECT_EQ(closed_code, 0) << closed_err;
    EXPECT_EQ(closed_err, "");

    // A reader that went away is a failure to report, not a success.
    const auto [broken_code, broken_err] = run_with_lost_stdout(false, resolve_args(state));
    // An exit code of 1, not -1, shows the process exits normally and reports the write failure
    // rather than being killed by SIGPIPE.
    EXPECT_EQ(broken_code, 1);
    EXPECT_EQ(broken_err, "error: I/O error at standard output: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace ostrune
