#include "core/installer/installation_files.hpp"

#include "core/platform/paths.hpp"
#include "core/store/json_file.hpp"
#include "core/store/schema_version.hpp"

namespace ostrune {
namespace {

// Reads a generic document, probes and migrates its schema, then reads the record.
template <class R>
Result<R> read_installation_record(const std::filesystem::path& root, std::string_view label) {
    const std::filesystem::path path = join(root, std::string(label));
    JsonValue document = OST_TRY(read_json_document(path));
    const std::uint32_t schema = OST_TRY(read_schema_version(label, document));
    if (schema == 0) {
        OST_TRY(stamp_schema_version(label, document));
    } else if (schema != 1) {
        return fail(
            CoreError::invalid_state("unsupported " + std::string(label) + " schema " + std::to_string(schema)));
    }
    return record_from_document<R>(path, document);
}

}  // namespace

Result<ActiveBuild> read_active_build(const std::filesystem::path& root) {
    return read_installation_record<ActiveBuild>(root, kActiveBuildFile);
}

Result<InstallationJson> read_installation_json(const std::filesystem::path& root) {
    return read_installation_record<InstallationJson>(root, kInstallationFile);
}

Status stamp_schema_version(std::string_view label, JsonValue& document) {
    if (!document.is_object()) {
        return fail(CoreError::invalid_state(std::string(label) + " must be a JSON object"));
    }
    document.set("schema", JsonValue::from_unsigned(1));
    return {};
}

std::filesystem::path transactions_dir(const std::filesystem::path& root) {
    return join(join(root, "staging"), "transactions");
}

Result<InstallTransactionJournal> read_transaction_journal(const std::filesystem::path& path) {
    return read_json<InstallTransactionJournal>(path);
}

}  // namespace ostrune
