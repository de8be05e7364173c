#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>

#include "core/platform/core_error.hpp"
#include "core/platform/fs.hpp"

namespace ostrune {

// SIGHUP, SIGINT, SIGQUIT and SIGTERM: the signals that end a run from
// outside (a terminal, the end of a session, a shutdown).
//
// From the start of the first child that is to get them until this process
// ends, none of them ends it. They are blocked and read from a signalfd, so
// none can slip between two looks. While such a child runs, each one is
// passed on to it; while none runs, it is held. A run that was asked to end
// can then finish the files it is writing, start nothing more and end with
// the code it has, instead of dying part-way through its bookkeeping.
//
// Masks and dispositions belong to the whole process, so there is one relay,
// served only by the thread that started it (threads started later inherit
// the block, so such a signal always comes here). A signal the caller ignores
// (as under nohup) stays ignored and is not caught.
class SignalRelay {
public:
    // Starts the relay, or gives the one already started. Errors are `Io` at
    // `path_for_errors` (the program about to start).
    static Result<SignalRelay*> start(const std::filesystem::path& path_for_errors);
    // The relay once started, else null.
    static SignalRelay* running();
    // Drops the held signals and lifts the relay's own block, for a process
    // that goes on after its run (a test). The program never stops it: a
    // signal that comes after its run is then dropped when it exits.
    static void stop();

    SignalRelay(const SignalRelay&) = delete;
    SignalRelay& operator=(const SignalRelay&) = delete;
    ~SignalRelay();

    // Readable while a signal waits.
    int fd() const { return fd_.get(); }
    // The signals that the relay blocked itself. A child starts without them
    // blocked, but with whatever the caller had blocked.
    const sigset_t& blocked() const { return added_; }

    // From now on signals go to this child, until it is released (once it is
    // reaped, so its pid cannot have been reused).
    void aim_at(pid_t child) { target_ = child; }
    void release(pid_t child);
    // Takes every waiting signal, passes each one on to the child or holds
    // it. False, having done nothing, on another thread than the relay's own.
    bool serve();
    // How many signals have been taken so far, passed on or held, without
    // taking the waiting ones.
    std::uint64_t taken() const { return taken_; }
    // How many of them came while no child ran.
    std::uint64_t held() const { return held_; }

private:
    SignalRelay() = default;

    UniqueFd fd_;
    sigset_t added_{};  // the signals that this relay blocked and must unblock
    pthread_t owner_{};
    pid_t target_ = -1;
    std::uint64_t taken_ = 0;
    std::uint64_t held_ = 0;
};

// True once one of the relayed signals has come during this run; never
// before the relay started. Takes the waiting ones first.
bool end_requested();
// True once one came while no child ran: the run was asked to end after its
// child, so a wait that only gathers more of what the child left may stop.
bool end_requested_after_child();

}  // namespace ostrune
