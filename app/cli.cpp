// The only translation unit that sees CLI11: it is slow to compile, and its
// loose conversions and error order need the checks kept here.
#include "app/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "app/cli_values.hpp"
#include "core/platform/core_error.hpp"
#include "core/platform/utf8.hpp"

namespace ostrune {
namespace {

// The program name starts the usage and help paths and the version text; kAbout is the root
// description shown in help.
constexpr std::string_view kCommandName = "ostrune";
constexpr std::string_view kAbout = "Small fast-path game launcher stub";

// Subcommands whose words after `--` are their trailing arguments.
constexpr std::array<std::string_view, 3> kTrailingSubcommands{"launch-plan", "launch", "run-core"};

// A linear look-up in the three names above. Both the help usage line and parse_cli's refusal of
// words after '--' depend on it, so a new subcommand that forwards arguments must be added to
// kTrailingSubcommands.
bool takes_trailing(std::string_view subcommand) {
    return std::ranges::find(kTrailingSubcommands, subcommand) != kTrailingSubcommands.end();
}

// CLI11's help, with the trailing arguments shown in the usage line: they
// never reach CLI11, so it cannot know about them.
class Formatter : public CLI::Formatter {
public:
    // Only subcommand usage lines change. A line ending in a newline gets ' [-- <ARGS>...]'
    // inserted just before that newline, and a line without one is left as CLI11 built it.
    std::string make_usage(const CLI::App* app, std::string name) const override {
        std::string usage = CLI::Formatter::make_usage(app, std::move(name));
        if (app->get_parent() != nullptr && takes_trailing(app->get_name()) && usage.ends_with('\n')) {
            usage.insert(usage.size() - 1, " [-- <ARGS>...]");
        }
        return usage;
    }

    // A blank line between the about text and the usage line.
    std::string make_description(const CLI::App* app) const override {
        // An empty description stays empty, so a command with no about text gets no extra blank
        // line.
        std::string description = CLI::Formatter::make_description(app);
        return description.empty() ? description : description + "\n";
    }

