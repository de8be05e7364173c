// A session's whole event file, read in buffered pieces while the game may
// still be appending: the result must be what reading it line by line gives.
// The first three input bytes choose how many spaces are inserted after the
// first "{", so lines can cross the read buffer's edges and the line limit
// without the fuzzer having to grow inputs that long.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/platform/utf8.hpp"
#include "core/session/event_line.hpp"
#include "core/session/session.hpp"
#include "core/session/supervision.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace ostrune::fuzz {
namespace {

constexpr std::string_view kToken = "tok";

std::string file_content(std::string_view input) {
    if (input.size() < 3) return std::string(input);
    std::size_t padding = 0;
    for (int i = 0; i < 3; ++i) padding = padding << 8 | static_cast<unsigned char>(input[i]);
    padding %= 2 * kMaxSessionEventLineBytes + 8192;
    std::string content(input.substr(3));
    const std::size_t brace = content.find('{');
    content.insert(brace == std::string::npos ? 0 : brace + 1, padding, ' ');
    return content;
}

// The file's rules taken one whole line at a time.
Result<std::vector<SessionEvent>> expected_events(std::string_view content, const std::filesystem::path& file) {
    if (!is_valid_utf8(content)) return fail(CoreError::io_message(file, "stream did not contain valid UTF-8"));
    std::vector<SessionEvent> events;
    while (!content.empty()) {
        const std::size_t end = content.find('\n');
        std::string_view line = content.substr(0, end);
        content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() > kMaxSessionEventLineBytes) continue;
        auto event = parse_session_event_line(line);
        if (!event || event->schema != 1 || event->session_token != kToken) continue;
        if (!events.empty() && event->seq <= events.back().seq) continue;
        events.push_back(std::move(*event));
    }
    return events;
}

class SessionDir {
public:
    SessionDir() {
        char name[] = "/tmp/ostrune-fuzz-XXXXXX";
        if (::mkdtemp(name) == nullptr) broken("mkdtemp", __FILE__, __LINE__, "");
        dir_ = name;
    }
    ~SessionDir() {
        ::unlink(events_file().c_str());
        ::rmdir(dir_.c_str());
    }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path events_file() const { return dir_ / kSessionEventsFileName; }

    void write(std::string_view content) const {
        const int fd = ::open(events_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const bool written =
            fd >= 0 && ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
        if (fd >= 0) ::close(fd);
        if (!written) broken("events file write", __FILE__, __LINE__, "");
    }

private:
    std::filesystem::path dir_;
};

}  // namespace
}  // namespace ostrune::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrune;
    static const fuzz::SessionDir session;
    const std::string content = fuzz::file_content(fuzz::as_text(data, size));
    session.write(content);
    const auto events = read_session_events(session.dir(), fuzz::kToken);
    const auto expected = fuzz::expected_events(content, session.events_file());
    FUZZ_CHECK(events.has_value() == expected.has_value());
    if (!events) {
        FUZZ_CHECK(events.error().kind == CoreError::Kind::Io);
        FUZZ_CHECK(events.error().path == expected.error().path);
        FUZZ_CHECK(events.error().message == expected.error().message);
        return 0;
    }
    FUZZ_CHECK(*events == *expected);
    // The supervision's scan folds the same events into its flags.
    GameSignals signals;
    FUZZ_CHECK(scan_game_events(session.dir(), fuzz::kToken, signals).has_value());
    const auto has = [&](SessionEventKind kind) {
        return std::any_of(events->begin(), events->end(), [&](const SessionEvent& e) { return e.kind == kind; });
    };
    FUZZ_CHECK(signals.startup_ready == has(SessionEventKind::StartupReady));
    FUZZ_CHECK(signals.clean_shutdown == has(SessionEventKind::CleanShutdown));
    FUZZ_CHECK(signals.manage_requested == has(SessionEventKind::RequestManageAfterExit));
    return 0;
}
