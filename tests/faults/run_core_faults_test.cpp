// `ostrune run-core` with each write, removal, rename and directory sync of
// the confirmation count and of the pointer rotation made to fail in turn.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/faults/fault_injection.hpp"

namespace ostrune {
namespace {

using nlohmann::json;
using test::FaultCase;
using test::io_error_line;
using test::kEio;
using test::kNoSpace;
using test::Holds;

// Empty fixture: every case runs through the StraceTest base unchanged and builds its directory
// through the Fixture lambda it is handed.
class RunCoreFaults : public test::StraceTest {};

// Copies the fake_velkorr program to launcher-versions/<version>/bin/velkorr under dir, marks it
// executable and writes instructions beside it as velkorr.json. copy_file throws if the target
// already exists, so each version can be installed only once per directory.
void install(const std::filesystem::path& dir, const std::string& version, const json& instructions) {
    // This layout must match the executable_path that pointer() writes, so that a pointer names a
    // file that exists. For example, version 2.4.0 gives launcher-versions/2.4.0/bin/velkorr.
    const auto exe = dir / "launcher-versions" / version / "bin" / "velkorr";
    // copy_file does not create missing parents, so bin/ is made first.
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(test::standin("fake_velkorr"), exe);
    ::chmod(exe.c_str(), 0755);
    // dump() with no indent writes the JSON on one line, e.g. {"health":"ready"} for 2.4.0.
    test::write_file(exe.string() + ".json", instructions.dump());
}

// Writes a pointer record that names version and its executable relative to dir. For example,
// version 2.3.9 gives
// {"schema":1,"active_version":"2.3.9","executable_path":"launcher-versions/2.3.9/bin/velkorr"}
// plus a newline. The version is spliced in unescaped, so it must not hold quotes or backslashes.
void pointer(const std::filesystem::path& dir, const std::string& file, const std::string& version) {
    test::write_file(dir / file, R"({"schema":1,"active_version":")" + version +
                                     R"(","executable_path":"launcher-versions/)" + version + "/bin/velkorr\"}\n");
}

// What stands at the failed pointer's name before the run.
enum class Failed { Older, Dangling };

// 2.4.1 active with one of two good starts counted, 2.4.0 to fall back to, and
// a failed pointer left from an older rollback (or a dangling link in its
// place). `active` scripts 2.4.1.
test::Fixture platform(const json& active, std::vector<std::string> trailing, Failed failed = Failed::Older) {
    // Captures by value because the lambda runs later, once per case, after platform() has
    // returned.
    return [active, trailing, failed](const std::filesystem::path& dir) {
        // 2.4.0 gets the same {"health":"ready"} instructions in every case, so only the active
        // version's script changes between tests.
        install(dir, "2.4.1", active);
        install(dir, "2.4.0", {{"health", "ready"}});
        pointer(dir, "active-launcher.json", "2.4.1");
        pointer(dir, "active-launcher.prev.json", "2.4.0");
        // 2.3.9 is never installed here, so the older failed pointer names a version with no
        // files.
        if (failed == Failed::Older) {
            pointer(dir, "active-launcher.failed.json", "2.3.9");
        } else {
            // The link target is relative and never created, so the name exists as a link while
            // following it finds nothing.
            std::filesystem::create_symlink("nowhere.json", dir / "active-launcher.failed.json");
        }
        // One of two required starts is already counted. A single good start therefore reaches the
        // count and takes the commit path, while a failed start must drop the count.
        test::write_file(dir / "launcher-startup-confirmations.json",
                         R"({"schema":1,"active_version":"2.4.1","successful_starts":1,"required_starts":2})");
        // The 2 given on the command line matches required_starts in the count file.
        std::vector<std::string> argv{std::string(OSTRUNE_BIN), "run-core",
                                      "--platform-dir", dir.string(), "--health-timeout-ms", "5000",
                                      "--confirm-starts-required", "2"};
        // Trailing words go after a bare "--", the separator the command-line fuzz checker expects
        // before passed-through arguments. With no trailing words, no separator is added.
        if (!trailing.empty()) argv.push_back("--");
        argv.insert(argv.end(), trailing.begin(), trailing.end());
        return argv;
    };
}

// Prefix of the count's temporary name. Its suffix comes from the random source (see kUuidBytes),
// which is why the expected messages write it as <tmp>.
const std::string kConfirmTemp = ".launcher-startup-confirmations.json.tmp-";
// This prefix contains kFailed as a substring, so a link or rename matched on kFailed also hits
// this temporary name.
const std::string kFailedTemp = ".active-launcher.failed.json.tmp-";
// A UUID's 16 bytes asked of the random source (the C library asks for others).
const std::string kUuidBytes = ", 16, 0)";
// The strerror text of ENOSYS, paired with errno 38 in the expected messages.
const std::string kNoRandom = "Function not implemented";
// Matches a descriptor whose path ends in /work, which is the fixture directory itself, so an
// fsync on it is the directory sync. The count in each case (1, 2, 3) picks which directory sync
// fails.
const std::string kDir = "/work>)";
const std::string kActive = "active-launcher.json";
const std::string kPrev = "active-launcher.prev.json";
const std::string kFailed = "active-launcher.failed.json";
const std::string kCount = "launcher-startup-confirmations.json";
// Health files hold the process id of each run.
const std::vector<std::string> kIgnored{"launcher-health/"};
// The only output of a rollback that completes. Every case that expects it also expects exit code
// 0, given as its last field.
const std::string kWarning = "warning: velkorr 2.4.1 failed; restored 2.4.0\n";

// A good plain start that reaches the required count: the count is written,
// then the rollback pointers are dropped and unnamed versions pruned.
TEST_F(RunCoreFaults, CountingAndCommit) {
    const Holds o = Holds::Old;
    const Holds n = Holds::New;
    // Read together, the expectations give this order: the count's temporary is created, written,
    // synced and renamed, then comes the first directory sync. Next the previous pointer and then
    // the failed one are removed, a second directory sync follows, and pruning comes last. The
    // active pointer stays old in every case, and a failure before the count's rename leaves the
    // count old.
    const std::vector<FaultCase> cases{
        {"count: temporary file cannot be created",
         {{"openat", kConfirmTemp, 1}, "EACCES", {}},
         io_error_line("{dir}/.launcher-startup-confirmations.json.<tmp>", "Permission denied", 13),
         {{kCount, o}, {kPrev, o}, {kFailed, o}},
         {}},
        {"count: the random source fails for the temporary name",
         {{"getrandom", kUuidBytes, 1}, "ENOSYS", {}},
         io_error_line("{dir}/launcher-startup-confirmations.json", kNoRandom, 38),
         {{kCount, o}, {kPrev, o}, {kFailed, o}},
         {}},
        {"count: JSON text runs out of space",
         {{"write", kConfirmTemp, 1}, "ENOSPC", {}},
         "error: JSON error at {dir}/launcher-startup-confirmations.json: No space left on device (os error 28)\n",
         {{kCount, o}, {kPrev, o}, {kFailed, o}},
         {kCount}},
        {"count: fsync fails",
         {{"fsync", kConfirmTemp, 1}, "EIO", {}},
         io_error_line("{dir}/.launcher-startup-confirmations.json.<tmp>", kEio, 5),
         {{kCount, o}, {kPrev, o}, {kFailed, o}},
         {kCount}},
        {"count: rename fails across devices",
         {{"rename", kConfirmTemp, 1}, "EXDEV", {}},
         io_error_line("{dir}/launcher-startup-confirmations.json", "Invalid cross-device link", 18),
         {{kCount, o}, {kPrev, o}, {kFailed, o}},
         {kCount}},
        {"count: directory fsync fails",
         {{"fsync", kDir, 1}, "EIO", {}},
         io_error_line("{dir}", kEio, 5),
         {{kCount, n}, {kPrev, o}, {kFailed, o}},
         {}},
        {"commit: previous pointer cannot be removed",
         {{"unlink", kPrev, 1}, "EIO", {}},
         io_error_line("{dir}/active-launcher.prev.json", kEio, 5),
         {{kCount, n}, {kPrev, o}, {kFailed, o}, {kActive, o}},
         {}},
        {"commit: failed pointer cannot be removed",
         {{"unlink", kFailed, 1}, "EIO", {}},
         io_error_line("{dir}/active-launcher.failed.json", kEio, 5),
         {{kCount, n}, {kPrev, n}, {kFailed, o}, {kActive, o}},
         {}},
        {"commit: directory fsync fails",
         {{"fsync", kDir, 2}, "EIO", {}},
         io_error_line("{dir}", kEio, 5),
         {{kCount, n}, {kPrev, n}, {kFailed, n}, {kActive, o}},
         {}},
        {"commit: pruning fails, which is only a warning",
         {{"unlinkat", "/launcher-versions/2.4.0/bin>", 1}, "EIO", {}},
         "warning: failed to prune old launcher versions: I/O error at {dir}/launcher-versions/2.4.0: "
         "Input/output error (os error 5)\n",
         {{kCount, n}, {kPrev, n}, {kFailed, n}, {kActive, o}},
         {},
         0},
    };
    // Each case starts 2.4.1 scripted to exit with 0 and passes no trailing words, so argv holds
    // no "--".
    for (const auto& fault : cases) test::expect_fault_case(fault, platform({{"exit_code", 0}}, {}), kIgnored);
}

// A supervised start of 2.4.1 that fails: the count is dropped, the pointers
// rotate (2.4.1 failed, 2.4.0 active) and 2.4.0 starts once.
TEST_F(RunCoreFaults, ResetAndRollback) {
    const Holds o = Holds::Old;
    const Holds n = Holds::New;
    // Absent marks the failed pointer's name as empty, between the removal of the stale pointer
    // and the rename of the new link over it.
    const Holds gone = Holds::Absent;
    // Order from the expectations: the count is removed, and the temporary name is drawn while the
    // stale failed pointer still stands. That pointer is then removed and the directory synced.
    // The active pointer is hard-linked to the temporary name and renamed over the failed name,
    // the previous pointer is renamed onto the active name, and a third directory sync ends the
    // run. The active pointer stays old until that last rename.
    const std::vector<FaultCase> cases{
        {"reset: count cannot be removed",
         {{"unlink", kCount, 1}, "EIO", {}},
         io_error_line("{dir}/launcher-startup-confirmations.json", kEio, 5),
         {{kCount, o}, {kActive, o}, {kPrev, o}, {kFailed, o}},
         {}},
        {"rollback: stale failed pointer cannot be removed",
         {{"unlink", kFailed, 1}, "EIO", {}},
         io_error_line("{dir}/active-launcher.failed.json", kEio, 5),
         {{kCount, n}, {kActive, o}, {kPrev, o}, {kFailed, o}},
         {}},
        {"rollback: directory fsync after the removal fails",
         {{"fsync", kDir, 1}, "EIO", {}},
         io_error_line("{dir}", kEio, 5),
         {{kActive, o}, {kPrev, o}, {kFailed, gone}},
         {}},
        {"rollback: active pointer cannot be linked as the failed one",
         {{"link", kFailed, 1}, "EIO", {}},
         io_error_line("{dir}/active-launcher.failed.json", kEio, 5),
         {{kActive, o}, {kPrev, o}, {kFailed, gone}},
         {}},
        {"rollback: the random source fails for the failed pointer's temporary name",
         {{"getrandom", kUuidBytes, 1}, "ENOSYS", {}},
         io_error_line("{dir}/active-launcher.failed.json", kNoRandom, 38),
         {{kCount, n}, {kActive, o}, {kPrev, o}, {kFailed, o}},
         {}},
        {"rollback: the linked active pointer cannot replace the failed one",
         {{"rename", kFailedTemp, 1}, "EIO", {}},
         io_error_line("{dir}/active-launcher.failed.json", kEio, 5),
         {{kActive, o}, {kPrev, o}, {kFailed, gone}},
         {}},
        {"rollback: hard links refused, so the active pointer is renamed",
         {{"link", kFailed, 1}, "EPERM", {}},
         kWarning,
         {{kCount, n}, {kActive, n}, {kPrev, n}, {kFailed, n}},
         {},
         0},
        {"rollback: previous pointer cannot become the active one",
         {{"rename", kPrev, 1}, "EXDEV", {}},
         io_error_line("{dir}/active-launcher.json", "Invalid cross-device link", 18),
         {{kActive, o}, {kPrev, o}, {kFailed, n}},
         {}},
        // The previous pointer vanishing after the failed one changed is an
        // error, not the quiet end of a run that lost a race.
        {"rollback: previous pointer is gone when it should become the active one",
         {{"rename", kPrev, 1}, "ENOENT", {}},
         io_error_line("{dir}/active-launcher.json", "No such file or directory", 2),
         {{kActive, o}, {kPrev, o}, {kFailed, n}},
         {}},
        {"rollback: final directory fsync fails",
         {{"fsync", kDir, 3}, "EIO", {}},
         io_error_line("{dir}", kEio, 5),
         {{kActive, n}, {kPrev, n}, {kFailed, n}},
         {}},
    };
    for (const auto& fault : cases) {
        // Each case starts 2.4.1 scripted to exit with 3, with "--ui" passed after the separator.
        test::expect_fault_case(fault, platform({{"exit_code", 3}}, {"--ui"}), kIgnored);
    }
}

// The same rollback over a dangling link at the failed pointer's name: at
// every step that can fail, the active pointer is still there.
TEST_F(RunCoreFaults, RollbackOverADanglingFailedPointer) {
    const Holds o = Holds::Old;
    const Holds n = Holds::New;
    // Over a dangling link no removal step is taken: the first directory sync already finds the
    // failed pointer new. Every failure before the previous pointer's rename still leaves the
    // active pointer old.
    const std::vector<FaultCase> cases{
        {"the random source fails for the failed pointer's temporary name",
         {{"getrandom", kUuidBytes, 1}, "EPERM", {}},
         io_error_line("{dir}/active-launcher.failed.json", "Operation not permitted", 1),
         {{kCount, n}, {kActive, o}, {kPrev, o}, {kFailed, o}},
         {}},
        {"the active pointer cannot be linked",
         {{"link", kFailed, 1}, "EIO", {}},
         io_error_line("{dir}/active-launcher.failed.json", kEio, 5),
         {{kActive, o}, {kPrev, o}, {kFailed, o}},
         {}},
        {"the linked active pointer cannot replace the dangling link",
         {{"rename", kFailedTemp, 1}, "EIO", {}},
         io_error_line("{dir}/active-launcher.failed.json", kEio, 5),
         {{kActive, o}, {kPrev, o}, {kFailed, o}},
         {}},
        {"directory fsync after the failed pointer fails",
         {{"fsync", kDir, 1}, "EIO", {}},
         io_error_line("{dir}", kEio, 5),
         {{kActive, o}, {kPrev, o}, {kFailed, n}},
         {}},
        {"previous pointer cannot become the active one",
         {{"rename", kPrev, 1}, "EXDEV", {}},
         io_error_line("{dir}/active-launcher.json", "Invalid cross-device link", 18),
         {{kActive, o}, {kPrev, o}, {kFailed, n}},
         {}},
        {"hard links refused, so the active pointer is renamed",
         {{"link", kFailed, 1}, "EPERM", {}},
         kWarning,
         {{kCount, n}, {kActive, n}, {kPrev, n}, {kFailed, n}},
         {},
         0},
    };
    for (const auto& fault : cases) {
        test::expect_fault_case(fault, platform({{"exit_code", 3}}, {"--ui"}, Failed::Dangling), kIgnored);
    }
}

}  // namespace
}  // namespace ostrune
