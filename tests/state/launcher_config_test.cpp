/*
 * Tests parsing and loading of the launcher config: the built-in defaults and how they are written
 * back as JSON, documents with and without a schema, sections given as objects or as positional
 * arrays, duplicate keys, and the exact message for each rejected document. A document with no
 * schema or schema 0 is legacy and gets defaults for missing members, while schema 1 must spell
 * out every required field. The load test fixes the fallback order: config.json, then
 * config.json.bak when the main file is absent, then built-in defaults, with any other read error
 * returned as it is.
 */
#include "core/state/launcher_config.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/platform/paths.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

// Parses the text as one whole JSON document; a parse failure is reported as a test failure and
// yields an empty JsonValue, so the case still reaches the config parser and its own assertion.
JsonValue doc(std::string_view text) {
    auto parsed = parse_json(text, ParseMode::Document);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    return parsed ? *parsed : JsonValue();
}

// The network member with its four required booleans at their default values, spliced into schema
// 1 documents that need a valid network section to reach the check a case is about.
constexpr std::string_view kNetwork =
    R"("network":{"p2p_active_download_enabled":false,"background_seeding_enabled":false,)"
    R"("p2p_disabled_on_metered_networks":true,"p2p_disabled_on_battery":true})";

// Builds a crash section with the given upload flag and consent fields; its withdrawal history
// stays empty, as in CrashConfig{}.
CrashConfig crash_with(bool upload, std::optional<std::string> version = std::nullopt,
                       std::optional<std::uint64_t> time = std::nullopt) {
    CrashConfig crash;
    crash.upload_enabled = upload;
    crash.consent_notice_version = std::move(version);
    crash.consent_timestamp_unix = time;
    return crash;
}

TEST(LauncherConfig, BuiltInDefaults) {
    const LauncherConfig config;
    EXPECT_EQ(config.schema, 1u);
    EXPECT_FALSE(config.network.p2p_active_download_enabled);
    EXPECT_FALSE(config.network.background_seeding_enabled);
    EXPECT_TRUE(config.network.p2p_disabled_on_metered_networks);
    EXPECT_TRUE(config.network.p2p_disabled_on_battery);
    // None of the four optional network fields may be set by default.
    EXPECT_FALSE(config.network.consent_notice_version || config.network.consent_timestamp_unix ||
                 config.network.download_bandwidth_limit_bps || config.network.upload_bandwidth_limit_bps);
    EXPECT_TRUE(config.network.withdrawal_history.empty());
    EXPECT_EQ(config.crash, CrashConfig{});
    EXPECT_FALSE(config.crash.upload_enabled);
    // The default network section is written as its four booleans only.
    EXPECT_EQ(*dump_json(*to_json(NetworkConfig{}), false),
              R"({"p2p_active_download_enabled":false,"background_seeding_enabled":false,)"
              R"("p2p_disabled_on_metered_networks":true,"p2p_disabled_on_battery":true})");
    // Unset optional fields are left out when writing, but the crash withdrawal history is written
    // even when empty, unlike the network one.
    EXPECT_EQ(*dump_json(*to_json(CrashConfig{}), false), R"({"upload_enabled":false,"withdrawal_history":[]})");
}