    // Flags show no value and no default: "--manage=false" would read as a
    // spelling that the command line refuses.
    std::string make_option_opts(const CLI::Option* opt) const override {
        // A flag expects no item and shows nothing. Every other option lists its value name, then
        // any default, '...' when it may repeat, and REQUIRED; --root-threshold gives '
        // <ROOT_THRESHOLD> [default: 1]'.
        if (opt->get_items_expected_max() == 0) return {};
        std::string opts = " " + opt->get_type_name();
        if (!opt->get_default_str().empty()) opts += " [default: " + opt->get_default_str() + "]";
        if (opt->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll) opts += " ...";
        if (opt->get_required()) opts += " REQUIRED";
        return opts;
    }
};

// ---- the command definition ------------------------------------------------

enum class ValueType { Path, Text, U32, U64 };

// Upper-cases byte by byte through unsigned char, so bytes above 0x7F never reach toupper as
// negative values; "data_dir" becomes "<DATA_DIR>".
std::string value_name(std::string_view field) {
    std::string name(field);
    std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return "<" + name + ">";
}

// Command-line words are echoed in messages through this, since paths may hold bytes that are not
// UTF-8.
std::string shown(std::string_view bytes) { return lossy_utf8(bytes); }

// Validators return an empty text for a good value. Their description stays
// empty: CLI11 appends it to the value name in the help.
template <class Parse>
CLI::Validator number_validator(Parse parse, std::string_view max) {
    // The bound is copied into the lambda as a std::string, so the validator owns it. A rejected
    // word gives, for example, "invalid value '12x': expected a decimal integer from 0 to
    // 4294967295".
    return CLI::Validator(
        [parse, max = std::string(max)](std::string& value) {
            return parse(value) ? std::string()
                                : "invalid value '" + shown(value) + "': expected a decimal integer from 0 to " + max;
        },
        "");
}

// Text values must be valid UTF-8, and the number types must parse strictly within range. Path
// values accept any bytes, so they fall through to a validator that never objects.
CLI::Validator value_validator(ValueType type) {
    switch (type) {
        case ValueType::Text:
            return CLI::Validator(
                [](std::string& value) {
                    return is_valid_utf8(value) ? std::string() : std::string("invalid UTF-8 was detected");
                },
                "");
        case ValueType::U32:
            // The bounds quoted are the largest uint32_t and uint64_t values, the same ranges the
            // strict parsers accept.
            return number_validator(parse_u32_strict, "4294967295");
        case ValueType::U64:
            return number_validator(parse_u64_strict, "18446744073709551615");
        case ValueType::Path:
            break;
    }
    return CLI::Validator([](std::string&) { return std::string(); }, "");
}

// Shared setup for every valued option. The field name becomes the help placeholder, a second use
// is an error under Throw (prescan reports it first, in its own words), and the value is checked
// by its type's validator.
CLI::Option* add_value(CLI::App& sub, const std::string& option, std::string_view field, ValueType type) {
    CLI::Option* opt = sub.add_option(option);
    opt->type_name(value_name(field));
    opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    opt->check(value_validator(type));
    return opt;
}

// CLI11 reports the option as missing when it is absent; extraction still goes through raw_value.
CLI::Option* add_required(CLI::App& sub, const std::string& option, std::string_view field, ValueType type) {
    return add_value(sub, option, field, type)->required();
}

// raw_value returns this text when the option is not given, so it must parse under the option's
// type; "1", "300", "10000" and "3" all do.
CLI::Option* add_defaulted(CLI::App& sub, const std::string& option, std::string_view field, ValueType type,
                           const std::string& default_text) {
    return add_value(sub, option, field, type)->default_val(default_text);
}

// TakeAll keeps every occurrence in order. allow_extra_args(false) limits each occurrence to the
// one word prescan paired with it, so two keys need two --root-public options.
CLI::Option* add_repeatable(CLI::App& sub, const std::string& option, std::string_view field, ValueType type) {
    return add_value(sub, option, field, type)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
}

// Switches default to "false", the text flag_value reads when a switch is absent.
// disable_flag_override stops CLI11 from accepting '--flag=value', which prescan already refuses
// with its own message.
CLI::Option* add_switch(CLI::App& sub, const std::string& flag) {
    return sub.add_flag(flag)
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
        ->disable_flag_override()
        ->default_val("false");
}

// Builds a fresh tree on each call, owned by parse_cli for one parse. Extraction looks options up
// by the names given here, so a renamed option must change in both places; a misspelt name in
// extraction is simply never found.
std::unique_ptr<CLI::App> build_cli_command() {
    auto app = std::make_unique<CLI::App>(std::string(kAbout), std::string(kCommandName));
    // Set before the subcommands are added: they copy the parent's formatter.
    app->formatter(std::make_shared<Formatter>());
    app->set_version_flag("-V,--version", std::string(kCommandName) + " " + OSTRUNE_VERSION);
    // CLI11 rejects a run that names no subcommand; parse_cli checks the selection again after
    // parsing.
    app->require_subcommand(1);

    CLI::App& plan = *app->add_subcommand("launch-plan", "Launch the game described by an installed release plan");
    add_required(plan, "--plan", "plan", ValueType::Path);

    CLI::App& launch = *app->add_subcommand("launch", "Launch an installed game from state.json");
    add_required(launch, "--state", "state", ValueType::Path);
    add_required(launch, "--data-dir", "data_dir", ValueType::Path);
    add_required(launch, "--game-id", "game_id", ValueType::Text);
    add_value(launch, "--core", "core", ValueType::Path);
    add_value(launch, "--artifact-store", "artifact_store", ValueType::Path);
    add_value(launch, "--origin-base", "origin_base", ValueType::Text);
    add_repeatable(launch, "--root-public", "root_public", ValueType::Path);
    add_defaulted(launch, "--root-threshold", "root_threshold", ValueType::U32, "1");
    add_value(launch, "--metadata-state", "metadata_state", ValueType::Path);
    add_defaulted(launch, "--refresh-grace-ms", "refresh_grace_ms", ValueType::U64, "300");
    add_switch(launch, "--allow-local-dev-launch");
    add_value(launch, "--crashpad-handler", "crashpad_handler", ValueType::Path);
    add_value(launch, "--crash-upload-url", "crash_upload_url", ValueType::Text);
    add_value(launch, "--crash-upload-token-file", "crash_upload_token_file", ValueType::Path);
    add_value(launch, "--lifecycle-events", "lifecycle_events", ValueType::Path);
    add_value(launch, "--install-plan", "install_plan", ValueType::Path);
    add_switch(launch, "--open-management-on-failure");
    add_switch(launch, "--manage");
    add_switch(launch, "--repair");

    CLI::App& resolve = *app->add_subcommand("resolve", "Validate that a game can be resolved without launching it");
    add_required(resolve, "--state", "state", ValueType::Path);
    add_required(resolve, "--game-id", "game_id", ValueType::Text);

    CLI::App& resolve_core =
        *app->add_subcommand("resolve-core", "Validate and print the active velkorr executable path");
    add_required(resolve_core, "--platform-dir", "platform_dir", ValueType::Path);

    CLI::App& run_core =
        *app->add_subcommand("run-core", "Run the active velkorr, falling back to the previous pointer on failure");
    add_required(run_core, "--platform-dir", "platform_dir", ValueType::Path);
    add_defaulted(run_core, "--health-timeout-ms", "health_timeout_ms", ValueType::U64, "10000");
    add_defaulted(run_core, "--confirm-starts-required", "confirm_starts_required", ValueType::U32, "3");

    CLI::App& help = *app->add_subcommand("help", "Print this message or the help of the given subcommand");
    // The positional holds the name of the subcommand to describe. Its empty type name keeps a
    // placeholder out of help, and run_help reads it back by this same name.
    help.add_option("SUBCOMMAND")->type_name("");
    return app;
}

// ---- what ends the run inside the parser -----------------------------------

std::string command_path(const CLI::App& scope) {
    // Subcommands are only one level deep, so the path is either "ostrune" or "ostrune" followed
    // by one subcommand name.
    std::string path(kCommandName);
    if (scope.get_parent() != nullptr) path += " " + scope.get_name();
    return path;
}

// Formatted from the app given, never delegated to a parsed subcommand.
std::string help_text(const CLI::App& scope) {
    // Subcommands copied the root's Formatter, so their help also gets the usage and description
    // changes above.
    return scope.get_formatter()->make_help(&scope, command_path(scope), CLI::AppFormatMode::Normal);
}

// A usage error exits with 2 and writes only to the error stream: the message, an optional tip,
// the scope's usage line and a pointer to --help. A fresh Formatter builds the usage line, so it
// shows the same trailing-argument marker as help.
CliExit usage_error(const CLI::App& scope, std::string_view message, const std::optional<std::string>& tip = {}) {
    CliExit exit;
    exit.exit_code = 2;
    exit.err = "error: " + shown(message) + "\n";
    if (tip) exit.err += "\n  tip: " + shown(*tip) + "\n";
    exit.err += "\n" + Formatter().make_usage(&scope, command_path(scope));
    exit.err += "\nFor more information, try '--help'.\n";
    return exit;
}

// Help goes to standard output with exit code 0.
CliExit help_exit(const CLI::App& scope) { return CliExit{0, help_text(scope), {}}; }

// An empty filter makes get_subcommands list every declared subcommand, not just those parsed.
// That lets prescan and run_help match names before, or without, a parse.
const CLI::App* find_subcommand(const CLI::App& app, std::string_view name) {
    for (const CLI::App* sub : app.get_subcommands({})) {
        if (sub->get_name() == name) return sub;
    }
    return nullptr;
}

// The no-argument get_subcommands lists only what the parse selected; with nothing selected, help
// and errors refer to the root.
const CLI::App& selected_scope(const CLI::App& app) {
    const auto selected = app.get_subcommands();
    return selected.empty() ? app : *selected.front();
}

// Every declared name, help included, for closest_name to suggest from.
std::vector<std::string> subcommand_names(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* sub : app.get_subcommands({})) names.push_back(sub->get_name());
    return names;
}

// CLI11 stores long names without their dashes, which is why the tip adds '--' back; any help or
// version flag the scope holds is a candidate too.
std::vector<std::string> long_names(const CLI::App& scope) {
    std::vector<std::string> names;
    for (const CLI::Option* opt : scope.get_options()) {
        for (const std::string& name : opt->get_lnames()) names.push_back(name);
    }
    return names;
}

// 'lanch' is one edit from 'launch', so its message carries a tip naming it; a word more than two
// edits from every name gets no tip.
CliExit unknown_subcommand(const CLI::App& app, std::string_view word) {
    std::optional<std::string> tip;
    if (auto near = closest_name(word, subcommand_names(app))) tip = "a similar subcommand exists: '" + *near + "'";
    return usage_error(app, "unrecognized subcommand '" + std::string(word) + "'", tip);
}

// Only long options get a suggestion, matched on the name between the dashes and any '='. For
// '--data-dri=/x' the name 'data-dri' is two edits from 'data-dir', so the tip offers
// '--data-dir'.
CliExit unknown_argument(const CLI::App& scope, std::string_view word) {
    std::optional<std::string> tip;
    if (word.starts_with("--")) {
        const std::string_view name = word.substr(2, word.find('=') - 2);  // npos - 2 still reaches the end
        if (auto near = closest_name(name, long_names(scope))) tip = "a similar argument exists: '--" + *near + "'";
    }
    return usage_error(scope, "unexpected argument '" + std::string(word) + "' found", tip);
}

// CLI11 reports a missing required option or subcommand before a word it did
// not recognise; the unrecognised word is the better message, so look first.
std::optional<CliExit> unrecognised_word(const CLI::App& app) {
    // Words left at the root come first. A bare word with no subcommand selected is a mistyped
    // subcommand; anything else is an unexpected argument at the root. Next come the selected
    // subcommand's leftovers, and an empty result lets parse_cli fall back to CLI11's own message.
    const std::vector<std::string> top = app.remaining();
    if (!top.empty()) {
        const std::string& word = top.front();
        if (!word.starts_with('-') && app.get_subcommands().empty()) return unknown_subcommand(app, word);
        return unknown_argument(app, word);
    }
    const CLI::App& scope = selected_scope(app);
    if (&scope == &app) return std::nullopt;
    const std::vector<std::string> rest = scope.remaining();
    if (rest.empty()) return std::nullopt;
    return unknown_argument(scope, rest.front());
}

// "--game-id <GAME_ID>", or the flag's name alone.
std::string option_label(const CLI::Option& opt, const std::string& name) {
    return opt.get_items_expected_max() == 0 ? name : name + " " + opt.get_type_name();
}

bool looks_like_option(std::string_view word) {
    // A dash followed by a digit reads as a value. So '--refresh-grace-ms -5' hands '-5' on for
    // the number validator to reject, and a lone '-' is a value too.
    return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

// Walks the words as CLI11 will and settles what it gets wrong or words
// badly: a flag given a value after '=' (CLI11 takes "--flag=true"), an
// option whose value is missing (CLI11 would take the next option's name as
// the value), and an option given twice. Every "--option=value" is handed on
// as two words so both spellings parse alike; that includes "--option=",
// whose value is the empty word (CLI11 itself would take the next word).
std::expected<std::vector<std::string>, CliExit> prescan(const CLI::App& app, const std::vector<std::string>& words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    // The scope starts at the root and moves to a subcommand at the first bare root word that
    // names one. Later bare words stay in that scope and pass through untouched.
    const CLI::App* scope = &app;
    std::set<const CLI::Option*> seen;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A bare root word that names no subcommand is still passed on, so that CLI11, and then
        // unrecognised_word, can report it.
        if (scope == &app && !word.starts_with('-')) {
            if (const CLI::App* sub = find_subcommand(app, word)) scope = sub;
            out.push_back(word);
            continue;
        }
        // Only words longer than two bytes that start with '-' are looked up, by the part before
        // any '='. Short flags such as '-V' and unknown names pass through for CLI11 to handle.
        const CLI::Option* opt = word.size() > 2 && word.starts_with('-')
                                     ? scope->get_option_no_throw(word.substr(0, word.find('=')))
                                     : nullptr;
        if (opt == nullptr) {
            out.push_back(word);
            continue;
        }
        const std::size_t equals = word.find('=');
        const std::string name = word.substr(0, equals);
        // Ours are Throw or TakeAll; CLI11's help and version flags may repeat.
        const bool once = opt->get_multi_option_policy() == CLI::MultiOptionPolicy::Throw;
        // seen holds each once-only option met so far, and meeting one again ends the scan, with
        // or without '='. '--state a --state=b' gives "the argument '--state <STATE>' cannot be
        // used multiple times".
        if (once && !seen.insert(opt).second) {
            return std::unexpected(
                usage_error(*scope, "the argument '" + option_label(*opt, name) + "' cannot be used multiple times"));
        }
        // A flag takes no value, so '--manage=true' is refused with "unexpected value 'true' for
        // '--manage' found; no more were expected", while a plain '--manage' passes unchanged.
        if (opt->get_items_expected_max() == 0) {
            if (equals != std::string::npos) {
                return std::unexpected(usage_error(*scope, "unexpected value '" + word.substr(equals + 1) + "' for '" +
                                                               name + "' found; no more were expected"));
            }
            out.push_back(word);
            continue;
        }
        // '--state=/x' becomes the two words '--state' and '/x'. '--state=' becomes '--state' and
        // an empty word, which raw_value later returns as an empty value.
        if (equals != std::string::npos) {
            out.push_back(name);
            out.push_back(word.substr(equals + 1));
            continue;
        }
        // Without '=', the value is the next word. It counts as missing when there is no next word
        // or it looks like an option, so '--game-id --state s' is refused. A value starting with a
        // dash and a non-digit can therefore only be given as '--option=value'.
        if (i + 1 == words.size() || looks_like_option(words[i + 1])) {
            return std::unexpected(usage_error(
                *scope, "a value is required for '" + option_label(*opt, name) + "' but none was supplied"));
        }
        out.push_back(word);
        // The value word is consumed here, so it is never looked up as an option nor taken for a
        // subcommand name.
        out.push_back(words[++i]);
    }
    return out;
}

// ---- extraction of the record ----------------------------------------------

using Extracted = std::expected<void, std::string>;

std::string not_provided(std::string_view field) {
    return "the following required argument was not provided: " + std::string(field);
}

// The value given, else the declared default.
std::expected<std::string, std::string> raw_value(const CLI::App& sub, const std::string& option,
                                                  std::string_view field) {
    // The first value given wins. An absent option falls back to its default text, and an
    // undeclared option, or one with neither, fails with the not_provided message. Switches
    // default to "false", so a switch always yields a text here.
    const CLI::Option* opt = sub.get_option_no_throw(option);
    if (opt != nullptr && !opt->results().empty()) return opt->results().front();
    if (opt != nullptr && !opt->get_default_str().empty()) return opt->get_default_str();
    return std::unexpected(not_provided(field));
}

// Unlike raw_value, this ignores declared defaults; none of the options read through it declare
// one.
std::optional<std::string> optional_value(const CLI::App& sub, const std::string& option) {
    const CLI::Option* opt = sub.get_option_no_throw(option);
    if (opt == nullptr || opt->results().empty()) return std::nullopt;
    return opt->results().front();
}

// Every occurrence in command-line order, or an empty list when the option is undeclared.
std::vector<std::string> all_values(const CLI::App& sub, const std::string& option) {
    const CLI::Option* opt = sub.get_option_no_throw(option);
    return opt == nullptr ? std::vector<std::string>() : opt->results();
}

std::optional<std::filesystem::path> optional_path(const CLI::App& sub, const std::string& option) {
    auto value = optional_value(sub, option);
    if (!value) return std::nullopt;
    return std::filesystem::path(std::move(*value));
}

std::expected<std::filesystem::path, std::string> required_path(const CLI::App& sub, const std::string& option,
                                                                std::string_view field) {
    // The bytes become a path unchanged, since Path options have no UTF-8 check.
    return std::filesystem::path(OST_TRY(raw_value(sub, option, field)));
}

std::expected<std::uint32_t, std::string> u32_value(const CLI::App& sub, const std::string& option,
                                                    std::string_view field) {
    const std::string text = OST_TRY(raw_value(sub, option, field));
    // Parsed again because raw_value may return the declared default text, not only a checked
    // word. A failure reads, for example, "invalid value '12x' for root_threshold".
    if (auto value = parse_u32_strict(text)) return *value;
    return std::unexpected("invalid value '" + text + "' for " + std::string(field));
}

std::expected<std::uint64_t, std::string> u64_value(const CLI::App& sub, const std::string& option,
                                                    std::string_view field) {
    const std::string text = OST_TRY(raw_value(sub, option, field));
    if (auto value = parse_u64_strict(text)) return *value;
    return std::unexpected("invalid value '" + text + "' for " + std::string(field));
}

std::expected<bool, std::string> flag_value(const CLI::App& sub, const std::string& flag, std::string_view field) {
    const CLI::Option* opt = sub.get_option_no_throw(flag);
    // A switch seen at least once is true. An absent one reads its "false" default through
    // raw_value, and any other default text is an error.
    if (opt != nullptr && opt->count() > 0) return true;
    const std::string text = OST_TRY(raw_value(sub, flag, field));
    if (text == "false") return false;
    if (text == "true") return true;
    return std::unexpected("invalid value '" + text + "' for " + std::string(field));
}

// Values are read in record order. The first required one that is missing or invalid ends
// extraction with its message, and absent optional values stay empty.
std::expected<Cli, std::string> extract_launch(const CLI::App& sub, std::vector<std::string> args) {
    Launch launch;
    launch.state = OST_TRY(required_path(sub, "--state", "state"));
    launch.data_dir = OST_TRY(required_path(sub, "--data-dir", "data_dir"));
    launch.game_id = OST_TRY(raw_value(sub, "--game-id", "game_id"));
    launch.core = optional_path(sub, "--core");
    launch.artifact_store = optional_path(sub, "--artifact-store");
    launch.origin_base = optional_value(sub, "--origin-base");
    for (std::string& root : all_values(sub, "--root-public")) launch.root_public.emplace_back(std::move(root));
    launch.root_threshold = OST_TRY(u32_value(sub, "--root-threshold", "root_threshold"));
    launch.metadata_state = optional_path(sub, "--metadata-state");
    launch.refresh_grace_ms = OST_TRY(u64_value(sub, "--refresh-grace-ms", "refresh_grace_ms"));
    launch.allow_local_dev_launch = OST_TRY(flag_value(sub, "--allow-local-dev-launch", "allow_local_dev_launch"));
    launch.crashpad_handler = optional_path(sub, "--crashpad-handler");
    launch.crash_upload_url = optional_value(sub, "--crash-upload-url");
    launch.crash_upload_token_file = optional_path(sub, "--crash-upload-token-file");
    launch.lifecycle_events = optional_path(sub, "--lifecycle-events");
    launch.install_plan = optional_path(sub, "--install-plan");
    launch.open_management_on_failure =
        OST_TRY(flag_value(sub, "--open-management-on-failure", "open_management_on_failure"));
    launch.manage = OST_TRY(flag_value(sub, "--manage", "manage"));
    launch.repair = OST_TRY(flag_value(sub, "--repair", "repair"));
    launch.args = std::move(args);
    return launch;
}

// Chooses the record by the selected subcommand's name. parse_cli handles 'help' before calling
// this, so only a name missing from this chain reaches the last line.
std::expected<Cli, std::string> extract(const CLI::App& sub, std::vector<std::string> args) {
    const std::string& name = sub.get_name();
    if (name == "launch-plan") {
        // Only launch-plan, launch and run-core receive trailing words; parse_cli refuses them for
        // the other subcommands before extraction.
        return LaunchPlan{OST_TRY(required_path(sub, "--plan", "plan")), std::move(args)};
    }
    if (name == "launch") return extract_launch(sub, std::move(args));
    if (name == "resolve") {
        return Resolve{OST_TRY(required_path(sub, "--state", "state")),
                       OST_TRY(raw_value(sub, "--game-id", "game_id"))};
    }
    if (name == "resolve-core") {
        return ResolveCore{OST_TRY(required_path(sub, "--platform-dir", "platform_dir"))};
    }
    if (name == "run-core") {
        RunCore run;
        run.platform_dir = OST_TRY(required_path(sub, "--platform-dir", "platform_dir"));
        run.health_timeout_ms = OST_TRY(u64_value(sub, "--health-timeout-ms", "health_timeout_ms"));
        run.confirm_starts_required = OST_TRY(u32_value(sub, "--confirm-starts-required", "confirm_starts_required"));
        run.args = std::move(args);
        return run;
    }
    return std::unexpected("the subcommand '" + name + "' wasn't recognized");
}

// `ostrune help [<subcommand>]`.
CliExit run_help(const CLI::App& app, const CLI::App& help) {
    // No name shows the root help. An unknown name is a usage error with a tip, so 'ostrune help
    // lanch' exits 2 and points at 'launch', while 'ostrune help launch' prints launch's help with
    // exit 0.
    const auto named = optional_value(help, "SUBCOMMAND");
    if (!named) return help_exit(app);
    const CLI::App* sub = find_subcommand(app, *named);
    if (sub == nullptr) return unknown_subcommand(app, *named);
    return help_exit(*sub);
}

}  // namespace

