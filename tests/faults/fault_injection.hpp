#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

// Runs a program under strace with one system call made to fail, and checks
// what the failure left in the directory it worked on.
namespace ostrune::test {

// The call to fail: the `nth` invocation of `syscall` whose trace line (with
// descriptors shown as their paths) contains `marker`.
struct TargetCall {
    std::string syscall;
    std::string marker;
    int nth = 1;
};

struct Injection {
    TargetCall call;
    std::string error;  // an errno name, for example "EIO"
    // Further strace options present in both runs, for faults that steer the
    // program onto another path first (for example a copy call refused).
    std::vector<std::string> steering;
};

// Builds a fixture in the directory and returns the program and its arguments.
using Fixture = std::function<std::vector<std::string>(const std::filesystem::path& dir)>;

// Regular files below a directory, by relative path, with their content (the
// directory's own path in it replaced by "{dir}" and Unix milliseconds by
// "{ms}", so that two runs of one fixture compare equal).
using Snapshot = std::map<std::string, std::string>;
Snapshot snapshot(const std::filesystem::path& dir);

struct InjectedRun {
    RunResult result;
    Snapshot before;         // the fixture as built
    Snapshot unfaulted;      // the fixture after the dry run, which met no fault
    std::string trace;       // the trace of the injected run
    bool hit = false;        // the trace shows the fault on the intended call
    std::string found_call;  // the dry run's line of the intended call, for messages
    std::string dry_err;     // the dry run's standard error, for messages
    int attempts = 0;        // dry and faulted runs made, in pairs, for messages
};

// How many times a dry run and a faulted run are made before a fault that
// keeps landing on another call is reported as missed.
inline constexpr int kFaultAttempts = 8;

// False (with the reason) when strace cannot trace here, for example in a
// container that forbids ptrace.
bool strace_usable(std::string* why);

// Runs the fixture once under strace to learn the invocation number of the
// intended call (in a scratch directory), then again in `dir` with the error
// injected into exactly that invocation. Children are not traced. When the
// fault lands on another call (the number shifted between the two runs), both
// runs are made again, `dir` emptied and the fixture built afresh, up to
// kFaultAttempts times; the result describes the last pair.
InjectedRun run_with_fault(const std::filesystem::path& dir, const Fixture& fixture, const Injection& injection);

// True for the name of a temporary file of a durable write: ".<name>.tmp-<pid>-<uuid>".
bool is_temp_name(const std::string& file_name, std::string* target_name = nullptr);

// `text` matches `pattern`, where "<tmp>" stands for "tmp-<pid>-<uuid>" and
// "<id>" for a UUID.
bool matches_with_temp(const std::string& text, const std::string& pattern);

// What a file holds after the fault: its content before the run, its content
// after the same run without a fault, or nothing (a step part-way done).
enum class Holds { Old, New, Absent };

// One fault and what it must leave: the error line (with "{dir}" for the
// fixture's directory, and the holes of `matches_with_temp`), the version that
// named files hold afterwards, and the targets whose temporary files may stay.
// Every other file must hold its old or its new content, and no other
// temporary file may remain.
struct FaultCase {
    FaultCase(std::string name, Injection injection, std::string error_line, std::map<std::string, Holds> holds,
              std::vector<std::string> leftovers, int exit_code = 1, std::optional<std::string> out = std::nullopt)
        : name(std::move(name)),
          injection(std::move(injection)),
          error_line(std::move(error_line)),
          holds(std::move(holds)),
          leftovers(std::move(leftovers)),
          exit_code(exit_code),
          out(std::move(out)) {}

    std::string name;
    Injection injection;
    std::string error_line;
    std::map<std::string, Holds> holds;
    std::vector<std::string> leftovers;
    int exit_code;
    std::optional<std::string> out;  // standard output, when it matters
};

// Runs the case in a fresh directory and checks it with GoogleTest
// expectations. Paths under a prefix in `ignored` are not compared (files
// whose content differs from run to run, such as process ids).
void expect_fault_case(const FaultCase& fault, const Fixture& fixture, const std::vector<std::string>& ignored = {});

// The error line of an `Io` error: "error: I/O error at {at}: {text} (os error {number})".
inline std::string io_error_line(const std::string& at, const std::string& text, int number) {
    return "error: I/O error at " + at + ": " + text + " (os error " + std::to_string(number) + ")\n";
}
inline const std::string kEio = "Input/output error";
inline const std::string kNoSpace = "No space left on device";

// Tests that need strace; skipped, with the reason, where it cannot trace.
class StraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!strace_usable(&why)) GTEST_SKIP() << why;
    }
};

}  // namespace ostrune::test
