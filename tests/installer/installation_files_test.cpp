/*
 * Pins the records and error messages that the installer's state-file readers return for given
 * file text. active.json and installation.json are read from a directory. A missing or zero schema
 * reads as 1. Other bad schema values are refused as invalid state without a path, while field
 * errors come back as JSON errors that name the file. The transaction journal is read from a path
 * in either an object form or a positional array form, and schema stamping rewrites a parsed
 * document in place.
 */
#include "core/installer/installation_files.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using test::read_file_text;
using test::TempDir;
using test::write_file;

// Folds a read into one comparable string: schema, active id, and previous id with "-" for none
// (for example "1 b2 -"), or else the formatted error.
std::string outcome(const Result<ActiveBuild>& read) {
    if (!read) return format_core_error(read.error());
    return std::to_string(read->schema) + " " + read->active_build_id + " " + read->previous_build_id.value_or("-");
}

// Legacy and odd documents: no schema and schema 0 both read as 1, a repeated key keeps its last
// value, and unknown fields are ignored, so case four gives "1 b2 -". 4294967296 is 2^32, one past
// the largest 32-bit unsigned value, and is refused as out of range rather than as a wrong type.
TEST(ActiveBuildFile, SchemaProbeAndLegacyDocuments) {
    TempDir tmp;
    // Only field errors carry this path prefix; schema and shape refusals are plain invalid-state
    // messages.
    const std::string at = "JSON error at " + (tmp / "active.json").string() + ": ";
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"({"schema":1,"active_build_id":"b2","previous_build_id":"b1"})", "1 b2 b1"},
        {R"({"active_build_id":"b2"})", "1 b2 -"},
        {R"({"schema":0,"active_build_id":"b2","previous_build_id":null})", "1 b2 -"},
        {R"({"schema":1,"active_build_id":"b1","active_build_id":"b2","extra":[1]})", "1 b2 -"},
        {R"({"schema":2,"active_build_id":"b2"})", "invalid state: unsupported active.json schema 2"},
        {R"({"schema":"1","active_build_id":"b2"})", "invalid state: active.json schema must be an unsigned integer"},
        {R"({"schema":null,"active_build_id":"b2"})", "invalid state: active.json schema must be an unsigned integer"},
        {R"({"schema":1.0,"active_build_id":"b2"})", "invalid state: active.json schema must be an unsigned integer"},
        {R"({"schema":-1,"active_build_id":"b2"})", "invalid state: active.json schema must be an unsigned integer"},
        {R"({"schema":4294967296,"active_build_id":"b2"})",
         "invalid state: active.json schema exceeds supported range"},
        {R"([1,"b2",null])", "invalid state: active.json must be a JSON object"},
        {R"({"schema":1})", at + "missing field `active_build_id`"},
        {R"({"schema":1,"active_build_id":7})", at + "invalid type: integer `7`, expected a string"},
    };
    // Every case overwrites the same active.json, and the reader is given the directory, not the
    // file.
    for (const auto& c : cases) {
        write_file(tmp / "active.json", c.text);
        EXPECT_EQ(outcome(read_active_build(tmp.path())), c.expected) << c.text;
        // Reading never migrates the file on disk.
        EXPECT_EQ(read_file_text(tmp / "active.json"), c.text);
    }
}

// A missing file and a truncated one must both report active.json itself as the path: the first as
// not-found, the second as a JSON error.
TEST(ActiveBuildFile, MissingOrDamagedFileNamesThePath) {
    TempDir tmp;
    auto missing = read_active_build(tmp.path());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_EQ(missing.error().path, tmp / "active.json");

    write_file(tmp / "active.json", "{\"active_build_id\":");
    auto damaged = read_active_build(tmp.path());
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind, CoreError::Kind::Json);
    EXPECT_EQ(damaged.error().path, tmp / "active.json");
}

