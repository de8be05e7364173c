#pragma once

#include <optional>
#include <string_view>

#include "core/session/session_events.hpp"

namespace ostrune {

// One event line as a `SessionEvent`, none when it does not parse as one.
// Gives exactly what the generic record reader gives; lines of the usual shape
// take a quicker road because the event file is reread every poll.
std::optional<SessionEvent> parse_session_event_line(std::string_view line);

// The same parse without copies: on the quick road the view points into
// `line`; any other line is read by the generic reader into `storage`, and the
// view points there. Both must outlive the view.
std::optional<SessionEventView> parse_session_event_view(std::string_view line, SessionEvent& storage);

// The quick road alone: a flat object of plain values (ASCII strings without
// escapes, unsigned integers, true, false, null) that holds every required
// field once. Anything else is left undecided (none) for the generic reader,
// which also gives every error.
std::optional<SessionEvent> parse_plain_session_event_line(std::string_view line);

}  // namespace ostrune
