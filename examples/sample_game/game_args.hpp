#pragma once
// What a game for the launcher takes from its command line and environment,
// and how it reports its events, shared by the sample game and the
// benchmarks' games.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sample_game {

// The value of the last "<name>=" argument, empty when there is none.
inline std::string option_value(int argc, char** argv, std::string_view name) {
    std::string value;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with(name) && arg.substr(name.size()).starts_with('=')) value = arg.substr(name.size() + 1);
    }
    return value;
}

// The last "--zv-session-dir=" argument, else ZV_SESSION_DIR.
inline std::string session_dir(int argc, char** argv) {
    std::string dir = option_value(argc, argv, "--zv-session-dir");
    if (dir.empty()) {
        if (const char* from_env = std::getenv("ZV_SESSION_DIR")) dir = from_env;
    }
    return dir;
}

// The session token from session.json in the session directory; empty when
// there is no directory or the file holds no token.
inline std::string session_token(const std::string& dir) {
    if (dir.empty()) return {};
    std::ifstream in(dir + "/session.json");
    const auto session = nlohmann::json::parse(in, nullptr, false);
    if (!session.is_object() || !session.contains("session_token") || !session["session_token"].is_string()) return {};
    return session["session_token"].get<std::string>();
}

inline long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Appends one event line to the session's events.jsonl with one write, as a
// game that keeps its lines whole would.
inline bool append_event(const std::string& events_path, const std::string& token, int seq, const char* kind) {
    nlohmann::ordered_json event{{"schema", 1}, {"session_token", token}, {"seq", seq},
                                 {"timestamp_ms", now_ms()}, {"kind", kind}};
    const std::string line = event.dump() + "\n";
    const int fd = ::open(events_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return false;
    const bool whole = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return whole;
}

}  // namespace sample_game
