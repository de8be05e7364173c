/*
 * Runs a fixture's command under strace twice per attempt: a dry run that finds which invocation
 * of the target system call carries the marker, then a run in a fresh directory with strace
 * failing exactly that invocation. Snapshots of the directory are taken as built, after the dry
 * run and after the faulted run, with its path and 13-digit millisecond stamps normalised so that
 * separate runs compare equal. expect_fault_case checks each file against the old or new version,
 * counts surviving temporary files by their target, and matches standard error against a pattern
 * with holes. strace_usable is meant to be checked first, as StraceTest's SetUp does, because
 * strace_path can come back empty.
 */
#include "tests/faults/fault_injection.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>

namespace ostrune::test {
namespace {

// Takes the first executable "strace" along PATH, or along "/usr/bin:/bin" when PATH is unset; an
// empty path means none was found.
std::filesystem::path strace_path() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = std::filesystem::path(dir) / "strace";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Keeps only lines that start with "<syscall>(", so a call such as "openat2" never counts as
// "openat"; a line's position here plus one is the number that strace's when= option counts.
std::vector<std::string> trace_lines_of(const std::string& trace, const std::string& syscall) {
    std::vector<std::string> lines;
    std::istringstream in(trace);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(syscall + "(")) lines.push_back(line);
    }
    return lines;
}

// strace options for one run: the trace goes to `log`, descriptors show
// their paths, and every call named by an injection is traced.
std::vector<std::string> strace_args(const std::filesystem::path& log, const Injection& injection,
                                     const std::optional<int>& when, const std::vector<std::string>& command) {
    // One trace set: a later "-e trace=" would replace an earlier one. A
    // steering injection's calls are in it too, or strace leaves them alone.
    std::string traced = injection.call.syscall;
    // "-y" prints descriptors as their paths, which lets a marker such as "/target\"" match a call
    // made on a descriptor.
    std::vector<std::string> args{"-o", log.string(), "-y"};
    for (const auto& option : injection.steering) {
        // Takes the call name between "inject=" (7 characters) and the first ':', so
        // "inject=copy_file_range:error=EXDEV" adds "copy_file_range" to the trace set.
        if (option.starts_with("inject=")) traced += "," + option.substr(7, option.find(':') - 7);
        args.push_back("-e");
        args.push_back(option);
    }
    args.push_back("-e");
    args.push_back("trace=" + traced);
    // The dry run passes no `when` and is only traced; only the faulted run gets the error.
    if (when) {
        args.push_back("-e");
        // For example "inject=openat:error=EACCES:when=3" fails the third traced openat and no
        // other.
        args.push_back("inject=" + injection.call.syscall + ":error=" + injection.error +
                       ":when=" + std::to_string(*when));
    }
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// Unix milliseconds (13 digits) become "{ms}": two runs record different times.
std::string without_times(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        // A run of digits is copied unless it is exactly 13 long: "t=1234567890123;" becomes
        // "t={ms};", while a 12-digit run stays as it is.
        std::size_t end = i;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end == i) {
            out += text[i++];
            continue;
        }
        out += end - i == 13 ? std::string("{ms}") : text.substr(i, end - i);
        i = end;
    }
    return out;
}

}  // namespace

bool strace_usable(std::string* why) {
    const auto strace = strace_path();
    if (strace.empty()) {
        *why = "strace is not installed";
        return false;
    }
    // Tracing /bin/true shows whether ptrace is allowed here, not merely whether strace exists.
    const RunResult probe = run_program(strace, {"-o", "/dev/null", "/bin/true"});
    if (probe.exit_code != 0) {
        *why = "strace cannot trace here: " + probe.err;
        return false;
    }
    return true;
}

