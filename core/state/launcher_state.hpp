/*
 * Declares the typed launcher state: installation records with their health bookkeeping, and the
 * trait specializations that map each struct and HealthState to JSON names for the record store.
 * It also holds the startup failure window and the functions that load state, find records and
 * update health.
 */
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/core_error.hpp"
#include "core/store/json_value.hpp"
#include "core/store/record.hpp"

namespace ostrune {

// HealthState is persisted by the names in EnumTraits below, not by number.
enum class HealthState { Unknown, Healthy, NeedsRecovery };

// One failed start: the build that failed, the time in the same milliseconds clock as
// record_launch_outcome's now_ms, and its exit state.
struct StartupFailureRecord {
    std::string build_id;
    u128 timestamp_ms = 0;
    std::string exit_state;
    bool operator==(const StartupFailureRecord&) const = default;
};

struct InstallationRecord {
    std::string installation_id;
    std::string game_id;
    std::filesystem::path install_path;
    std::filesystem::path executable_path;
    std::string active_build_id;
    // When set, a failing start of a build that has never reached ready marks the record
    // NeedsRecovery.
    std::optional<std::string> previous_build_id;
    std::optional<std::uint32_t> rollout_cohort_basis_points;
    std::string channel;
    std::vector<std::string> launch_arguments;
    bool safe_mode_enabled = false;
    HealthState health_state = HealthState::Unknown;
    // Time of the latest ready start. Only reset_installation_health clears it, so it can come
    // from an earlier build.
    std::optional<u128> last_ready_at;
    std::optional<std::string> last_exit_state;
    bool library_visibility = false;
    // After each unclean failure, this holds only the active build's failures inside
    // kStartupFailureWindowMs.
    std::vector<StartupFailureRecord> startup_failures;
    bool operator==(const InstallationRecord&) const = default;
};

// 1 is the only schema parse_launcher_state accepts once migration has run.
struct LauncherState {
    std::uint32_t schema = 1;
    std::vector<InstallationRecord> installations;
    bool operator==(const LauncherState&) const = default;
};

template <>
struct EnumTraits<HealthState> {
    // Names are listed in the enumerators' order. The array size is fixed at 3, so a new
    // enumerator needs both a name and a larger size.
    static constexpr std::array<std::string_view, 3> names{"unknown", "healthy", "needs_recovery"};
};

template <>
struct RecordTraits<StartupFailureRecord> {
    static constexpr std::string_view name = "StartupFailureRecord";
    static constexpr auto fields = std::make_tuple(field("build_id", &StartupFailureRecord::build_id),
                                                   field("timestamp_ms", &StartupFailureRecord::timestamp_ms),
                                                   field("exit_state", &StartupFailureRecord::exit_state));
};

template <>
struct RecordTraits<InstallationRecord> {
    using R = InstallationRecord;
    static constexpr std::string_view name = "InstallationRecord";
    // These strings are the keys written to and read from the state file, so renaming one changes
    // the file format. health_state is the one key inserted by legacy migration that carries no
    // flag here.
    static constexpr auto fields = std::make_tuple(
        field("installation_id", &R::installation_id), field("game_id", &R::game_id),
        field("install_path", &R::install_path), field("executable_path", &R::executable_path),
        field("active_build_id", &R::active_build_id), field("previous_build_id", &R::previous_build_id),
        field("rollout_cohort_basis_points", &R::rollout_cohort_basis_points), field("channel", &R::channel),
        field("launch_arguments", &R::launch_arguments, kDefault | kOmitEmpty),
        field("safe_mode_enabled", &R::safe_mode_enabled, kDefault), field("health_state", &R::health_state),
        field("last_ready_at", &R::last_ready_at), field("last_exit_state", &R::last_exit_state),
        field("library_visibility", &R::library_visibility, kDefault),
        field("startup_failures", &R::startup_failures, kDefault | kOmitEmpty));
};

template <>
struct RecordTraits<LauncherState> {
    static constexpr std::string_view name = "LauncherState";
    static constexpr auto fields =
        std::make_tuple(field("schema", &LauncherState::schema), field("installations", &LauncherState::installations));
};

// Failed starts of the active build within this window of the latest one count
// towards marking the installation for recovery.
inline constexpr u128 kStartupFailureWindowMs = 600000;

// Checks the schema, migrates a legacy document in memory, and reads the
// record; `state_path` only names the file in `Json` errors.
Result<LauncherState> parse_launcher_state(const std::filesystem::path& state_path, JsonValue document);
// Reads the state file (falling back to its backup) and parses it.
Result<LauncherState> load_launcher_state(const std::filesystem::path& state_path);

// Fails with not_found when no record has this game_id.
Result<InstallationRecord*> find_installation(LauncherState& state, std::string_view game_id);
Result<const InstallationRecord*> find_installation(const LauncherState& state, std::string_view game_id);

// install_path / "versions" / active_build_id / executable_path, unchecked.
std::filesystem::path installed_executable_path(const InstallationRecord& record);
void reset_installation_health(InstallationRecord& record);
void record_launch_outcome(InstallationRecord& record, bool startup_ready, bool clean_shutdown,
                           const std::string& exit_state, u128 now_ms);

}  // namespace ostrune
