// The supervision rereads the whole event file every 50 ms while the game
// runs, so one read must stay small against that interval. Each run prints
// the time of a read that lists the events and of the supervision's scan,
// their share of the poll interval, and as a baseline the time to read the
// same bytes without parsing them; and the time from starting a game that
// exits at once to the end of its supervision.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/platform/uuid.hpp"
#include "core/session/session.hpp"
#include "core/session/session_events.hpp"
#include "core/session/supervision.hpp"

namespace {

constexpr double kPollIntervalSeconds = 0.050;
constexpr std::string_view kToken = "0f8e7d6c-5b4a-4392-8170-6e5d4c3b2a19";

// A new name under the system's temporary directory.
std::filesystem::path fresh_temp_dir() {
    const auto tmp = std::filesystem::temp_directory_path();
    return tmp / ("ostrune-bench-" + ostrune::new_uuid_v4(tmp).value());
}

// One session directory per event count, written once and shared by the runs.
std::map<std::int64_t, std::filesystem::path> g_session_dirs;

const std::filesystem::path& session_with_events(std::int64_t count) {
    auto& dir = g_session_dirs[count];
    if (!dir.empty()) return dir;
    dir = fresh_temp_dir();
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / ostrune::kSessionEventsFileName, std::ios::binary);
    // About 200 bytes a line: a breadcrumb with a short category and message.
    for (std::int64_t seq = 1; seq <= count; ++seq) {
        out << R"({"schema":1,"session_token":")" << kToken << R"(","seq":)" << seq
            << R"(,"timestamp_ms":)" << (1700000000000 + seq)
            << R"(,"kind":"breadcrumb","category":"loading","message":"streamed level chunk )" << seq
            << R"( of the current world into memory"})" << '\n';
    }
    return dir;
}

void report(benchmark::State& state, const std::filesystem::path& dir) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(std::filesystem::file_size(dir / "events.jsonl")));
}

// The console table, and under each run the time of one read as a share of
// the poll interval.
class PollShareReporter : public benchmark::ConsoleReporter {
public:
    PollShareReporter() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const double seconds = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            std::printf("    %s: %.3f ms each, %.1f%% of the 50 ms poll interval\n",
                        run.benchmark_name().c_str(), seconds * 1e3, 100.0 * seconds / kPollIntervalSeconds);
        }
    }
};

void BM_ReadSessionEvents(benchmark::State& state) {
    const auto& dir = session_with_events(state.range(0));
    for (auto _ : state) {
        auto events = ostrune::read_session_events(dir, kToken);
        if (!events || events->size() != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError("unexpected read result");
            break;
        }
        benchmark::DoNotOptimize(events->data());
    }
    report(state, dir);
}

// What the supervision does at every poll: the same read, folded into flags.
void BM_ScanGameEvents(benchmark::State& state) {
    const auto& dir = session_with_events(state.range(0));
    for (auto _ : state) {
        ostrune::GameSignals signals;
        if (!ostrune::scan_game_events(dir, kToken, signals)) {
            state.SkipWithError("unexpected scan result");
            break;
        }
        benchmark::DoNotOptimize(signals);
    }
    report(state, dir);
}

// Baseline: the same file read through the same buffer size, nothing parsed.
void BM_ReadBytesOnly(benchmark::State& state) {
    const auto& dir = session_with_events(state.range(0));
    const auto path = dir / "events.jsonl";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char buffer[8192];
        std::size_t lines = 0;
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
        }
        ::close(fd);
        benchmark::DoNotOptimize(lines);
    }
    report(state, dir);
}

// A game that exits at once: the supervision should notice the exit at once,
// not at the next 50 ms tick.
void BM_SuperviseGameThatExitsAtOnce(benchmark::State& state) {
    const auto root = fresh_temp_dir();
    auto session = ostrune::create_session(root, "game", "build", "direct", false, "none");
    if (!session) {
        state.SkipWithError("no session");
        return;
    }
    std::uint64_t counter = 0;
    for (auto _ : state) {
        auto game = ostrune::ChildProcess::spawn(ostrune::SpawnRequest{"/bin/true", {}, {}, ostrune::Stdio::Null});
        if (!game) {
            state.SkipWithError("cannot start /bin/true");
            break;
        }
        auto outcome = ostrune::supervise_game(*game, *session, std::nullopt, counter);
        if (!outcome) {
            state.SkipWithError("supervision failed");
            break;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
}

BENCHMARK(BM_SuperviseGameThatExitsAtOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBytesOnly)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadSessionEvents)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScanGameEvents)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    PollShareReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::error_code ec;
    for (const auto& [count, dir] : g_session_dirs) std::filesystem::remove_all(dir, ec);
    return 0;
}
