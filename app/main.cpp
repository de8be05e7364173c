/*
 * Entry point that guards the standard descriptors and SIGPIPE, parses the arguments and runs the
 * one flow the parsed command names. Any error that reaches main is printed as a single error line
 * and gives exit code 1. Otherwise the flow's own code is the exit status.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/cli.hpp"
#include "app/flows.hpp"
#include "app/output.hpp"
#include "core/platform/report.hpp"

namespace ostrune {
namespace {

// A closed standard descriptor would be handed to the next file opened, and
// our messages would land in that file.
void reopen_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // Skips open descriptors, and also those whose check failed for a reason other than EBADF.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        // open takes the lowest free number, so when fd is the lowest closed one it is reused as
        // is; otherwise the new descriptor is copied onto fd and closed. A failed open leaves fd
        // closed.
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

Result<int> dispatch_cli(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto cli = parse_cli(args);
    // A parse that yields no command still carries text for both streams and its own exit code.
    if (!cli) {
        report_line(cli.error().err);
        OST_TRY(write_stdout(cli.error().out));
        return cli.error().exit_code;
    }
    return std::visit(
        [](const auto& command) -> Result<int> {
            using T = std::decay_t<decltype(command)>;
            if constexpr (std::is_same_v<T, LaunchPlan>) return run_launch_plan(command);
            if constexpr (std::is_same_v<T, Launch>) return run_launch(command);
            if constexpr (std::is_same_v<T, Resolve>) return run_resolve(command);
            if constexpr (std::is_same_v<T, ResolveCore>) return run_resolve_core(command);
            if constexpr (std::is_same_v<T, RunCore>) {
                return run_core(command.platform_dir, command.health_timeout_ms, command.confirm_starts_required,
                                command.args);
            }
        },
        *cli);
}

}  // namespace
}  // namespace ostrune

int main(int argc, char** argv) {
    ostrune::reopen_closed_standard_descriptors();
    // A write to a closed pipe then fails with an error the caller can report, instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    const auto result = ostrune::dispatch_cli(argc, argv);
    if (!result) {
        ostrune::report_line("error: " + ostrune::format_core_error(result.error()) + "\n");
        return 1;
    }
    return *result;
}
