#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/core_error.hpp"
#include "core/store/json_value.hpp"
#include "core/store/record.hpp"

namespace ostrune {

// An earlier consent that the user withdrew.
struct ConsentWithdrawalRecord {
    std::optional<std::string> consent_notice_version;
    std::optional<std::uint64_t> consent_timestamp_unix;
    std::uint64_t withdrawn_timestamp_unix = 0;
    bool operator==(const ConsentWithdrawalRecord&) const = default;
};

// Network preferences: read and validated with the rest of the file, never
// acted on by this program. The member initialisers are the default section.
struct NetworkConfig {
    bool p2p_active_download_enabled = false;
    bool background_seeding_enabled = false;
    std::optional<std::string> consent_notice_version;
    std::optional<std::uint64_t> consent_timestamp_unix;
    bool p2p_disabled_on_metered_networks = true;
    bool p2p_disabled_on_battery = true;
    std::vector<ConsentWithdrawalRecord> withdrawal_history;
    std::optional<std::uint64_t> download_bandwidth_limit_bps;
    std::optional<std::uint64_t> upload_bandwidth_limit_bps;
    bool operator==(const NetworkConfig&) const = default;
};

// The user's consent to automatic crash uploads; off by default.
struct CrashConfig {
    bool upload_enabled = false;
    std::optional<std::string> consent_notice_version;
    std::optional<std::uint64_t> consent_timestamp_unix;
    std::vector<ConsentWithdrawalRecord> withdrawal_history;
    bool operator==(const CrashConfig&) const = default;
};

// `config.json` in the data directory. A default-constructed value is the
// built-in configuration used when the file does not exist.
struct LauncherConfig {
    std::uint32_t schema = 1;
    NetworkConfig network;
    CrashConfig crash;
    bool operator==(const LauncherConfig&) const = default;
};

template <>
struct RecordTraits<ConsentWithdrawalRecord> {
    using R = ConsentWithdrawalRecord;
    static constexpr std::string_view name = "ConsentWithdrawalRecord";
    static constexpr auto fields = std::make_tuple(field("consent_notice_version", &R::consent_notice_version),
                                                   field("consent_timestamp_unix", &R::consent_timestamp_unix),
                                                   field("withdrawn_timestamp_unix", &R::withdrawn_timestamp_unix));
};

template <>
struct RecordTraits<NetworkConfig> {
    using R = NetworkConfig;
    static constexpr std::string_view name = "NetworkConfig";
    static constexpr auto fields = std::make_tuple(
        field("p2p_active_download_enabled", &R::p2p_active_download_enabled),
        field("background_seeding_enabled", &R::background_seeding_enabled),
        field("consent_notice_version", &R::consent_notice_version),
        field("consent_timestamp_unix", &R::consent_timestamp_unix),
        field("p2p_disabled_on_metered_networks", &R::p2p_disabled_on_metered_networks),
        field("p2p_disabled_on_battery", &R::p2p_disabled_on_battery),
        field("withdrawal_history", &R::withdrawal_history, kDefault | kOmitEmpty),
        field("download_bandwidth_limit_bps", &R::download_bandwidth_limit_bps),
        field("upload_bandwidth_limit_bps", &R::upload_bandwidth_limit_bps));
};

template <>
struct RecordTraits<CrashConfig> {
    using R = CrashConfig;
    static constexpr std::string_view name = "CrashConfig";
    static constexpr auto fields = std::make_tuple(field("upload_enabled", &R::upload_enabled),
                                                   field("consent_notice_version", &R::consent_notice_version),
                                                   field("consent_timestamp_unix", &R::consent_timestamp_unix),
                                                   field("withdrawal_history", &R::withdrawal_history, kDefault));
};

template <>
struct RecordTraits<LauncherConfig> {
    using R = LauncherConfig;
    static constexpr std::string_view name = "LauncherConfig";
    static constexpr auto fields = std::make_tuple(field("schema", &R::schema), field("network", &R::network),
                                                   field("crash", &R::crash, kDefault));
};

// Reads the configuration file (falling back to its backup); when neither
// exists, the built-in configuration.
Result<LauncherConfig> load_launcher_config(const std::filesystem::path& path);
// Checks the schema, migrates a legacy document in memory, and reads the
// record; `path` only names the file in `Json` errors.
Result<LauncherConfig> parse_launcher_config(const std::filesystem::path& path, JsonValue document);

}  // namespace ostrune
