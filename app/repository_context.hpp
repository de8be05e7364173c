#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/core_error.hpp"

namespace ostrune {

// The signed repository settings of one launch, which `velkorr
// check-launch-policy` and `velkorr headless-refresh` need. Only
// `validate_repository_context` builds one, so every field is known to be set.
struct RepositoryContext {
    std::filesystem::path velkorr;
    std::filesystem::path artifact_store;
    std::string origin_base;
    std::vector<std::filesystem::path> root_public_keys;  // never empty, in command-line order
    std::optional<std::filesystem::path> metadata_state;
    std::uint32_t root_threshold = 1;
};

// None when the launch goes on without a repository (only a local
// development launch given no repository option at all), the context when
// every option it needs is present, else `InvalidState` naming what is missing.
Result<std::optional<RepositoryContext>> validate_repository_context(
    const std::optional<std::filesystem::path>& velkorr, const std::optional<std::filesystem::path>& artifact_store,
    const std::optional<std::string>& origin_base, const std::vector<std::filesystem::path>& root_public_keys,
    std::uint32_t root_threshold, const std::optional<std::filesystem::path>& metadata_state,
    bool allow_local_dev_launch);

}  // namespace ostrune
