/*
 * Starts child processes with posix_spawn and follows each one through a ChildProcess. spawn
 * builds the argument and environment arrays, the signal defaults and mask, and the standard
 * stream wiring. It then keeps the pid, a pidfd when the kernel gives one, and the read ends of
 * captured pipes. Every wait ends in reap, which caches the status once waitpid reports it; after
 * that, kill sends nothing. When a request passes signals on, spawn starts the SignalRelay before
 * the child exists and aims it at the child afterwards. The waits serve the relay while they poll,
 * and its count of taken signals, read at the start and at the end, tells whether a signal came in
 * between.
 */
#include "core/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "core/platform/paths.hpp"

extern char** environ;

namespace ostrune {
namespace {

// Indexed by signal number; slot 0 is unused, and only numbers 1 to 31 are looked up.
constexpr std::array<const char*, 32> kSignalNames{
    nullptr,   "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",  "SIGTRAP", "SIGABRT", "SIGBUS",
    "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM",
    "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGURG",
    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",  "SIGPWR",  "SIGSYS"};

std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
    std::vector<std::string> env;
    // Each inherited variable whose name any change mentions is dropped, and the changes with a
    // value are appended after the rest: with A=0, B=2 and C=3 inherited, and the changes A=1 and
    // B removed, the child gets C=3 and A=1.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        bool changed = false;
        for (const EnvChange& change : changes) changed = changed || change.name == name;
        if (!changed) env.emplace_back(text);
    }
    for (const EnvChange& change : changes) {
        if (change.value) env.push_back(change.name + "=" + *change.value);
    }
    return env;
}

// The system takes each argument and variable up to its first NUL byte, so
// text holding one (it can come from a record) would reach the child cut.
bool holds_nul_text(const SpawnRequest& request) {
    const auto cut = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
    for (const std::string& arg : request.args) {
        if (cut(arg)) return true;
    }
    for (const EnvChange& change : request.env) {
        if (cut(change.name) || (change.value && cut(*change.value))) return true;
    }
    return holds_nul(request.program);
}

std::vector<char*> pointers_to(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Owns the posix_spawn attribute objects for the length of one start.
struct SpawnSetup {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// A parent that ignored SIGCHLD passed that on to us, and then the kernel
// reaps our children itself: their exit status would be lost, and the wait
// for them would fail. The default action is put back before any start, so
// every child starts with it too.
void take_back_child_exits() {
    struct sigaction current {};
    if (::sigaction(SIGCHLD, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) return;
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(SIGCHLD, &defaults, nullptr);
}

int open_pidfd(pid_t pid) {
    // Called through syscall; on failure the -1 leaves the child without a pidfd, and the waits
    // fall back to short polls.
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
}

}  // namespace

std::string wait_status_text(WaitStatus status) {
    // A raw status of 0x100 gives "exit status: 1"; 0x8b is signal 11 with the core bit, giving
    // "signal: 11 (SIGSEGV) (core dumped)".
    if (status.exited()) return "exit status: " + std::to_string(status.exit_code());
    const int sig = status.signal();
    std::string text = "signal: " + std::to_string(sig);
    if (sig >= 1 && sig <= 31) text += std::string(" (") + kSignalNames[static_cast<std::size_t>(sig)] + ")";
    if (status.core_dumped()) text += " (core dumped)";
    return text;
}

Result<ChildProcess> ChildProcess::spawn(const SpawnRequest& request) {
    if (holds_nul_text(request)) return fail(io_error_at(request.program, EINVAL));
    SpawnSetup setup;
    take_back_child_exits();
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    // Caught from before the start, so that a signal coming just after it
    // reaches the child too.
    if (request.pass_on_signals) OST_TRY(SignalRelay::start(request.program));
    // Asked for whether or not this request started it, so any relay that runs has its block
    // lifted for this child too.
    SignalRelay* relay = SignalRelay::running();
    // The child gets the mask that this process was given: what the relay
    // blocked for itself is lifted, what the caller blocked stays blocked.
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (relay != nullptr) {
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sigismember(&relay->blocked(), sig) == 1) sigdelset(&mask, sig);
        }
    }
    posix_spawnattr_setsigmask(&setup.attr, &mask);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // The write ends are locals that close when spawn returns, leaving only the child's copies, so
    // the parent's reads see end of file once the child closes its side.
    UniqueFd out_read, out_write, err_read, err_write;
    if (request.stdio == Stdio::Null) {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    } else if (request.stdio == Stdio::Capture) {
        int out_pipe[2];
        int err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(io_error_errno(request.program));
        out_read.reset(out_pipe[0]);
        out_write.reset(out_pipe[1]);
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(io_error_errno(request.program));
        err_read.reset(err_pipe[0]);
        err_write.reset(err_pipe[1]);
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
        posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
    }

    std::vector<std::string> argv_strings;
    argv_strings.reserve(request.args.size() + 1);
    argv_strings.push_back(request.program.native());
    argv_strings.insert(argv_strings.end(), request.args.begin(), request.args.end());
    std::vector<std::string> env_strings = child_environment(request.env);
    std::vector<char*> argv = pointers_to(argv_strings);
    std::vector<char*> envp = pointers_to(env_strings);

    pid_t pid = -1;
    // posix_spawn returns its error number instead of setting errno, so rc itself is the error
    // reported.
    const int rc = ::posix_spawn(&pid, request.program.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data());
    if (rc != 0) return fail(io_error_at(request.program, rc));

    ChildProcess child;
    if (request.pass_on_signals) {
        // Signals that came since the relay started and still wait are this
        // child's: it is aimed at before anything takes them.
        child.relayed_ = true;
        child.signals_before_ = relay->taken();
        relay->aim_at(pid);
    }
    child.program_ = request.program;
    child.pid_ = pid;
    child.pidfd_.reset(open_pidfd(pid));
    child.out_ = std::move(out_read);
    child.err_ = std::move(err_read);
    return child;
}

Result<std::optional<WaitStatus>> ChildProcess::reap(bool block) {
    // Once reaped, the status comes from the cache, since a second waitpid for the same pid would
    // fail.
    if (status_) return status_;
    int raw = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
        if (r == pid_) break;
        if (r == 0) return std::optional<WaitStatus>{};
        if (errno != EINTR) return fail(io_error_errno(program_));
    }
    status_ = WaitStatus{raw};
    pidfd_.reset();
    // From now on a signal is held, not sent: the pid may be reused.
    if (SignalRelay* relay = SignalRelay::running(); relay != nullptr && relayed_) {
        // The count taken at the end fixes what signal_received reports from now on; signals taken
        // later do not count for this child.
        signals_until_end_ = relay->taken();
        relay->release(pid_);
    }
    return status_;
}

