/*
 * Tests the helpers that run velkorr as a child process: `open_management`,
 * `check_cached_launch_policy`, `start_headless_refresh` and `wait_for_metadata_refresh`. Each
 * test writes a shell script that records its argument vector and the targets of its descriptors 0
 * to 2 into the test's temporary directory. The function under test is pointed at that script, and
 * the test compares what was recorded with the expected command line and streams. The script's
 * body sets the exit code, a self-sent signal, output or a delay. `StderrCapture` diverts this
 * process's fd 2 into a file so that printed warnings can be compared in full. `text()` must be
 * called before asserting, because it ends the diversion.
 */
#include "app/sibling_commands.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using test::read_file_text;
using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;

// Splits on '\n'. getline drops each newline, and a final newline adds no empty element, so
// "a\nb\n" gives {"a","b"} and "" gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A stand-in velkorr: a shell script that records its arguments one per line
// in "argv" and where its standard streams point in "fds", then runs `body`.
fs::path make_velkorr(const TempDir& dir, const std::string& body) {
    // The script records into `dir` itself, so each case needs its own TempDir or a later run
    // would overwrite the previous record.
    const fs::path script = dir / "velkorr";
    const std::string d = dir.path().native();
    // The loop prints each argument on its own line, so an argument holding a newline would read
    // back as two entries; no argument used here has one. readlink prints one target per line for
    // the shell's own fd 0, 1 and 2, because $$ is the pid of the script process itself.
    write_file(script, "#!/bin/sh\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + d + "/argv'\n"
                       "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                       "printf '%s\\n' \"$fds\" > '" + d + "/fds'\n" +
                           body + "\n");
    // Gives only the owner read, write and execute. Without the execute bit, starting the script
    // fails with "Permission denied", which the last refresh test relies on for its second case.
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

std::vector<std::string> recorded_argv(const TempDir& dir) { return lines_of(read_file_text(dir / "argv")); }
std::vector<std::string> recorded_fds(const TempDir& dir) { return lines_of(read_file_text(dir / "fds")); }

// Reads this process's own fd 0 to 2 targets, so equality with `recorded_fds` shows the child
// inherited the same streams. The error_code overload returns an empty path instead of throwing
// when a descriptor cannot be read.
std::vector<std::string> own_fds() {
    std::vector<std::string> targets;
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code ec;
        targets.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).native());
    }
    return targets;
}