namespace {

// One dry run to learn the intended call's invocation number, then the run
// with the fault, each on a freshly built fixture.
InjectedRun fault_once(const std::filesystem::path& dir, const Fixture& fixture, const Injection& injection) {
    InjectedRun run;
    const auto strace = strace_path();
    {
        TempDir scratch;
        const auto command = fixture(scratch.path() / "work");
        const auto log = scratch / "dry.trace";
        run.dry_err = run_program(strace, strace_args(log, injection, std::nullopt, command)).err;
        run.unfaulted = snapshot(scratch.path() / "work");
        const auto lines = trace_lines_of(read_file_text(log), injection.call.syscall);
        int seen = 0;
        std::optional<int> when;
        // `when` is the 1-based position, among all traced calls of the syscall, of the nth line
        // bearing the marker: with lines "…/noise\"" and "…/target\"", marker "/target\"" and nth
        // 1, when is 2.
        for (std::size_t i = 0; i < lines.size() && !when; ++i) {
            if (lines[i].find(injection.call.marker) != std::string::npos && ++seen == injection.call.nth) {
                when = static_cast<int>(i) + 1;
                run.found_call = lines[i];
            }
        }
        // found_call stays empty here, and run_with_fault takes that as final.
        if (!when) return run;  // the intended call never happened: hit stays false
        const auto command_here = fixture(dir);
        run.before = snapshot(dir);
        TempDir trace_dir;
        const auto fault_log = trace_dir / "fault.trace";
        run.result = run_program(strace, strace_args(fault_log, injection, when, command_here));
        run.trace = read_file_text(fault_log);
    }
    // The fault must land on the nth call bearing the marker, not merely on
    // one that bears it: an earlier such call can take the index too.
    int marked = 0;
    for (const auto& line : trace_lines_of(run.trace, injection.call.syscall)) {
        const bool bears_marker = line.find(injection.call.marker) != std::string::npos;
        if (bears_marker) ++marked;
        if (line.find("(INJECTED)") != std::string::npos) {
            run.hit = bears_marker && marked == injection.call.nth;
        }
    }
    return run;
}

}  // namespace

InjectedRun run_with_fault(const std::filesystem::path& dir, const Fixture& fixture, const Injection& injection) {
    // strace counts every invocation of the syscall, and some are made a
    // timing-dependent number of times (the game's event file is reread at
    // every poll until its exit is seen), so the dry run's number can name
    // another call in the faulted run. Such a run shows nothing about the
    // program and is made again from scratch; a call the dry run never saw
    // is missing for good.
    InjectedRun run;
    for (int attempt = 1; attempt <= kFaultAttempts; ++attempt) {
        // The fixture writes into `dir`, so files from the previous faulted run must go before it
        // is rebuilt.
        if (attempt > 1) std::filesystem::remove_all(dir);
        run = fault_once(dir, fixture, injection);
        run.attempts = attempt;
        // Only a fault that missed a call the dry run did find is retried.
        if (run.hit || run.found_call.empty()) break;
    }
    return run;
}

Snapshot snapshot(const std::filesystem::path& dir) {
    Snapshot files;
    const std::string root = dir.string();
    std::error_code ec;
    // With an error_code, a missing directory yields an empty snapshot instead of throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file()) continue;
        std::string content = read_file_text(it->path());
        // The search resumes where "{dir}" now sits, which no longer matches the root, so each
        // occurrence is replaced once.
        for (auto at = content.find(root); at != std::string::npos; at = content.find(root, at)) {
            content.replace(at, root.size(), "{dir}");
        }
        files[it->path().lexically_relative(dir).string()] = without_times(content);
    }
    return files;
}

// ".state.json.tmp-42-<uuid>" gives target "state.json"; `at` below 2 would leave an empty name,
// and the suffix must be exactly "tmp-<digits>-<uuid>".
bool is_temp_name(const std::string& file_name, std::string* target_name) {
    const auto at = file_name.rfind(".tmp-");
    if (!file_name.starts_with('.') || at == std::string::npos || at < 2) return false;
    if (!matches_with_temp(file_name.substr(at + 1), "<tmp>")) return false;
    if (target_name != nullptr) *target_name = file_name.substr(1, at - 1);
    return true;
}

