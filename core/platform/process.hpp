#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/core_error.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/signal_relay.hpp"

namespace ostrune {

// A raw wait status as waitpid(2) reports it.
struct WaitStatus {
    int raw = 0;

    bool success() const { return raw == 0; }
    bool exited() const { return (raw & 0x7f) == 0; }
    int exit_code() const { return (raw >> 8) & 0xff; }
    bool signaled() const { return (raw & 0x7f) != 0 && (raw & 0x7f) != 0x7f; }
    int signal() const { return raw & 0x7f; }
    bool core_dumped() const { return signaled() && (raw & 0x80) != 0; }
    // What a finished child means as this program's exit code: its own exit
    // code, or 1 when a signal ended it.
    int exit_code_or_one() const { return exited() ? exit_code() : 1; }
};

// "exit status: N", "signal: N (SIGNAME)" or "signal: N (SIGNAME) (core dumped)";
// the name part only for signals 1 to 31.
std::string wait_status_text(WaitStatus status);

enum class Stdio {
    Inherit,  // the launcher's own streams
    Null,     // all three on /dev/null
    Capture,  // input from /dev/null, output and error collected by the parent
};

// One change to the child's environment: a value sets the variable, none removes it.
struct EnvChange {
    std::string name;
    std::optional<std::string> value;
};

struct SpawnRequest {
    std::filesystem::path program;
    std::vector<std::string> args;  // after argv[0], which is the program path
    std::vector<EnvChange> env;
    Stdio stdio = Stdio::Inherit;
    // Until the child's end is seen, SIGHUP, SIGINT, SIGQUIT and SIGTERM are
    // passed on to it instead of ending this process, and from then on they
    // are held (see SignalRelay).
    bool pass_on_signals = false;
};

struct CapturedOutput {
    WaitStatus status;
    std::string out;
    std::string err;
};

// A started child. It is started with posix_spawn (no shell), SIGPIPE back at
// its default disposition, the signal mask this process was given (the
// relay's own block lifted), and the parent's environment with the requested
// changes. Errors are `Io` at the program path (EINVAL when the program, an
// argument or a variable holds a NUL byte). Dropping the object neither kills
// nor waits for the child.
//
// Every poll and bounded wait of any child also serves the signal relay once
// it runs, so a signal reaches the relayed child while another one is watched.
class ChildProcess {
public:
    static Result<ChildProcess> spawn(const SpawnRequest& request);

    ChildProcess(ChildProcess&&) noexcept = default;
    ChildProcess& operator=(ChildProcess&&) noexcept = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() = default;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& program() const { return program_; }

    // Blocks until the child has ended.
    Result<WaitStatus> wait();
    // The status when the child has ended, none while it runs.
    Result<std::optional<WaitStatus>> try_wait();
    // Waits at most `timeout` and wakes as soon as the child ends.
    Result<std::optional<WaitStatus>> wait_for(std::chrono::milliseconds timeout);
    // SIGKILL. A child already reaped is not signalled (its pid may be reused).
    Status kill();
    // With pass_on_signals: a signal came while the child ran, so its end was
    // asked for from outside.
    bool signal_received() const;
    // For Stdio::Capture: collects both streams to their end, then waits.
    Result<CapturedOutput> wait_with_output();

private:
    ChildProcess() = default;
    Result<std::optional<WaitStatus>> reap(bool block);
    int send_signal(int sig);
    // The relay, served first, when it runs and this thread serves it.
    static SignalRelay* serve_relay();

    std::filesystem::path program_;
    pid_t pid_ = -1;
    UniqueFd pidfd_;
    UniqueFd out_;
    UniqueFd err_;
    std::optional<WaitStatus> status_;
    bool relayed_ = false;
    std::uint64_t signals_before_ = 0;  // the relay's count at the start
    std::uint64_t signals_until_end_ = 0;  // and once the end was seen
};

}  // namespace ostrune
