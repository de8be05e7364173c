#pragma once

#include <filesystem>

#include "core/platform/core_error.hpp"
#include "core/platform/fs.hpp"

namespace ostrune {

// An open lock file holding its exclusive lock. Destroying or releasing it
// closes the file, which ends the lock; the file itself stays on disk.
class LockFile {
public:
    LockFile(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
    LockFile(LockFile&&) noexcept = default;
    LockFile& operator=(LockFile&&) noexcept = default;

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }
    bool held() const { return static_cast<bool>(fd_); }
    void release() { fd_.reset(); }

private:
    UniqueFd fd_;
    std::filesystem::path path_;
};

// Where the three lock files of an installation root lie. They touch no file.
std::filesystem::path running_lock_path(const std::filesystem::path& root);
std::filesystem::path update_lock_path(const std::filesystem::path& root);
// Shared by every installation root in the same parent directory.
std::filesystem::path installation_lock_path(const std::filesystem::path& root);

// flock(LOCK_EX | LOCK_NB) on an open file. A lock held through another open
// file is `Io` with EWOULDBLOCK; any other refusal is `Io` with its own error.
Status try_lock_file(int fd, const std::filesystem::path& lock_path);

// The one lock operation: creates the parent directory, opens the file without
// truncating it, locks it, and replaces its content with "pid=<id>\n" (synced).
// When another open file holds the lock, `when_held` is returned instead.
Result<LockFile> lock_file(const std::filesystem::path& lock_path, CoreError when_held);

// Neither the installation lock nor the update lock was held when probed.
Status ensure_no_transaction_active(const std::filesystem::path& root);
// The running lock was free when probed.
Status ensure_game_not_running(const std::filesystem::path& root);
// Takes the running lock between two transaction probes, so a transaction that
// started while the lock was being taken is still seen. Keep the result alive
// for as long as the game runs.
Result<LockFile> acquire_running_lock(const std::filesystem::path& root);

}  // namespace ostrune
