/*
 * Locates a crash handler binary and turns a session into a plan file the game reads to start it.
 * write_crashpad_plan places the plan under the data directory, canonicalizes its path and records
 * that path in the session; build_crashpad_handler_plan checks the handler, creates the database,
 * metrics and queue directories, turns the session's identifiers into validated annotations and
 * writes the plan atomically. An upload URL reaches the plan only through the caller's check.
 */
#include "core/session/crashpad_plan.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/platform/fs.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/report.hpp"
#include "core/session/session.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {
namespace {

constexpr std::size_t kMaxAnnotationValueBytes = 256;

// U+0000 to U+001F, U+007F, and U+0080 to U+009F (two bytes, C2 80 to C2 9F).
bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return true;
        // C1 controls U+0080 to U+009F are encoded as C2 followed by 80 to 9F; a C2 in the last
        // byte has nothing after it to test.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::filesystem::path> find_crashpad_handler_from(
    const std::filesystem::path& current_exe, const std::optional<std::filesystem::path>& bundle_bin_dir) {
    // The program's own directory is searched before the bundle directory, and each candidate must
    // name a regular file, not merely exist.
    if (const auto dir = parent(current_exe)) {
        auto beside = join(*dir, std::string(kCrashpadHandlerName));
        if (names_regular_file(beside)) return beside;
    }
    if (bundle_bin_dir) {
        auto bundled = join(*bundle_bin_dir, std::string(kCrashpadHandlerName));
        if (names_regular_file(bundled)) return bundled;
    }
    return std::nullopt;
}

Result<std::optional<std::filesystem::path>> find_crashpad_handler(
    const std::optional<std::filesystem::path>& handler_option) {
    if (handler_option) return handler_option;
    std::error_code ec;
    // /proc/self/exe links to this program's executable; a failure is reported as Io at a
    // placeholder path.
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(CoreError::io("<current-exe>", ec.value()));
    std::optional<std::filesystem::path> bundle_bin_dir;
    // When the variable is unset, only the directory beside the program is searched.
    if (const char* value = std::getenv(kBundleBinDirVariable.data())) bundle_bin_dir.emplace(value);
    return find_crashpad_handler_from(exe, bundle_bin_dir);
}

Result<std::optional<std::filesystem::path>> write_crashpad_plan(
    const std::filesystem::path& data_dir, const std::filesystem::path& session_dir, std::string_view session_id,
    const std::optional<std::filesystem::path>& handler, const std::optional<std::string>& upload_url,
    bool crash_upload_enabled, const UploadUrlCheck& check_upload_url) {
    // Without a handler nothing is created or written, and the caller gets an empty optional
    // rather than an error.
    if (!handler) return std::nullopt;
    const std::filesystem::path crashpad = data_dir / "crashpad";
    // For session id abc the plan lands at <data_dir>/crashpad/plans/abc.json.
    const std::filesystem::path plan_path = crashpad / "plans" / (std::string(session_id) + ".json");
    // Without consent the URL is dropped unexamined.
    const std::optional<std::string> url = crash_upload_enabled ? upload_url : std::nullopt;
    const CrashpadHandlerPlan plan =
        OST_TRY(build_crashpad_handler_plan(plan_path, *handler, crashpad / "db", crashpad / "metrics",
                                            data_dir / "crash-queue", session_dir, url, check_upload_url));

    // The game and the later readers get this one absolute, link-free path.
    char* resolved = ::realpath(plan_path.c_str(), nullptr);
    if (resolved == nullptr) return fail(io_error_errno(plan_path));
    const std::filesystem::path canonical(resolved);
    std::free(resolved);
    OST_TRY(set_session_crashpad_plan(session_dir, canonical));
    report_line("crashpad handler plan ready: handler=" + display(plan.handler_path) + "\n");
    return canonical;
}

Result<CrashpadHandlerPlan> build_crashpad_handler_plan(
    const std::filesystem::path& plan_path, const std::filesystem::path& handler,
    const std::filesystem::path& database_dir, const std::filesystem::path& metrics_dir,
    const std::filesystem::path& queue_dir, const std::filesystem::path& session_dir,
    const std::optional<std::string>& upload_url, const UploadUrlCheck& check_upload_url) {
    // Checked before any directory is created, so a missing handler leaves the data directory
    // untouched.
    if (!names_regular_file(handler)) return fail(CoreError::not_found("crashpad handler '" + display(handler) + "'"));
    OST_TRY(ensure_dir(database_dir));
    OST_TRY(ensure_dir(metrics_dir));
    OST_TRY(ensure_dir(queue_dir));

    // The session file must already exist; any of the four values that is empty, over 256 bytes or
    // holds a control character fails the whole plan.
    const SessionInfo session = OST_TRY(read_json<SessionInfo>(session_dir / kSessionFileName));
    CrashpadHandlerPlan plan;
    const std::pair<std::string_view, std::string_view> session_annotations[] = {
        {"kolvane_game_id", session.game_id},
        {"kolvane_build_id", session.build_id},
        {"kolvane_session_id", session.session_id},
        {"kolvane_launch_mode", session.launch_mode},
    };
    for (const auto& [key, value] : session_annotations) {
        plan.annotations.push_back(OST_TRY(new_crash_annotation(key, value)));
    }

    if (upload_url) {
        // A rejected URL fails the plan before anything is written to plan_path.
        OST_TRY(check_upload_url(*upload_url));
        plan.automatic_upload_url = *upload_url;
        plan.automatic_upload_enabled = true;
    }

    // Order: database, metrics, the optional URL, then one --annotation=key=value per annotation
    // in the order listed above.
    plan.handler_arguments.push_back("--database=" + display(database_dir));
    plan.handler_arguments.push_back("--metrics-dir=" + display(metrics_dir));
    if (upload_url) plan.handler_arguments.push_back("--url=" + *upload_url);
    for (const CrashAnnotation& annotation : plan.annotations) {
        plan.handler_arguments.push_back("--annotation=" + annotation.key + "=" + annotation.value);
    }

    plan.handler_path = handler;
    plan.database_path = database_dir;
    plan.metrics_path = metrics_dir;
    plan.local_queue_path = queue_dir;
    // The atomic write means a reader never sees a half-written plan.
    OST_TRY(write_json_atomic(plan_path, plan));
    return plan;
}

Result<CrashAnnotation> new_crash_annotation(std::string_view key, std::string_view value) {
    // For example, a 257-byte value, or one holding a tab (0x09), is refused with the key named in
    // the error.
    if (value.empty() || value.size() > kMaxAnnotationValueBytes || has_control_character(value)) {
        return fail(CoreError::invalid_state("invalid crashpad annotation value for '" + std::string(key) + "'"));
    }
    return CrashAnnotation{std::string(key), std::string(value)};
}

Status ensure_dir(const std::filesystem::path& path) { return create_dir_all(path); }

}  // namespace ostrune
