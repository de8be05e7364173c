#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/platform/core_error.hpp"

namespace ostrune {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);
    // Closes now and reports the close's error number (0 on success).
    int close();

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC, retried on EINTR; `Io` at the path on failure
// (EINVAL for a path that holds a NUL byte).
Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0666);
// Opens a file whose content is read or appended to. The open never waits
// (O_NONBLOCK: a FIFO without a writer would hold it for good), and anything
// that is not a regular file is `Io` at the path, with the open's own error
// or else EINVAL, before a read can hang on a pipe or run on along a device.
// A directory passes, so that its read fails as it always has (EISDIR).
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);
// open_regular_file for a file that this program writes under a name in a
// directory that others write to as well (the crash files of the data
// directory, which the game shares): a symbolic link at that name is `Io`
// ELOOP at the path instead of being followed, so that nothing elsewhere is
// created, truncated or written through it. Links in the directories above
// the name are followed as usual.
Result<UniqueFd> open_regular_file_no_follow(const std::filesystem::path& path, int flags, mode_t mode = 0666);
// Creates the directory and its missing ancestors with mkdir(2), mode 0777
// before the umask; an existing directory is fine. The path itself is tried
// first and a parent only after ENOENT, so the error is mkdir's own for the
// path (EEXIST for a file standing there, ENOTDIR for a file at an
// ancestor), reported at `dir`.
Status create_dir_all(const std::filesystem::path& dir);
// Writes every byte, retrying short writes and EINTR; `Io` at `path_for_errors`.
Status write_all(int fd, std::string_view data, const std::filesystem::path& path_for_errors);
Status fsync_fd(int fd, const std::filesystem::path& path_for_errors);
// The whole content of a file (opened with open_regular_file): `Io` at the
// path for the open and for read errors.
Result<std::string> read_file(const std::filesystem::path& path);
// Follows symbolic links; a path whose status cannot be read is no regular file.
bool names_regular_file(const std::filesystem::path& path);
// Copies everything from `in` to `out` in the kernel where it can
// (copy_file_range, then sendfile), else by reading and writing. Returns an
// errno value, 0 on success.
int copy_fd_contents(int in, int out);

}  // namespace ostrune
