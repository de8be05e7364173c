// Stand-in for velkorr, the full launcher, in tests.
//
// Each run appends one JSON line to a log file, then prints, sleeps, writes
// its health file and ends as instructed.
//
// Instructions come from a JSON object in the first of these files that
// exists: "<argv[0]>.json", "<this executable's real path>.json", the file
// named by FAKE_VELKORR_INSTRUCTIONS. A key missing there falls back to the
// environment variable FAKE_VELKORR_<KEY in upper case>. When argv[1] names
// a member of the object "commands", that member's keys override the
// top-level ones, so one file can script "manage", "check-launch-policy",
// "headless-refresh" or "--ui" runs differently.
//
//   log           path of the log file (no log when absent). The line is
//                 {"program": argv[0], "args": [argv[1]...], "pid": N,
//                  "cwd": "...", "env": {"NAME": value or null, ...},
//                  "blocked": "<SigBlk of /proc/self/status>"}
//   log_env       more environment variables to record, a JSON array or a
//                 comma-separated list; KOLVANE_CORE_HEALTH_FILE always is
//   stdout        text written to standard output
//   stderr        text written to standard error
//   delay_ms      sleep before the health file is written
//   health        "none" (default), "ready" (pid of this process),
//                 "other-pid" (pid of the parent), "partial" (a cut-off
//                 record), "invalid" (not JSON), "fifo" (a FIFO in its place)
//   health_status the status written instead of "ready"
//   health_ready_unix  the timestamp written instead of the current time
//   health_path   where to write instead of $KOLVANE_CORE_HEALTH_FILE
//   signal_log    from the start, SIGHUP, SIGINT, SIGQUIT and SIGTERM do not
//                 end it but are appended to this file, a line each:
//                 "<number> kernel" or "<number> from <sender pid>"
//   write_files   before the health file, {"<path>": "<text>", ...}: each
//                 file written whole (as another program installing a
//                 version would write its pointers)
//   wait_signal   true: after the health file, wait until such a signal
//                 came (at most 30 s, then exit with 98)
//   wait_for      after that, wait until this path exists (at most 30 s,
//                 then exit with 98)
//   sleep_ms      sleep after the health file (and the signal), before ending
//   exit_code     exit code (default 0)
//   signal        end by this signal number instead
//
// A malformed instruction makes it print why and exit with 99.
//
// The health file is written whole: a temporary file beside it, renamed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "signal_log.hpp"

using nlohmann::json;

namespace {

json load_instructions(const char* argv0) {
    std::vector<std::string> candidates{std::string(argv0) + ".json"};
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back(self.string() + ".json");
    if (const char* named = std::getenv("FAKE_VELKORR_INSTRUCTIONS")) candidates.emplace_back(named);
    for (const auto& path : candidates) {
        std::ifstream in(path);
        if (!in) continue;
        return json::parse(in);
    }
    return json::object();
}

struct Instructions {
    json file;
    json command;

