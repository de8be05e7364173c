/*
 * Loads the launcher's state document, migrates a document with no "schema" key to schema 1 in
 * memory, and converts it into a typed LauncherState. It also looks up installation records and
 * keeps their health bookkeeping. load_launcher_state reads the file through read_json_with_backup
 * and hands the document to parse_launcher_state. There, probe_state_schema decides whether
 * migrate_legacy_state runs before record_from_document builds the record.
 * reset_installation_health and record_launch_outcome change a record in memory only; writing it
 * back is the caller's job.
 */
#include "core/state/launcher_state.hpp"

#include <algorithm>

#include "core/platform/paths.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {
namespace {

// A missing "schema" key yields 0, which marks a legacy document. Negative, fractional or
// non-number values are refused.
Result<std::uint32_t> probe_state_schema(const JsonValue& document) {
    const JsonValue* schema = document.find("schema");
    if (schema == nullptr) return 0u;
    if (!schema->is_number() || schema->as_number().kind != JsonValue::Number::Kind::Unsigned) {
        return fail(CoreError::invalid_state("launcher state schema must be an unsigned integer"));
    }
    const auto& number = schema->as_number();
    // For example, 4294967296 is refused here instead of being cast down to 0, which would wrongly
    // be taken for a legacy document.
    if (number.value > 0xFFFFFFFFu) {
        return fail(CoreError::invalid_state("launcher state schema exceeds supported range: " + number.text));
    }
    return static_cast<std::uint32_t>(number.value);
}

// Fills in keys a legacy entry may lack so the typed conversion finds them; keys already present
// keep their values. The schema is set first, so a document without "installations" still comes
// out as schema 1.
Status migrate_legacy_state(JsonValue& document) {
    document.set("schema", JsonValue::from_unsigned(1));
    JsonValue* installations = document.find("installations");
    if (installations == nullptr) return {};
    if (!installations->is_array()) {
        return fail(CoreError::invalid_state("launcher state installations must be an array"));
    }
    for (JsonValue& entry : installations->as_array()) {
        if (!entry.is_object()) {
            return fail(CoreError::invalid_state("launcher state installation entries must be JSON objects"));
        }
        // "unknown" is the EnumTraits name of HealthState::Unknown.
        entry.insert_if_absent("health_state", JsonValue("unknown"));
        entry.insert_if_absent("library_visibility", JsonValue(false));
        entry.insert_if_absent("launch_arguments", JsonValue::array());
        entry.insert_if_absent("safe_mode_enabled", JsonValue(false));
        entry.insert_if_absent("startup_failures", JsonValue::array());
    }
    return {};
}

}  // namespace

// The document is taken by value because migration edits it before conversion.
Result<LauncherState> parse_launcher_state(const std::filesystem::path& state_path, JsonValue document) {
    if (!document.is_object()) return fail(CoreError::invalid_state("launcher state must be a JSON object"));
    const std::uint32_t schema = OST_TRY(probe_state_schema(document));
    // Schema 0 is migrated and 1 passes unchanged; any other value, such as 2, is refused.
    if (schema == 0) {
        OST_TRY(migrate_legacy_state(document));
    } else if (schema != 1) {
        return fail(CoreError::invalid_state("unsupported launcher state schema " + std::to_string(schema)));
    }
    return record_from_document<LauncherState>(state_path, document);
}

Result<LauncherState> load_launcher_state(const std::filesystem::path& state_path) {
    JsonValue document = OST_TRY(read_json_with_backup(state_path));
    return parse_launcher_state(state_path, std::move(document));
}

// Returns the first record whose game_id matches, so duplicates after it are never returned. The
// pointer points into state.installations and lives only as long as that vector is neither
// destroyed nor reallocated.
Result<InstallationRecord*> find_installation(LauncherState& state, std::string_view game_id) {
    for (InstallationRecord& record : state.installations) {
        if (record.game_id == game_id) return &record;
    }
    return fail(CoreError::not_found("installation for game '" + std::string(game_id) + "'"));
}

Result<const InstallationRecord*> find_installation(const LauncherState& state, std::string_view game_id) {
    auto found = find_installation(const_cast<LauncherState&>(state), game_id);
    if (!found) return fail(std::move(found).error());
    return *found;
}

std::filesystem::path installed_executable_path(const InstallationRecord& record) {
    return join(join(join(record.install_path, "versions"), record.active_build_id), record.executable_path);
}

// Clears failures of every build, not just the active one. Build ids and paths stay as they are.
void reset_installation_health(InstallationRecord& record) {
    record.health_state = HealthState::Unknown;
    record.last_ready_at.reset();
    record.last_exit_state.reset();
    record.startup_failures.clear();
}

// The exit state is stored on every outcome. A ready start marks the record Healthy and drops only
// the active build's failures. A clean shutdown that never became ready records nothing more and
// leaves health unchanged.
void record_launch_outcome(InstallationRecord& record, bool startup_ready, bool clean_shutdown,
                           const std::string& exit_state, u128 now_ms) {
    record.last_exit_state = exit_state;
    auto& failures = record.startup_failures;
    if (startup_ready) {
        record.last_ready_at = now_ms;
        record.health_state = HealthState::Healthy;
        std::erase_if(failures, [&](const auto& f) { return f.build_id == record.active_build_id; });
        return;
    }
    if (clean_shutdown) return;

    failures.push_back(StartupFailureRecord{record.active_build_id, now_ms, exit_state});
    // The clamp keeps the unsigned subtraction from wrapping: with now_ms 1000, window_start is 0.
    const u128 window_start = now_ms < kStartupFailureWindowMs ? 0 : now_ms - kStartupFailureWindowMs;
    // Failures of other builds are dropped here, along with any that are older than the window.
    std::erase_if(failures, [&](const auto& f) {
        return f.build_id != record.active_build_id || f.timestamp_ms < window_start;
    });
    // Three failures count, for example at 0, 200000 and 500000 ms. At 500000, window_start is 0,
    // all three remain, and the record needs recovery.
    if (failures.size() > 2) {
        record.health_state = HealthState::NeedsRecovery;
    } else if (record.previous_build_id && !record.last_ready_at) {
        record.health_state = HealthState::NeedsRecovery;
    }
}

}  // namespace ostrune
