/*
 * Turns a lifecycle event into one line of compact JSON and appends it, with its line feed, to a
 * lifecycle file that must already exist. It then waits until the data is flushed to the device.
 * Text longer than the limit is refused before the file is opened.
 */
#include "core/session/lifecycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/fs.hpp"

namespace ostrune {

Status append_lifecycle_event(const std::filesystem::path& lifecycle_file, const LaunchLifecycleEvent& event) {
    auto document = to_json(event);
    if (!document) return fail(CoreError::json(lifecycle_file, std::move(document).error()));
    auto text = dump_json(*document, false);
    if (!text) return fail(CoreError::json(lifecycle_file, std::move(text).error()));
    if (text->size() > kMaxLifecycleEventBytes) {
        return fail(CoreError::invalid_state("launch lifecycle event exceeds 64 KiB"));
    }

    // The file belongs to the caller: it must exist already.
    UniqueFd fd = OST_TRY(open_regular_file(lifecycle_file, O_WRONLY | O_APPEND));
    OST_TRY(write_all(fd.get(), *text, lifecycle_file));
    OST_TRY(write_all(fd.get(), "\n", lifecycle_file));
    // Retried only when a signal interrupts the flush.
    while (::fdatasync(fd.get()) != 0) {
        if (errno != EINTR) return fail(io_error_errno(lifecycle_file));
    }
    return {};
}

}  // namespace ostrune
