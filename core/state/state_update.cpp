/*
 * Performs a locked read-modify-write of one installation record in the shared state file, always
 * reading the file fresh from disk.
 */
#include "core/state/state_update.hpp"

#include "core/platform/exclusive_lock.hpp"
#include "core/platform/fs.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {

std::filesystem::path state_lock_path_for(const std::filesystem::path& state_path) {
    return sibling_path_for(state_path, ".lock");
}

Status update_installation_record(const std::filesystem::path& state_path, std::string_view game_id,
                                  const std::function<void(InstallationRecord&)>& change) {
    // The lock is taken before the load, so no other writer can change the file between this read
    // and the write. An unknown game_id or a failing `change` of state returns with nothing
    // written.
    const UniqueFd lock = OST_TRY(hold_exclusive_lock(state_lock_path_for(state_path)));
    LauncherState state = OST_TRY(load_launcher_state(state_path));
    InstallationRecord* record = OST_TRY(find_installation(state, game_id));
    change(*record);
    return write_json_with_backup(state_path, state);
    // Closing the lock file on return releases the lock.
}

}  // namespace ostrune
