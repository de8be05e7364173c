// Placeholders for flows that have not landed yet; each is deleted when its
// real implementation arrives in its own source file.
#include "app/flows.hpp"

namespace ostrune {

Result<int> run_launch_plan(const LaunchPlan&) {
    return fail(CoreError::invalid_state("launch-plan is not available yet"));
}

Result<int> run_resolve_core(const ResolveCore&) {
    return fail(CoreError::invalid_state("resolve-core is not available yet"));
}

}  // namespace ostrune
