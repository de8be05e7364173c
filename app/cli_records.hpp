/*
 * Plain value records that parse_cli fills and the subcommand flows read; which alternative the
 * variant holds names the subcommand that ran, and the help subcommand has none. Path fields keep
 * the bytes given on the command line, while string fields from Text options and the trailing args
 * hold valid UTF-8.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// What a successful parse of the command line yields: exactly one subcommand
// record, fields in the order of the subcommand's options.
namespace ostrune {

struct LaunchPlan {
    std::filesystem::path plan;
    std::vector<std::string> args;
};

struct Launch {
    std::filesystem::path state;
    std::filesystem::path data_dir;
    std::string game_id;
    std::optional<std::filesystem::path> core;
    std::optional<std::filesystem::path> artifact_store;
    std::optional<std::string> origin_base;
    // One path for each --root-public given, in command-line order.
    std::vector<std::filesystem::path> root_public;
    // These defaults equal the default texts declared for the matching options, though extraction
    // always overwrites them.
    std::uint32_t root_threshold = 1;
    std::optional<std::filesystem::path> metadata_state;
    std::uint64_t refresh_grace_ms = 300;
    bool allow_local_dev_launch = false;
    std::optional<std::filesystem::path> crashpad_handler;
    std::optional<std::string> crash_upload_url;
    std::optional<std::filesystem::path> crash_upload_token_file;
    std::optional<std::filesystem::path> lifecycle_events;
    std::optional<std::filesystem::path> install_plan;
    bool open_management_on_failure = false;
    bool manage = false;
    bool repair = false;
    // The words after the first bare '--', in order.
    std::vector<std::string> args;
};

struct Resolve {
    std::filesystem::path state;
    std::string game_id;
};

struct ResolveCore {
    std::filesystem::path platform_dir;
};

struct RunCore {
    std::filesystem::path platform_dir;
    // Same defaults as the texts declared for --health-timeout-ms and --confirm-starts-required.
    std::uint64_t health_timeout_ms = 10000;
    std::uint32_t confirm_starts_required = 3;
    std::vector<std::string> args;
};

using Cli = std::variant<LaunchPlan, Launch, Resolve, ResolveCore, RunCore>;

}  // namespace ostrune
