#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/cli_records.hpp"
#include "core/platform/core_error.hpp"

// The subcommand flows. Each gives the process exit code (0 to 255) or the
// error that ends the run with "error: {}" and exit status 1.
namespace ostrune {

// The launch of one installed game; `launch-plan` fills the same values from its plan.
Result<int> run_launch(const Launch& launch);
Result<int> run_launch_plan(const LaunchPlan& launch_plan);
Result<int> run_core(const std::filesystem::path& platform_dir, std::uint64_t health_timeout_ms,
                     std::uint32_t confirm_starts_required, const std::vector<std::string>& args);
Result<int> run_resolve(const Resolve& resolve);
Result<int> run_resolve_core(const ResolveCore& resolve_core);

}  // namespace ostrune
