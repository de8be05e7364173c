// A game for the crowd benchmark: many of them run at once and all end at the
// same moment. It reports startup, appends a line to the file named by
// "--ready=PATH" to say that it waits, and waits for a shared lock on
// "--gate=PATH", which the benchmark holds exclusively until every game
// waits; then it shuts down cleanly. Waiting in flock costs it no CPU.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "examples/sample_game/game_args.hpp"

int main(int argc, char** argv) {
    const std::string dir = sample_game::session_dir(argc, argv);
    const std::string token = sample_game::session_token(dir);
    if (token.empty()) {
        std::fprintf(stderr, "crowd game: no session\n");
        return 2;
    }
    const std::string events = dir + "/events.jsonl";
    const std::string ready = sample_game::option_value(argc, argv, "--ready");
    const std::string gate = sample_game::option_value(argc, argv, "--gate");
    if (!sample_game::append_event(events, token, 1, "startup_ready")) return 3;

    const int gate_fd = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
    const int ready_fd = ::open(ready.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (gate_fd < 0 || ready_fd < 0 || ::write(ready_fd, "1\n", 2) != 2) {
        std::fprintf(stderr, "crowd game: cannot open %s or %s\n", gate.c_str(), ready.c_str());
        return 3;
    }
    ::close(ready_fd);
    while (::flock(gate_fd, LOCK_SH) != 0) {
        if (errno != EINTR) return 3;
    }
    return sample_game::append_event(events, token, 2, "clean_shutdown") ? 0 : 3;
}
