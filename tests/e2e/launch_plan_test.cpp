// `ostrune launch-plan` and `ostrune resolve-core` end to end: the plan and
// the active velkorr pointer, and the hand-over to the full launcher when the
// fast launch fails.
#include <gtest/gtest.h>

#include "tests/e2e/launch_fixture.hpp"
#include "tests/support/velkorr_platform.hpp"

namespace ostrune {
namespace {

using nlohmann::json;
using test::RunResult;
using test::VelkorrPlatform;

// A plan directory holding the plan file, a state file without the planned
// game (so the fast launch fails), and the velkorr platform beside them.
struct PlanFixture {
    test::TempDir dir;
    VelkorrPlatform platform;

    PlanFixture() {
        platform.install_fake("2.4.1", {{"health", "ready"}, {"sleep_ms", 150}, {"exit_code", 7}});
        platform.pointer("active-launcher.json", "2.4.1");
        test::write_file(dir / "data/state.json", R"({"schema":1,"installations":[]})");
    }
    json plan_object() const {
        return {{"artifact_store", (dir / "store").string()},
                {"origin_base", "https://origin.example"},
                {"root_public", {(dir / "root.pub").string()}},
                {"state", (dir / "data/state.json").string()},
                {"game_id", "g1"},
                {"launcher_platform_dir", platform.dir().string()}};
    }
    std::filesystem::path write_plan(const json& plan) const {
        test::write_file(dir / "plan.json", plan.dump());
        return dir / "plan.json";
    }
};

TEST(ResolveCoreCli, PrintsTheActiveExecutableOrFailsWithNothingOnStdout) {
    VelkorrPlatform platform;
    const auto exe = platform.install("2.4.1");
    platform.pointer("active-launcher.json", "2.4.1");
    RunResult ok = test::run_ostrune({"resolve-core", "--platform-dir", platform.dir().string()});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, exe.string() + "\n");
    EXPECT_EQ(ok.err, "");

    struct Case {
        std::string name;
        std::string pointer;
        std::string error;
    } cases[] = {
        {"schema", R"({"schema":2,"active_version":"2.4.1","executable_path":"launcher-versions/2.4.1/bin/velkorr"})",
         "error: invalid state: unsupported active launcher schema 2\n"},
        {"directory", R"(["1","2.4.1","launcher-versions/2.4.1"])", ""},
        {"outside", R"({"schema":1,"active_version":"2.4.1","executable_path":"launcher-versions/2.4.1x/bin"})",
         "error: invalid state: launcher executable path must be under launcher-versions/2.4.1\n"},
    };
    for (const auto& c : cases) {
        platform.write_raw("active-launcher.json", c.pointer);
        RunResult bad = test::run_ostrune({"resolve-core", "--platform-dir", platform.dir().string()});
        EXPECT_EQ(bad.exit_code, 1) << c.name;
        EXPECT_EQ(bad.out, "") << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(bad.err, c.error) << c.name;
        }
    }
    platform.write_raw("active-launcher.json", R"([1,"2.4.1","launcher-versions/2.4.1"])");
    RunResult dir = test::run_ostrune({"resolve-core", "--platform-dir", platform.dir().string()});
    EXPECT_EQ(dir.err, "error: not found: active launcher executable " + (platform / "launcher-versions/2.4.1").string() + "\n");
}

TEST(LaunchPlanCli, FailedLaunchHandsOverToSupervisedVelkorr) {
    PlanFixture f;
    const auto plan = f.write_plan(f.plan_object());
    RunResult r = test::run_ostrune({"launch-plan", "--plan", plan.string(), "--", "--not-passed-on"});
    EXPECT_EQ(r.exit_code, 7) << r.err;
    EXPECT_NE(r.err.find("fast launch requires management: not found: installation for game 'g1'\n"),
              std::string::npos)
        << r.err;
    const auto runs = f.platform.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"], json({"--ui", "--state", (f.dir / "data/state.json").string(), "--data-dir",
                                     (f.dir / "data").string(), "--install-plan", plan.string()}));
    EXPECT_EQ(runs[0]["env"]["KOLVANE_CORE_HEALTH_FILE"], (f.platform / "launcher-health/2.4.1.json").string());
}

