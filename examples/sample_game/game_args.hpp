#pragma once
// What a game for the launcher takes from its command line and environment,
// shared by the sample game and the benchmark's event flood game.

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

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

inline long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace sample_game
