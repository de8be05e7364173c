#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/platform/core_error.hpp"
#include "core/session/session.hpp"

namespace ostrune {

// Dump files below a crash database. std::filesystem::path orders component
// by component, each compared bytewise, a leading part before the longer path.
using DumpSet = std::set<std::filesystem::path>;

// How long to look for the dumps of a crash, and how often. The handler may
// still be writing when the game's exit is seen.
struct DumpPolling {
    std::chrono::milliseconds total_wait{10000};
    std::chrono::milliseconds pause{100};
};

// The dumps of the plan's database before the game starts; none, after a
// warning on standard error, when the plan or the database cannot be read.
std::optional<DumpSet> snapshot_crashpad_database(const std::filesystem::path& plan_path);

// Every regular file with the extension "dmp" at any depth below `dir`. A
// database that is missing (or whose metadata cannot be read) is empty.
Result<DumpSet> collect_crash_dumps(const std::filesystem::path& dir);

// Adds the dumps below `dir` to `dumps`. Symbolic links inside are never
// followed and never dumps; `dir` itself may be reached through one.
Status walk_crash_dumps(const std::filesystem::path& dir, DumpSet& dumps);

// Scans the plan's database until a dump that is not in `snapshot` appears
// or the wait is over, then queues the new dumps of that scan into
// `<data_dir>/crash-queue` in path order. The ids of the queued reports, in
// that order; the first failure is returned instead (the reports queued
// before it stay in the queue).
Result<std::vector<std::string>> queue_crashpad_reports(const std::filesystem::path& data_dir,
                                                        const Session& session,
                                                        const std::filesystem::path& plan_path,
                                                        const DumpSet& snapshot, const DumpPolling& polling = {});

}  // namespace ostrune
