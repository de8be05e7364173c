#pragma once

#include <optional>
#include <string_view>

#include "core/session/session_events.hpp"

namespace ostrune {

// One event line as a `SessionEvent`, none when it does not parse as one.
// Gives exactly what the generic record reader gives; lines of the usual shape
// take a quicker road because the event file is reread every poll.
std::optional<SessionEvent> parse_session_event_line(std::string_view line);

// The quick road alone: a flat object of plain values (ASCII strings without
// escapes, unsigned integers, true, false, null) that holds every required
// field once. Anything else is left undecided (none) for the generic reader,
// which also gives every error.
std::optional<SessionEvent> parse_plain_session_event_line(std::string_view line);

}  // namespace ostrune
