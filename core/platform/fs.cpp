/*
 * Wraps the POSIX calls for descriptors, directories and file contents in Status and Result
 * values, with failures reported as `Io` at a path. UniqueFd owns every descriptor that open_fd
 * returns, and open_regular_file and read_file build on open_fd. The open, read, write, fsync and
 * copy loops retry EINTR themselves. copy_fd_contents tries copy_file_range, then sendfile, then a
 * read and write loop, and moves on only while nothing has been copied.
 */
#include "core/platform/fs.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "core/platform/paths.hpp"

namespace ostrune {

// Closes the descriptor held so far, if any, before taking the new one; the close's error is
// dropped here, and close() is the way to see it.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    // The member is emptied before the close runs, so the destructor will not close the same
    // number again, whatever the result.
    const int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 ? 0 : errno;
}

Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
    if (holds_nul(path)) return fail(io_error_at(path, EINVAL));
    for (;;) {
        const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        if (errno != EINTR) return fail(io_error_errno(path));
    }
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO; the flag stays set on the returned
    // descriptor.
    UniqueFd fd = OST_TRY(open_fd(path, flags | O_NONBLOCK, mode));
    struct stat status {};
    // The type is taken from the opened descriptor rather than from the path, so the check is on
    // the very file that will be read.
    if (::fstat(fd.get(), &status) != 0) return fail(io_error_errno(path));
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return fail(io_error_at(path, EINVAL));
    return fd;
}

Result<UniqueFd> open_regular_file_no_follow(const std::filesystem::path& path, int flags, mode_t mode) {
    return open_regular_file(path, flags | O_NOFOLLOW, mode);
}

namespace {

bool names_directory(const std::filesystem::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// mkdir(2) of the path; an errno value, 0 when the directory is there.
int make_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0777) == 0) return 0;
    const int error = errno;
    // Whatever stands there (another run's new directory, a link to one) is
    // fine when it is a directory; anything else keeps mkdir's EEXIST.
    return error == EEXIST && names_directory(dir) ? 0 : error;
}

int make_dir_chain(const std::filesystem::path& dir) {
    // For /a/b/c when only /a exists: mkdir /a/b/c fails ENOENT, so does /a/b, and /a gives EEXIST
    // on a directory, hence 0; then /a/b and /a/b/c are made on the way back.
    const int error = make_dir(dir);
    if (error != ENOENT) return error;
    const auto up = parent(dir);
    if (!up || up->empty()) return error;
    if (const int up_error = make_dir_chain(*up); up_error != 0) return up_error;
    // Retried once the ancestors exist, so the error returned is this path's own.
    return make_dir(dir);
}

}  // namespace

Status create_dir_all(const std::filesystem::path& dir) {
    if (holds_nul(dir)) return fail(io_error_at(dir, EINVAL));
    if (const int error = make_dir_chain(dir); error != 0) return fail(io_error_at(dir, error));
    return {};
}

Status write_all(int fd, std::string_view data, const std::filesystem::path& path_for_errors) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error_errno(path_for_errors));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status fsync_fd(int fd, const std::filesystem::path& path_for_errors) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail(io_error_errno(path_for_errors));
    }
    return {};
}

namespace {

// Appends everything from the descriptor's position to its end to `out`,
// retrying EINTR. Returns an errno value, 0 on success.
int read_to_end(int fd, std::string& out) {
    struct stat st {};
    // The size only sizes the reservation; a file that reports 0 is still read until read returns
    // 0.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(out.size() + static_cast<std::size_t>(st.st_size));
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd fd = OST_TRY(open_regular_file(path, O_RDONLY));
    std::string content;
    if (const int error = read_to_end(fd.get(), content); error != 0) return fail(io_error_at(path, error));
    return content;
}

namespace {

bool kernel_copy_unsupported(int err) {
    // These errno values are taken to mean the call cannot serve this pair of descriptors, not
    // that the data failed to move.
    return err == ENOSYS || err == EXDEV || err == EINVAL || err == EOPNOTSUPP || err == EPERM;
}

int copy_by_reading(int in, int out) {
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return 0;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            const ssize_t w = ::write(out, chunk.data(), chunk.size());
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            chunk.remove_prefix(static_cast<std::size_t>(w));
        }
    }
}

}  // namespace

bool names_regular_file(const std::filesystem::path& path) {
    struct stat status {};
    return !holds_nul(path) && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

namespace {

constexpr int kTryNextWay = -1;

// Repeats one in-kernel copy call to the end of the file: 0 when done, an
// errno value on failure, or kTryNextWay when the call is not supported for
// these files and nothing has been copied yet.
template <class CopyCall>
int copy_with(CopyCall call, bool& copied_any) {
    // Up to 1 GiB per call; no offsets are passed, so each call goes on from the file positions
    // the last one advanced.
    constexpr std::size_t kChunk = 1u << 30;
    for (;;) {
        const ssize_t n = call(kChunk);
        if (n > 0) {
            copied_any = true;
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        // Once any byte has been copied, every error is returned as it is; only a refusal before
        // the first byte hands over to the next way.
        if (copied_any || !kernel_copy_unsupported(errno)) return errno;
        return kTryNextWay;
    }
}

}  // namespace

int copy_fd_contents(int in, int out) {
    bool copied_any = false;
    int rc = copy_with([&](std::size_t n) { return ::copy_file_range(in, nullptr, out, nullptr, n, 0); }, copied_any);
    if (rc != kTryNextWay) return rc;
    rc = copy_with([&](std::size_t n) { return ::sendfile(out, in, nullptr, n); }, copied_any);
    if (rc != kTryNextWay) return rc;
    // Reached only when both kernel calls refused before copying a byte, so the plain copy starts
    // from the unchanged positions.
    return copy_by_reading(in, out);
}

}  // namespace ostrune
