/*
 * Tests how a launcher-state document is parsed, migrated, written back and queried, and how one
 * installation record's health is updated. Each test builds JSON text, turns it into a generic
 * document with doc, and passes that to parse_launcher_state together with the path that its error
 * messages carry. A schema that is missing or 0 is a legacy document that gets defaults filled in;
 * schema 1 gets none. Later tests use the in-memory record helpers directly, without any file.
 * Those helpers find a record, build the executable path, reset health and fold a launch outcome
 * into the failure history.
 */
#include "core/state/launcher_state.hpp"

#include <gtest/gtest.h>

#include "core/store/json_file.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

// Parses text as one whole document. On a parse failure it records a non-fatal failure with the
// parser's message and returns a default JsonValue, so the assertions that follow still report the
// error from the code under test.
JsonValue doc(std::string_view text) {
    auto parsed = parse_json(text, ParseMode::Document);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : JsonValue();
}

// One installation in object form, holding exactly the keys a schema-1 record requires. Optional
// keys such as previous_build_id and launch_arguments are left out.
constexpr std::string_view kEntry =
    R"({"installation_id":"i1","game_id":"g1","install_path":"/games/g1","executable_path":"bin/game",)"
    R"("active_build_id":"b1","channel":"stable","health_state":"healthy"})";

// After a pretty write, keys that are absent or empty stay out of the text, but safe_mode_enabled
// is written even when false. Parsing that text again must give an equal state.
TEST(LauncherState, ParsesAndRoundTrips) {
    auto state = parse_launcher_state("state.json", doc(std::string(R"({"schema":1,"installations":[)") +
                                                        std::string(kEntry) + "]}"));
    ASSERT_TRUE(state) << format_core_error(state.error());
    ASSERT_EQ(state->installations.size(), 1u);
    EXPECT_EQ(state->installations[0].health_state, HealthState::Healthy);
    auto json = to_json(*state);
    ASSERT_TRUE(json);
    auto text = dump_json(*json, true);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("launch_arguments"), std::string::npos);
    EXPECT_EQ(text->find("previous_build_id"), std::string::npos);
    EXPECT_NE(text->find("\"safe_mode_enabled\": false"), std::string::npos);
    auto again = parse_launcher_state("state.json", doc(*text));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *state);
}

// Checks made on the top-level shape come back as invalid-state errors with fixed messages. A
// missing installations key is instead a JSON error that names the file. 4294967296 is 2^32, one
// past the u32 range, so it gets the range message rather than the type message. Schema 2 is a
// well-formed number that is not supported.
TEST(LauncherState, SchemaProbeMessages) {
    struct Case {
        std::string_view text;
        std::string_view message;
    } cases[] = {
        {R"([])", "invalid state: launcher state must be a JSON object"},
        {R"({"schema":1.0,"installations":[]})", "invalid state: launcher state schema must be an unsigned integer"},
        {R"({"schema":-1,"installations":[]})", "invalid state: launcher state schema must be an unsigned integer"},
        {R"({"schema":"1","installations":[]})", "invalid state: launcher state schema must be an unsigned integer"},
        {R"({"schema":null,"installations":[]})", "invalid state: launcher state schema must be an unsigned integer"},
        {R"({"schema":4294967296,"installations":[]})",
         "invalid state: launcher state schema exceeds supported range: 4294967296"},
        {R"({"schema":2,"installations":[]})", "invalid state: unsupported launcher state schema 2"},
        {R"({"installations":{}})", "invalid state: launcher state installations must be an array"},
        {R"({"installations":[1]})", "invalid state: launcher state installation entries must be JSON objects"},
        {R"({"schema":0})", "JSON error at state.json: missing field `installations`"},
    };
    // ASSERT_FALSE ends the test at the first case that parses, and streaming the text shows which
    // case it was.
    for (const auto& c : cases) {
        auto state = parse_launcher_state("state.json", doc(c.text));
        ASSERT_FALSE(state) << c.text;
        EXPECT_EQ(format_core_error(state.error()), c.message) << c.text;
    }
}


// The schema is spliced in as raw text, so "0" gives the number 0 and "1.0" would give a float.
std::string state_with(std::string_view entry, std::string_view schema = "1") {
    return std::string(R"({"schema":)") + std::string(schema) + R"(,"installations":[)" + std::string(entry) + "]}";
}

// kEntry in compact form without one of its keys.
std::string entry_without(std::string_view key) {
    // Parses kEntry, erases every member with the given key, and dumps the result without
    // indentation. The dump result is dereferenced unchecked, since the document came from kEntry
    // itself.
    auto document = doc(kEntry);
    auto& members = document.as_object();
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    return *dump_json(document, false);
}

