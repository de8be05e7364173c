/*
 * Tests parse_cli by handing it word lists that follow the program name, checking which subcommand
 * record comes back, its defaults and values, and the exit code and text of each refusal. Four
 * small helpers sit between the tests and parse_cli: parse_words adds the program name, parsed and
 * parsed_as expect acceptance and a given record, and refused expects a CliExit. Help requests
 * come back through the same CliExit path with exit code 0 and their text in `out`, so the help
 * test also uses refused.
 */
#include "app/cli.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrune {
namespace {

using Args = std::vector<std::string>;

// The words are taken by value so the program name can be put in front as the first word, the one
// parse_cli skips like argv[0].
std::expected<Cli, CliExit> parse_words(Args words) {
    words.insert(words.begin(), "ostrune");
    return parse_cli(words);
}

// A refusal records a non-fatal failure with the exit code and error text, then returns a default
// Cli so the test goes on and its later checks fail instead of stopping it.
Cli parsed(Args words) {
    auto cli = parse_words(std::move(words));
    if (!cli) {
        ADD_FAILURE() << "refused (" << cli.error().exit_code << "): " << cli.error().err;
        return Cli{};
    }
    return *cli;
}

// Cli is a variant of subcommand records; when another alternative was parsed, the failure message
// gives its index and a default T is returned so the caller's checks still run.
template <class T>
T parsed_as(Args words) {
    const Cli cli = parsed(std::move(words));
    EXPECT_TRUE(std::holds_alternative<T>(cli)) << "another subcommand record, index " << cli.index();
    return std::holds_alternative<T>(cli) ? std::get<T>(cli) : T{};
}

// An accepted line records a failure and yields a default CliExit, whose code and text then fail
// the caller's checks.
CliExit refused(Args words) {
    auto cli = parse_words(std::move(words));
    EXPECT_FALSE(cli) << "accepted";
    return cli ? CliExit{} : cli.error();
}

// The three required options alone: every other field must hold its default, a threshold of 1, a
// grace of 300 ms, all flags off, all optional paths and texts unset, no root keys and no trailing
// arguments.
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

// Options come both as "--opt=value" and as "--opt value", in no fixed order, with the first "--"
// ending the options.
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
    // A value given as its own word keeps any '=' inside it.
    EXPECT_EQ(launch.origin_base, "https://cdn.example/a=b");
    // Repeated root keys are kept in the order given, b before a, not sorted.
    EXPECT_EQ(launch.root_public, (std::vector<std::filesystem::path>{"/k/b.pub", "/k/a.pub"}));
    EXPECT_EQ(launch.root_threshold, 0u);
    EXPECT_EQ(launch.metadata_state, std::filesystem::path("/meta"));
    // The largest 64-bit unsigned value, 2^64 - 1, is accepted; one more is refused in
    // UsageErrorsNameWhatIsWrong.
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

// run-core defaults are a 10000 ms health timeout and 3 confirmed starts; both accept 0, and a
// final "--" with nothing after it leaves the arguments empty.
TEST(CommandLine, OtherSubcommandRecords) {
    const auto plan = parsed_as<LaunchPlan>({"launch-plan", "--plan", "p.json", "--", "a", "b"});
    EXPECT_EQ(plan.plan, "p.json");
    EXPECT_EQ(plan.args, (Args{"a", "b"}));

    // Words after "--" that look like run-core options are passed through as arguments, not
    // parsed.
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

// Path fields keep whatever bytes they are given, while text fields and trailing arguments must be
// valid UTF-8.
TEST(CommandLine, PathsKeepTheirBytesAndTextMustBeUtf8) {
    const std::string invalid = "st\xff\xfe.json";
    const auto resolve = parsed_as<Resolve>({"resolve", "--state", invalid, "--game-id", "caf\xc3\xa9"});
    // native() yields the raw bytes, so this checks the path was stored without any conversion.
    EXPECT_EQ(resolve.state.native(), invalid);
    EXPECT_EQ(resolve.game_id, "caf\xc3\xa9");

    // Each line has one invalid byte sequence, in a text option or in a trailing argument, and
    // must be refused with exit code 2 and a message that mentions UTF-8.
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

// Each case is one fault, and every refusal must give exit code 2, leave stdout empty, name the
// fault in its message and add the usage line and a pointer to --help.
TEST(CommandLine, UsageErrorsNameWhatIsWrong) {
    const Args base{"launch", "--state", "s", "--data-dir", "d", "--game-id", "g"};
    // Builds a line from the valid launch base plus `extra`, so the appended words are the only
    // fault.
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
    // For the numbers, 4294967296 is refused for --root-threshold, and 18446744073709551616 (2^64)
    // for --refresh-grace-ms, just past the value accepted in LaunchEveryOptionInBothSpellings;
    // negative, hex and fractional text is refused too.
    for (const auto& c : cases) {
        const CliExit exit = refused(c.words);
        // The first word, the subcommand or option, tells which case failed.
        EXPECT_EQ(exit.exit_code, 2) << c.words.front();
        EXPECT_TRUE(exit.out.empty());
        EXPECT_NE(exit.err.find(c.expected), std::string::npos) << "want '" << c.expected << "' in:\n" << exit.err;
        EXPECT_NE(exit.err.find("Usage: ostrune"), std::string::npos) << exit.err;
        EXPECT_NE(exit.err.find("--help"), std::string::npos) << exit.err;
    }
}

// "--option=" and "--option ''" are the same empty value for every option
// that takes one, wherever it stands: it never takes the next word.
TEST(CommandLine, EmptyValueAfterEqualsIsAValue) {
    using Field = std::function<std::optional<std::string>(const Cli&)>;
    // Turns an optional path into its native text so path and text fields compare the same way,
    // unset staying nullopt.
    auto path = [](const std::optional<std::filesystem::path>& p) {
        return p ? std::optional<std::string>(p->native()) : std::nullopt;
    };
    // std::get throws when another record was parsed, and the test then fails with that exception.
    auto launch = [](const Cli& cli) -> const Launch& { return std::get<Launch>(cli); };
    // Builds the field reader for an optional path member from a pointer to it.
    auto launch_path = [&](std::optional<std::filesystem::path> Launch::*field) -> Field {
        return [=](const Cli& c) { return path(launch(c).*field); };
    };
    auto launch_text = [&](std::optional<std::string> Launch::*field) -> Field {
        return [=](const Cli& c) { return launch(c).*field; };
    };
    const Args launch_line{"launch", "--state", "s", "--data-dir", "d", "--game-id", "g"};
    // `others.front()` is the subcommand and the rest of `others` the remainder of a valid line;
    // `field` reads back the value given to `option`.
    struct Case {
        Args others;  // the rest of a valid command line, subcommand first
        std::string option;
        Field field;
    } cases[] = {
        {{"launch-plan"}, "--plan", [](const Cli& c) { return std::get<LaunchPlan>(c).plan.native(); }},
        {{"launch", "--data-dir", "d", "--game-id", "g"}, "--state",
         [&](const Cli& c) { return launch(c).state.native(); }},
        {{"launch", "--state", "s", "--game-id", "g"}, "--data-dir",
         [&](const Cli& c) { return launch(c).data_dir.native(); }},
        {{"launch", "--state", "s", "--data-dir", "d"}, "--game-id",
         [&](const Cli& c) { return launch(c).game_id; }},
        {launch_line, "--core", launch_path(&Launch::core)},
        {launch_line, "--artifact-store", launch_path(&Launch::artifact_store)},
        {launch_line, "--origin-base", launch_text(&Launch::origin_base)},
        {launch_line, "--root-public",
         [&](const Cli& c) {
             // The option is given once here, so exactly one root key must come back; any other
             // count gives nullopt, which fails the comparison.
             const auto& roots = launch(c).root_public;
             return roots.size() == 1 ? std::optional<std::string>(roots.front().native()) : std::nullopt;
         }},
        {launch_line, "--metadata-state", launch_path(&Launch::metadata_state)},
        {launch_line, "--crashpad-handler", launch_path(&Launch::crashpad_handler)},
        {launch_line, "--crash-upload-url", launch_text(&Launch::crash_upload_url)},
        {launch_line, "--crash-upload-token-file", launch_path(&Launch::crash_upload_token_file)},
        {launch_line, "--lifecycle-events", launch_path(&Launch::lifecycle_events)},
        {launch_line, "--install-plan", launch_path(&Launch::install_plan)},
        {{"resolve", "--game-id", "g"}, "--state", [](const Cli& c) { return std::get<Resolve>(c).state.native(); }},
        {{"resolve", "--state", "s"}, "--game-id", [](const Cli& c) { return std::get<Resolve>(c).game_id; }},
        {{"resolve-core"}, "--platform-dir",
         [](const Cli& c) { return std::get<ResolveCore>(c).platform_dir.native(); }},
        {{"run-core"}, "--platform-dir", [](const Cli& c) { return std::get<RunCore>(c).platform_dir.native(); }},
    };
    // Each case yields four lines, two spellings times two positions; for --core, "launch --core=
    // --state s ..." and "launch --state s ... --core ''".
    for (const auto& c : cases) {
        // The words after the subcommand, between which the empty value is placed first or last.
        const Args rest(std::next(c.others.begin()), c.others.end());
        // First, where CLI11 by itself would take the next word as the value,
        // and last.
        for (const Args& spelled : {Args{c.option + "="}, Args{c.option, ""}}) {
            for (const bool first : {true, false}) {
                Args words{c.others.front()};
                if (first) words.insert(words.end(), spelled.begin(), spelled.end());
                words.insert(words.end(), rest.begin(), rest.end());
                if (!first) words.insert(words.end(), spelled.begin(), spelled.end());
                const auto cli = parse_words(words);
                // The streamed message, and so cli.error(), is only evaluated when the expectation
                // fails, that is when cli holds an error.
                EXPECT_TRUE(cli) << spelled.front() << (first ? " first" : " last") << ":\n" << cli.error().err;
                if (!cli) continue;
                EXPECT_EQ(c.field(*cli), std::optional<std::string>("")) << spelled.front();
            }
        }
    }

    // The empty text is no number: the same usage error in both spellings.
    const Args run_core_line{"run-core", "--platform-dir", "p"};
    // The numeric options refuse the empty text, and both spellings must give exactly the same
    // message.
    for (const auto& [others, option] : {std::pair{launch_line, "--root-threshold"},
                                         std::pair{launch_line, "--refresh-grace-ms"},
                                         std::pair{run_core_line, "--health-timeout-ms"},
                                         std::pair{run_core_line, "--confirm-starts-required"}}) {
        Args words = others;
        words.push_back(std::string(option) + "=");
        const CliExit equals = refused(words);
        EXPECT_EQ(equals.exit_code, 2) << option;
        EXPECT_NE(equals.err.find("invalid value ''"), std::string::npos) << equals.err;
        // Turns "--opt=" into "--opt" followed by an empty word, the other spelling of the same
        // empty value.
        words.back() = option;
        words.push_back("");
        EXPECT_EQ(refused(words).err, equals.err) << option;
    }

    // A flag takes no value, not even the empty one.
    for (const auto& [others, flag] : {std::pair{launch_line, "--allow-local-dev-launch"},
                                       std::pair{launch_line, "--open-management-on-failure"},
                                       std::pair{launch_line, "--manage"}, std::pair{launch_line, "--repair"},
                                       std::pair{run_core_line, "--help"}, std::pair{Args{}, "--version"}}) {
        // Flags include --help on run-core and the top-level --version, which stands alone on its
        // line; each refuses "--flag=" naming the empty value.
        Args words = others;
        words.push_back(std::string(flag) + "=");
        const CliExit exit = refused(words);
        EXPECT_EQ(exit.exit_code, 2) << flag;
        EXPECT_NE(exit.err.find("unexpected value '' for '" + std::string(flag) + "'"), std::string::npos)
            << exit.err;
    }

    // Repeated, the empty value keeps its place in the list.
    const auto roots = parsed_as<Launch>(
        {"launch", "--root-public=", "--state", "s", "--root-public", "a", "--data-dir", "d", "--game-id", "g",
         "--root-public="});
    EXPECT_EQ(roots.root_public, (std::vector<std::filesystem::path>{"", "a", ""}));
}

// Each name is searched for from where the previous one was found, so the test checks order as
// well as presence; "launch " with its space avoids matching launch-plan.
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

    // "help launch" and "launch --help" must print the same text.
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
    // resolve takes no trailing arguments, as its refusal of "-- x" shows, so its help must not
    // show the trailing-arguments marker.
    EXPECT_EQ(refused({"help", "resolve"}).out.find("[-- <ARGS>...]"), std::string::npos);
}

}  // namespace
}  // namespace ostrune
