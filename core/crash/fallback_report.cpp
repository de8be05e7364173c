#include "core/crash/fallback_report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crash/crash_queue.hpp"
#include "core/platform/fs.hpp"

namespace ostrune {
namespace {

std::string report_text(const SessionInfo& info, WaitStatus status, bool startup_ready) {
    std::string text = "kolvane launcher fallback crash report\n";
    append_report_line(text, "format", "diagnostic_text_v1");
    append_report_line(text, "game_id", info.game_id);
    append_report_line(text, "build_id", info.build_id);
    append_report_line(text, "session_id", info.session_id);
    append_report_line(text, "launch_mode", info.launch_mode);
    append_report_line(text, "exit_status", wait_status_text(status));
    append_report_line(text, "startup_ready", startup_ready ? "true" : "false");
    // Only a run without a clean shutdown gets a report at all.
    append_report_line(text, "clean_shutdown", "false");
    append_report_line(text, "note", "real minidump capture was unavailable; this is a launcher fallback diagnostic");
    return text;
}

Status write_staging_file(const std::filesystem::path& path, std::string_view text) {
    // Created owner-only so that no one else can open it before the mode is
    // set, which still narrows a file that was already there. The game can
    // write into the data directory: a link it left at this name is refused.
    UniqueFd fd = OST_TRY(open_regular_file_no_follow(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    OST_TRY(write_all(fd.get(), text, path));
    // Through the descriptor: a chmod by name would follow a link swapped in
    // since the open.
    if (::fchmod(fd.get(), 0600) != 0) return fail(io_error_errno(path));
    if (const int error = fd.close(); error != 0) return fail(io_error_at(path, error));
    return {};
}

}  // namespace

void append_report_line(std::string& text, std::string_view key, std::string_view value) {
    text += key;
    text += '=';
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        if (byte == '\n' || byte == '\r') {
            text += ' ';
        } else if (byte < 0x20 || byte == 0x7f) {
            text += '?';
        } else if (byte == 0xc2 && i + 1 < value.size() && static_cast<unsigned char>(value[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(value[i + 1]) <= 0x9f) {
            // U+0080 to U+009F, the C1 controls, in their two-byte UTF-8 form.
            text += '?';
            ++i;
        } else {
            text += value[i];
        }
    }
    text += '\n';
}

Result<std::string> write_fallback_crash_report(const std::filesystem::path& data_dir, const Session& session,
                                                WaitStatus status, bool startup_ready) {
    const std::filesystem::path staging_dir = data_dir / kCrashFallbackDirName;
    OST_TRY(create_dir_all(staging_dir));
    const std::filesystem::path staging = staging_dir / (session.info.session_id + ".dmp");
    OST_TRY(write_staging_file(staging, report_text(session.info, status, startup_ready)));

    auto report = queue_crash_dump(data_dir / kCrashQueueDirName, session, staging, kFallbackReportMaxBytes);
    // Nothing else would ever remove it; a failure to do so changes nothing for the report.
    ::unlink(staging.c_str());
    if (!report) return fail(std::move(report).error());
    return std::move(report->report_id);
}

}  // namespace ostrune
