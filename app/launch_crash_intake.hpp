#pragma once

#include <filesystem>
#include <optional>

#include "core/crash/dump_detection.hpp"
#include "core/session/session.hpp"
#include "core/session/supervision.hpp"

namespace ostrune {

// A nonzero status without a clean shutdown.
bool run_failed(const GameRunOutcome& outcome);

// The crash reports of one game run: the Crashpad dumps the run left, else a
// fallback report when the game never came up or a signal ended it.
class CrashIntake {
public:
    // Notes the dumps already in the plan's crash database, so that only the
    // run's own dumps are queued afterwards. Never fails.
    static CrashIntake before_game(const std::optional<std::filesystem::path>& plan);

    // Queues the reports of a failed run; every failure is a warning line.
    void after_game(const std::filesystem::path& data_dir, const Session& session,
                    const GameRunOutcome& outcome) const;

private:
    std::optional<std::filesystem::path> plan_;
    std::optional<DumpSet> snapshot_;
};

}  // namespace ostrune
