#include "core/platform/signal_relay.hpp"

#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

namespace ostrune {
namespace {

constexpr std::array<int, 4> kRelayedSignals{SIGHUP, SIGINT, SIGQUIT, SIGTERM};

bool ignored(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Never destroyed at exit: that would lift the block, and a signal waiting
// then would end the process after its run with the signal's default action
// instead of its exit code.
SignalRelay*& instance() {
    static SignalRelay* relay = nullptr;
    return relay;
}

// Whether a signal still has to reach the child. The kernel sends some of
// them to a whole process group: the keys of a terminal (Ctrl-C, Ctrl-\) to
// its foreground group, a hangup to the foreground group when the session's
// leader exits. A child still in our group got its own copy. But a terminal
// hangup reaches only the session's leader, so when that is us, the child has
// nothing yet.
bool child_lacks(const signalfd_siginfo& info, pid_t child) {
    if (info.ssi_code != SI_KERNEL) return true;
    if (info.ssi_signo == SIGHUP && ::getsid(0) == ::getpid()) return true;
    return ::getpgid(child) != ::getpgrp();
}

}  // namespace

Result<SignalRelay*> SignalRelay::start(const std::filesystem::path& path_for_errors) {
    SignalRelay*& relay = instance();
    if (relay != nullptr) return relay;
    sigset_t caught;
    sigemptyset(&caught);
    for (const int sig : kRelayedSignals) {
        if (!ignored(sig)) sigaddset(&caught, sig);
    }
    sigset_t before;
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &caught, &before); rc != 0) {
        return fail(io_error_at(path_for_errors, rc));
    }
    std::unique_ptr<SignalRelay> started(new SignalRelay);
    sigemptyset(&started->added_);
    for (const int sig : kRelayedSignals) {
        if (sigismember(&caught, sig) == 1 && sigismember(&before, sig) == 0) sigaddset(&started->added_, sig);
    }
    const int fd = ::signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return fail(io_error_errno(path_for_errors));  // the destructor lifts the block
    started->fd_.reset(fd);
    started->owner_ = ::pthread_self();
    relay = started.release();
    return relay;
}

SignalRelay* SignalRelay::running() { return instance(); }

void SignalRelay::stop() { delete std::exchange(instance(), nullptr); }

SignalRelay::~SignalRelay() {
    target_ = -1;
    serve();
    fd_.reset();
    ::pthread_sigmask(SIG_UNBLOCK, &added_, nullptr);
}

void SignalRelay::release(pid_t child) {
    if (target_ == child) target_ = -1;
}

bool SignalRelay::serve() {
    if (!fd_ || ::pthread_equal(owner_, ::pthread_self()) == 0) return false;
    std::array<signalfd_siginfo, 8> infos{};
    for (;;) {
        const ssize_t n = ::read(fd_.get(), infos.data(), sizeof infos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(signalfd_siginfo); ++i) {
            ++taken_;
            if (target_ <= 0) {
                ++held_;
            } else if (child_lacks(infos[i], target_)) {
                (void)::kill(target_, static_cast<int>(infos[i].ssi_signo));
            }
        }
    }
}

namespace {

// The relay with the waiting signals taken, or null before it started.
const SignalRelay* served_relay() {
    SignalRelay* relay = SignalRelay::running();
    if (relay != nullptr) relay->serve();
    return relay;
}

}  // namespace

bool end_requested() {
    const SignalRelay* relay = served_relay();
    return relay != nullptr && relay->taken() > 0;
}

bool end_requested_after_child() {
    const SignalRelay* relay = served_relay();
    return relay != nullptr && relay->held() > 0;
}

}  // namespace ostrune