std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args) {
    const std::unique_ptr<CLI::App> app = build_cli_command();
    // With only the program path, or nothing at all, the root help goes to the error stream with
    // exit code 2.
    if (args.size() <= 1) return std::unexpected(CliExit{2, {}, help_text(*app)});

    // The first bare "--" ends the words CLI11 sees; what follows is never
    // read as an option.
    const auto first = std::next(args.begin());
    // For 'ostrune launch --state s -- --x -- y', prescan gets 'launch --state s', and the
    // trailing words are '--x', '--', 'y'.
    const auto separator = std::find(first, args.end(), "--");
    std::vector<std::string> trailing;
    if (separator != args.end()) trailing.assign(std::next(separator), args.end());
    // prescan sees only the words before the separator, and its errors are returned as they are.
    std::vector<std::string> words = OST_TRY(prescan(*app, std::vector<std::string>(first, separator)));

    try {
        // CLI11 takes the words last first.
        std::ranges::reverse(words);
        app->parse(words);
    } catch (const CLI::CallForHelp&) {
        // Help asked for under a subcommand, as in 'ostrune launch --help', shows that
        // subcommand's help.
        return std::unexpected(help_exit(selected_scope(*app)));
    } catch (const CLI::CallForAllHelp&) {
        return std::unexpected(help_exit(selected_scope(*app)));
    } catch (const CLI::CallForVersion& version) {
        // Version text goes to standard output with exit code 0.
        return std::unexpected(CliExit{0, std::string(version.what()) + "\n", {}});
    } catch (const CLI::Error& error) {
        // CLI11's own message is used only when no leftover word explains the failure better.
        if (auto unknown = unrecognised_word(*app)) return std::unexpected(std::move(*unknown));
        return std::unexpected(usage_error(selected_scope(*app), error.what()));
    } catch (const std::exception& error) {
        // Nothing else is expected from CLI11; a command line is still all it can be about.
        return std::unexpected(usage_error(selected_scope(*app), error.what()));
    }

    const auto selected = app->get_subcommands();
    // A parse that selected nothing still ends as a usage error here, so extraction always has a
    // subcommand.
    if (selected.empty())
        return std::unexpected(usage_error(*app, "a subcommand is required but one was not provided"));
    const CLI::App& sub = *selected.front();
    // For a subcommand that takes no trailing words, the first of them is reported as an
    // unexpected argument; 'ostrune resolve ... -- x' names 'x'. This also covers 'help'.
    if (!trailing.empty() && !takes_trailing(sub.get_name())) {
        return std::unexpected(unknown_argument(sub, trailing.front()));
    }
    // help ends here, before extraction, which has no record for it.
    if (sub.get_name() == "help") return std::unexpected(run_help(*app, sub));
    // Trailing words must be valid UTF-8, as Text values must; one bad word fails the whole
    // command line.
    if (!std::ranges::all_of(trailing, [](const std::string& word) { return is_valid_utf8(word); })) {
        return std::unexpected(usage_error(sub, "invalid UTF-8 was detected in one or more arguments"));
    }
    auto cli = extract(sub, std::move(trailing));
    // An extraction failure is a usage error of the selected subcommand, with exit code 2.
    if (!cli) return std::unexpected(usage_error(sub, cli.error()));
    return std::move(*cli);
}

}  // namespace ostrune
