#include "core/session/session.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/platform/fs.hpp"
#include "core/platform/uuid.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {

Result<Session> create_session(const std::filesystem::path& sessions_root, std::string_view game_id,
                               std::string_view build_id, std::string_view launch_mode, bool crash_upload_enabled,
                               std::string_view update_state) {
    OST_TRY(create_dir_all(sessions_root));

    SessionInfo info;
    info.game_id = game_id;
    info.build_id = build_id;
    // The id names the session's directory, so that is where a failing
    // random source is reported.
    info.session_id = OST_TRY(new_uuid_v4(sessions_root));
    info.session_token = OST_TRY(new_uuid_v4(sessions_root));
    info.launch_mode = launch_mode;
    info.crash_upload_enabled = crash_upload_enabled;
    info.update_state = update_state;

    // Exclusive: a directory of that name, however unlikely, belongs to
    // another launch and is never reused.
    const std::filesystem::path dir = sessions_root / info.session_id;
    if (::mkdir(dir.c_str(), 0777) != 0) return fail(io_error_errno(dir));
    OST_TRY(restrict_dir_permissions(dir));

    OST_TRY(write_json_atomic(dir / kSessionFileName, info));

    // The game appends to it without creating it, so it must exist before the game starts.
    const std::filesystem::path events = dir / kSessionEventsFileName;
    UniqueFd fd = OST_TRY(open_fd(events, O_WRONLY | O_APPEND | O_CREAT | O_EXCL, 0666));
    fd.reset();

    return Session{dir, std::move(info)};
}

Result<SessionInfo> set_session_crashpad_plan(const std::filesystem::path& session_dir,
                                              const std::filesystem::path& plan_path) {
    const std::filesystem::path file = session_dir / kSessionFileName;
    SessionInfo info = OST_TRY(read_json<SessionInfo>(file));
    info.crashpad_handler_plan_path = plan_path;
    OST_TRY(write_json_atomic(file, info));
    return info;
}

Status restrict_dir_permissions(const std::filesystem::path& dir) {
    while (::chmod(dir.c_str(), 0700) != 0) {
        if (errno != EINTR) return fail(io_error_errno(dir));
    }
    return {};
}

}  // namespace ostrune
