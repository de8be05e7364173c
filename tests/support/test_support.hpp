#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrune::test {

// A fresh directory under the system's temporary directory, removed with its
// contents when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& content);
std::string read_file_text(const std::filesystem::path& path);
// Names of the entries of a directory, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);
// A file as its owner sees it, for comparing before and after a run:
// "absent", or its permission bits in octal, its size and its content.
std::string file_fingerprint(const std::filesystem::path& path);
// A file outside the directory under test for a link to point at: 0644 with
// some text when `exists`, else only its name (the link then dangles). Its
// parent directories are created. Gives its fingerprint before the run.
std::string outside_file(const std::filesystem::path& target, bool exists);
// outside_file, and what another program could leave at `link`: a symbolic
// link to it, missing parent directories created.
std::string plant_link(const std::filesystem::path& link, const std::filesystem::path& target, bool target_exists);

struct RunResult {
    int exit_code = -1;  // the exit code, or -1 when killed by a signal
    int signal = 0;
    std::string out;
    std::string err;
    bool timed_out = false;  // killed at the deadline
};

struct RunOptions {
    std::map<std::string, std::string> set_env;
    std::vector<std::string> unset_env;
    std::optional<std::filesystem::path> cwd;
    std::string stdin_text;
    // Runs the program in a session of its own with this terminal (the slave
    // side of a pseudo-terminal) as its standard input and controlling
    // terminal, instead of `stdin_text`.
    std::optional<std::filesystem::path> terminal;
    // Signals blocked when the program starts, as a caller may leave them.
    std::vector<int> blocked_signals;
    // Starts the program with SIGCHLD ignored, as a parent that ignores it
    // passes that on.
    bool ignore_sigchld = false;
    // When set, the program runs in a process group of its own, and the whole
    // group is killed when it has not ended by then: a hang fails the test
    // instead of the suite.
    std::optional<std::chrono::milliseconds> deadline;
};

// A program started in the background with its output captured. Programs
// start with SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGPIPE at their default
// action and unblocked (but for `blocked_signals`), however the tests
// themselves were started.
class StartedProgram {
public:
    StartedProgram(pid_t pid, int in, int out, int err, std::string stdin_text,
                   std::optional<std::chrono::milliseconds> deadline);
    StartedProgram(StartedProgram&& other) noexcept;
    StartedProgram& operator=(StartedProgram&&) = delete;
    StartedProgram(const StartedProgram&) = delete;
    StartedProgram& operator=(const StartedProgram&) = delete;
    // Kills and reaps a program that finish() was not called for.
    ~StartedProgram();

    pid_t pid() const { return pid_; }
    // True while the program runs (it is not reaped here).
    bool running() const;
    // Feeds standard input, collects both output streams to their end and
    // waits for the program.
    RunResult finish();

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string stdin_text_;
    std::optional<std::chrono::milliseconds> deadline_;
};

StartedProgram start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const RunOptions& options = {});
StartedProgram start_ostrune(const std::vector<std::string>& args, const RunOptions& options = {});
// Runs a program (no shell) to its end and captures its standard output and error.
RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});
// Runs the built ostrune binary.
RunResult run_ostrune(const std::vector<std::string>& args, const RunOptions& options = {});
// Waits until `path` exists, for at most `limit`; false when it never did.
bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs `body` in a forked child and gives the text it returns, or a text
// saying that it did not finish within `limit` (the child is then killed) or
// ended otherwise. For calls that hang when the code under test blocks.
std::string run_bounded(const std::function<std::string()>& body,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

// A lower-case version-4 UUID in its 36-character hyphenated form.
bool is_uuid_v4(std::string_view text);
// The UUID when `text` is exactly `prefix`, a version-4 UUID and a line feed.
std::optional<std::string> uuid_line(std::string_view text, std::string_view prefix);

// A count for a long-running test: the environment variable's value when it
// holds a positive number, else `fallback`.
int count_from_env(const char* name, int fallback);

// Path of a stand-in program built with the tests (for example "fake_game").
std::filesystem::path standin(const std::string& name);

}  // namespace ostrune::test