    std::optional<json> get(const std::string& key) const {
        if (command.is_object() && command.contains(key)) return command[key];
        if (file.is_object() && file.contains(key)) return file[key];
        std::string env = "FAKE_VELKORR_";
        for (char c : key) env += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (const char* value = std::getenv(env.c_str())) return json(std::string(value));
        return std::nullopt;
    }
    std::string text(const std::string& key, const std::string& fallback = "") const {
        const auto v = get(key);
        if (!v) return fallback;
        return v->is_string() ? v->get<std::string>() : v->dump();
    }
    long long number(const std::string& key, long long fallback) const {
        const auto v = get(key);
        if (!v) return fallback;
        return v->is_number() ? v->get<long long>() : std::stoll(v->get<std::string>());
    }
};

std::vector<std::string> env_names(const Instructions& ins) {
    std::vector<std::string> names{"KOLVANE_CORE_HEALTH_FILE"};
    const auto extra = ins.get("log_env");
    if (!extra) return names;
    if (extra->is_array()) {
        for (const auto& n : *extra) names.push_back(n.get<std::string>());
        return names;
    }
    std::stringstream list(extra->get<std::string>());
    for (std::string n; std::getline(list, n, ',');) {
        if (!n.empty()) names.push_back(n);
    }
    return names;
}

void append_log(const Instructions& ins, int argc, char** argv) {
    const std::string log = ins.text("log");
    if (log.empty()) return;
    json line = json::object();
    line["program"] = argv[0];
    line["args"] = json::array();
    for (int i = 1; i < argc; ++i) line["args"].push_back(argv[i]);
    line["pid"] = ::getpid();
    std::error_code ec;
    line["cwd"] = std::filesystem::current_path(ec).string();
    line["env"] = json::object();
    for (const auto& name : env_names(ins)) {
        const char* value = std::getenv(name.c_str());
        line["env"][name] = value ? json(value) : json(nullptr);
    }
    std::ifstream status("/proc/self/status");
    for (std::string entry; std::getline(status, entry);) {
        if (entry.rfind("SigBlk:", 0) == 0) line["blocked"] = entry.substr(entry.find_first_not_of(" \t", 7));
    }
    const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return;
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

// Through a temporary file and a rename, so that no reader sees it half-written.
void write_whole(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::filesystem::rename(temp, path);
}

void write_health(const Instructions& ins) {
    const std::string kind = ins.text("health", "none");
    if (kind == "none") return;
    const char* env_path = std::getenv("KOLVANE_CORE_HEALTH_FILE");
    const std::string path = ins.text("health_path", env_path ? env_path : "");
    if (path.empty()) return;
    if (kind == "fifo") {
        ::unlink(path.c_str());
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO at " + path);
        return;
    }

    json record = json::object();
    record["schema"] = 1;
    record["status"] = ins.text("health_status", "ready");
    record["pid"] = kind == "other-pid" ? ::getppid() : ::getpid();
    record["ready_unix"] = ins.number("health_ready_unix", static_cast<long long>(std::time(nullptr)));
    std::string text = record.dump();
    if (kind == "partial") text = text.substr(0, text.size() / 2);
    if (kind == "invalid") text = "not json";

    write_whole(path, text);
}

void write_files(const Instructions& ins) {
    const auto files = ins.get("write_files");
    if (!files) return;
    for (const auto& [path, text] : files->items()) write_whole(path, text.get<std::string>());
}

void sleep_ms(long long ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

int run(int argc, char** argv) {
    Instructions ins{load_instructions(argv[0]), json()};
    if (argc > 1 && ins.file.contains("commands") && ins.file["commands"].contains(argv[1])) {
        ins.command = ins.file["commands"][argv[1]];
    }
    // Before the log line, so that a test that sees the line may signal at once.
    if (const std::string log = ins.text("signal_log"); !log.empty()) standin::log_signals_to(log);
    append_log(ins, argc, argv);

    const std::string out = ins.text("stdout");
    const std::string err = ins.text("stderr");
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fflush(stderr);

    sleep_ms(ins.number("delay_ms", 0));
    write_files(ins);
    write_health(ins);
    if (ins.text("wait_signal") == "true") {
        for (int waited = 0; standin::g_signals_seen == 0; waited += 5) {
            if (waited > 30000) return 98;
            sleep_ms(5);
        }
    }
    if (const std::string path = ins.text("wait_for"); !path.empty()) {
        for (int waited = 0; !std::filesystem::exists(path); waited += 5) {
            if (waited > 30000) return 98;
            sleep_ms(5);
        }
    }
    sleep_ms(ins.number("sleep_ms", 0));

    if (const long long sig = ins.number("signal", 0); sig > 0) {
        ::signal(static_cast<int>(sig), SIG_DFL);
        ::raise(static_cast<int>(sig));
    }
    return static_cast<int>(ins.number("exit_code", 0));
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        // A broken instruction is a broken test: say so loudly.
        std::fprintf(stderr, "fake_velkorr: %s\n", e.what());
        return 99;
    }
}
