/*
 * Checks the repository options of a launch as one set. Either none is given, which only a local
 * development launch accepts, or all are present: artifact store, origin base, at least one root
 * key and the velkorr path. A partial set is rejected with a message naming what the headless
 * refresh needs.
 */
#include "app/repository_context.hpp"

namespace ostrune {

Result<std::optional<RepositoryContext>> validate_repository_context(
    const std::optional<std::filesystem::path>& velkorr, const std::optional<std::filesystem::path>& artifact_store,
    const std::optional<std::string>& origin_base, const std::vector<std::filesystem::path>& root_public_keys,
    std::uint32_t root_threshold, const std::optional<std::filesystem::path>& metadata_state,
    bool allow_local_dev_launch) {
    constexpr const char* kIncomplete =
        "headless refresh requires --core, --artifact-store, --origin-base, and --root-public";
    // For example, an origin base given without an artifact store makes origin_or_key true and
    // fails at the next check.
    const bool origin_or_key = origin_base.has_value() || !root_public_keys.empty();
    const bool origin_and_key = origin_base.has_value() && !root_public_keys.empty();

    if (!artifact_store) {
        if (origin_or_key) return fail(CoreError::invalid_state(kIncomplete));
        // Like an origin or key, a metadata state alone counts as a repository option and blocks
        // the development escape.
        if (metadata_state) {
            return fail(CoreError::invalid_state(
                "--metadata-state requires --core, --artifact-store, --origin-base, and --root-public"));
        }
        // The local-development escape applies only when no repository option
        // was given at all; it never downgrades a partial context.
        if (allow_local_dev_launch) return std::optional<RepositoryContext>{};
        return fail(CoreError::invalid_state(
            "direct launcher launch requires signed repository context: --core, --artifact-store, --origin-base, "
            "and --root-public; use --allow-local-dev-launch only for local development"));
    }
    // An artifact store with an origin but no root key, or a key but no origin, fails here.
    if (!origin_and_key) return fail(CoreError::invalid_state(kIncomplete));
    // Checked last, so a store, origin and key set that lacks only --core gets this narrower
    // message.
    if (!velkorr) return fail(CoreError::invalid_state("headless refresh requires --core"));
    return RepositoryContext{*velkorr, *artifact_store, *origin_base, root_public_keys, metadata_state, root_threshold};
}

}  // namespace ostrune
