#pragma once

#include <signal.h>

#include <filesystem>
#include <functional>

#include "core/platform/fs.hpp"
#include "core/store/core_error.hpp"

namespace ostrune {

// SIGHUP, SIGINT, SIGQUIT and SIGTERM: the signals that end a run from
// outside (a terminal, the end of a session, a shutdown). A run that
// supervises a child passes them on to it instead of dying first and leaving
// the child behind; a child always starts with them unblocked.
void remove_relayed_signals(sigset_t& set);

// Catches the relayed signals for as long as one child runs. They are
// blocked for the calling thread and read from a signalfd, so none can slip
// between two looks; threads started meanwhile inherit the block, so such a
// signal always comes here. A signal the caller ignores (as under nohup)
// stays ignored and is not caught.
class SignalRelay {
public:
    // Errors are `Io` at `path_for_errors` (the program about to start).
    static Result<SignalRelay> start(const std::filesystem::path& path_for_errors);

    SignalRelay(SignalRelay&& other) noexcept;
    SignalRelay& operator=(SignalRelay&& other) noexcept;
    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;
    ~SignalRelay() { finish(); }

    // Readable while a signal waits; -1 once finished.
    int fd() const { return fd_.get(); }
    // Takes every waiting signal and hands each one to `send`, except one
    // that the terminal sent (si_code SI_KERNEL): the terminal signals its
    // whole foreground process group, so the child already has it.
    void pass_on(const std::function<void(int)>& send);
    // For when the child has ended: drops the signals still waiting and
    // lifts the block, so that from now on they take their default action.
    void finish();
    // True once a signal came while the child ran, passed on or not: the
    // child's end was then asked for from outside.
    bool received() const { return received_; }

private:
    SignalRelay() = default;
    // Reads the waiting signals; `send` may be empty (drop them).
    void take(const std::function<void(int)>* send);

    UniqueFd fd_;
    sigset_t added_{};  // the signals that this relay blocked and must unblock
    bool received_ = false;
};

}  // namespace ostrune
