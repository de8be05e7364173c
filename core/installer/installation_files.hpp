#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/installer/reservation.hpp"
#include "core/platform/core_error.hpp"
#include "core/store/json_value.hpp"
#include "core/store/record.hpp"

namespace ostrune {

// `active.json`: which build the installer activated, and the one before it.
struct ActiveBuild {
    std::uint32_t schema = 1;
    std::string active_build_id;
    std::optional<std::string> previous_build_id;
    bool operator==(const ActiveBuild&) const = default;
};

// `installation.json`: the committed installation record.
struct InstallationJson {
    std::uint32_t schema = 1;
    std::string game_id;
    std::string build_id;
    std::string manifest_hash;
    // Relative to versions/<build_id>/, kept as the launcher state file gives it.
    std::filesystem::path executable_path;
    bool operator==(const InstallationJson&) const = default;
};

enum class TransactionPhase { Started, Reserved, Verified, Promoted, Activated };

// One unfinished installation transaction, as the installer journals it.
struct InstallTransactionJournal {
    std::uint32_t schema = 1;
    std::string transaction_id;
    std::string operation;
    std::string game_id;
    std::string build_id;
    TransactionPhase phase = TransactionPhase::Started;
    std::filesystem::path staging_dir;
    std::filesystem::path final_dir;
    std::vector<Reservation> reservations;
    bool operator==(const InstallTransactionJournal&) const = default;
};

template <>
struct RecordTraits<ActiveBuild> {
    static constexpr std::string_view name = "ActiveBuild";
    static constexpr auto fields =
        std::make_tuple(field("schema", &ActiveBuild::schema), field("active_build_id", &ActiveBuild::active_build_id),
                        field("previous_build_id", &ActiveBuild::previous_build_id));
};

template <>
struct RecordTraits<InstallationJson> {
    using R = InstallationJson;
    static constexpr std::string_view name = "InstallationJson";
    static constexpr auto fields =
        std::make_tuple(field("schema", &R::schema), field("game_id", &R::game_id), field("build_id", &R::build_id),
                        field("manifest_hash", &R::manifest_hash), field("executable_path", &R::executable_path));
};

template <>
struct EnumTraits<TransactionPhase> {
    static constexpr std::array<std::string_view, 5> names{"started", "reserved", "verified", "promoted", "activated"};
};

template <>
struct RecordTraits<InstallTransactionJournal> {
    using R = InstallTransactionJournal;
    static constexpr std::string_view name = "InstallTransactionJournal";
    static constexpr auto fields = std::make_tuple(
        field("schema", &R::schema), field("transaction_id", &R::transaction_id), field("operation", &R::operation),
        field("game_id", &R::game_id), field("build_id", &R::build_id), field("phase", &R::phase),
        field("staging_dir", &R::staging_dir), field("final_dir", &R::final_dir),
        field("reservations", &R::reservations));
};

inline constexpr std::string_view kActiveBuildFile = "active.json";
inline constexpr std::string_view kInstallationFile = "installation.json";

// Reads <root>/active.json (a legacy document without a schema is read as
// schema 1; the file is not changed).
Result<ActiveBuild> read_active_build(const std::filesystem::path& root);
// Reads <root>/installation.json the same way.
Result<InstallationJson> read_installation_json(const std::filesystem::path& root);

// Sets `schema` to 1 in a legacy document held in memory; `label` names the
// file in the error for a document that is not an object.
Status stamp_schema_version(std::string_view label, JsonValue& document);

// <root>/staging/transactions, where the installer keeps its journals.
std::filesystem::path transactions_dir(const std::filesystem::path& root);

// One journal, straight from its text (a repeated key is refused).
Result<InstallTransactionJournal> read_transaction_journal(const std::filesystem::path& path);

}  // namespace ostrune