namespace {

// Only lowercase hex digits are accepted, with dashes at offsets 8, 13, 18 and 23.
bool is_uuid_at(const std::string& text, std::size_t at) {
    if (text.size() < at + 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[at + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

// Handles the earliest hole, then recurses on what follows it: "a<id>b" matches "a" plus a UUID
// plus "b" by comparing "a", checking 36 characters at offset 1, then matching "b" against "b".
bool matches_with_temp(const std::string& text, const std::string& pattern) {
    const auto tmp = pattern.find("<tmp>");
    const auto id = pattern.find("<id>");
    const auto hole = std::min(tmp, id);
    if (hole == std::string::npos) return text == pattern;
    if (text.compare(0, hole, pattern, 0, hole) != 0) return false;
    std::size_t at = hole;
    if (hole == tmp) {
        if (text.compare(at, 4, "tmp-") != 0) return false;
        at += 4;
        const std::size_t digits = at;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        // At least one pid digit is needed, followed by a dash.
        if (at == digits || at >= text.size() || text[at] != '-') return false;
        ++at;
    }
    if (!is_uuid_at(text, at)) return false;
    // "<tmp>" takes 5 pattern characters and "<id>" 4.
    return matches_with_temp(text.substr(at + 36), pattern.substr(hole + (hole == tmp ? 5 : 4)));
}

void expect_fault_case(const FaultCase& fault, const Fixture& fixture, const std::vector<std::string>& ignored) {
    SCOPED_TRACE(fault.name);
    TempDir base;
    const auto dir = base / "work";
    const InjectedRun run = run_with_fault(dir, fixture, fault.injection);
    // A fault that missed makes the other checks meaningless, so the case stops here.
    ASSERT_TRUE(run.hit) << (run.found_call.empty() ? "the dry run never made the intended call"
                                                    : "the fault missed its call in " + std::to_string(run.attempts) +
                                                          " pairs of runs; the last dry run found: " + run.found_call)
                         << "\ndry run's errors: " << run.dry_err << "\n" << run.trace;

    EXPECT_EQ(run.result.exit_code, fault.exit_code) << run.result.err;
    std::string expected_line = fault.error_line;
    for (auto at = expected_line.find("{dir}"); at != std::string::npos; at = expected_line.find("{dir}", at)) {
        expected_line.replace(at, 5, dir.string());
    }
    EXPECT_TRUE(matches_with_temp(run.result.err, expected_line))
        << "stderr: " << run.result.err << "expected: " << expected_line;

    if (fault.out) {
        EXPECT_EQ(run.result.out, *fault.out);
    }

    const Snapshot after = snapshot(dir);
    auto is_ignored = [&](const std::string& path) {
        for (const auto& prefix : ignored) {
            if (path.starts_with(prefix)) return true;
        }
        return false;
    };
    std::map<std::string, int> temps;
    std::set<std::string> paths;
    // Paths from all three snapshots are checked, so a file that either run created or removed is
    // compared too.
    for (const auto* files : {&run.before, &run.unfaulted, &after}) {
        for (const auto& [path, content] : *files) paths.insert(path);
    }
    auto version = [](const Snapshot& files, const std::string& path) {
        const auto it = files.find(path);
        return it == files.end() ? std::optional<std::string>() : it->second;
    };
    for (const auto& path : paths) {
        const auto slash = path.rfind('/');
        const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
        std::string target;
        // Temporary files are left out of content checks; only those still present after the fault
        // are counted.
        if (is_temp_name(name, &target)) {
            if (after.contains(path)) ++temps[target];
            continue;
        }
        if (is_ignored(path) || name.ends_with(".lock")) continue;
        const auto now = version(after, path);
        const auto old_version = version(run.before, path);
        const auto new_version = version(run.unfaulted, path);
        if (const auto held = fault.holds.find(path); held != fault.holds.end()) {
            // Indexed by the order of Holds: Old, New, Absent.
            const char* names[] = {"its old content", "its new content", "nothing"};
            const auto wanted = held->second == Holds::Old   ? old_version
                                : held->second == Holds::New ? new_version
                                                             : std::nullopt;
            EXPECT_EQ(now, wanted) << path << " should hold " << names[static_cast<int>(held->second)];
        } else {
            EXPECT_TRUE(now == old_version || now == new_version) << path << " holds neither its old nor its new content";
        }
    }
    std::map<std::string, int> allowed;
    // A target listed twice allows two temporary files for it.
    for (const auto& target : fault.leftovers) ++allowed[target];
    EXPECT_EQ(temps, allowed) << "temporary files left behind";
}

}  // namespace ostrune::test