// No key in kEntry is empty, so nothing is erased and the whole entry comes back in compact form.
// Callers then use insert(1, ...) to add a key just after its opening brace.
std::string compact_entry() { return entry_without(""); }

// A legacy document (schema missing or 0) comes out as schema 1, with health_state Unknown and the
// other fields at their defaults: false flags and empty lists.
TEST(LauncherState, LegacyMigration) {
    const std::string bare = entry_without("health_state");
    // A missing schema and a schema of 0 are the same legacy document.
    for (const std::string& text : {std::string(R"({"installations":[)") + bare + "]}", state_with(bare, "0")}) {
        auto state = parse_launcher_state("state.json", doc(text));
        ASSERT_TRUE(state) << text << ": " << format_core_error(state.error());
        EXPECT_EQ(state->schema, 1u);
        ASSERT_EQ(state->installations.size(), 1u);
        const InstallationRecord& record = state->installations[0];
        EXPECT_EQ(record.health_state, HealthState::Unknown);
        EXPECT_FALSE(record.library_visibility);
        EXPECT_FALSE(record.safe_mode_enabled);
        EXPECT_TRUE(record.launch_arguments.empty());
        EXPECT_TRUE(record.startup_failures.empty());
    }
    // Present keys keep their values, whatever they are.
    struct {
        // For a legacy entry, defaults fill only absent keys. A present null or wrongly typed
        // value still fails, and a present true library_visibility is kept. The schema-1 case with
        // the same bare entry fails because health_state is required there.
        std::string text;
        std::string message;  // empty: parses
    } cases[] = {
        {R"({"installations":[]})", ""},
        {R"({"schema":0,"installations":[]})", ""},
        {R"({"installations":[)" + entry_without("health_state").insert(1, R"("health_state":null,)") + "]}",
         "JSON error at /s/state.json: invalid type: null, expected string or map"},
        {R"({"installations":[)" + bare.substr(0, bare.size() - 1) + R"(,"launch_arguments":5}]})",
         "JSON error at /s/state.json: invalid type: integer `5`, expected a sequence"},
        {R"({"installations":[)" + bare.substr(0, bare.size() - 1) + R"(,"library_visibility":true}]})", ""},
        {R"({"installations":[{}]})", "JSON error at /s/state.json: missing field `installation_id`"},
        // A current document gets no defaults.
        {state_with(bare), "JSON error at /s/state.json: missing field `health_state`"},
        {R"({"schema":1})", "JSON error at /s/state.json: missing field `installations`"},
    };
    for (const auto& c : cases) {
        // The path argument appears word for word in every JSON error message, which is why the
        // expected texts start with "JSON error at /s/state.json".
        auto state = parse_launcher_state("/s/state.json", doc(c.text));
        if (c.message.empty()) {
            EXPECT_TRUE(state) << c.text << ": " << format_core_error(state.error());
        } else {
            ASSERT_FALSE(state) << c.text;
            EXPECT_EQ(format_core_error(state.error()), c.message) << c.text;
        }
    }
    // Checks the value itself: migration must not overwrite an explicit library_visibility true
    // with the default false.
    auto kept = parse_launcher_state(
        "s", doc(R"({"installations":[)" + bare.substr(0, bare.size() - 1) + R"(,"library_visibility":true}]})"));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->installations[0].library_visibility);
}

