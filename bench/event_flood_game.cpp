// A game for the launch memory benchmark: it reports startup, then appends
// breadcrumbs at a steady rate (100,000 over 20 s unless told otherwise:
// "--events=N", "--play-ms=MS"), then shuts down cleanly. About 200 bytes a
// line, written a few whole lines at a time as the clock advances.
//
// Like the sample game it finds its session directory in the last
// "--zv-session-dir=" argument (else ZV_SESSION_DIR) and its token in
// session.json. At the end it prints its own CPU time to standard error.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "examples/sample_game/game_args.hpp"

namespace {

using sample_game::now_ms;
using sample_game::option_value;

std::string event_line(const std::string& token, long long seq, std::string_view kind) {
    std::string line = R"({"schema":1,"session_token":")" + token + R"(","seq":)" + std::to_string(seq) +
                       R"(,"timestamp_ms":)" + std::to_string(now_ms()) + R"(,"kind":")" + std::string(kind) + "\"";
    if (kind == "breadcrumb") {
        line += R"(,"category":"loading","message":"streamed level chunk )" + std::to_string(seq) +
                R"( of the current world into memory")";
    }
    return line + "}\n";
}

bool append(int fd, const std::string& text) {
    return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = sample_game::session_dir(argc, argv);
    const std::string token = sample_game::session_token(dir);
    if (token.empty()) {
        std::fprintf(stderr, "event flood game: no session\n");
        return 2;
    }
    const std::string events_arg = option_value(argc, argv, "--events");
    const std::string play_arg = option_value(argc, argv, "--play-ms");
    const long long events = events_arg.empty() ? 100000 : std::atoll(events_arg.c_str());
    const long long play_ms = play_arg.empty() ? 20000 : std::atoll(play_arg.c_str());

    const int fd = ::open((dir + "/events.jsonl").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0 || !append(fd, event_line(token, 1, "startup_ready"))) return 3;
    const auto start = std::chrono::steady_clock::now();
    long long written = 0;
    while (written < events) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        const long long due = play_ms <= 0 ? events : std::min(events, events * elapsed / play_ms);
        std::string batch;
        for (; written < due; ++written) batch += event_line(token, written + 2, "breadcrumb");
        if (!batch.empty() && !append(fd, batch)) return 3;
    }
    if (!append(fd, event_line(token, events + 2, "clean_shutdown"))) return 3;
    ::close(fd);
    // The launcher's own CPU is what the benchmark is after: its rusage
    // includes this game's, so the game states its share.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "event flood game cpu: %.3f s\n",
                 static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
    return 0;
}
