#include "core/installer/lock_files.hpp"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/platform/exclusive_lock.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/utf8.hpp"

namespace ostrune {
namespace {

// The root's final component when it is valid UTF-8, else "installation".
std::string installation_name(const std::filesystem::path& root) {
    const auto name = file_name(root);
    if (!name || !is_valid_utf8(*name)) return "installation";
    return *name;
}

std::filesystem::path lock_beside_root(const std::filesystem::path& root, const char* suffix) {
    return with_file_name(root, installation_name(root) + suffix);
}

Status stamp_pid(int fd, const std::filesystem::path& lock_path) {
    while (::ftruncate(fd, 0) != 0) {
        if (errno != EINTR) return fail(io_error_errno(lock_path));
    }
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(io_error_errno(lock_path));
    OST_TRY(write_all(fd, "pid=" + std::to_string(::getpid()) + "\n", lock_path));
    return fsync_fd(fd, lock_path);
}

// Steps 1 to 3 of every lock: the directory, the file, and the lock itself
// (`LOCK_EX` or `LOCK_SH`), never waited for.
Result<UniqueFd> open_locked(const std::filesystem::path& lock_path, int operation, CoreError when_held) {
    UniqueFd fd = OST_TRY(open_lock_file(lock_path));
    if (auto locked = try_flock(fd.get(), operation, lock_path); !locked) {
        if (locked.error().os_error == EWOULDBLOCK) return fail(std::move(when_held));
        return fail(std::move(locked).error());
    }
    return fd;
}

// Asks whether anyone holds the lock, and lets it go at once. The probe takes
// the lock shared: two launches that probe at the same moment would otherwise
// each see the other's probe as a transaction or a running game, and both
// fail. Probes at the same moment may both write their pid line; nothing
// reads it.
Status probe_lock(const std::filesystem::path& lock_path, CoreError when_held) {
    const UniqueFd fd = OST_TRY(open_locked(lock_path, LOCK_SH, std::move(when_held)));
    return stamp_pid(fd.get(), lock_path);
}

CoreError transaction_active(const std::filesystem::path& root) {
    return CoreError::invalid_state("installation transaction already active for " + display(root));
}

}  // namespace

std::filesystem::path running_lock_path(const std::filesystem::path& root) {
    return lock_beside_root(root, ".running.lock");
}

std::filesystem::path update_lock_path(const std::filesystem::path& root) {
    return lock_beside_root(root, ".update.lock");
}

std::filesystem::path installation_lock_path(const std::filesystem::path& root) {
    return join(parent(root).value_or("."), ".kolvane-installation.lock");
}

Status try_lock_file(int fd, const std::filesystem::path& lock_path) {
    return try_flock(fd, LOCK_EX, lock_path);
}

Result<LockFile> lock_file(const std::filesystem::path& lock_path, CoreError when_held) {
    UniqueFd fd = OST_TRY(open_locked(lock_path, LOCK_EX, std::move(when_held)));
    OST_TRY(stamp_pid(fd.get(), lock_path));
    return LockFile(std::move(fd), lock_path);
}

Status ensure_no_transaction_active(const std::filesystem::path& root) {
    OST_TRY(probe_lock(installation_lock_path(root), transaction_active(root)));
    return probe_lock(update_lock_path(root), transaction_active(root));
}

Status ensure_game_not_running(const std::filesystem::path& root) {
    return probe_lock(running_lock_path(root), CoreError::invalid_state("game is running for " + display(root) +
                                                                        "; installation changes are disabled"));
}

Result<LockFile> acquire_running_lock(const std::filesystem::path& root) {
    OST_TRY(ensure_no_transaction_active(root));
    LockFile running = OST_TRY(
        lock_file(running_lock_path(root), CoreError::invalid_state("game is already running for " + display(root))));
    // On failure `running` is closed on the way out, which releases the lock.
    OST_TRY(ensure_no_transaction_active(root));
    return running;
}

}  // namespace ostrune
