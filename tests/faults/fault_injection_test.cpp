// The fault-injection harness itself, on cat reading files: a fault lands on
// the intended call even when the number of like calls before it changes
// from one run to the next, and a call it cannot reach is still reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <sstream>

#include "tests/faults/fault_injection.hpp"

namespace ostrune {
namespace {

namespace fs = std::filesystem;

class FaultHarness : public test::StraceTest {};

// Each build of the fixture makes cat read the files named by the next entry
// of `reads` (cycling), so the opens before the intended one can differ
// between the dry run and the faulted run. A build leaves "build-<n>" behind.
test::Fixture cat_reading(std::vector<std::string> reads, std::shared_ptr<int> builds) {
    return [reads = std::move(reads), builds = std::move(builds)](const fs::path& dir) {
        fs::create_directories(dir);
        const int build = ++*builds;
        test::write_file(dir / ("build-" + std::to_string(build)), "");
        std::vector<std::string> command{"/bin/cat"};
        std::istringstream names(reads[static_cast<std::size_t>(build - 1) % reads.size()]);
        for (std::string name; names >> name;) {
            test::write_file(dir / name, name + "\n");
            command.push_back((dir / name).string());
        }
        return command;
    };
}

TEST_F(FaultHarness, CallCountShiftingBetweenRuns) {
    struct Case {
        const char* name;
        test::TargetCall call;
        std::vector<std::string> reads;  // cat's files, build by build
        const char* refused;             // the file cat reports refused; null when the fault must miss
        int builds;                      // fixtures built, by dry and faulted runs together
    };
    const int every_attempt = 2 * test::kFaultAttempts;
    const std::vector<Case> cases{
        {"an extra open before the call in the first faulted run",
         {"openat", "/target\"", 1},
         {"noise target", "noise noise target", "noise target", "noise target"},
         "target",
         4},
        {"an extra open puts an earlier call with the marker at the number",
         {"openat", "/target-", 2},
         {"target-1 target-2", "noise target-1 target-2", "target-1 target-2", "target-1 target-2"},
         "target-2",
         4},
        {"the count never lines up", {"openat", "/target\"", 1}, {"noise target", "noise noise target"}, nullptr,
         every_attempt},
        {"the call is never made", {"openat", "/absent\"", 1}, {"target"}, nullptr, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir base;
        const fs::path dir = base / "work";
        const auto builds = std::make_shared<int>(0);
        const test::InjectedRun run = test::run_with_fault(dir, cat_reading(c.reads, builds), {c.call, "EACCES", {}});
        EXPECT_EQ(*builds, c.builds);
        EXPECT_EQ(run.hit, c.refused != nullptr) << run.trace;
        if (c.refused == nullptr || !run.hit) continue;

        const std::string refusal = ": " + (dir / c.refused).string() + ": Permission denied\n";
        EXPECT_TRUE(run.result.err.ends_with(refusal) && std::ranges::count(run.result.err, '\n') == 1)
            << run.result.err;
        // Everything reported comes from the last pair of runs, and the
        // faulted one started from its own fixture alone.
        const std::string last_reads = c.reads[static_cast<std::size_t>(c.builds - 1) % c.reads.size()];
        std::set<std::string> expected{"build-" + std::to_string(c.builds)};
        std::istringstream names(last_reads);
        for (std::string name; names >> name;) expected.insert(name);
        std::set<std::string> before;
        for (const auto& [path, content] : run.before) before.insert(path);
        EXPECT_EQ(before, expected);
        EXPECT_TRUE(run.unfaulted.contains("build-" + std::to_string(c.builds - 1)));
        EXPECT_NE(run.found_call.find(c.refused), std::string::npos) << run.found_call;
    }
}

}  // namespace
}  // namespace ostrune
