/*
 * Loads the launcher configuration. It reads the file or its backup, checks the schema version,
 * brings a version-0 document up to version 1 in memory, and reads the record from it. A missing
 * file yields the built-in defaults. Any other read error, an unknown version or a malformed
 * section fails.
 */
#include "core/state/launcher_config.hpp"

#include "core/store/json_file.hpp"
#include "core/store/schema_version.hpp"

namespace ostrune {
namespace {

constexpr std::string_view kLabel = "config.json";

// Legacy documents may leave out every boolean; they receive the defaults
// here, while a present member keeps its value whatever it is.
Status migrate_legacy_config(JsonValue& document) {
    document.set("schema", JsonValue::from_unsigned(1));
    if (document.find("network") == nullptr) {
        // The default section as the writer would store it: its four booleans.
        document.set("network", *to_json(NetworkConfig{}));
    }
    // A network member of another type is rejected here, before any of its members are touched.
    JsonValue& network = *document.find("network");
    if (!network.is_object()) return fail(CoreError::invalid_state("config.json network must be a JSON object"));
    // These defaults match the member initialisers of NetworkConfig.
    network.insert_if_absent("p2p_active_download_enabled", JsonValue(false));
    network.insert_if_absent("background_seeding_enabled", JsonValue(false));
    network.insert_if_absent("p2p_disabled_on_metered_networks", JsonValue(true));
    network.insert_if_absent("p2p_disabled_on_battery", JsonValue(true));
    network.insert_if_absent("withdrawal_history", JsonValue::array());

    JsonValue* crash = document.find("crash");
    // The crash section may be absent, and reading the record then fills in its default.
    if (crash == nullptr) return {};
    if (!crash->is_object()) return fail(CoreError::invalid_state("config.json crash must be a JSON object"));
    crash->insert_if_absent("upload_enabled", JsonValue(false));
    crash->insert_if_absent("withdrawal_history", JsonValue::array());
    return {};
}

}  // namespace

Result<LauncherConfig> parse_launcher_config(const std::filesystem::path& path, JsonValue document) {
    const std::uint32_t schema = OST_TRY(read_schema_version(kLabel, document));
    // Version 0 is the legacy form, and it is migrated in memory only; nothing is written back to
    // the file.
    if (schema == 0) {
        OST_TRY(migrate_legacy_config(document));
    } else if (schema != 1) {
        return fail(CoreError::invalid_state("unsupported config.json schema " + std::to_string(schema)));
    }
    return record_from_document<LauncherConfig>(path, document);
}

Result<LauncherConfig> load_launcher_config(const std::filesystem::path& path) {
    auto document = read_json_with_backup(path);
    if (!document) {
        if (is_not_found(document.error())) return LauncherConfig{};
        return fail(std::move(document).error());
    }
    return parse_launcher_config(path, std::move(*document));
}

}  // namespace ostrune
