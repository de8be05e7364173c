#include "app/flows.hpp"
#include "app/output.hpp"
#include "core/launcher_update/launcher_pointer.hpp"
#include "core/platform/paths.hpp"

namespace ostrune {

// Reads only: validates the active pointer and prints the executable it names.
Result<int> run_resolve_core(const ResolveCore& resolve_core) {
    const ResolvedLauncher resolved = OST_TRY(resolve_launcher_pointer(resolve_core.platform_dir, "active-launcher.json"));
    OST_TRY(write_stdout(display(resolved.executable) + "\n"));
    return 0;
}

}  // namespace ostrune