int ChildProcess::send_signal(int sig) {
    // A pidfd names this very process, so the signal cannot reach another process that has taken
    // over the pid.
    if (pidfd_) return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0 ? 0 : errno;
    return ::kill(pid_, sig) == 0 ? 0 : errno;
}

SignalRelay* ChildProcess::serve_relay() {
    SignalRelay* relay = SignalRelay::running();
    return relay != nullptr && relay->serve() ? relay : nullptr;
}

bool ChildProcess::signal_received() const {
    const SignalRelay* relay = SignalRelay::running();
    if (!relayed_ || relay == nullptr) return false;
    // True when the relay's count grew from the start up to the child's end, or up to now while it
    // runs: a count of 3 at the start and 4 later means one signal came.
    return (status_ ? signals_until_end_ : relay->taken()) > signals_before_;
}

Result<WaitStatus> ChildProcess::wait() {
    if (!relayed_) {
        const auto status = OST_TRY(reap(true));
        return *status;
    }
    // A blocking waitpid would not see the signals to pass on.
    for (;;) {
        if (const auto ended = OST_TRY(wait_for(std::chrono::hours(1)))) return *ended;
    }
}

Result<std::optional<WaitStatus>> ChildProcess::try_wait() {
    serve_relay();
    return reap(false);
}

Result<std::optional<WaitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
    const SignalRelay* relay = serve_relay();
    if (auto now = OST_TRY(reap(false))) return now;
    constexpr std::chrono::milliseconds kLongest = std::chrono::hours(24);
    // The timeout is held to 0 to 24 hours, which keeps the milliseconds left well within poll's
    // int: 24 hours is 86,400,000 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::clamp(timeout, std::chrono::milliseconds(0), kLongest);
    for (;;) {
        // Rounded up, so 0.4 ms left becomes a 1 ms wait instead of ending the wait at 0 before
        // the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return reap(false);
        // Kernels without pidfd: short sleeps keep the exit visible early.
        const int wait_ms = pidfd_ ? static_cast<int>(left.count()) : 1;
        std::array<pollfd, 2> fds{pollfd{pidfd_.get(), POLLIN, 0}, pollfd{relay ? relay->fd() : -1, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), wait_ms) < 0) {
            if (errno == EINTR) continue;
            return fail(io_error_errno(program_));
        }
        if (fds[1].revents != 0) serve_relay();
        if (fds[0].revents != 0) return reap(false);
        // Without a pidfd nothing wakes the poll at the exit, so waitpid is asked after each 1 ms
        // step.
        if (!pidfd_) {
            if (auto ended = OST_TRY(reap(false))) return ended;
        }
    }
}

Status ChildProcess::kill() {
    if (status_) return {};
    if (const int err = send_signal(SIGKILL); err != 0) return fail(io_error_at(program_, err));
    return {};
}

Result<CapturedOutput> ChildProcess::wait_with_output() {
    CapturedOutput captured;
    std::array<pollfd, 2> fds{pollfd{out_.get(), POLLIN, 0}, pollfd{err_.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&captured.out, &captured.err};
    int open_streams = (out_ ? 1 : 0) + (err_ ? 1 : 0);
    std::array<char, 65536> buffer{};
    while (open_streams > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return fail(io_error_errno(program_));
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                if (n < 0) return fail(io_error_errno(program_));
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    // Both pipes are read to their end before the wait, so a child that fills a pipe is never left
    // blocked while the parent waits for it to end.
    out_.reset();
    err_.reset();
    captured.status = OST_TRY(wait());
    return captured;
}

}  // namespace ostrune