TEST(LaunchPlanCli, LaunchesWithTheRepositoryContextOfThePlan) {
    test::LaunchWorld world;
    world.install("g1");
    world.write_state();
    VelkorrPlatform platform;
    const auto velkorr = platform.install_fake("2.4.1");
    platform.pointer("active-launcher.json", "2.4.1");
    const json plan = {{"artifact_store", (world.dir() / "store").string()},
                       {"origin_base", "https://origin.example"},
                       {"root_public", {(world.dir() / "k1.pub").string(), (world.dir() / "k2.pub").string()}},
                       {"root_threshold", 2},
                       {"state", world.state().string()},
                       {"game_id", "g1"},
                       {"launcher_platform_dir", platform.dir().string()}};
    test::write_file(world.dir() / "plan.json", plan.dump());

    RunResult r = test::run_ostrune({"launch-plan", "--plan", (world.dir() / "plan.json").string(), "--", "--fast"},
                                    world.run_options("event startup_ready\nevent clean_shutdown\nexit 0"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("fast launch requires management"), std::string::npos) << r.err;
    const auto runs = platform.runs();
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0]["program"], velkorr.string());
    EXPECT_EQ(runs[0]["args"], json({"check-launch-policy", "--artifact-store", (world.dir() / "store").string(),
                                     "--root-threshold", "2", "--state", world.state().string(), "--game-id", "g1",
                                     "--build-id", "b1", "--root-public", (world.dir() / "k1.pub").string(),
                                     "--root-public", (world.dir() / "k2.pub").string()}));
    EXPECT_EQ(runs[1]["args"][0], "headless-refresh");
    const auto game_args = world.recorded_game()["argv"];
    EXPECT_EQ(game_args[1], "--fast");
    EXPECT_EQ(world.stored_record("g1").last_exit_state, "clean");
    // The data directory of a plan launch is the state file's directory.
    EXPECT_EQ(test::list_dir(world.dir() / "sessions").size(), 1u);
}

TEST(LaunchPlanCli, ErrorsBeforeTheLaunchEndTheRunWithoutHandOver) {
    PlanFixture f;
    json root_state = f.plan_object();
    root_state["state"] = "/";
    struct Case {
        std::string name;
        std::string plan_text;
        std::string error;
        bool break_pointer = false;
    } cases[] = {
        {"empty plan", "{}", "missing field `artifact_store`"},
        {"duplicate game id", R"({"game_id":"a","game_id":"b"})", "duplicate field `game_id`"},
        {"state at the root", root_state.dump(), "install plan state path has no parent directory: /"},
        {"broken pointer", f.plan_object().dump(), "unsupported active launcher schema 9", true},
    };
    for (const auto& c : cases) {
        test::write_file(f.dir / "plan.json", c.plan_text);
        if (c.break_pointer) {
            f.platform.write_raw("active-launcher.json",
                                 R"({"schema":9,"active_version":"2.4.1","executable_path":"x"})");
        }
        RunResult r = test::run_ostrune({"launch-plan", "--plan", (f.dir / "plan.json").string()});
        EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("fast launch requires management"), std::string::npos) << c.name;
        EXPECT_TRUE(f.platform.runs().empty()) << c.name;
    }
}

TEST(LaunchPlanCli, BareFileNamesResolveAgainstTheCurrentDirectory) {
    // The plan is a bare name, so the platform directory is "platform" in the
    // current directory; the state is a bare name, so the data directory is empty.
    PlanFixture f;
    const auto platform_dir = f.dir / "platform";
    std::filesystem::create_directories(platform_dir);
    std::filesystem::copy(f.platform.dir(), platform_dir, std::filesystem::copy_options::recursive);
    test::write_file(f.dir / "state.json", R"({"schema":1,"installations":[]})");
    json plan = f.plan_object();
    plan.erase("launcher_platform_dir");
    plan["state"] = "state.json";
    test::write_file(f.dir / "plan.json", plan.dump());

    test::RunOptions options;
    options.cwd = f.dir.path();
    RunResult r = test::run_ostrune({"launch-plan", "--plan", "plan.json"}, options);
    EXPECT_EQ(r.exit_code, 7) << r.err;
    const auto runs = f.platform.runs();  // the copied stand-in logs to the same file
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["args"],
              json({"--ui", "--state", "state.json", "--data-dir", "", "--install-plan", "plan.json"}));
    EXPECT_EQ(runs[0]["program"], "platform/launcher-versions/2.4.1/bin/velkorr");
}

}  // namespace
}  // namespace ostrune