TEST(LauncherConfig, ParsesCurrentAndLegacyDocuments) {
    NetworkConfig battery_off;
    battery_off.p2p_disabled_on_battery = false;
    NetworkConfig full_network;
    full_network.p2p_active_download_enabled = true;
    full_network.consent_notice_version = "n1";
    full_network.consent_timestamp_unix = 7;
    // Records list the notice version, consent time and withdrawn time in that order; the second
    // has only a withdrawal time, matching the object form {"withdrawn_timestamp_unix":3} in the
    // document below.
    full_network.withdrawal_history = {{"n0", 1, 2}, {std::nullopt, std::nullopt, 3}};
    // The largest 64-bit value must round-trip without loss, and a limit of 0 must stay set rather
    // than count as absent.
    full_network.download_bandwidth_limit_bps = 18446744073709551615u;
    full_network.upload_bandwidth_limit_bps = 0;
    // An empty version and a zero timestamp are present values, distinct from nullopt.
    CrashConfig full_crash = crash_with(true, "", 0);
    full_crash.withdrawal_history = {{"c0", 4, 5}};

    // Each text must parse to exactly the expected config. In the array form, positions follow the
    // written field order: [false,false,null,null,true,false] sets p2p_disabled_on_battery, the
    // sixth member, to false, which gives battery_off. Trailing members may be left off, down to
    // six for network and one for crash.
    struct {
        std::string text;
        LauncherConfig expected;
    } cases[] = {
        {"{}", LauncherConfig{}},
        {R"({"schema":0})", LauncherConfig{}},
        {R"({"crash":{"upload_enabled":true}})", {1, {}, crash_with(true)}},
        {R"({"crash":{}})", {1, {}, crash_with(false)}},
        {R"({"crash":{"consent_notice_version":"v","consent_timestamp_unix":3}})", {1, {}, crash_with(false, "v", 3)}},
        {R"({"network":{"p2p_disabled_on_battery":false}})", {1, battery_off, {}}},
        {R"({"network":{}, "unknown": [1, {"x": null}]})", LauncherConfig{}},
        {"{\"schema\":1," + std::string(kNetwork) + "}", LauncherConfig{}},
        {R"({"schema":1,"network":[false,false,null,null,true,true]})", LauncherConfig{}},
        {R"({"schema":1,"network":[false,false,null,null,true,true,[],null,null],"crash":[false]})", LauncherConfig{}},
        {R"({"schema":1,"crash":{"upload_enabled":true},"network":[false,false,null,null,true,false]})",
         {1, battery_off, crash_with(true)}},
        {R"({"schema":1,"network":{"p2p_active_download_enabled":true,"background_seeding_enabled":false,)"
         R"("consent_notice_version":"n1","consent_timestamp_unix":7,"p2p_disabled_on_metered_networks":true,)"
         R"("p2p_disabled_on_battery":true,"withdrawal_history":[["n0",1,2],{"withdrawn_timestamp_unix":3}],)"
         R"("download_bandwidth_limit_bps":18446744073709551615,"upload_bandwidth_limit_bps":0},)"
         R"("crash":{"upload_enabled":true,"consent_notice_version":"","consent_timestamp_unix":0,)"
         R"("withdrawal_history":[{"consent_notice_version":"c0","consent_timestamp_unix":4,"withdrawn_timestamp_unix":5}]}})",
         {1, full_network, full_crash}},
        // The later of two equal keys counts.
        {R"({"crash":{"upload_enabled":true},"crash":{"upload_enabled":false}})", {1, {}, crash_with(false)}},
        {R"({"schema":1,"crash":{"upload_enabled":false,"upload_enabled":true},)" + std::string(kNetwork) + "}",
         {1, {}, crash_with(true)}},
    };
    // The path given here is the one that appears in JSON error messages.
    for (const auto& c : cases) {
        auto config = parse_launcher_config("/data/config.json", doc(c.text));
        ASSERT_TRUE(config) << c.text << ": " << format_core_error(config.error());
        EXPECT_EQ(*config, c.expected) << c.text;
    }
}

