// Each system call of a state-file update, the lock-file stamp and a
// reservation made to fail in turn, through a small driver over the library.
#include <gtest/gtest.h>

#include "tests/faults/fault_injection.hpp"

namespace ostrune {
namespace {

using test::FaultCase;
using test::io_error_line;
using test::kEio;
using test::kNoSpace;
using test::Holds;

// Empty fixture: every case goes through the StraceTest base.
class StateWriteFaults : public test::StraceTest {};

// Builds one installation record as JSON text for game. last_exit fills last_exit_state, which
// carries the n=... marker that tells the copies of alpha apart. Both values are spliced in
// unescaped, so they must hold no quotes or backslashes.
std::string installation(const std::string& game, const std::string& last_exit) {
    return R"({"installation_id":"id-)" + game + R"(","game_id":")" + game +
           R"(","install_path":"/games/)" + game +
           R"(","executable_path":"bin/run","active_build_id":"b1","channel":"stable","health_state":"healthy","last_exit_state":")" +
           last_exit + "\"}";
}

// state.json holds alpha at n=1 beside beta; its backup an older alpha at n=0.
test::Fixture state_update() {
    // Each run gets both files and an argv that asks fault_driver to update alpha in
    // dir/state.json.
    return [](const std::filesystem::path& dir) {
        test::write_file(dir / "state.json", R"({"schema":1,"installations":[)" + installation("alpha", "n=1") + "," +
                                                 installation("beta", "n=7") + "]}\n");
        // The backup holds only alpha at n=0, so its content differs from state.json and a copy
        // that reached it shows as new.
        test::write_file(dir / "state.json.bak",
                         R"({"schema":1,"installations":[)" + installation("alpha", "n=0") + "]}\n");
        return std::vector<std::string>{test::standin("fault_driver").string(), "update", (dir / "state.json").string(),
                                        "alpha"};
    };
}

const std::string kStateOpen = "/state.json\", O_RDONLY";
// Neither temporary prefix contains the other, so a match on one never hits the other file's
// temporary.
const std::string kBackupTemp = ".state.json.bak.tmp-";
const std::string kStateTemp = ".state.json.tmp-";
const std::string kDir = "/work>)";  // a descriptor of the fixture's directory itself


// The backup copy falls back from copy_file_range to sendfile and then to plain read and write.
// The extra strace inject strings fail the earlier ways with ENOSYS, EINVAL or EXDEV, so the later
// way runs and can be failed in turn. The JSON body and its final line feed are two separate
// writes. Running out of space on the first is reported as a JSON error naming state.json, and on
// the second as an I/O error naming the temporary.
TEST_F(StateWriteFaults, EveryStepOfAStateUpdate) {
    const Holds old_ = Holds::Old;
    const Holds new_ = Holds::New;
    // Order from the expectations: the lock is opened, and the backup is copied into its
    // temporary, synced and renamed, followed by the first directory sync. Only then is state.json
    // written through its own temporary, with a second directory sync. A failure anywhere in the
    // backup leaves both files old. From the state's temporary onward, the backup is already new.
    const std::vector<FaultCase> cases{
        {"state lock cannot be opened",
         {{"openat", "/state.json.lock\"", 1}, "EACCES", {}},
         io_error_line("{dir}/state.json.lock", "Permission denied", 13),
         {{"state.json", old_}, {"state.json.bak", old_}},
         {}},
        {"backup: source cannot be opened",
         {{"openat", kStateOpen, 3}, "EIO", {}},
         io_error_line("{dir}/state.json", kEio, 5),
         {{"state.json", old_}, {"state.json.bak", old_}},
         {}},
        {"backup: temporary file cannot be created",
         {{"openat", kBackupTemp, 1}, "EACCES", {}},
         io_error_line("{dir}/.state.json.bak.<tmp>", "Permission denied", 13),
         {{"state.json", old_}, {"state.json.bak", old_}},
         {}},
        {"backup: in-kernel copy fails",
         {{"copy_file_range", kBackupTemp, 1}, "EIO", {}},
         io_error_line("{dir}/.state.json.bak.<tmp>", kEio, 5),
         {{"state.json", old_}, {"state.json.bak", old_}},
         {}},
        {"backup: sendfile fails after copy_file_range is unsupported",
         {{"sendfile", kBackupTemp, 1}, "EIO", {"inject=copy_file_range:error=ENOSYS"}},
         io_error_line("{dir}/.state.json.bak.<tmp>", kEio, 5),
         {{"state.json", old_}, {"state.json.bak", old_}},
         {}},
        {"backup: plain read fails when no in-kernel copy is supported",
         {{"read", "/state.json>", 5},
          "EIO",
          {"inject=copy_file_range:error=ENOSYS", "inject=sendfile:error=EINVAL"}},
         io_error_line("{dir}/.state.json.bak.<tmp>", kEio, 5),
         {{"state.json", old_}, {"state.json.bak", old_}},
         {}},
        {"backup: plain write runs out of space",
         {{"write", kBackupTemp, 1}, "ENOSPC", {"inject=copy_file_range:error=EXDEV", "inject=sendfile:error=ENOSYS"}},
         io_error_line("{dir}/.state.json.bak.<tmp>", kNoSpace, 28),
         {{"state.json", old_}, {"state.json.bak", old_}},
         {}},
        {"backup: fsync fails",
         {{"fsync", kBackupTemp, 1}, "EIO", {}},
         io_error_line("{dir}/.state.json.bak.<tmp>", kEio, 5),
         {{"state.json", old_}, {"state.json.bak", old_}},
         {"state.json.bak"}},
        {"backup: rename fails across devices",
         {{"rename", kBackupTemp, 1}, "EXDEV", {}},
         io_error_line("{dir}/state.json.bak", "Invalid cross-device link", 18),
         {{"state.json", old_}, {"state.json.bak", old_}},
         {"state.json.bak"}},
        {"backup: directory fsync fails",
         {{"fsync", kDir, 1}, "EIO", {}},
         io_error_line("{dir}", kEio, 5),
         {{"state.json", old_}, {"state.json.bak", new_}},
         {}},
        {"state: temporary file cannot be created",
         {{"openat", kStateTemp, 1}, "EACCES", {}},
         io_error_line("{dir}/.state.json.<tmp>", "Permission denied", 13),
         {{"state.json", old_}, {"state.json.bak", new_}},
         {}},
        {"state: JSON text runs out of space",
         {{"write", kStateTemp, 1}, "ENOSPC", {}},
         "error: JSON error at {dir}/state.json: " + std::string(kNoSpace) + " (os error 28)\n",
         {{"state.json", old_}, {"state.json.bak", new_}},
         {"state.json"}},
        {"state: final line feed runs out of space",
         {{"write", kStateTemp, 2}, "ENOSPC", {}},
         io_error_line("{dir}/.state.json.<tmp>", kNoSpace, 28),
         {{"state.json", old_}, {"state.json.bak", new_}},
         {"state.json"}},
        {"state: fsync fails",
         {{"fsync", kStateTemp, 1}, "EIO", {}},
         io_error_line("{dir}/.state.json.<tmp>", kEio, 5),
         {{"state.json", old_}, {"state.json.bak", new_}},
         {"state.json"}},
        {"state: rename fails across devices",
         {{"rename", kStateTemp, 1}, "EXDEV", {}},
         io_error_line("{dir}/state.json", "Invalid cross-device link", 18),
         {{"state.json", old_}, {"state.json.bak", new_}},
         {"state.json"}},
        {"state: rename fails with an I/O error",
         {{"rename", kStateTemp, 1}, "EIO", {}},
         io_error_line("{dir}/state.json", kEio, 5),
         {{"state.json", old_}, {"state.json.bak", new_}},
         {"state.json"}},
        {"state: directory fsync fails",
         {{"fsync", kDir, 2}, "EIO", {}},
         io_error_line("{dir}", kEio, 5),
         {{"state.json", new_}, {"state.json.bak", new_}},
         {}},
    };
    // Every case starts from the same two files, and unlike the run-core tests no ignored paths
    // are passed.
    for (const auto& fault : cases) test::expect_fault_case(fault, state_update());
}

TEST_F(StateWriteFaults, RunningLockStampAndReservation) {
    // The expected paths put the running lock beside this directory, at games/a.running.lock, and
    // the installation lock's probe in its parent, at games/.kolvane-installation.lock.
    const auto lock = [](const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir / "games" / "a");
        return std::vector<std::string>{test::standin("fault_driver").string(), "lock", (dir / "games" / "a").string()};
    };
    // The trailing ">" ends the descriptor's path in the trace, so only that lock file's
    // descriptor matches.
    const std::string running = "/games/a.running.lock>";
    // The stamp truncates the lock file, writes the pid line and syncs it, and each of these steps
    // is failed once here. No file states are listed, so only the error line is checked.
    const std::vector<FaultCase> lock_cases{
        {"stamp: truncation fails",
         {{"ftruncate", running, 1}, "EIO", {}},
         io_error_line("{dir}/games/a.running.lock", kEio, 5),
         {},
         {}},
        {"stamp: the pid line runs out of space",
         {{"write", running, 1}, "ENOSPC", {}},
         io_error_line("{dir}/games/a.running.lock", kNoSpace, 28),
         {},
         {}},
        {"stamp: fsync fails",
         {{"fsync", running, 1}, "EIO", {}},
         io_error_line("{dir}/games/a.running.lock", kEio, 5),
         {},
         {}},
        {"stamp of the installation lock's probe fails",
         {{"write", "/games/.kolvane-installation.lock>", 1}, "ENOSPC", {}},
         io_error_line("{dir}/games/.kolvane-installation.lock", kNoSpace, 28),
         {},
         {}},
    };
    for (const auto& fault : lock_cases) test::expect_fault_case(fault, lock);

    // Only dir is made, not dumps/, so the file that fallocate reaches under dumps/ is created by
    // the run itself.
    const auto reserve = [](const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        return std::vector<std::string>{test::standin("fault_driver").string(), "reserve",
                                        (dir / "dumps" / "x.dmp").string(), "65536"};
    };
    // The file created before the allocation stays, empty: the caller decides.
    test::expect_fault_case({"reservation: no space",
                             {{"fallocate", "/dumps/x.dmp>", 1}, "ENOSPC", {}},
                             io_error_line("{dir}/dumps/x.dmp", kNoSpace, 28),
                             {},
                             {}},
                            reserve, {"dumps/x.dmp"});
}

}  // namespace
}  // namespace ostrune
