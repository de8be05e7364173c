// Placeholders for flows that have not landed yet; each is deleted when its
// real implementation arrives in its own source file.
#include "app/flows.hpp"

namespace ostrune {

Result<int> run_launch(const Launch&) { return fail(CoreError::invalid_state("launch is not available yet")); }

}  // namespace ostrune
