// A stand-in for an installed game, driven by the tests.
//
// Environment:
//   FAKE_GAME_RECORD=<path>   first of all, write {"argv": [...], "env": {...}, "cwd": "...", "pid": N,
//                             "signals": {"blocked": "<SigBlk>", "ignored": "<SigIgn>"}} to <path> (whole,
//                             through a temporary file and a rename). argv[0] included; bytes that are not
//                             UTF-8 show as U+FFFD. The signal masks are the hexadecimal ones of
//                             /proc/self/status.
//   FAKE_GAME_ACTIONS=<text>  instructions, one per line;
//   FAKE_GAME_SCRIPT=<path>   instructions from a file, one per line, run after FAKE_GAME_ACTIONS.
// Without instructions the game exits with status 0.
//
// The session directory is the value of the last "--zv-session-dir=" argument, else ZV_SESSION_DIR.
// The session token is read from its session.json when an instruction first needs it.
//
// Instructions (blank lines and lines starting with '#' are ignored):
//   event KIND [SEQ [TOKEN]]  append {"schema":1,"session_token":TOKEN,"seq":SEQ,"timestamp_ms":<now>,
//                             "kind":KIND} to events.jsonl. SEQ defaults to one more than the last SEQ
//                             this game wrote (1 at first), TOKEN to the session's token. KIND is written
//                             as given, so unknown kinds can be sent too.
//   raw TEXT                  append TEXT and a line feed to events.jsonl; "{token}" in TEXT becomes the
//                             session's token. For malformed lines, breadcrumbs and annotations.
//   raw_partial TEXT          the same without the line feed.
//   raw_hex HEX               append the bytes given as hexadecimal pairs (invalid UTF-8 and the like).
//   delete_events             remove events.jsonl.
//   fifo_events               put a FIFO in the place of events.jsonl.
//   write PATH [TEXT]         create PATH (and its missing parent directories) holding TEXT
//                             (default "fake crash dump").
//   write_in_db REL [TEXT]    the same at REL below the database_path of the crash handler plan named by
//                             the last "--zv-crashpad-handler-plan=" argument, else ZV_CRASHPAD_HANDLER_PLAN.
//   symlink TARGET PATH       create PATH's missing parent directories and a symbolic link at PATH to
//                             TARGET; "{session_id}" in PATH becomes the session's id from its session.json.
//   wait_for PATH             wait until PATH exists (at most 30 s, then exit with status 99).
//   wait_unlocked PATH        wait, asleep, for a shared lock on PATH (flock), so that a test holding it
//                             exclusively can end many games at one moment; the lock is let go at once.
//   sleep MS                  sleep MS milliseconds.
//   exit CODE                 exit with CODE.
//   signal NUM                raise signal NUM with its default disposition (exit 98 if still alive).
//   log_signals PATH          from now on SIGHUP, SIGINT, SIGQUIT and SIGTERM do not end the game but are
//                             appended to PATH, a line each: "<number> kernel" or "<number> from <pid>".
//   new_group                 move into a process group of its own, as some games and their wrappers do.
// Any failure prints "fake_game: ..." to standard error and exits with status 97.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "signal_log.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "fake_game: %s\n", message.c_str());
    std::exit(97);
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_whole(const fs::path& path, const std::string& text) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    const fs::path temp = path.string() + ".fake-game-tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) die("cannot write " + temp.string());
        out << text;
        if (!out.flush()) die("cannot write " + temp.string());
    }
    fs::rename(temp, path, ec);
    if (ec) die("cannot rename to " + path.string() + ": " + ec.message());
}

std::optional<std::string> last_option(const std::vector<std::string>& args, const std::string& prefix) {
    std::optional<std::string> found;
    for (const auto& arg : args) {
        if (arg.rfind(prefix, 0) == 0) found = arg.substr(prefix.size());
    }
    return found;
}

class Game {
public:
    explicit Game(std::vector<std::string> args) : args_(std::move(args)) {}