TEST(InstallationFile, ReadsTheRecordWithItsOwnLabel) {
    TempDir tmp;
    write_file(tmp / "installation.json",
               R"({"game_id":"g","build_id":"b","manifest_hash":"h","executable_path":"./bin//game"})");
    auto record = read_installation_json(tmp.path());
    ASSERT_TRUE(record) << format_core_error(record.error());
    // No schema reads as 1, and executable_path comes back exactly as written, doubled slash
    // included, so the reader does not normalise it.
    EXPECT_EQ(*record, (InstallationJson{1, "g", "b", "h", "./bin//game"}));

    struct Case {
        std::string text;
        std::string message;
    } failures[] = {
        {R"({"schema":1,"game_id":"g","build_id":"b","executable_path":"x"})",
         "JSON error at " + (tmp / "installation.json").string() + ": missing field `manifest_hash`"},
        {R"({"schema":3})", "invalid state: unsupported installation.json schema 3"},
        {R"("text")", "invalid state: installation.json must be a JSON object"},
        {R"({"schema":true})", "invalid state: installation.json schema must be an unsigned integer"},
    };
    // Same split as active.json: a missing field names the file, while schema and shape errors
    // name only installation.json by its label.
    for (const auto& c : failures) {
        write_file(tmp / "installation.json", c.text);
        auto read = read_installation_json(tmp.path());
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(format_core_error(read.error()), c.message);
    }
}

// Stamping replaces schema 0 with 1 in place and keeps key order; a refusal shows the label passed
// in.
TEST(SchemaStamp, SetsOneOrRefusesANonObject) {
    auto document = parse_json(R"({"schema":0,"a":1})", ParseMode::Document);
    ASSERT_TRUE(document);
    ASSERT_TRUE(stamp_schema_version("active.json", *document));
    EXPECT_EQ(dump_json(*document, false).value(), R"({"schema":1,"a":1})");

    JsonValue array = JsonValue::array();
    auto refused = stamp_schema_version("installation.json", array);
    ASSERT_FALSE(refused);
    EXPECT_EQ(format_core_error(refused.error()), "invalid state: installation.json must be a JSON object");
}

// A trailing slash on the root gives the same path.
TEST(TransactionsDir, LiesUnderStaging) {
    EXPECT_EQ(transactions_dir("/games/a"), std::filesystem::path("/games/a/staging/transactions"));
    EXPECT_EQ(transactions_dir("/games/a/"), std::filesystem::path("/games/a/staging/transactions"));
}

TEST(Journal, ObjectAndArrayFormsAndStrictText) {
    TempDir tmp;
    const auto path = tmp / "t.json";
    const InstallTransactionJournal expected{1,
                                             "t1",
                                             "install",
                                             "g",
                                             "b2",
                                             TransactionPhase::Promoted,
                                             "/s/t1",
                                             "/r/versions/b2",
                                             {Reservation{"/s/t1/f", 10, ReservationKind::LogicalSizeOnly}}};
    const std::string object_form =
        R"({"schema":1,"transaction_id":"t1","operation":"install","game_id":"g","build_id":"b2",)"
        R"("phase":"promoted","staging_dir":"/s/t1","final_dir":"/r/versions/b2",)"
        R"("reservations":[{"path":"/s/t1/f","bytes":10,"kind":"logical_size_only"}],"unknown":{}})";
    // The array form lists the nine fields in order, the phase as a one-key object and each
    // reservation as a three-element array; the object form's extra "unknown" key is ignored.
    const std::string array_form =
        R"([1,"t1","install","g","b2",{"promoted":null},"/s/t1","/r/versions/b2",[["/s/t1/f",10,"logical_size_only"]]])";
    for (const auto& text : {object_form, array_form}) {
        write_file(path, text);
        auto journal = read_transaction_journal(path);
        ASSERT_TRUE(journal) << text << ": " << format_core_error(journal.error());
        EXPECT_EQ(*journal, expected);
    }

    // Unlike active.json, the journal refuses a repeated key, an unknown phase, and an array one
    // element short (8 of 9); every error carries the journal path.
    const std::string at = "JSON error at " + path.string() + ": ";
    struct Case {
        std::string text;
        std::string message;
    } failures[] = {
        {R"({"schema":1,"schema":1,"transaction_id":"t1","operation":"i","game_id":"g","build_id":"b",)"
         R"("phase":"started","staging_dir":"s","final_dir":"f","reservations":[]})",
         at + "duplicate field `schema`"},
        {R"({"schema":1,"transaction_id":"t1","operation":"i","game_id":"g","build_id":"b",)"
         R"("phase":"committed","staging_dir":"s","final_dir":"f","reservations":[]})",
         at + "unknown variant `committed`, expected one of `started`, `reserved`, `verified`, `promoted`, "
              "`activated`"},
        {R"({"schema":1,"transaction_id":"t1","operation":"i","game_id":"g","build_id":"b",)"
         R"("phase":"started","staging_dir":"s","final_dir":"f"})",
         at + "missing field `reservations`"},
        {R"({"schema":1,"transaction_id":"t1","operation":"i","game_id":"g","build_id":"b",)"
         R"("phase":"started","staging_dir":"s","final_dir":"f","reservations":[{"path":"p","kind":"real_blocks"}]})",
         at + "missing field `bytes`"},
        {R"([1,"t1","i","g","b","started","s","f"])",
         at + "invalid length 8, expected struct InstallTransactionJournal with 9 elements"},
    };
    for (const auto& c : failures) {
        write_file(path, c.text);
        auto journal = read_transaction_journal(path);
        ASSERT_FALSE(journal) << c.text;
        EXPECT_EQ(format_core_error(journal.error()), c.message);
    }

    // A journal that does not exist gives a not-found error that still names the path asked for.
    auto missing = read_transaction_journal(tmp / "gone.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_EQ(missing.error().path, tmp / "gone.json");
}

}  // namespace
}  // namespace ostrune
