/*
 * Accepts a build id only when it can stand as one path component, and otherwise fails with
 * InvalidState, quoting the id.
 */
#include "core/manifest/build_id.hpp"

#include <string>

namespace ostrune {

Status validate_build_id(std::string_view build_id) {
    if (build_id.empty() || build_id == "." || build_id == ".." ||
        build_id.find_first_of("/\\") != std::string_view::npos) {
        return fail(CoreError::invalid_state("invalid build id '" + std::string(build_id) + "'"));
    }
    return {};
}

}  // namespace ostrune
