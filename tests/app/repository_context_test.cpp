/*
 * Tests for validate_repository_context, which checks which repository options were supplied
 * together. It returns an InvalidState error, an empty result (no signed context, allowed only for
 * local development), or a RepositoryContext holding every value. The Options flags and the
 * validate helper turn each row into concrete paths, so a table row reads as "which options were
 * given".
 */
#include "app/repository_context.hpp"

#include <gtest/gtest.h>

namespace ostrune {
namespace {

// The error given when some, but not all, of the signed-repository options are present.
constexpr const char* kIncomplete =
    "headless refresh requires --core, --artifact-store, --origin-base, and --root-public";
// Given when --metadata-state is the only repository option, with nothing else that would already
// count as incomplete.
constexpr const char* kMetadataAlone =
    "--metadata-state requires --core, --artifact-store, --origin-base, and --root-public";
// Given when no signed context exists and local development was not requested.
constexpr const char* kUnsigned =
    "direct launcher launch requires signed repository context: --core, --artifact-store, --origin-base, and "
    "--root-public; use --allow-local-dev-launch only for local development";
// Given when store, origin and keys are all present but --core is absent.
constexpr const char* kNoCore = "headless refresh requires --core";

// Each flag says whether that option is passed. keys is how many root public key paths are
// generated, and 0 passes an empty list.
struct Options {
    bool core = false;
    bool store = false;
    bool origin = false;
    int keys = 0;
    bool metadata = false;
    bool local_dev = false;
};

// The root threshold is always 1 here; the second test passes 0 to show it is taken unchecked.
Result<std::optional<RepositoryContext>> validate(const Options& o) {
    std::vector<std::filesystem::path> keys;
    for (int i = 0; i < o.keys; ++i) keys.emplace_back("/keys/root-" + std::to_string(i) + ".pub");
    return validate_repository_context(
        o.core ? std::optional<std::filesystem::path>("/opt/velkorr") : std::nullopt,
        o.store ? std::optional<std::filesystem::path>("/var/store") : std::nullopt,
        o.origin ? std::optional<std::string>("https://origin.example") : std::nullopt, keys, 1,
        o.metadata ? std::optional<std::filesystem::path>("/var/meta.json") : std::nullopt, o.local_dev);
}

// The rows follow the order of the checks. Without a store, an origin or a key always gives
// kIncomplete, even with metadata or local_dev. Metadata alone gives kMetadataAlone. Nothing, or
// core alone, succeeds with no context only when local_dev is set, and otherwise gives kUnsigned.
// With a store, a missing origin or key is kIncomplete whatever local_dev says. A missing core is
// kNoCore, and a complete set yields a context even under local_dev.
TEST(ValidateRepositoryContext, FirstMatchingRowDecides) {
    struct Case {
        const char* name;
        Options options;
        const char* error;  // nullptr: success
        bool has_context;
    } cases[] = {
        // No artifact store.
        {"origin alone", {.origin = true}, kIncomplete, false},
        {"key alone", {.keys = 1}, kIncomplete, false},
        {"origin and key, local dev", {.core = true, .origin = true, .keys = 2, .local_dev = true}, kIncomplete, false},
        {"origin beats metadata", {.origin = true, .metadata = true}, kIncomplete, false},
        {"metadata alone", {.metadata = true}, kMetadataAlone, false},
        {"metadata alone, local dev", {.core = true, .metadata = true, .local_dev = true}, kMetadataAlone, false},
        {"nothing, local dev", {.local_dev = true}, nullptr, false},
        {"core alone, local dev", {.core = true, .local_dev = true}, nullptr, false},
        {"nothing", {}, kUnsigned, false},
        {"core alone", {.core = true}, kUnsigned, false},
        // Artifact store given.
        {"store alone", {.core = true, .store = true}, kIncomplete, false},
        {"store alone, local dev", {.store = true, .local_dev = true}, kIncomplete, false},
        {"store and origin, no key", {.core = true, .store = true, .origin = true}, kIncomplete, false},
        {"store and key, no origin", {.core = true, .store = true, .keys = 1, .metadata = true}, kIncomplete, false},
        {"all but core", {.store = true, .origin = true, .keys = 1}, kNoCore, false},
        {"all but core, local dev", {.store = true, .origin = true, .keys = 1, .local_dev = true}, kNoCore, false},
        {"complete", {.core = true, .store = true, .origin = true, .keys = 1}, nullptr, true},
        {"complete, local dev", {.core = true, .store = true, .origin = true, .keys = 2, .local_dev = true}, nullptr,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate(c.options);
        // A null error means the call must succeed. has_context then tells an empty success apart
        // from a real context.
        if (c.error != nullptr) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, CoreError::Kind::InvalidState);
            EXPECT_EQ(result.error().message, c.error);
        } else {
            ASSERT_TRUE(result) << format_core_error(result.error());
            EXPECT_EQ(result->has_value(), c.has_context);
        }
    }
}

TEST(ValidateRepositoryContext, ContextCarriesEveryValueInOrder) {
    // The keys are deliberately out of sorted order, so the check below proves they are passed
    // through in the given order, not sorted.
    const std::vector<std::filesystem::path> keys{"/k/b.pub", "/k/a.pub", "/k/\xFF.pub"};
    const auto result = validate_repository_context(std::filesystem::path("/opt/velkorr"),
                                                    std::filesystem::path("/var/store"),
                                                    std::string("https://origin.example"), keys, 0,
                                                    std::filesystem::path("/var/meta.json"), false);
    ASSERT_TRUE(result) << format_core_error(result.error());
    ASSERT_TRUE(result->has_value());
    const RepositoryContext& context = **result;
    EXPECT_EQ(context.velkorr, "/opt/velkorr");
    EXPECT_EQ(context.artifact_store, "/var/store");
    EXPECT_EQ(context.origin_base, "https://origin.example");
    EXPECT_EQ(context.root_public_keys, keys);
    EXPECT_EQ(context.metadata_state, std::filesystem::path("/var/meta.json"));
    EXPECT_EQ(context.root_threshold, 0u);  // not validated: velkorr judges it
}

}  // namespace
}  // namespace ostrune
