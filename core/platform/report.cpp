/*
 * Writes report text straight to descriptor 2, retrying after interrupts and short writes.
 */
#include "core/platform/report.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace ostrune {

void report_line(std::string_view text) {
    // Buffered stdio output goes out first, so it precedes this line.
    std::fflush(stderr);
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report to
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace ostrune
