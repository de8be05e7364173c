#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrune {
namespace {

using Args = std::vector<std::string>;

Cli parsed(Args words) {
    words.insert(words.begin(), "ostrune");
    auto cli = parse_cli(words);
    if (!cli) {
        ADD_FAILURE() << "refused (" << cli.error().exit_code << "): " << cli.error().err;
        return Cli{};
    }
    return *cli;
}

template <class T>
T parsed_as(Args words) {
    const Cli cli = parsed(std::move(words));
    EXPECT_TRUE(std::holds_alternative<T>(cli)) << "another subcommand record, index " << cli.index();
    return std::holds_alternative<T>(cli) ? std::get<T>(cli) : T{};
}

CliExit refused(Args words) {
    words.insert(words.begin(), "ostrune");
    auto cli = parse_cli(words);
    EXPECT_FALSE(cli) << "accepted";
    return cli ? CliExit{} : cli.error();
}

TEST(CommandLine, LaunchDefaults) {
    const auto launch = parsed_as<Launch>({"launch", "--state", "s.json", "--data-dir", "data", "--game-id", "g"});
    EXPECT_EQ(launch.state, "s.json");
    EXPECT_EQ(launch.data_dir, "data");
    EXPECT_EQ(launch.game_id, "g");
    EXPECT_EQ(launch.root_threshold, 1u);
    EXPECT_EQ(launch.refresh_grace_ms, 300u);
    EXPECT_FALSE(launch.allow_local_dev_launch);
    EXPECT_FALSE(launch.open_management_on_failure);
    EXPECT_FALSE(launch.manage);
    EXPECT_FALSE(launch.repair);
    EXPECT_FALSE(launch.core || launch.artifact_store || launch.origin_base || launch.metadata_state ||
                 launch.crashpad_handler || launch.crash_upload_url || launch.crash_upload_token_file ||
                 launch.lifecycle_events || launch.install_plan);
    EXPECT_TRUE(launch.root_public.empty());
    EXPECT_TRUE(launch.args.empty());
}

TEST(CommandLine, LaunchEveryOptionInBothSpellings) {
    const auto launch = parsed_as<Launch>({
        "launch", "--state=/s.json", "--data-dir", "/data", "--game-id=g1", "--core", "/bin/velkorr",
        "--artifact-store=/store", "--origin-base", "https://cdn.example/a=b", "--root-public", "/k/b.pub",
        "--root-threshold=0", "--root-public=/k/a.pub", "--metadata-state", "/meta",
        "--refresh-grace-ms", "18446744073709551615", "--allow-local-dev-launch", "--crashpad-handler", "/h",
        "--crash-upload-url", "https://crash.example", "--crash-upload-token-file", "/token",
        "--lifecycle-events", "/events.jsonl", "--install-plan", "/plan.json", "--open-management-on-failure",
        "--manage", "--repair", "--", "--state", "x", "--", "-h",
    });
    EXPECT_EQ(launch.state, "/s.json");
    EXPECT_EQ(launch.data_dir, "/data");
    EXPECT_EQ(launch.game_id, "g1");
    EXPECT_EQ(launch.core, std::filesystem::path("/bin/velkorr"));
    EXPECT_EQ(launch.artifact_store, std::filesystem::path("/store"));
    EXPECT_EQ(launch.origin_base, "https://cdn.example/a=b");
    EXPECT_EQ(launch.root_public, (std::vector<std::filesystem::path>{"/k/b.pub", "/k/a.pub"}));
    EXPECT_EQ(launch.root_threshold, 0u);
    EXPECT_EQ(launch.metadata_state, std::filesystem::path("/meta"));
    EXPECT_EQ(launch.refresh_grace_ms, 18446744073709551615u);
    EXPECT_TRUE(launch.allow_local_dev_launch);
    EXPECT_EQ(launch.crashpad_handler, std::filesystem::path("/h"));
    EXPECT_EQ(launch.crash_upload_url, "https://crash.example");
    EXPECT_EQ(launch.crash_upload_token_file, std::filesystem::path("/token"));
    EXPECT_EQ(launch.lifecycle_events, std::filesystem::path("/events.jsonl"));
    EXPECT_EQ(launch.install_plan, std::filesystem::path("/plan.json"));
    EXPECT_TRUE(launch.open_management_on_failure);
    EXPECT_TRUE(launch.manage);
    EXPECT_TRUE(launch.repair);
    // Only the first "--" separates; the rest are plain words.
    EXPECT_EQ(launch.args, (Args{"--state", "x", "--", "-h"}));
}

TEST(CommandLine, OtherSubcommandRecords) {
    const auto plan = parsed_as<LaunchPlan>({"launch-plan", "--plan", "p.json", "--", "a", "b"});
    EXPECT_EQ(plan.plan, "p.json");
    EXPECT_EQ(plan.args, (Args{"a", "b"}));

    const auto run = parsed_as<RunCore>({"run-core", "--platform-dir", "/platform", "--", "--ui", "--state", "/s"});
    EXPECT_EQ(run.platform_dir, "/platform");
    EXPECT_EQ(run.health_timeout_ms, 10000u);
    EXPECT_EQ(run.confirm_starts_required, 3u);
    EXPECT_EQ(run.args, (Args{"--ui", "--state", "/s"}));

    const auto tuned = parsed_as<RunCore>(
        {"run-core", "--confirm-starts-required", "0", "--platform-dir", "p", "--health-timeout-ms=0", "--"});
    EXPECT_EQ(tuned.health_timeout_ms, 0u);
    EXPECT_EQ(tuned.confirm_starts_required, 0u);
    EXPECT_TRUE(tuned.args.empty());

    // Values that happen to be subcommand names, or begin with a dash after '=', are values.
    const auto resolve = parsed_as<Resolve>({"resolve", "--state", "launch", "--game-id=-run-core"});
    EXPECT_EQ(resolve.state, "launch");
    EXPECT_EQ(resolve.game_id, "-run-core");

    EXPECT_EQ(parsed_as<ResolveCore>({"resolve-core", "--platform-dir", "/p"}).platform_dir, "/p");
}

TEST(CommandLine, PathsKeepTheirBytesAndTextMustBeUtf8) {
    const std::string invalid = "st\xff\xfe.json";
    const auto resolve = parsed_as<Resolve>({"resolve", "--state", invalid, "--game-id", "caf\xc3\xa9"});
    EXPECT_EQ(resolve.state.native(), invalid);
    EXPECT_EQ(resolve.game_id, "caf\xc3\xa9");

    for (const Args& words : {
             Args{"resolve", "--state", "s", "--game-id", "\xff"},
             Args{"launch", "--state", "s", "--data-dir", "d", "--game-id", "g", "--origin-base", "\xc3"},
             Args{"run-core", "--platform-dir", "p", "--", "ok", "\xed\xa0\x80"},
         }) {
        const CliExit exit = refused(words);
        EXPECT_EQ(exit.exit_code, 2);
        EXPECT_NE(exit.err.find("UTF-8"), std::string::npos) << exit.err;
        // The message itself stays valid text.
        EXPECT_EQ(exit.err.find('\xff'), std::string::npos);
    }
}

TEST(CommandLine, UsageErrorsNameWhatIsWrong) {
    const Args base{"launch", "--state", "s", "--data-dir", "d", "--game-id", "g"};
    auto with = [&](Args extra) {
        Args words = base;
        words.insert(words.end(), extra.begin(), extra.end());
        return words;
    };
    struct Case {
        Args words;
        std::string expected;
    } cases[] = {
        {{"launch", "--state", "s", "--data-dir", "d"}, "--game-id"},
        {with({"--state", "t"}), "'--state <STATE>' cannot be used multiple times"},
        {with({"--manage", "--manage"}), "'--manage' cannot be used multiple times"},
        {with({"--manage=true"}), "unexpected value 'true' for '--manage'"},
        {with({"--repair=false"}), "unexpected value 'false' for '--repair'"},
        {with({"--root-threshold", "4294967296"}), "invalid value '4294967296'"},
        {with({"--root-threshold", "-1"}), "invalid value '-1'"},
        {with({"--root-threshold=0x1"}), "invalid value '0x1'"},
        {with({"--refresh-grace-ms", "1.5"}), "invalid value '1.5'"},
        {with({"--refresh-grace-ms", "18446744073709551616"}), "invalid value '18446744073709551616'"},
        {with({"--core"}), "a value is required for '--core <CORE>'"},
        {with({"--core="}), "a value is required for '--core <CORE>'"},
        {{"launch", "--state", "--data-dir", "d", "--game-id", "g"}, "a value is required for '--state <STATE>'"},
        {with({"--stat", "x"}), "a similar argument exists: '--state'"},
        {with({"--version"}), "unexpected argument '--version'"},
        {with({"stray"}), "unexpected argument 'stray'"},
        {{"launch-plan", "--plan", "p", "x"}, "unexpected argument 'x'"},
        {{"resolve", "--state", "s", "--game-id", "g", "--", "x"}, "unexpected argument 'x'"},
        {{"lanch", "--state", "s"}, "a similar subcommand exists: 'launch'"},
        {{"frobnicate"}, "unrecognized subcommand 'frobnicate'"},
        {{"help", "reslove"}, "a similar subcommand exists: 'resolve'"},
        {{"--", "launch"}, "subcommand"},
        {{"--bogus"}, "unexpected argument '--bogus'"},
        {{"--version=1"}, "unexpected value '1' for '--version'"},
    };
    for (const auto& c : cases) {
        const CliExit exit = refused(c.words);
        EXPECT_EQ(exit.exit_code, 2) << c.words.front();
        EXPECT_TRUE(exit.out.empty());
        EXPECT_NE(exit.err.find(c.expected), std::string::npos) << "want '" << c.expected << "' in:\n" << exit.err;
        EXPECT_NE(exit.err.find("Usage: ostrune"), std::string::npos) << exit.err;
        EXPECT_NE(exit.err.find("--help"), std::string::npos) << exit.err;
    }
}

TEST(CommandLine, HelpListsSubcommandsAndOptionsInOrder) {
    const CliExit top = refused({"--help"});
    ASSERT_EQ(top.exit_code, 0);
    std::size_t at = 0;
    for (const char* name : {"Small fast-path game launcher stub", "launch-plan", "launch ", "resolve ",
                             "resolve-core", "run-core"}) {
        const std::size_t found = top.out.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << " in order in:\n" << top.out;
        at = found;
    }

    const CliExit launch = refused({"help", "launch"});
    ASSERT_EQ(launch.exit_code, 0);
    EXPECT_EQ(launch.out, refused({"launch", "--help"}).out);
    at = 0;
    for (const char* name :
         {"Launch an installed game from state.json", "[-- <ARGS>...]", "--state <STATE>", "--data-dir <DATA_DIR>",
          "--game-id <GAME_ID>", "--core <CORE>", "--artifact-store <ARTIFACT_STORE>",
          "--origin-base <ORIGIN_BASE>", "--root-public <ROOT_PUBLIC>", "--root-threshold <ROOT_THRESHOLD>",
          "--metadata-state <METADATA_STATE>", "--refresh-grace-ms <REFRESH_GRACE_MS>", "--allow-local-dev-launch",
          "--crashpad-handler <CRASHPAD_HANDLER>", "--crash-upload-url <CRASH_UPLOAD_URL>",
          "--crash-upload-token-file <CRASH_UPLOAD_TOKEN_FILE>", "--lifecycle-events <LIFECYCLE_EVENTS>",
          "--install-plan <INSTALL_PLAN>", "--open-management-on-failure", "--manage", "--repair"}) {
        const std::size_t found = launch.out.find(name, at);
        ASSERT_NE(found, std::string::npos) << name << " in order in:\n" << launch.out;
        at = found;
    }
    // A flag is never shown with a value it would refuse.
    EXPECT_EQ(launch.out.find("--manage="), std::string::npos);
    EXPECT_EQ(refused({"help", "resolve"}).out.find("[-- <ARGS>...]"), std::string::npos);
}

}  // namespace
}  // namespace ostrune
