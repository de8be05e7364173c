#include "core/session/session_events.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/platform/fs.hpp"
#include "core/session/event_line.hpp"
#include "core/session/session.hpp"

namespace ostrune {
namespace {

constexpr std::size_t kReadBufferBytes = 8192;

// UTF-8 validation of a byte stream fed in pieces. A line feed never occurs
// inside a multi-byte sequence, so the stream is valid exactly when each of
// its lines is, and a line too long to keep is still checked as it passes.
class Utf8StreamCheck {
public:
    bool feed(std::string_view bytes) {
        const char* p = bytes.data();
        const char* const end = p + bytes.size();
        while (p != end) {
            // Mostly ASCII: step over eight such bytes at a time.
            if (need_ == 0 && end - p >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p, sizeof word);
                if ((word & 0x8080808080808080ull) == 0) {
                    p += 8;
                    continue;
                }
            }
            const auto b = static_cast<unsigned char>(*p++);
            if (need_ == 0) {
                if (b < 0x80) continue;
                if (b >= 0xC2 && b <= 0xDF) {
                    start(1, 0x80, 0xBF);
                } else if (b >= 0xE0 && b <= 0xEF) {
                    start(2, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF);
                } else if (b >= 0xF0 && b <= 0xF4) {
                    start(3, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF);
                } else {
                    return false;
                }
            } else {
                if (b < lo_ || b > hi_) return false;
                start(need_ - 1, 0x80, 0xBF);
            }
        }
        return true;
    }
    // False when the stream stopped inside a sequence.
    bool complete() const { return need_ == 0; }

private:
    void start(int need, unsigned char lo, unsigned char hi) {
        need_ = need;
        lo_ = lo;
        hi_ = hi;
    }
    int need_ = 0;
    unsigned char lo_ = 0x80;
    unsigned char hi_ = 0xBF;
};

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

std::optional<std::string> copy_of(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// Applies the line rules and the filter to each line in turn, and hands each
// event it takes to `take`.
class EventFilter {
public:
    EventFilter(std::string_view token, const std::function<void(const SessionEventView&)>& take)
        : token_(token), take_(take) {}

    void take_line(std::string_view line, bool ended_by_line_feed) {
        if (ended_by_line_feed && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > kMaxSessionEventLineBytes) return;
        const auto event = parse_session_event_view(line, storage_);
        if (!event || event->schema != 1 || event->session_token != token_) return;
        if (taken_any_ && event->seq <= last_seq_) return;
        taken_any_ = true;
        last_seq_ = event->seq;
        take_(*event);
    }

private:
    std::string_view token_;
    const std::function<void(const SessionEventView&)>& take_;
    SessionEvent storage_;  // for lines that take the generic road
    bool taken_any_ = false;
    std::uint64_t last_seq_ = 0;
};

// Collects a line that spans reads. Once it is certainly too long, its bytes
// are dropped as they arrive rather than kept, so memory stays bounded.
class PendingLine {
public:
    void append(std::string_view piece) {
        if (overlong_) return;
        // One byte of slack for a carriage return that the line feed will remove.
        if (text_.size() + piece.size() > kMaxSessionEventLineBytes + 1) {
            overlong_ = true;
            text_.clear();
            return;
        }
        text_.append(piece);
    }
    bool empty() const { return text_.empty() && !overlong_; }
    void flush_into(EventFilter& filter, bool ended_by_line_feed) {
        if (!overlong_) filter.take_line(text_, ended_by_line_feed);
        text_.clear();
        overlong_ = false;
    }

private:
    std::string text_;
    bool overlong_ = false;
};

}  // namespace

SessionEventView::SessionEventView(const SessionEvent& event)
    : schema(event.schema),
      session_token(event.session_token),
      seq(event.seq),
      timestamp_ms(event.timestamp_ms),
      kind(event.kind),
      category(view_of(event.category)),
      message(view_of(event.message)),
      key(view_of(event.key)),
      value(view_of(event.value)) {}

SessionEvent SessionEventView::to_event() const {
    return SessionEvent{schema,         std::string(session_token), seq,          timestamp_ms,   kind,
                        copy_of(category), copy_of(message),        copy_of(key), copy_of(value)};
}

Status for_each_session_event(const std::filesystem::path& session_dir, std::string_view session_token,
                              const std::function<void(const SessionEventView&)>& take) {
    const std::filesystem::path path = session_dir / kSessionEventsFileName;
    UniqueFd fd = OST_TRY(open_regular_file(path, O_RDONLY));
    const auto not_utf8 = [&] { return fail(CoreError::io_message(path, "stream did not contain valid UTF-8")); };

    Utf8StreamCheck utf8;
    EventFilter filter(session_token, take);
    PendingLine pending;
    char buffer[kReadBufferBytes];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error_errno(path));
        }
        if (n == 0) break;
        std::string_view chunk(buffer, static_cast<std::size_t>(n));
        if (!utf8.feed(chunk)) return not_utf8();
        while (!chunk.empty()) {
            const void* found = std::memchr(chunk.data(), '\n', chunk.size());
            if (found == nullptr) {
                pending.append(chunk);
                break;
            }
            const auto length = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
            if (pending.empty()) {
                // The common case: the whole line lies in this read; no copy.
                filter.take_line(chunk.substr(0, length), true);
            } else {
                pending.append(chunk.substr(0, length));
                pending.flush_into(filter, true);
            }
            chunk.remove_prefix(length + 1);
        }
    }
    if (!utf8.complete()) return not_utf8();
    if (!pending.empty()) pending.flush_into(filter, false);
    return {};
}

Result<std::vector<SessionEvent>> read_session_events(const std::filesystem::path& session_dir,
                                                      std::string_view session_token) {
    std::vector<SessionEvent> events;
    OST_TRY(for_each_session_event(session_dir, session_token,
                                   [&](const SessionEventView& event) { events.push_back(event.to_event()); }));
    return events;
}

}  // namespace ostrune