    void record(const fs::path& path) const {
        json doc;
        doc["argv"] = args_;
        json env = json::object();
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            const auto eq = entry.find('=');
            if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        doc["env"] = env;
        doc["cwd"] = fs::current_path().string();
        doc["pid"] = static_cast<long>(::getpid());
        doc["signals"] = signal_masks();
        write_whole(path, doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
    }

    void run(const std::string& line) {
        std::istringstream words(line);
        std::string op;
        words >> op;
        std::string rest;
        std::getline(words >> std::ws, rest);
        if (op.empty() || op[0] == '#') return;
        if (op == "event") {
            std::istringstream parts(rest);
            std::string kind, seq_text, token;
            parts >> kind >> seq_text >> token;
            const unsigned long long seq = seq_text.empty() ? last_seq_ + 1 : std::stoull(seq_text);
            last_seq_ = seq;
            nlohmann::ordered_json event = nlohmann::ordered_json::object();
            event["schema"] = 1;
            event["session_token"] = token.empty() ? session_token() : token;
            event["seq"] = seq;
            event["timestamp_ms"] = now_ms();
            event["kind"] = kind;
            append_events(event.dump() + "\n");
        } else if (op == "raw") {
            append_events(with_token(rest) + "\n");
        } else if (op == "raw_partial") {
            append_events(with_token(rest));
        } else if (op == "raw_hex") {
            std::string bytes;
            for (std::size_t i = 0; i + 1 < rest.size(); i += 2) {
                bytes.push_back(static_cast<char>(std::stoi(rest.substr(i, 2), nullptr, 16)));
            }
            append_events(bytes);
        } else if (op == "delete_events") {
            if (::unlink(events_path().c_str()) != 0) die("cannot remove " + events_path().string());
        } else if (op == "fifo_events") {
            ::unlink(events_path().c_str());
            if (::mkfifo(events_path().c_str(), 0600) != 0) die("cannot make a FIFO at " + events_path().string());
        } else if (op == "write" || op == "write_in_db") {
            const auto space = rest.find(' ');
            fs::path target = rest.substr(0, space);
            const std::string text = space == std::string::npos ? "fake crash dump" : rest.substr(space + 1);
            if (op == "write_in_db") target = database_dir() / target;
            write_whole(target, text);
        } else if (op == "symlink") {
            std::istringstream parts(rest);
            std::string target, link_text;
            parts >> target >> link_text;
            const fs::path link = with_session_id(link_text);
            std::error_code ec;
            if (link.has_parent_path()) fs::create_directories(link.parent_path(), ec);
            fs::create_symlink(target, link, ec);
            if (ec) die("cannot link " + link.string() + ": " + ec.message());
        } else if (op == "wait_for") {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!fs::exists(rest)) {
                if (std::chrono::steady_clock::now() > deadline) std::exit(99);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else if (op == "wait_unlocked") {
            const int fd = ::open(rest.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) die("cannot open " + rest + ": " + std::strerror(errno));
            while (::flock(fd, LOCK_SH) != 0) {
                if (errno != EINTR) die("cannot lock " + rest + ": " + std::strerror(errno));
            }
            ::close(fd);
        } else if (op == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(rest)));
        } else if (op == "exit") {
            std::exit(std::stoi(rest));
        } else if (op == "log_signals") {
            standin::log_signals_to(rest);
        } else if (op == "new_group") {
            if (::setpgid(0, 0) != 0) die("cannot move into a process group of its own");
        } else if (op == "signal") {
            const int number = std::stoi(rest);
            std::signal(number, SIG_DFL);
            std::raise(number);
            std::exit(98);
        } else {
            die("unknown instruction: " + line);
        }
    }

private:
    static json signal_masks() {
        json masks = json::object();
        std::istringstream status(read_text("/proc/self/status"));
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("SigBlk:", 0) == 0) masks["blocked"] = line.substr(line.find_first_not_of(" \t", 7));
            if (line.rfind("SigIgn:", 0) == 0) masks["ignored"] = line.substr(line.find_first_not_of(" \t", 7));
        }
        return masks;
    }

    static unsigned long long now_ms() {
        return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
    }

    fs::path session_dir() const {
        if (auto dir = last_option(args_, "--zv-session-dir=")) return *dir;
        if (const char* dir = std::getenv("ZV_SESSION_DIR")) return dir;
        die("no session directory");
    }

    fs::path events_path() const { return session_dir() / "events.jsonl"; }

    std::string session_field(const char* key) const {
        const auto session = json::parse(read_text(session_dir() / "session.json"), nullptr, false);
        if (!session.is_object() || !session.contains(key)) die(std::string("session.json has no ") + key);
        return session[key].get<std::string>();
    }

    const std::string& session_token() {
        if (!token_) token_ = session_field("session_token");
        return *token_;
    }

    static std::string replaced(std::string text, std::string_view placeholder, const std::string& value) {
        for (std::size_t at; (at = text.find(placeholder)) != std::string::npos;) {
            text.replace(at, placeholder.size(), value);
        }
        return text;
    }

    std::string with_token(const std::string& text) {
        return text.find("{token}") == std::string::npos ? text : replaced(text, "{token}", session_token());
    }

    std::string with_session_id(const std::string& text) const {
        if (text.find("{session_id}") == std::string::npos) return text;
        return replaced(text, "{session_id}", session_field("session_id"));
    }

    fs::path database_dir() const {
        auto plan = last_option(args_, "--zv-crashpad-handler-plan=");
        if (!plan) {
            const char* from_env = std::getenv("ZV_CRASHPAD_HANDLER_PLAN");
            if (from_env == nullptr) die("no crash handler plan");
            plan = from_env;
        }
        const auto doc = json::parse(read_text(*plan), nullptr, false);
        if (!doc.is_object() || !doc.contains("database_path")) die("plan has no database_path");
        return doc["database_path"].get<std::string>();
    }

    // Appends with one write, as a game that keeps its lines whole would.
    void append_events(const std::string& bytes) {
        const fs::path path = events_path();
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) die("cannot open " + path.string() + ": " + std::strerror(errno));
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        ::close(fd);
        if (n != static_cast<ssize_t>(bytes.size())) die("short write to " + path.string());
    }

    std::vector<std::string> args_;
    std::optional<std::string> token_;
    unsigned long long last_seq_ = 0;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    Game game(std::vector<std::string>(argv, argv + argc));
    if (const char* record = std::getenv("FAKE_GAME_RECORD")) game.record(record);
    std::vector<std::string> instructions;
    if (const char* actions = std::getenv("FAKE_GAME_ACTIONS")) instructions = lines_of(actions);
    if (const char* script = std::getenv("FAKE_GAME_SCRIPT")) {
        for (auto& line : lines_of(read_text(script))) instructions.push_back(std::move(line));
    }
    try {
        for (const auto& line : instructions) game.run(line);
    } catch (const std::exception& e) {
        die(std::string("bad instruction: ") + e.what());
    }
    return 0;
}
