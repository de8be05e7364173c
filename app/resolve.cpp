#include "app/flows.hpp"
#include "app/output.hpp"
#include "core/platform/paths.hpp"
#include "core/state/launcher_state.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {

// Reads only: no lock, no reconciliation, no check that the executable exists.
Result<int> run_resolve(const Resolve& resolve) {
    JsonValue document = OST_TRY(read_json_with_backup(resolve.state));
    const LauncherState state = OST_TRY(parse_launcher_state(resolve.state, std::move(document)));
    const InstallationRecord* record = OST_TRY(find_installation(state, resolve.game_id));
    OST_TRY(write_stdout(display(installed_executable_path(*record)) + "\n"));
    return 0;
}

}  // namespace ostrune