TEST(LauncherState, RecordFieldRules) {
    // Every field given, in the array form, round-trips through the writer.
    const std::string full =
        R"(["i","g","/games/g","bin/g","b2","b1",250,"beta",["--x"],true,{"needs_recovery":null},18446744073709551615,)"
        R"("exit_status: 1",true,[{"build_id":"b2","timestamp_ms":5,"exit_state":"clean"}]])";
    // full is the positional array form with all fifteen fields in declaration order. health_state
    // is written as a one-key map with a unit value. last_ready_at holds 18446744073709551615, the
    // largest u64, which is the largest value the generic document can carry.
    auto state = parse_launcher_state("s", doc(state_with(full)));
    ASSERT_TRUE(state) << format_core_error(state.error());
    const InstallationRecord& r = state->installations[0];
    EXPECT_EQ(r.previous_build_id, "b1");
    EXPECT_EQ(r.rollout_cohort_basis_points, 250u);
    EXPECT_EQ(r.health_state, HealthState::NeedsRecovery);
    EXPECT_EQ(r.last_ready_at, u128{18446744073709551615u});
    EXPECT_EQ(r.startup_failures, (std::vector<StartupFailureRecord>{{"b2", 5, "clean"}}));
    // Writing and parsing again must give an equal state, so every field of the array form,
    // including the u64-max timestamp, survives the writer.
    auto written = dump_json(*to_json(*state), true);
    ASSERT_TRUE(written);
    auto again = parse_launcher_state("s", doc(*written));
    ASSERT_TRUE(again) << format_core_error(again.error());
    EXPECT_EQ(*again, *state);

    struct {
        // Each entry is wrapped by state_with with schema 1, so no legacy defaults apply. An empty
        // message means the entry must parse.
        std::string entry;
        std::string message;  // empty: parses
    } cases[] = {
        // The array form holds at least the fields up to health_state, at most all fifteen.
        {R"(["i","g","/p","e","b",null,null,"c",[],false,"healthy"])", ""},
        {R"(["i","g","/p","e","b",null,null,"c",[],false])",
         "invalid length 10, expected struct InstallationRecord with 15 elements"},
        {full.substr(0, full.size() - 1) + ",1]", "invalid length 16, expected struct InstallationRecord with 15 elements"},
        // Optional fields take null; fields with defaults do not.
        {compact_entry().insert(1, R"("previous_build_id":null,"last_ready_at":null,)"), ""},
        {compact_entry().insert(1, R"("safe_mode_enabled":null,)"), "invalid type: null, expected a boolean"},
        {compact_entry().insert(1, R"("startup_failures":null,)"), "invalid type: null, expected a sequence"},
        {compact_entry().insert(1, R"("rollout_cohort_basis_points":4294967296,)"),
         "invalid value: integer `4294967296`, expected u32"},
        // A timestamp above 64 bits cannot come back through the generic document.
        {compact_entry().insert(1, R"("last_ready_at":18446744073709551616,)"),
         "invalid type: floating point `18446744073709551616`, expected u128"},
        {entry_without("health_state").insert(1, R"("health_state":"Healthy",)"),
         "unknown variant `Healthy`, expected one of `unknown`, `healthy`, `needs_recovery`"},
        {entry_without("health_state").insert(1, R"("health_state":{"healthy":1},)"),
         "invalid type: integer `1`, expected unit"},
        {entry_without("health_state").insert(1, R"("health_state":{},)"),
         "invalid length 0, expected map with a single key"},
        {compact_entry().insert(1, R"("startup_failures":[{"build_id":"b","timestamp_ms":1}],)"),
         "missing field `exit_state`"},
        {compact_entry().insert(1, R"("startup_failures":[7],)"),
         "invalid type: integer `7`, expected struct StartupFailureRecord"},
        {"7", "invalid type: integer `7`, expected struct InstallationRecord"},
        // The first missing required field in declaration order.
        {R"({"health_state":"unknown","channel":"c","game_id":"g"})", "missing field `installation_id`"},
        {entry_without("channel"), "missing field `channel`"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_launcher_state("s", doc(state_with(c.entry)));
        if (c.message.empty()) {
            EXPECT_TRUE(parsed) << c.entry << ": " << format_core_error(parsed.error());
        } else {
            ASSERT_FALSE(parsed) << c.entry;
            // These cases compare the kind and the bare message, not the formatted text, so the
            // expected strings carry no path prefix.
            EXPECT_EQ(parsed.error().kind, CoreError::Kind::Json);
            EXPECT_EQ(parsed.error().message, c.message) << c.entry;
        }
    }
    // Under schema 1 the installations value goes straight to the typed reader, so a number is a
    // sequence type error. A schema-less document instead gets the invalid-state message seen in
    // SchemaProbeMessages.
    auto not_state = parse_launcher_state("s", doc(R"({"schema":1,"installations":5})"));
    ASSERT_FALSE(not_state);
    EXPECT_EQ(not_state.error().message, "invalid type: integer `5`, expected a sequence");
}

TEST(LauncherState, RepeatedKeyTakesLaterValue) {
    // The duplicate channel key is inserted before the original one, so "first" is the earlier
    // value and "stable" the later.
    const std::string entry = std::string(kEntry).insert(1, R"("channel":"first",)");
    auto state = parse_launcher_state("s", doc(state_with(entry)));
    ASSERT_TRUE(state) << format_core_error(state.error());
    // doc keeps only the later of two equal keys, so the record never sees "first".
    EXPECT_EQ(state->installations[0].channel, "stable");
}

TEST(LauncherState, LoadFallsBackToBackupAndNamesTheFile) {
    test::TempDir dir;
    const auto path = dir / "state.json";
    // The main file is not JSON and the backup is valid, so loading must fall back to the backup.
    test::write_file(path, "{broken");
    test::write_file(dir / "state.json.bak", state_with(kEntry));
    auto state = load_launcher_state(path);
    ASSERT_TRUE(state) << format_core_error(state.error());
    EXPECT_EQ(state->installations.size(), 1u);

    // A valid document of the wrong shape has no fallback.
    test::write_file(path, R"({"schema":1})");
    // This text parses as JSON but lacks installations. That counts as the file's own error, with
    // no fallback, and the message names the main file even though a valid backup sits beside it.
    auto wrong = load_launcher_state(path);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(format_core_error(wrong.error()), "JSON error at " + path.string() + ": missing field `installations`");

    // Neither none.json nor a backup for it exists, so the result is the I/O error that
    // is_not_found recognises.
    auto missing = load_launcher_state(dir / "none.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
}

TEST(LauncherState, FindInstallation) {
    // Offset 20 in kEntry is where the value "i1" starts, so replacing two characters gives a
    // second record with id i2 and the same game id g1.
    auto state = parse_launcher_state("s", doc(R"({"schema":1,"installations":[)" + std::string(kEntry) + "," +
                                               std::string(kEntry).replace(20, 2, "i2") + "]}"));
    ASSERT_TRUE(state) << format_core_error(state.error());
    ASSERT_EQ(state->installations[1].installation_id, "i2");
    // find_installation matches game_id and returns the first match, as a pointer into the state.
    // Writing through it changes the stored record.
    auto found = find_installation(*state, "g1");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->installation_id, "i1") << "the first of two records with one game id";
    (*found)->channel = "changed";
    EXPECT_EQ(state->installations[0].channel, "changed") << "found for changing in place";

    // The match is exact: a prefix, a case change, a trailing space or an empty id all fail. The
    // const overload returns the same not-found error.
    for (const std::string_view id : {"g", "G1", "g1 ", ""}) {
        const LauncherState& read_only = *state;
        auto none = find_installation(read_only, id);
        ASSERT_FALSE(none) << id;
        EXPECT_EQ(format_core_error(none.error()), "not found: installation for game '" + std::string(id) + "'");
    }
}

// The path is install_path/versions/<build>/<exe>. A trailing slash on install_path adds no empty
// component, and a relative install path stays relative. An absolute executable path is returned
// unchanged, and an absolute build id discards install_path.
TEST(LauncherState, InstalledExecutablePath) {
    struct {
        std::string install, build, exe, expected;
    } cases[] = {
        {"/games/g", "b1", "bin/game", "/games/g/versions/b1/bin/game"},
        {"/games/g/", "b1", "game", "/games/g/versions/b1/game"},
        {"rel/g", "b1", "game", "rel/g/versions/b1/game"},
        {"/games/g", "b1", "/opt/other/game", "/opt/other/game"},
        {"/games/g", "/abs", "game", "/abs/game"},
    };
    for (const auto& c : cases) {
        InstallationRecord record;
        record.install_path = c.install;
        record.active_build_id = c.build;
        record.executable_path = c.exe;
        EXPECT_EQ(installed_executable_path(record), c.expected);
    }
}

// The reset clears health_state, last_ready_at, last_exit_state and startup_failures, and leaves
// both build ids untouched.
TEST(LauncherState, ResetInstallationHealth) {
    InstallationRecord record;
    record.active_build_id = "b2";
    record.previous_build_id = "b1";
    record.health_state = HealthState::NeedsRecovery;
    record.last_ready_at = 9;
    record.last_exit_state = "clean";
    record.startup_failures = {{"b1", 1, "x"}, {"b2", 2, "y"}};
    reset_installation_health(record);
    EXPECT_EQ(record.health_state, HealthState::Unknown);
    EXPECT_FALSE(record.last_ready_at);
    EXPECT_FALSE(record.last_exit_state);
    EXPECT_TRUE(record.startup_failures.empty());
    EXPECT_EQ(record.previous_build_id, "b1");
    EXPECT_EQ(record.active_build_id, "b2");
}

// Rules traced by the cases: every outcome sets last_exit_state. A ready launch sets Healthy and
// last_ready_at to now, and removes only the active build's failures. A clean exit that is not
// ready changes nothing else. A failure drops other builds' entries and entries older than now -
// 600000, keeping one exactly at the edge, then appends {active build, now, exit}.
TEST(LauncherState, RecordLaunchOutcome) {
    using F = StartupFailureRecord;
    struct Case {
        std::string label;
        bool ready;
        bool clean;
        u128 now;
        HealthState health_before;
        std::optional<std::string> previous;
        std::optional<u128> ready_at;
        std::vector<F> before;
        HealthState health_after;
        std::optional<u128> ready_at_after;
        std::vector<F> after;
    };
    // now is far above 600000, so now - 600001 in the cases cannot wrap around the unsigned type.
    const u128 now = 10'000'000;
    // A failure sets NeedsRecovery when three failures fall in the window, or at once when a
    // previous build exists and no ready time was ever recorded; NeedsRecovery is never cleared by
    // a failure. With now = 599999 the window start is clamped to 0, so failures at 0 and 1 plus
    // the new one make three. With now = 600000 the start is exactly 0, so only two failures count
    // and health stays Unknown.
    const Case cases[] = {
        {"ready removes only the active build's failures", true, false, now, HealthState::NeedsRecovery, "b0",
         std::nullopt, {{"b1", 1, "a"}, {"other", 2, "b"}, {"b1", 3, "c"}}, HealthState::Healthy, now,
         {{"other", 2, "b"}}},
        {"ready and clean follows the ready branch", true, true, now, HealthState::Unknown, std::nullopt, 5,
         {{"b1", 1, "a"}}, HealthState::Healthy, now, {}},
        {"clean changes nothing but the exit state", false, true, now, HealthState::NeedsRecovery, "b0", 5,
         {{"b1", 1, "a"}, {"other", 2, "b"}}, HealthState::NeedsRecovery, 5, {{"b1", 1, "a"}, {"other", 2, "b"}}},
        {"first failure of a healthy install", false, false, now, HealthState::Healthy, std::nullopt, std::nullopt,
         {}, HealthState::Healthy, std::nullopt, {{"b1", now, "exit"}}},
        {"failure drops other builds and old ones; edge of the window stays", false, false, now,
         HealthState::Healthy, std::nullopt, 5,
         {{"other", now, "o"}, {"b1", now - 600001, "old"}, {"b1", now - 600000, "edge"}}, HealthState::Healthy, 5,
         {{"b1", now - 600000, "edge"}, {"b1", now, "exit"}}},
        {"third failure in the window needs recovery", false, false, now, HealthState::Healthy, std::nullopt, 5,
         {{"b1", now - 100, "a"}, {"b1", now - 600000, "b"}}, HealthState::NeedsRecovery, 5,
         {{"b1", now - 100, "a"}, {"b1", now - 600000, "b"}, {"b1", now, "exit"}}},
        {"two failures of the build after an old one stay healthy", false, false, now, HealthState::Healthy,
         std::nullopt, 5, {{"b1", now - 600001, "a"}, {"b1", now - 5, "b"}}, HealthState::Healthy, 5,
         {{"b1", now - 5, "b"}, {"b1", now, "exit"}}},
        {"early clock: window starts at zero", false, false, 599'999, HealthState::Unknown, std::nullopt,
         std::nullopt, {{"b1", 0, "a"}, {"b1", 1, "b"}}, HealthState::NeedsRecovery, std::nullopt,
         {{"b1", 0, "a"}, {"b1", 1, "b"}, {"b1", 599'999, "exit"}}},
        {"window of exactly 600000 reaches zero", false, false, 600'000, HealthState::Unknown, std::nullopt,
         std::nullopt, {{"b1", 0, "a"}}, HealthState::Unknown, std::nullopt, {{"b1", 0, "a"}, {"b1", 600'000, "exit"}}},
        {"previous build and no ready time: first failure needs recovery", false, false, now, HealthState::Unknown,
         "b0", std::nullopt, {}, HealthState::NeedsRecovery, std::nullopt, {{"b1", now, "exit"}}},
        {"previous build with a ready time stays healthy", false, false, now, HealthState::Healthy, "b0", 5,
         {{"b1", now - 1, "a"}}, HealthState::Healthy, 5, {{"b1", now - 1, "a"}, {"b1", now, "exit"}}},
        {"recovery is never cleared by a failure", false, false, now, HealthState::NeedsRecovery, std::nullopt, 5,
         {}, HealthState::NeedsRecovery, 5, {{"b1", now, "exit"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Every case starts from active build b1 with last_exit_state "before". The check for
        // "exit" therefore proves that each branch writes it.
        InstallationRecord record;
        record.active_build_id = "b1";
        record.health_state = c.health_before;
        record.previous_build_id = c.previous;
        record.last_ready_at = c.ready_at;
        record.startup_failures = c.before;
        record.last_exit_state = "before";
        record_launch_outcome(record, c.ready, c.clean, "exit", c.now);
        EXPECT_EQ(record.last_exit_state, "exit");
        EXPECT_EQ(record.health_state, c.health_after);
        EXPECT_EQ(record.last_ready_at, c.ready_at_after);
        EXPECT_EQ(record.startup_failures, c.after);
    }
}

}  // namespace
}  // namespace ostrune
