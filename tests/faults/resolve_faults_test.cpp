// `ostrune resolve` with the reads of the state file and its backup made to
// fail: it falls back to the backup where it may, reports the right error
// where it may not, and never writes a file.
#include <gtest/gtest.h>

#include "tests/faults/fault_injection.hpp"

namespace ostrune {
namespace {

using test::FaultCase;
using test::Holds;

class ResolveFaults : public test::StraceTest {};

std::string state_with_build(const std::string& build) {
    return R"({"schema":1,"installations":[{"installation_id":"i","game_id":"alpha","install_path":"/games/alpha",)"
           R"("executable_path":"bin/run","active_build_id":")" +
           build + R"(","channel":"stable","health_state":"healthy"}]})";
}

// The state file names build b1, its backup b0; `state` may replace the file's
// text or, when null, leave the file out.
test::Fixture states(const char* state) {
    return [state](const std::filesystem::path& dir) {
        std::filesystem::create_directories(dir);
        if (state != nullptr) test::write_file(dir / "state.json", state);
        test::write_file(dir / "state.json.bak", state_with_build("b0"));
        return std::vector<std::string>{OSTRUNE_BIN, "resolve", "--state", (dir / "state.json").string(), "--game-id",
                                        "alpha"};
    };
}

TEST_F(ResolveFaults, FallbackToTheBackup) {
    const std::string good = state_with_build("b1");
    const std::string from_backup = "/games/alpha/versions/b0/bin/run\n";
    const std::map<std::string, Holds> untouched{{"state.json", Holds::Old}, {"state.json.bak", Holds::Old}};
    struct Case {
        FaultCase fault;
        const char* state;
    };
    const std::vector<Case> cases{
        {{"state file cannot be opened: the backup answers",
          {{"openat", "/state.json\"", 1}, "EACCES", {}}, "", untouched, {}, 0, from_backup},
         good.c_str()},
        {{"state file read fails: the backup answers",
          {{"read", "/state.json>", 1}, "EIO", {}}, "", untouched, {}, 0, from_backup},
         good.c_str()},
        {{"state file missing and its backup unreadable: the backup's error",
          {{"openat", "/state.json.bak\"", 1}, "EIO", {}},
          "error: I/O error at {dir}/state.json.bak: Input/output error (os error 5)\n", untouched, {}, 1, ""},
         nullptr},
        {{"state file not JSON and its backup unreadable: the state file's error",
          {{"read", "/state.json.bak>", 1}, "EIO", {}},
          "error: JSON error at {dir}/state.json: parse error at line 1, column 5: syntax error while parsing value - "
          "invalid literal; last read: '{} n'; expected end of input\n",
          untouched, {}, 1, ""},
         "{} n"},
        {{"the path cannot be written to standard output",
          {{"write", "<pipe:", 1}, "ENOSPC", {}},
          "error: I/O error at standard output: No space left on device (os error 28)\n", untouched, {}, 1, ""},
         good.c_str()},
    };
    for (const auto& c : cases) test::expect_fault_case(c.fault, states(c.state));
}

}  // namespace
}  // namespace ostrune
