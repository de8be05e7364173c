// `ostrune launch` with each durable step around a game run made to fail in
// turn: the lock stamp, the session record, the crash queue, and the backup
// and rewrite of the state file after the game.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/installer/installation_files.hpp"
#include "core/manifest/payload_manifest.hpp"
#include "core/state/launcher_state.hpp"
#include "core/store/json_file.hpp"
#include "tests/faults/fault_injection.hpp"

namespace ostrune {
namespace {

namespace fs = std::filesystem;
using test::FaultCase;
using test::io_error_line;
using test::kEio;
using test::kNoSpace;
using test::Holds;

class LaunchFaults : public test::StraceTest {};

InstallationRecord record_for(const fs::path& root, const std::string& game_id) {
    InstallationRecord record;
    record.installation_id = "inst-" + game_id;
    record.game_id = game_id;
    record.install_path = root;
    record.executable_path = "bin/game";
    record.active_build_id = "b1";
    record.channel = "live";
    return record;
}

// alpha installed under games/ with the stand-in game as build b1, and beta's
// record beside it in the state file. The game runs `actions`.
test::Fixture installed_game(const std::string& actions) {
    return [actions](const fs::path& dir) {
        const fs::path root = dir / "games" / "alpha";
        const fs::path build = root / "versions" / "b1";
        fs::create_directories(build / "bin");
        fs::copy_file(test::standin("fake_game"), build / "bin" / "game");
        ::chmod((build / "bin" / "game").c_str(), 0755);
        const PayloadManifest manifest = compute_directory_manifest(build).value();
        EXPECT_TRUE(write_json_atomic(root / "manifests" / "b1.json", manifest));
        EXPECT_TRUE(write_json_atomic(root / "active.json", ActiveBuild{1, "b1", std::nullopt}));
        EXPECT_TRUE(write_json_atomic(root / "installation.json",
                                      InstallationJson{1, "alpha", "b1", compute_manifest_hash(manifest).value(),
                                                       "bin/game"}));
        LauncherState state;
        state.installations = {record_for(root, "alpha"), record_for(dir / "games" / "beta", "beta")};
        EXPECT_TRUE(write_json_atomic(dir / "state.json", state));
        return std::vector<std::string>{"/usr/bin/env",
                                        "-u",
                                        "FAKE_GAME_RECORD",
                                        "FAKE_GAME_ACTIONS=" + actions,
                                        OSTRUNE_BIN,
                                        "launch",
                                        "--state",
                                        (dir / "state.json").string(),
                                        "--data-dir",
                                        (dir / "data").string(),
                                        "--game-id",
                                        "alpha",
                                        "--allow-local-dev-launch"};
    };
}

const std::string kCleanRun = "event startup_ready\nevent clean_shutdown\nexit 0";
// Sessions and crash reports are named by fresh UUIDs in every run.
const std::vector<std::string> kIgnored{"data/"};

TEST_F(LaunchFaults, BeforeTheGame) {
    const Holds o = Holds::Old;
    const std::vector<FaultCase> cases{
        {"running lock: the pid line runs out of space",
         {{"write", "/games/alpha.running.lock>", 1}, "ENOSPC", {}},
         io_error_line("{dir}/games/alpha.running.lock", kNoSpace, 28),
         {{"state.json", o}},
         {}},
        {"session record: temporary file cannot be created",
         {{"openat", ".session.json.tmp-", 1}, "EACCES", {}},
         io_error_line("{dir}/data/sessions/<id>/.session.json.<tmp>", "Permission denied", 13),
         {{"state.json", o}},
         {}},
        {"session record: JSON text runs out of space",
         {{"write", ".session.json.tmp-", 1}, "ENOSPC", {}},
         "error: JSON error at {dir}/data/sessions/<id>/session.json: " + kNoSpace + " (os error 28)\n",
         {{"state.json", o}},
         {"session.json"}},
    };
    for (const auto& fault : cases) test::expect_fault_case(fault, installed_game(kCleanRun), kIgnored);
}

TEST_F(LaunchFaults, RecordingTheOutcome) {
    const Holds o = Holds::Old;
    const Holds n = Holds::New;
    const std::vector<FaultCase> cases{
        {"state backup: in-kernel copy fails",
         {{"copy_file_range", ".state.json.bak.tmp-", 1}, "EIO", {}},
         io_error_line("{dir}/.state.json.bak.<tmp>", kEio, 5),
         {{"state.json", o}, {"state.json.bak", o}},
         {}},
        {"state backup: rename fails",
         {{"rename", ".state.json.bak.tmp-", 1}, "EIO", {}},
         io_error_line("{dir}/state.json.bak", kEio, 5),
         {{"state.json", o}, {"state.json.bak", o}},
         {"state.json.bak"}},
        {"state: JSON text runs out of space",
         {{"write", ".state.json.tmp-", 1}, "ENOSPC", {}},
         "error: JSON error at {dir}/state.json: " + kNoSpace + " (os error 28)\n",
         {{"state.json", o}, {"state.json.bak", n}},
         {"state.json"}},
        {"state: fsync fails",
         {{"fsync", ".state.json.tmp-", 1}, "EIO", {}},
         io_error_line("{dir}/.state.json.<tmp>", kEio, 5),
         {{"state.json", o}, {"state.json.bak", n}},
         {"state.json"}},
        {"state: rename fails across devices",
         {{"rename", ".state.json.tmp-", 1}, "EXDEV", {}},
         io_error_line("{dir}/state.json", "Invalid cross-device link", 18),
         {{"state.json", o}, {"state.json.bak", n}},
         {"state.json"}},
        {"state: directory fsync fails",
         {{"fsync", "/work>)", 2}, "EIO", {}},
         io_error_line("{dir}", kEio, 5),
         {{"state.json", n}, {"state.json.bak", n}},
         {}},
    };
    for (const auto& fault : cases) test::expect_fault_case(fault, installed_game(kCleanRun), kIgnored);
}

// A game that fails before reporting startup gets a fallback crash report;
// a failure to queue it is only a warning, and the outcome is still recorded.
TEST_F(LaunchFaults, CrashQueue) {
    const Holds n = Holds::New;
    const std::vector<FaultCase> cases{
        {"crash report: temporary file cannot be created",
         {{"openat", "/crash-queue/reports/.", 1}, "EACCES", {}},
         "warning: failed to queue fallback crash report: I/O error at "
         "{dir}/data/crash-queue/reports/.<id>.json.<tmp>: Permission denied (os error 13)\n",
         {{"state.json", n}},
         {},
         3},
        // The staging file's mode is set through its descriptor, never by
        // its name, which a link could have taken over since the open.
        {"fallback staging file: its mode cannot be narrowed",
         {{"fchmod", "/crash-fallback/", 1}, "EIO", {}},
         "warning: failed to queue fallback crash report: I/O error at {dir}/data/crash-fallback/<id>.dmp: " + kEio +
             " (os error 5)\n",
         {{"state.json", n}},
         {},
         3},
        {"crash dump: reservation runs out of space",
         {{"fallocate", "/crash-queue/", 1}, "ENOSPC", {}},
         "warning: failed to queue fallback crash report: I/O error at {dir}/data/crash-queue/dumps/<id>.dmp: " +
             kNoSpace + " (os error 28)\n",
         {{"state.json", n}},
         {},
         3},
    };
    for (const auto& fault : cases) test::expect_fault_case(fault, installed_game("exit 3"), kIgnored);
}

// A random source that fails (no getrandom, or one a seccomp filter refuses)
// ends the launch with an error line at the path being named, like any other
// failed write; when only the state file's names fail, the game has run and
// its outcome is reported lost rather than dropped silently.
TEST_F(LaunchFaults, FailingRandomSource) {
    const Holds o = Holds::Old;
    const Holds n = Holds::New;
    // A UUID's 16 bytes asked of the random source (the C library asks for others).
    const std::string uuid = ", 16, 0)";
    const std::string enosys = "Function not implemented";
    const std::string eperm = "Operation not permitted";
    const std::vector<FaultCase> cases{
        {"session id",
         {{"getrandom", uuid, 1}, "ENOSYS", {}},
         io_error_line("{dir}/data/sessions", enosys, 38),
         {{"state.json", o}},
         {}},
        {"session record's temporary name",
         {{"getrandom", uuid, 3}, "EPERM", {}},
         io_error_line("{dir}/data/sessions/<id>/session.json", eperm, 1),
         {{"state.json", o}},
         {}},
        {"state backup's temporary name, after the game",
         {{"getrandom", uuid, 4}, "EPERM", {}},
         io_error_line("{dir}/state.json.bak", eperm, 1),
         {{"state.json", o}, {"state.json.bak", o}},
         {}},
        {"state file's temporary name, after the game",
         {{"getrandom", uuid, 5}, "ENOSYS", {}},
         io_error_line("{dir}/state.json", enosys, 38),
         {{"state.json", o}, {"state.json.bak", n}},
         {}},
    };
    for (const auto& fault : cases) test::expect_fault_case(fault, installed_game(kCleanRun), kIgnored);

    // A report id that cannot be drawn only loses the fallback crash report.
    test::expect_fault_case({"crash report id",
                             {{"getrandom", uuid, 4}, "ENOSYS", {}},
                             "warning: failed to queue fallback crash report: I/O error at {dir}/data/crash-queue: " +
                                 enosys + " (os error 38)\n",
                             {{"state.json", n}},
                             {},
                             3},
                            installed_game("exit 3"), kIgnored);
}

}  // namespace
}  // namespace ostrune