// Each document must be refused with exactly this formatted message, so rewording an error breaks
// these cases.
TEST(LauncherConfig, Errors) {
    const std::string network(kNetwork);
    // 4294967296 is one past the 32-bit maximum and fails the range check, while 4294967295 fits
    // and is refused only as an unsupported version.
    struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"[]", "invalid state: config.json must be a JSON object"},
        {"null", "invalid state: config.json must be a JSON object"},
        {R"({"schema":-1})", "invalid state: config.json schema must be an unsigned integer"},
        {R"({"schema":"1"})", "invalid state: config.json schema must be an unsigned integer"},
        {R"({"schema":1.0})", "invalid state: config.json schema must be an unsigned integer"},
        {R"({"schema":null})", "invalid state: config.json schema must be an unsigned integer"},
        {R"({"schema":4294967296})", "invalid state: config.json schema exceeds supported range"},
        {R"({"schema":2})", "invalid state: unsupported config.json schema 2"},
        {R"({"schema":4294967295})", "invalid state: unsupported config.json schema 4294967295"},
        {R"({"network":null})", "invalid state: config.json network must be a JSON object"},
        {R"({"network":[]})", "invalid state: config.json network must be a JSON object"},
        {R"({"crash":null})", "invalid state: config.json crash must be a JSON object"},
        {R"({"crash":[true]})", "invalid state: config.json crash must be a JSON object"},
        // A legacy document's present members keep their values, bad ones included.
        {R"({"network":{"p2p_disabled_on_battery":null}})",
         "JSON error at /data/config.json: invalid type: null, expected a boolean"},
        {R"({"crash":{"withdrawal_history":null}})",
         "JSON error at /data/config.json: invalid type: null, expected a sequence"},
        // A current document gets no defaults.
        {R"({"schema":1})", "JSON error at /data/config.json: missing field `network`"},
        {R"({"schema":1,"network":{"p2p_active_download_enabled":false,"background_seeding_enabled":false,)"
         R"("p2p_disabled_on_metered_networks":true}})",
         "JSON error at /data/config.json: missing field `p2p_disabled_on_battery`"},
        {R"({"schema":1,"crash":{},)" + network + "}", "JSON error at /data/config.json: missing field `upload_enabled`"},
        {R"({"schema":1,"network":[false,false,null,null,true]})",
         "JSON error at /data/config.json: invalid length 5, expected struct NetworkConfig with 9 elements"},
        {R"({"schema":1,"network":[false,false,null,null,true,true,[],null,null,1]})",
         "JSON error at /data/config.json: invalid length 10, expected struct NetworkConfig with 9 elements"},
        {R"({"schema":1,"crash":[],)" + network + "}",
         "JSON error at /data/config.json: invalid length 0, expected struct CrashConfig with 4 elements"},
        {R"({"schema":1,"crash":"on",)" + network + "}",
         "JSON error at /data/config.json: invalid type: string \"on\", expected struct CrashConfig"},
        {R"({"schema":1,"crash":{"upload_enabled":true,"consent_timestamp_unix":-1},)" + network + "}",
         "JSON error at /data/config.json: invalid value: integer `-1`, expected u64"},
        // A withdrawal without its time spoils the whole file, in either section.
        {R"({"network":{"withdrawal_history":[{"consent_notice_version":"v"}]}})",
         "JSON error at /data/config.json: missing field `withdrawn_timestamp_unix`"},
        {R"({"crash":{"withdrawal_history":[{}]}})",
         "JSON error at /data/config.json: missing field `withdrawn_timestamp_unix`"},
        {R"({"crash":{"withdrawal_history":[[null,null]]}})",
         "JSON error at /data/config.json: invalid length 2, expected struct ConsentWithdrawalRecord with 3 elements"},
    };
    // ASSERT stops at the first accepted document, since there would be no error to format.
    for (const auto& c : cases) {
        auto config = parse_launcher_config("/data/config.json", doc(c.text));
        ASSERT_FALSE(config) << c.text;
        EXPECT_EQ(format_core_error(config.error()), c.message) << c.text;
    }
}

// Runs in an empty temporary directory, so each step controls which of the two files exists.
TEST(LauncherConfig, LoadUsesBackupAndBuiltInDefaults) {
    test::TempDir dir;
    const auto path = dir / "config.json";

    // Neither file exists, so the built-in defaults are returned.
    auto built_in = load_launcher_config(path);
    ASSERT_TRUE(built_in) << format_core_error(built_in.error());
    EXPECT_EQ(*built_in, LauncherConfig{});

    // With the main file still missing, the backup is read, and as a legacy document its missing
    // members are defaulted.
    test::write_file(dir / "config.json.bak", R"({"crash":{"upload_enabled":true}})");
    auto from_backup = load_launcher_config(path);
    ASSERT_TRUE(from_backup) << format_core_error(from_backup.error());
    EXPECT_TRUE(from_backup->crash.upload_enabled);

    // Once the main file exists it is used even though the backup is valid, and its error is
    // returned instead of falling back.
    test::write_file(path, R"({"schema":2})");
    auto refused = load_launcher_config(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(format_core_error(refused.error()), "invalid state: unsupported config.json schema 2");

    // The backup's own error when the file is missing and the backup is not JSON.
    std::filesystem::remove(path);
    // The backup's parse error names the backup's path, not config.json.
    test::write_file(dir / "config.json.bak", "{");
    auto broken_backup = load_launcher_config(path);
    ASSERT_FALSE(broken_backup);
    EXPECT_EQ(broken_backup.error().kind, CoreError::Kind::Json);
    EXPECT_EQ(broken_backup.error().path, dir / "config.json.bak");

    // An unreadable file is returned unchanged, not taken for a missing one.
    std::filesystem::remove(dir / "config.json.bak");
    // A link to itself makes opening fail with ELOOP; that must come back as an I/O error on
    // config.json rather than be treated as a missing file and fall back to defaults.
    std::filesystem::create_symlink("config.json", path);
    auto loop = load_launcher_config(path);
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(loop.error().path, path);
    EXPECT_EQ(loop.error().os_error, ELOOP);
}

}  // namespace
}  // namespace ostrune
