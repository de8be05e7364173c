// A small program over the library's durable-write, lock and reservation
// calls, so that fault-injection and kill tests can hit them in a process of
// their own.
//
//   fault_driver update STATE GAME [COUNT]
//       COUNT times (default 1): under the state lock, re-read STATE and bump
//       GAME's record, whose `last_exit_state` holds "n=<k>", to "n=<k+1>"
//       (a missing or other value counts as 0).
//   fault_driver lock ROOT
//       take the running lock of the installation root ROOT, then release it.
//   fault_driver reserve PATH BYTES
//       reserve BYTES bytes for PATH.
//
// A failure prints "error: <text>" to standard error and exits with 1; a
// usage error exits with 2.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/installer/lock_files.hpp"
#include "core/installer/reservation.hpp"
#include "core/state/state_update.hpp"

namespace {

using namespace ostrune;

std::uint64_t counter_of(const std::optional<std::string>& text) {
    std::uint64_t value = 0;
    if (!text || !text->starts_with("n=")) return 0;
    std::from_chars(text->data() + 2, text->data() + text->size(), value);
    return value;
}

bool parse_count(std::string_view word, std::uint64_t& out) {
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
    return ec == std::errc() && end == word.data() + word.size();
}

Status run(int argc, char** argv, bool& usage) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    std::uint64_t number = 1;
    if (command == "update" && (argc == 4 || (argc == 5 && parse_count(argv[4], number)))) {
        for (std::uint64_t i = 0; i < number; ++i) {
            OST_TRY(update_installation_record(argv[2], argv[3], [](InstallationRecord& record) {
                record.last_exit_state = "n=" + std::to_string(counter_of(record.last_exit_state) + 1);
            }));
        }
        return {};
    }
    if (command == "lock" && argc == 3) {
        OST_TRY(acquire_running_lock(argv[2]));
        return {};
    }
    if (command == "reserve" && argc == 4 && parse_count(argv[3], number)) {
        OST_TRY(create_reservation(argv[2], number));
        return {};
    }
    usage = true;
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    bool usage = false;
    const Status status = run(argc, argv, usage);
    if (usage) {
        std::fputs("usage: fault_driver update STATE GAME [COUNT] | lock ROOT | reserve PATH BYTES\n", stderr);
        return 2;
    }
    if (!status) {
        std::fprintf(stderr, "error: %s\n", format_core_error(status.error()).c_str());
        return 1;
    }
    return 0;
}
