/*
 * Reads an installed release plan from a JSON file through read_json and the plan's record traits.
 */
#include "app/install_plan.hpp"

#include "core/store/json_file.hpp"

namespace ostrune {

Result<ShortcutInstallPlan> read_install_plan(const std::filesystem::path& plan_path) {
    return read_json<ShortcutInstallPlan>(plan_path);
}

}  // namespace ostrune
