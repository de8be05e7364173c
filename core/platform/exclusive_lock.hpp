#pragma once

#include <chrono>
#include <filesystem>

#include "core/platform/core_error.hpp"
#include "core/platform/fs.hpp"

namespace ostrune {

// How long a waiter bears with a lock that stays with one holder. The locks
// guard short read-change-write steps, so a holder keeps one for milliseconds;
// a queue of holders may take far longer, and is waited out.
inline constexpr std::chrono::seconds kLockWaitLimit{10};

// Opens a dedicated lock file for locking, creating it (mode 0666 before the
// umask) and its directory when missing; it is never truncated.
Result<UniqueFd> open_lock_file(const std::filesystem::path& lock_path);
// flock(operation | LOCK_NB), retried on EINTR. A lock held through another
// open file is `Io` EWOULDBLOCK at the path; any other refusal its own error.
Status try_flock(int fd, int operation, const std::filesystem::path& lock_path);

// Opens (creating it and its directory when missing) and locks a dedicated
// lock file exclusively, waiting for its holders; closing the descriptor
// releases it. For short read-change-write steps that other runs must not
// interleave with.
//
// flock does not say who holds a lock, so each holder says it: right after
// taking the lock it rewrites the file with one line, "pid=<its pid>
// turn=<n>\n", n one more than the turn it found there, so no two takes leave
// the same line. A waiter sleeps in flock while that line is looked at about
// once a second: while it changes, the lock is changing hands and the wait
// goes on.
// When it has stayed the same for kLockWaitLimit, the holder is taken to be
// stuck (a stopped process, say) and the wait ends with InvalidState "timed
// out waiting for lock {path}".
Result<UniqueFd> hold_exclusive_lock(const std::filesystem::path& lock_path);

}  // namespace ostrune
