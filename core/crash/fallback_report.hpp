#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/platform/core_error.hpp"
#include "core/platform/process.hpp"
#include "core/session/session.hpp"

namespace ostrune {

inline constexpr std::string_view kCrashFallbackDirName = "crash-fallback";
inline constexpr std::uint64_t kFallbackReportMaxBytes = 65536;

// Queues a short diagnostic text in place of a dump, for a failed run that
// left no Crashpad dump: which game, build and session failed and how the
// game ended. The text is staged owner-only in `<data_dir>/crash-fallback`
// and the staging file is removed again whether or not the queueing worked.
// A symbolic link at the staging name is `Io` ELOOP there, left as it is with
// its target untouched, and nothing is queued. Returns the queued report's id.
Result<std::string> write_fallback_crash_report(const std::filesystem::path& data_dir, const Session& session,
                                                WaitStatus status, bool startup_ready);

// Appends "key=value\n"; line breaks in the value become blanks and other
// control characters "?", so that each value stays on its own line.
void append_report_line(std::string& text, std::string_view key, std::string_view value);

}  // namespace ostrune
