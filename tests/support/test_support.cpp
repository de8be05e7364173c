/*
 * Provides helpers for the tests: temporary directories, file reads and writes, file fingerprints,
 * planted links, starting programs, bounded forked work and UUID checks. start_program builds
 * pipes and posix_spawn attributes and returns a StartedProgram that owns the child's pid and the
 * parent's pipe ends. finish feeds standard input, drains both output pipes under an optional
 * deadline, then reaps the child. If finish is never called, the destructor kills and reaps it
 * instead. run_program and run_ostrune are start followed by finish.
 */
#include "tests/support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace ostrune::test {

// mkdtemp fills in the XXXXXX in place and creates the directory, so path_ names a new empty
// directory; failure throws.
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrune-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// Uses error_code overloads throughout, so cleanup never throws from the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    // Tests narrow modes; widen them again so the tree can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Permissions are widened when a directory's entry is visited, before increment descends
        // into it, so a directory without owner read or execute becomes readable in time. Only
        // permission bits are added, and links are skipped so nothing outside the tree changes.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path_, ec);
}

// Creates missing parent directories and truncates an existing file; throws if the stream fails at
// any point.
void write_file(const std::filesystem::path& path, const std::string& content) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Lists only the top level, sorted by name so comparisons do not depend on directory order; a
// missing directory throws.
std::vector<std::string> list_dir(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// stat follows links, so a dangling link reports "absent". The mask keeps the setuid, setgid and
// sticky bits too. For example, a 0644 file holding "the user's own notes\n" gives "mode 0644, 21
// bytes: the user's own notes\n".
std::string file_fingerprint(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return "absent";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return std::string("mode ") + mode + ", " + std::to_string(status.st_size) + " bytes: " + read_file_text(path);
}

// Sets the mode explicitly, so the fingerprint does not depend on the umask; when exists is false
// the result is "absent".
std::string outside_file(const std::filesystem::path& target, bool exists) {
    std::filesystem::create_directories(target.parent_path());
    if (exists) {
        write_file(target, "the user's own notes\n");
        if (::chmod(target.c_str(), 0644) != 0) throw std::runtime_error("cannot chmod " + target.string());
    }
    return file_fingerprint(target);
}

// The fingerprint is taken before the link exists, so it describes the target alone; with
// target_exists false the link dangles.
std::string plant_link(const std::filesystem::path& link, const std::filesystem::path& target, bool target_exists) {
    const std::string fingerprint = outside_file(target, target_exists);
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_symlink(target, link);
    return fingerprint;
}

namespace {

// An entry without '=' uses its whole text as the name. Names in set_env are dropped from the
// inherited list and then appended once with their new values, so none appears twice.
std::vector<std::string> child_environment(const RunOptions& options) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = options.set_env.contains(name);
        for (const auto& u : options.unset_env) drop = drop || u == name;
        if (!drop) env.push_back(entry);
    }
    for (const auto& [k, v] : options.set_env) env.push_back(k + "=" + v);
    return env;
}

}  // namespace

// All pipes are close-on-exec, so the parent's ends never reach the child; dup2 onto 0, 1 and 2
// gives the child copies without that flag.
StartedProgram start_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const RunOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.terminal) {
        // Opened after setsid(), so it becomes the controlling terminal.
        posix_spawn_file_actions_addopen(&actions, 0, options.terminal->c_str(), O_RDWR, 0);
    } else {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults;
    sigemptyset(&defaults);
    // The child starts with default handling of these signals, whatever the test process has set
    // for them.
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigset_t mask;
    sigemptyset(&mask);
    // blocked_signals becomes the child's whole signal mask; an empty list leaves nothing blocked.
    for (const int sig : options.blocked_signals) sigaddset(&mask, sig);
    posix_spawnattr_setsigmask(&attr, &mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.terminal) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.deadline) {
        // A group of its own, so that a deadline kills whatever it started too.
        flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the child's pid its group id, which is what kill(-pid_) in finish targets.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> argv_storage{program.string()};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage = child_environment(options);
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    // An ignored disposition is what a started program inherits; the tests'
    // own is put back at once.
    struct sigaction sigchld_before {};
    if (options.ignore_sigchld) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGCHLD, &ignore, &sigchld_before);
    }
    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, hence strerror(rc).
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    if (options.ignore_sigchld) ::sigaction(SIGCHLD, &sigchld_before, nullptr);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        for (const int fd : {in_pipe[1], out_pipe[0], err_pipe[0]}) ::close(fd);
        throw std::runtime_error("posix_spawn failed: " + std::string(std::strerror(rc)));
    }
    // With a terminal, standard input comes from the terminal, so no text is queued and finish
    // closes the unused pipe at once.
    return StartedProgram(pid, in_pipe[1], out_pipe[0], err_pipe[0], options.terminal ? "" : options.stdin_text,
                          options.deadline);
}

StartedProgram::StartedProgram(pid_t pid, int in, int out, int err, std::string stdin_text,
                               std::optional<std::chrono::milliseconds> deadline)
    : pid_(pid), in_(in), out_(out), err_(err), stdin_text_(std::move(stdin_text)), deadline_(deadline) {}

// The moved-from object is left with -1 everywhere, so its destructor neither kills nor closes
// anything.
StartedProgram::StartedProgram(StartedProgram&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)),
      stdin_text_(std::move(other.stdin_text_)),
      deadline_(other.deadline_) {}

