#include "core/state/launcher_state.hpp"

#include <gtest/gtest.h>

#include "core/store/json_file.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

JsonValue doc(std::string_view text) {
    auto parsed = parse_json(text, ParseMode::Document);
    EXPECT_TRUE(parsed) << parsed.error();
    return parsed ? *parsed : JsonValue();
}

constexpr std::string_view kEntry =
    R"({"installation_id":"i1","game_id":"g1","install_path":"/games/g1","executable_path":"bin/game",)"
    R"("active_build_id":"b1","channel":"stable","health_state":"healthy"})";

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
    for (const auto& c : cases) {
        auto state = parse_launcher_state("state.json", doc(c.text));
        ASSERT_FALSE(state) << c.text;
        EXPECT_EQ(format_core_error(state.error()), c.message) << c.text;
    }
}

}  // namespace
}  // namespace ostrune