// Sends this process's standard error to a file until `text()` is called.
class StderrCapture {
public:
    // Saves a duplicate of fd 2 before replacing it, so `restore` can put the original back.
    // O_CLOEXEC applies only to the temporary descriptor; dup2 clears close-on-exec on fd 2, so
    // children that inherit stderr also write into the file.
    explicit StderrCapture(fs::path file) : file_(std::move(file)) {
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // Restoring here as well means an ASSERT that returns early still leaves stderr pointing back
    // at its original target for later tests.
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Restores first so that everything written so far is in the file and nothing read later is
    // still being appended to.
    std::string text() {
        restore();
        return read_file_text(file_);
    }

private:
    // Idempotent: after the first call `saved_` is -1, so the destructor after `text()` does
    // nothing.
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

    fs::path file_;
    // -1 means there is no saved descriptor to put back.
    int saved_ = -1;
};

// Fixed values shared by the velkorr tests. The store path carries a non-UTF-8 byte to show that
// paths go through as raw bytes, and the keys are in non-sorted order to show that their order is
// kept. `metadata_state` stays unset unless requested, which tests that its flag is left out.
RepositoryContext context_for(const fs::path& velkorr, bool with_metadata) {
    RepositoryContext context;
    context.velkorr = velkorr;
    context.artifact_store = "/var/lib/store \xFF";
    context.origin_base = "https://origin.example/base";
    context.root_public_keys = {"/keys/second.pub", "/keys/first.pub"};
    if (with_metadata) context.metadata_state = "/var/lib/meta-state.json";
    context.root_threshold = 2;
    return context;
}

// Every enum value listed here maps to its snake_case text.
TEST(ManagementReason, Texts) {
    const std::pair<ManagementReason, const char*> cases[] = {
        {ManagementReason::Repair, "repair"},      {ManagementReason::Manage, "manage"},
        {ManagementReason::Recovery, "recovery"},  {ManagementReason::GameRequest, "game_request"},
        {ManagementReason::Crash, "crash"},        {ManagementReason::StartupFailure, "startup_failure"},
    };
    for (const auto& [reason, text] : cases) EXPECT_EQ(management_reason_text(reason), text);
}

// Expected argv is a fixed prefix ending at "--reason", then the reason text, then "--install-plan
// <path>" if a plan is given, and "--repair" last if requested. For example, Repair with a plan
// gives "repair", "--install-plan", plan, "--repair". Paths containing \xFF and \xFE must arrive
// byte for byte.
TEST(OpenManagement, CommandLineOnInheritedStreams) {
    const fs::path state = "/home/p\xFFlayer/state.json";
    const fs::path data = "/home/player/data dir";
    const fs::path plan = "/tmp/plan \xFE.json";
    struct Case {
        ManagementReason reason;
        bool repair;
        std::optional<fs::path> install_plan;
        std::vector<std::string> tail;
    } cases[] = {
        {ManagementReason::Recovery, false, std::nullopt, {"recovery"}},
        {ManagementReason::Repair, true, std::nullopt, {"repair", "--repair"}},
        {ManagementReason::Crash, false, plan, {"crash", "--install-plan", plan.native()}},
        {ManagementReason::Repair, true, plan, {"repair", "--install-plan", plan.native(), "--repair"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path velkorr = make_velkorr(dir, "exit 0");
        // On success the result holds the child's exit code.
        const auto code = open_management(velkorr, state, data, "game-1", c.reason, c.repair, c.install_plan);
        ASSERT_TRUE(code) << format_core_error(code.error());
        EXPECT_EQ(*code, 0);
        std::vector<std::string> expected{"manage", "--state", state.native(), "--data-dir", data.native(),
                                          "--game-id", "game-1", "--reason"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(recorded_argv(dir), expected);
        // Management runs on the caller's own stdin, stdout and stderr rather than on pipes or
        // /dev/null.
        EXPECT_EQ(recorded_fds(dir), own_fds());
    }
}

// Exit codes 0 to 255 are passed on unchanged. A child ended by any signal, whether SIGKILL or
// SIGTERM, yields 1 rather than an error; `kill ... $$` makes the script signal itself.
TEST(OpenManagement, ExitCodePassedOnAndSignalIsOne) {
    const std::pair<const char*, int> cases[] = {
        {"exit 0", 0}, {"exit 7", 7}, {"exit 255", 255}, {"kill -KILL $$", 1}, {"kill -TERM $$", 1},
    };
    for (const auto& [body, expected] : cases) {
        TempDir dir;
        const auto code = open_management(make_velkorr(dir, body), "/s.json", "/d", "g", ManagementReason::Manage,
                                          false, std::nullopt);
        ASSERT_TRUE(code) << body << ": " << format_core_error(code.error());
        EXPECT_EQ(*code, expected) << body;
    }
}

// When the program cannot be started, both helpers return an Io error whose path is the program,
// not one of their arguments; `open_management` also reports it as not-found.
TEST(SiblingCommands, VelkorrThatCannotStartIsIoAtItsPath) {
    TempDir dir;
    const fs::path missing = dir / "no-velkorr";
    const auto code = open_management(missing, "/s.json", "/d", "g", ManagementReason::Manage, false, std::nullopt);
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(code.error().path, missing);
    EXPECT_TRUE(is_not_found(code.error()));

    const auto policy = check_cached_launch_policy(context_for(missing, false), "/s.json", "g", "b");
    ASSERT_FALSE(policy);
    EXPECT_EQ(policy.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(policy.error().path, missing);
}

// The argument order is the fixed options, then one "--root-public" per key in the given order,
// then "--metadata-state" only when set. stdin is /dev/null, while stdout and stderr are pipes,
// which Linux shows as "pipe:[inode]" under /proc. Exit 0 means allowed.
TEST(CheckCachedLaunchPolicy, CommandLineAndStreams) {
    const fs::path state = "/home/p\xFFlayer/state.json";
    for (const bool with_metadata : {false, true}) {
        TempDir dir;
        const RepositoryContext context = context_for(make_velkorr(dir, "exit 0"), with_metadata);
        const auto allowed = check_cached_launch_policy(context, state, "game-1", "build-7");
        ASSERT_TRUE(allowed) << format_core_error(allowed.error());
        std::vector<std::string> expected{"check-launch-policy", "--artifact-store", "/var/lib/store \xFF",
                                          "--root-threshold",    "2",                "--state",
                                          state.native(),        "--game-id",        "game-1",
                                          "--build-id",          "build-7",          "--root-public",
                                          "/keys/second.pub",    "--root-public",    "/keys/first.pub"};
        if (with_metadata) {
            expected.push_back("--metadata-state");
            expected.push_back("/var/lib/meta-state.json");
        }
        EXPECT_EQ(recorded_argv(dir), expected);
        const auto fds = recorded_fds(dir);
        ASSERT_EQ(fds.size(), 3u);
        EXPECT_EQ(fds[0], "/dev/null");
        EXPECT_TRUE(fds[1].starts_with("pipe:")) << fds[1];
        EXPECT_TRUE(fds[2].starts_with("pipe:")) << fds[2];
    }
}

// A failed check is an InvalidState error. Its detail is stderr trimmed of surrounding white space
// if anything is left, otherwise stdout trimmed, otherwise a fixed text. For example, stderr "\n
// \n" is blank, so stdout "\n stale policy\n" gives "stale policy". Inner newlines are kept, and a
// signal-killed child is treated as a denial too.
TEST(CheckCachedLaunchPolicy, DenialQuotesErrorElseOutput) {
    struct Case {
        const char* name;
        std::string err;
        std::string out;
        const char* end;
        std::string detail;
    } cases[] = {
        {"trimmed error word", " \t\n  unsigned \n\n", "other text\n", "exit 3", "unsigned"},
        {"blank error and output", "", " \n\t \n", "exit 3", "velkorr exited unsuccessfully"},
        {"output when error is blank", "\n \n", "\n stale policy\n", "exit 1", "stale policy"},
        {"inner lines kept", "line one\nline two\n", "", "exit 1", "line one\nline two"},
        {"unicode white space", "\xE3\x80\x80\xC2\xA0" "denied\xC2\x85\xE2\x80\xA8", "", "exit 1", "denied"},
        {"invalid utf-8 replaced", "bad\xFF\xFE byte\n", "", "exit 2", "bad\xEF\xBF\xBD\xEF\xBF\xBD byte"},
        {"killed after speaking", "dying\n", "", "kill -KILL $$", "dying"},
        {"killed silently", "", "", "kill -KILL $$", "velkorr exited unsuccessfully"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "err", c.err);
        write_file(dir / "out", c.out);
        const std::string d = dir.path().native();
        // Writes the stdout file first, then the stderr file, then ends with the case's exit or
        // signal.
        const fs::path velkorr = make_velkorr(dir, "cat '" + d + "/out'; cat '" + d + "/err' >&2; " + c.end);
        const auto denied = check_cached_launch_policy(context_for(velkorr, false), "/s.json", "g", "build-7");
        ASSERT_FALSE(denied);
        EXPECT_EQ(denied.error().kind, CoreError::Kind::InvalidState);
        EXPECT_EQ(denied.error().message, "cached launch policy denied build 'build-7': " + c.detail);
    }
}

// Unlike the other helpers, the refresh gets /dev/null on all three streams and takes neither
// state, game nor build, but it does take "--origin-base". A clean exit well within the 60000 ms
// grace prints nothing.
TEST(StartHeadlessRefresh, CommandLineOnNullStreams) {
    for (const bool with_metadata : {false, true}) {
        TempDir dir;
        const RepositoryContext context = context_for(make_velkorr(dir, "exit 0"), with_metadata);
        StderrCapture capture(dir / "stderr");
        const auto started = start_headless_refresh(context, 60000);
        const std::string printed = capture.text();
        ASSERT_TRUE(started) << format_core_error(started.error());
        EXPECT_EQ(printed, "");
        std::vector<std::string> expected{"headless-refresh", "--artifact-store", "/var/lib/store \xFF",
                                          "--origin-base",    "https://origin.example/base",
                                          "--root-threshold", "2",
                                          "--root-public",    "/keys/second.pub",
                                          "--root-public",    "/keys/first.pub"};
        if (with_metadata) {
            expected.push_back("--metadata-state");
            expected.push_back("/var/lib/meta-state.json");
        }
        EXPECT_EQ(recorded_argv(dir), expected);
        EXPECT_EQ(recorded_fds(dir), (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
    }
}

// An unsuccessful end within the grace still returns success, so the launch goes on. One warning
// line names "exit status: N" or "signal: N (NAME)".
TEST(StartHeadlessRefresh, UnsuccessfulEndWithinGraceIsAWarning) {
    const std::pair<const char*, const char*> cases[] = {
        {"exit 4", "exit status: 4"},
        {"kill -KILL $$", "signal: 9 (SIGKILL)"},
    };
    for (const auto& [body, status] : cases) {
        TempDir dir;
        const RepositoryContext context = context_for(make_velkorr(dir, body), false);
        StderrCapture capture(dir / "stderr");
        const auto started = start_headless_refresh(context, 60000);
        const std::string printed = capture.text();
        ASSERT_TRUE(started) << format_core_error(started.error());
        EXPECT_EQ(printed, std::string("warning: headless metadata refresh exited unsuccessfully: ") + status + "\n");
    }
}

// Signal 0 only probes for the process. ESRCH comes only once the process is gone, and a zombie
// still counts as present, so true means the process was reaped.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The script sleeps 1 s, longer than either grace, so the helper prints the notice and returns
// success without waiting. The test then waits up to 10 s, first for the script's pid file and
// then for that pid to vanish, which shows the exited script was reaped.
TEST(StartHeadlessRefresh, StillRunningAfterGraceIsLeftToTheBackgroundThread) {
    // A grace of 0 gives the refresh a single poll; 300 is the usual setting.
    for (const std::uint64_t grace : {std::uint64_t{300}, std::uint64_t{0}}) {
        TempDir dir;
        const std::string d = dir.path().native();
        const RepositoryContext context =
            context_for(make_velkorr(dir, "echo $$ > '" + d + "/pid'; sleep 1; exit 0"), false);
        StderrCapture capture(dir / "stderr");
        const auto started = start_headless_refresh(context, grace);
        const std::string printed = capture.text();
        ASSERT_TRUE(started) << format_core_error(started.error());
        EXPECT_EQ(printed, "metadata refresh still running after " + std::to_string(grace) +
                               " ms; launching from cached policy\n");

        // Only a waiting thread makes the finished refresh disappear; unreaped
        // it would stay a zombie that still answers signal 0.
        std::string pid_text;
        // A single deadline bounds both polling loops together.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The file may not exist yet when first polled, so the loop waits until it reads non-empty
        // text.
        while (pid_text.empty() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (fs::exists(dir / "pid")) pid_text = read_file_text(dir / "pid");
        }
        ASSERT_FALSE(pid_text.empty());
        // stol reads the leading digits and stops at echo's trailing newline.
        const pid_t pid = static_cast<pid_t>(std::stol(pid_text));
        while (!process_gone(pid) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(process_gone(pid)) << "refresh " << pid << " was not reaped";
    }
}

// With the largest grace the helper waits for the 0.2 s script to end. The empty output shows it
// neither printed the still-running notice nor gave up early.
TEST(StartHeadlessRefresh, LongestGraceWaitsForTheEnd) {
    TempDir dir;
    const RepositoryContext context = context_for(make_velkorr(dir, "sleep 0.2; exit 0"), false);
    StderrCapture capture(dir / "stderr");
    const auto started = start_headless_refresh(context, std::numeric_limits<std::uint64_t>::max());
    const std::string printed = capture.text();
    ASSERT_TRUE(started) << format_core_error(started.error());
    EXPECT_EQ(printed, "");
}

// A refresh that cannot start never fails the call: it prints one warning with the path, the OS
// error text and its number. Both cases reuse one capture file, which O_TRUNC empties each time.
TEST(StartHeadlessRefresh, VelkorrThatCannotStartIsOnlyAWarning) {
    TempDir dir;
    const fs::path not_executable = dir / "velkorr-data";
    write_file(not_executable, "#!/bin/sh\nexit 0\n");
    fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write);
    // The \xFF byte in the missing path is printed as the replacement sequence, because the case
    // above is named for that.
    const std::string shown_missing = dir.path().native() + "/missing-\xEF\xBF\xBD";
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "missing-\xFF", shown_missing + ": No such file or directory (os error 2)"},
        {not_executable, not_executable.native() + ": Permission denied (os error 13)"},
    };
    for (const auto& [velkorr, detail] : cases) {
        StderrCapture capture(dir / "stderr");
        const auto started = start_headless_refresh(context_for(velkorr, false), 300);
        const std::string printed = capture.text();
        ASSERT_TRUE(started) << format_core_error(started.error());
        EXPECT_EQ(printed, "warning: could not start headless metadata refresh " + detail + "\n");
    }
}

// The helper takes ownership of the child and waits for it. It says nothing on exit 0 and prints
// the same single warning for a nonzero exit and for a signal, without the code.
TEST(WaitForMetadataRefresh, WarnsOnlyWhenTheRefreshFails) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"-c", "exit 0"}, ""},
        {{"-c", "exit 5"}, "warning: background metadata refresh exited unsuccessfully\n"},
        {{"-c", "kill -KILL $$"}, "warning: background metadata refresh exited unsuccessfully\n"},
    };
    for (const auto& [args, expected] : cases) {
        TempDir dir;
        auto child = ChildProcess::spawn({"/bin/sh", args, {}, Stdio::Null});
        ASSERT_TRUE(child) << format_core_error(child.error());
        StderrCapture capture(dir / "stderr");
        wait_for_metadata_refresh(std::move(*child));
        EXPECT_EQ(capture.text(), expected) << args[1];
    }
}

// Reaping the child directly with waitpid makes the helper's own wait fail with ECHILD. The
// failure is printed as a warning with the OS error text and number instead of being returned.
TEST(WaitForMetadataRefresh, WaitFailureIsAWarning) {
    TempDir dir;
    auto child = ChildProcess::spawn({"/bin/sh", {"-c", "exit 0"}, {}, Stdio::Null});
    ASSERT_TRUE(child) << format_core_error(child.error());
    // Reaped behind the object's back, so its own wait has no child left.
    int raw = 0;
    ASSERT_EQ(::waitpid(child->pid(), &raw, 0), child->pid());
    StderrCapture capture(dir / "stderr");
    wait_for_metadata_refresh(std::move(*child));
    EXPECT_EQ(capture.text(),
              "warning: failed waiting for background metadata refresh: No child processes (os error 10)\n");
}

}  // namespace
}  // namespace ostrune