// Reached with pid_ > 0 only when finish was not called; the kill plus blocking waitpid leaves no
// zombie behind.
StartedProgram::~StartedProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    for (const int fd : {in_, out_, err_}) {
        if (fd >= 0) ::close(fd);
    }
}

bool StartedProgram::running() const {
    siginfo_t info{};
    // WNOWAIT leaves the child reapable, and with WNOHANG a zero si_pid means it has not exited
    // yet.
    return pid_ > 0 && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

RunResult StartedProgram::finish() {
    // Feed standard input and drain both pipes together so no side blocks.
    std::string_view pending = stdin_text_;
    // With nothing to send, closing at once gives the child end of file, and the -1 in slot 2
    // makes poll ignore that slot.
    if (pending.empty()) {
        ::close(std::exchange(in_, -1));
    }
    RunResult result;
    std::array<pollfd, 3> fds{pollfd{out_, POLLIN, 0}, pollfd{err_, POLLIN, 0}, pollfd{in_, POLLOUT, 0}};
    int open_count = 2;
    // Used only when deadline_ is set; otherwise poll waits without limit.
    const auto deadline = std::chrono::steady_clock::now() + deadline_.value_or(std::chrono::milliseconds(0));
    while (open_count > 0 || fds[2].fd >= 0) {
        int wait_ms = -1;
        if (deadline_) {
            // Rounding up turns, for example, 0.3 ms left into a 1 ms wait instead of a
            // zero-timeout busy loop.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                // The group holds the program and whatever it started.
                ::kill(-pid_, SIGKILL);
                result.timed_out = true;
                break;  // the descriptors are closed below
            }
            wait_ms = static_cast<int>(left.count());
        }
        const int ready = ::poll(fds.data(), fds.size(), wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, so end of file (n == 0) is seen and the
            // slot retired; descriptors are closed after the loop.
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || errno != EINTR) {
                    fds[i].fd = -1;
                    --open_count;
                }
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // Partial writes drop only what was taken; a failed write or an emptied buffer closes
            // standard input.
            const ssize_t n = ::write(fds[2].fd, pending.data(), pending.size());
            if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
            if (n < 0 || pending.empty()) {
                ::close(std::exchange(in_, -1));
                fds[2].fd = -1;
            }
        }
    }
    for (int* fd : {&in_, &out_, &err_}) {
        if (*fd >= 0) ::close(std::exchange(*fd, -1));
    }
    int status = 0;
    // Also reaps after a deadline kill; that program then reports signal SIGKILL.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

RunResult run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    return start_program(program, args, options).finish();
}

StartedProgram start_ostrune(const std::vector<std::string>& args, const RunOptions& options) {
    return start_program(OSTRUNE_BIN, args, options);
}

bool wait_for_path(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::error_code ec;
    while (!std::filesystem::exists(path, ec)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        ::usleep(2000);
    }
    return true;
}

RunResult run_ostrune(const std::vector<std::string>& args, const RunOptions& options) {
    return run_program(OSTRUNE_BIN, args, options);
}

// body runs in a forked copy, and its result comes back through a pipe. The result counts only if
// end of file arrives within limit and the copy exits with status 0. An exception in body gives
// exit code 3 and so the abnormal-end text.
std::string run_bounded(const std::function<std::string()>& body, std::chrono::milliseconds limit) {
    int answer[2];
    if (::pipe2(answer, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(answer[0]);
        int code = 0;
        try {
            const std::string text = body();
            std::string_view rest = text;
            while (!rest.empty()) {
                const ssize_t n = ::write(answer[1], rest.data(), rest.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
        } catch (...) {
            code = 3;
        }
        // No exit handlers: they belong to the test program, not to this copy.
        ::_exit(code);
    }
    ::close(answer[1]);
    std::string text;
    bool finished = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{answer[0], POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(answer[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            finished = n == 0;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(answer[0]);
    // Without end of file the copy may still be running, so it is killed before the blocking
    // waitpid.
    if (!finished) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!finished) return "<no answer within " + std::to_string(limit.count()) + " ms>";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<the child ended abnormally>";
    return text;
}

// Requires lowercase hex digits with hyphens at 8, 13, 18 and 23, the version digit '4' at 14 and
// one of 8, 9, a or b at 19.
bool is_uuid_v4(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen != (c == '-')) return false;
        if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

std::optional<std::string> uuid_line(std::string_view text, std::string_view prefix) {
    // The text must be exactly the prefix, 36 UUID characters and one newline, hence prefix.size()
    // + 37.
    if (text.size() != prefix.size() + 37 || text.substr(0, prefix.size()) != prefix || text.back() != '\n') {
        return std::nullopt;
    }
    const std::string_view id = text.substr(prefix.size(), 36);
    if (!is_uuid_v4(id)) return std::nullopt;
    return std::string(id);
}

int count_from_env(const char* name, int fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr) return fallback;
    // atoi yields 0 for non-numeric text, so that text, like zero or a negative number, falls
    // back.
    const int value = std::atoi(text);
    return value > 0 ? value : fallback;
}

std::filesystem::path standin(const std::string& name) { return std::filesystem::path(OSTRUNE_STANDIN_DIR) / name; }

}  // namespace ostrune::test
