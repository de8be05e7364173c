// The command line: the input split at NUL bytes into the words after the
// program name. Every outcome is a value: a parsed subcommand, or help,
// version or a usage error with its exit code and text.
#include <algorithm>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "core/platform/utf8.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace ostrune::fuzz {
namespace {

std::vector<std::string> split_words(std::string_view input) {
    std::vector<std::string> words{"ostrune"};
    if (input.empty()) return words;
    for (;;) {
        const auto end = input.find('\0');
        words.emplace_back(input.substr(0, end));
        if (end == std::string_view::npos) return words;
        input.remove_prefix(end + 1);
    }
}

// A value reaches the record as the user gave it: as a word of its own or
// after "=" in an option word.
bool given(const std::string& value, const std::vector<std::string>& words) {
    return std::ranges::any_of(words, [&](const std::string& word) {
        return word == value || (word.starts_with("-") && word.size() > value.size() &&
                                 word.ends_with(value) && word[word.size() - value.size() - 1] == '=');
    });
}

struct Checker {
    const std::vector<std::string>& words;

    void path(const std::filesystem::path& value) const {
        FUZZ_CHECK_MSG(given(value.native(), words), value.native());
    }
    void path(const std::optional<std::filesystem::path>& value) const {
        if (value) path(*value);
    }
    void text(const std::string& value) const {
        FUZZ_CHECK(is_valid_utf8(value));
        FUZZ_CHECK_MSG(given(value, words), value);
    }
    void text(const std::optional<std::string>& value) const {
        if (value) text(*value);
    }
    void trailing(const std::vector<std::string>& args) const {
        // Exactly the words after the first bare "--".
        const auto separator = std::ranges::find(words, "--");
        FUZZ_CHECK(separator != words.end() || args.empty());
        if (separator == words.end()) return;
        FUZZ_CHECK(std::equal(args.begin(), args.end(), std::next(separator), words.end()));
        for (const std::string& arg : args) FUZZ_CHECK(is_valid_utf8(arg));
    }

    void operator()(const LaunchPlan& plan) const {
        path(plan.plan);
        trailing(plan.args);
    }
    void operator()(const Launch& launch) const {
        path(launch.state);
        path(launch.data_dir);
        text(launch.game_id);
        path(launch.core);
        path(launch.artifact_store);
        text(launch.origin_base);
        for (const auto& root : launch.root_public) path(root);
        path(launch.metadata_state);
        path(launch.crashpad_handler);
        text(launch.crash_upload_url);
        path(launch.crash_upload_token_file);
        path(launch.lifecycle_events);
        path(launch.install_plan);
        trailing(launch.args);
    }
    void operator()(const Resolve& resolve) const {
        path(resolve.state);
        text(resolve.game_id);
    }
    void operator()(const ResolveCore& resolve) const { path(resolve.platform_dir); }
    void operator()(const RunCore& run) const {
        path(run.platform_dir);
        trailing(run.args);
    }
};

}  // namespace
}  // namespace ostrune::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrune;
    const std::vector<std::string> words = fuzz::split_words(fuzz::as_text(data, size));
    const auto cli = parse_cli(words);
    if (cli) {
        std::visit(fuzz::Checker{words}, *cli);
        return 0;
    }
    const CliExit& exit = cli.error();
    // Help and version go to standard output with 0; a usage error (and help
    // for a bare command) to standard error with 2. Both are shown as text.
    FUZZ_CHECK(exit.exit_code == 0 || exit.exit_code == 2);
    if (exit.exit_code == 0) {
        FUZZ_CHECK(!exit.out.empty() && exit.err.empty());
    } else {
        FUZZ_CHECK(exit.out.empty() && !exit.err.empty());
    }
    FUZZ_CHECK(is_valid_utf8(exit.out));
    FUZZ_CHECK(is_valid_utf8(exit.err));
    return 0;
}
