/*
 * Tests for read_install_plan, which loads a ShortcutInstallPlan from a JSON file that each case
 * writes into a fresh temporary directory. A plan may be an object with named fields or a
 * positional array. Bad content must fail with a Json-kind error whose message names the exact
 * problem, while a missing file fails as not-found and carries the plan's path.
 */
#include "app/install_plan.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

// These are the fields an object-form plan needs. The fragment has no braces, so cases splice it
// between "{" and "}" and append further fields after a comma.
constexpr const char* kRequired =
    R"("artifact_store":"/srv/store","origin_base":"https://origin.example","root_public":["/k1","/k2"],)"
    R"("state":"/data/state.json","game_id":"g1")";

// A new TempDir per call keeps each case's plan.json apart from every other case.
Result<ShortcutInstallPlan> read_text(const std::string& text) {
    test::TempDir dir;
    test::write_file(dir / "plan.json", text);
    return read_install_plan(dir / "plan.json");
}

// On an unexpected success it returns an empty string, so the caller's comparison fails too and
// error() is never read from a success.
std::string error_detail(const Result<ShortcutInstallPlan>& plan) {
    EXPECT_FALSE(plan);
    if (plan) return {};
    EXPECT_EQ(plan.error().kind, CoreError::Kind::Json);
    return plan.error().message;
}

// An unknown key ("schema") and an explicit null metadata_state are both accepted. root_threshold
// falls back to 1 and the optional paths stay empty.
TEST(InstallPlan, RequiredFieldsOnlyTakeDefaults) {
    auto plan = read_text(std::string("{") + kRequired + R"(,"schema":7,"metadata_state":null})");
    ASSERT_TRUE(plan) << format_core_error(plan.error());
    EXPECT_EQ(plan->root_threshold, 1u);
    EXPECT_EQ(plan->root_public, (std::vector<std::filesystem::path>{"/k1", "/k2"}));
    EXPECT_FALSE(plan->metadata_state);
    EXPECT_FALSE(plan->crash_upload_endpoint);
    EXPECT_FALSE(plan->crash_upload_access_token_file);
    EXPECT_FALSE(plan->launcher_platform_dir);
}

TEST(InstallPlan, ObjectFormErrors) {
    struct Case {
        std::string text;
        std::string detail;
    } cases[] = {
        {"{}", "missing field `artifact_store`"},
        {R"({"artifact_store":"/a","root_public":[],"game_id":"g"})", "missing field `origin_base`"},
        {std::string("{") + kRequired + R"(,"game_id":"again"})", "duplicate field `game_id`"},
        {"42", "invalid type: integer `42`, expected struct ShortcutInstallPlan"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_detail(read_text(c.text)), c.detail) << c.text;
    // root_threshold must be a whole number that fits in u32. Null, negatives, fractions and
    // 4294967296 (one past the u32 maximum) are all rejected.
    for (const char* bad : {"null", "-1", "1.5", "4294967296"}) {
        const std::string text = std::string("{") + kRequired + R"(,"root_threshold":)" + bad + "}";
        EXPECT_FALSE(read_text(text)) << text;
    }
}

// An array of 7 or 10 entries is accepted, in this order: store, origin, keys, threshold,
// metadata, state and game id, then three optional entries ending with launcher_platform_dir. Any
// other length fails, and the message quotes 10 even for a 3-entry array.
TEST(InstallPlan, ArrayForm) {
    auto seven = read_text(R"(["/s","https://o",["/k"],2,null,"/d/state.json","g"])");
    ASSERT_TRUE(seven) << format_core_error(seven.error());
    EXPECT_EQ(seven->root_threshold, 2u);
    EXPECT_EQ(seven->game_id, "g");
    EXPECT_FALSE(seven->launcher_platform_dir);

    auto ten = read_text(R"(["/s","o",[],0,"/m","/st","g","https://u","/t","/p"])");
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->launcher_platform_dir, std::filesystem::path("/p"));

    EXPECT_EQ(error_detail(read_text(R"(["/s","o",[]])")),
              "invalid length 3, expected struct ShortcutInstallPlan with 10 elements");
    EXPECT_EQ(error_detail(read_text(R"(["/s","o",[],1,null,"/st","g",null,null,null,1])")),
              "invalid length 11, expected struct ShortcutInstallPlan with 10 elements");
}

// The error points at the plan path itself, not at the directory.
TEST(InstallPlan, MissingFileIsIoAtThePlan) {
    test::TempDir dir;
    auto plan = read_install_plan(dir / "absent.json");
    ASSERT_FALSE(plan);
    EXPECT_TRUE(is_not_found(plan.error()));
    EXPECT_EQ(plan.error().path, dir / "absent.json");
}

}  // namespace
}  // namespace ostrune
