// One line of a session's event file: the quick road for plain lines must
// agree with the generic record reader on every input.
#include "core/platform/utf8.hpp"
#include "core/session/event_line.hpp"
#include "core/store/record_stream.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace ostrune::fuzz {
namespace {

// What the game normally writes: every text plain ASCII without escapes.
bool plain_text(const std::optional<std::string>& text) {
    if (!text) return true;
    for (const char c : *text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') return false;
    }
    return true;
}

bool plain_event(const SessionEvent& event) {
    return plain_text(event.session_token) && plain_text(event.category) && plain_text(event.message) &&
           plain_text(event.key) && plain_text(event.value);
}

}  // namespace
}  // namespace ostrune::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrune;
    const std::string_view line = fuzz::as_text(data, size);
    const auto generic = parse_record<SessionEvent>(line);
    const auto quick = parse_plain_session_event_line(line);
    const auto event = parse_session_event_line(line);

    FUZZ_CHECK(event.has_value() == generic.has_value());
    if (!generic) {
        FUZZ_CHECK(!quick);
        FUZZ_CHECK(!generic.error().empty());
        return 0;
    }
    FUZZ_CHECK(*event == *generic);
    if (quick) FUZZ_CHECK(*quick == *generic);
    fuzz::check_rewrites(*event, [](std::string_view text) { return parse_session_event_line(text); });

    // The line the game would write for this event takes the quick road.
    if (fuzz::plain_event(*event)) {
        const auto compact = dump_json(*to_json(*event), false);
        FUZZ_CHECK(compact.has_value());
        FUZZ_CHECK_MSG(parse_plain_session_event_line(*compact).has_value(), *compact);
    }
    return 0;
}
