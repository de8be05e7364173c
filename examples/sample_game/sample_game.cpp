// A sample game for the launcher: it reads its session, says it has started,
// "plays" for a moment (200 ms, or N ms with "--play-ms=N") and shuts down
// cleanly.
//
// It finds its session directory in the last "--zv-session-dir=" argument
// (else ZV_SESSION_DIR), takes the session token from session.json and
// appends its events to events.jsonl, one whole line per write.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "examples/sample_game/game_args.hpp"

using sample_game::append_event;
using sample_game::option_value;
using sample_game::session_dir;

int main(int argc, char** argv) {
    const std::string dir = session_dir(argc, argv);
    if (dir.empty()) {
        std::fprintf(stderr, "sample game: no session directory\n");
        return 2;
    }
    std::ifstream in(dir + "/session.json");
    const auto session = nlohmann::json::parse(in, nullptr, false);
    if (!session.is_object() || !session.contains("session_token")) {
        std::fprintf(stderr, "sample game: cannot read %s/session.json\n", dir.c_str());
        return 2;
    }
    const std::string token = session["session_token"].get<std::string>();
    const std::string events = dir + "/events.jsonl";

    std::printf("sample game %s (build %s) is running with %d argument(s)\n",
                session.value("game_id", "?").c_str(), session.value("build_id", "?").c_str(), argc - 1);
    std::fflush(stdout);
    if (!append_event(events, token, 1, "startup_ready")) return 3;
    const std::string play_ms = option_value(argc, argv, "--play-ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(play_ms.empty() ? 200 : std::atoi(play_ms.c_str())));
    if (!append_event(events, token, 2, "clean_shutdown")) return 3;
    std::printf("sample game shut down cleanly\n");
    return 0;
}
