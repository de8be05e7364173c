#include "core/platform/signal_relay.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace ostrune {
namespace {

constexpr std::array<int, 4> kRelayedSignals{SIGHUP, SIGINT, SIGQUIT, SIGTERM};

bool ignored(int sig) {
    struct sigaction current {};
    return ::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void remove_relayed_signals(sigset_t& set) {
    for (const int sig : kRelayedSignals) sigdelset(&set, sig);
}

Result<SignalRelay> SignalRelay::start(const std::filesystem::path& path_for_errors) {
    sigset_t caught;
    sigemptyset(&caught);
    for (const int sig : kRelayedSignals) {
        if (!ignored(sig)) sigaddset(&caught, sig);
    }
    sigset_t before;
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &caught, &before); rc != 0) {
        return fail(io_error_at(path_for_errors, rc));
    }
    SignalRelay relay;
    sigemptyset(&relay.added_);
    for (const int sig : kRelayedSignals) {
        if (sigismember(&caught, sig) == 1 && sigismember(&before, sig) == 0) sigaddset(&relay.added_, sig);
    }
    const int fd = ::signalfd(-1, &caught, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        relay.finish();
        return fail(io_error_at(path_for_errors, err));
    }
    relay.fd_.reset(fd);
    return relay;
}

SignalRelay::SignalRelay(SignalRelay&& other) noexcept
    : fd_(std::move(other.fd_)), added_(other.added_), received_(other.received_) {
    sigemptyset(&other.added_);
}

SignalRelay& SignalRelay::operator=(SignalRelay&& other) noexcept {
    if (this != &other) {
        finish();
        fd_ = std::move(other.fd_);
        added_ = other.added_;
        received_ = other.received_;
        sigemptyset(&other.added_);
    }
    return *this;
}

void SignalRelay::pass_on(const std::function<void(int)>& send) { take(&send); }

void SignalRelay::finish() {
    take(nullptr);
    fd_.reset();
    ::pthread_sigmask(SIG_UNBLOCK, &added_, nullptr);
    sigemptyset(&added_);
}

void SignalRelay::take(const std::function<void(int)>* send) {
    if (!fd_) return;
    std::array<signalfd_siginfo, 8> infos{};
    for (;;) {
        const ssize_t n = ::read(fd_.get(), infos.data(), sizeof infos);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(signalfd_siginfo); ++i) {
            received_ = true;
            const bool from_terminal = infos[i].ssi_code == SI_KERNEL;
            if (send != nullptr && *send && !from_terminal) (*send)(static_cast<int>(infos[i].ssi_signo));
        }
    }
}

}  // namespace ostrune
