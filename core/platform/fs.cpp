#include "core/platform/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "core/platform/paths.hpp"

namespace ostrune {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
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

Status create_dir_all(const std::filesystem::path& dir) {
    if (holds_nul(dir)) return fail(io_error_at(dir, EINVAL));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(io_error_at(dir, ec.value()));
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

Result<UniqueFd> hold_exclusive_lock(const std::filesystem::path& lock_path) {
    if (const auto dir = parent(lock_path); dir && !dir->empty()) OST_TRY(create_dir_all(*dir));
    UniqueFd lock = OST_TRY(open_fd(lock_path, O_RDWR | O_CREAT, 0666));
    // A blocking flock would wait forever on a holder that never lets go (a
    // stopped process, say), so the lock is tried again and again, with short
    // pauses that grow, until the limit.
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + kLockWaitLimit;
    std::chrono::steady_clock::duration pause = 1ms;
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return fail(io_error_errno(lock_path));
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            return fail(CoreError::invalid_state("timed out waiting for lock " + display(lock_path)));
        }
        std::this_thread::sleep_for(std::min(pause, deadline - now));
        pause = std::min<std::chrono::steady_clock::duration>(pause * 2, 10ms);
    }
}

Result<std::string> read_file(const std::filesystem::path& path) {
    UniqueFd fd = OST_TRY(open_fd(path, O_RDONLY));
    std::string content;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) content.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, 65536> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(io_error_errno(path));
        }
        if (n == 0) break;
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return content;
}

namespace {

bool kernel_copy_unsupported(int err) {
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
    constexpr std::size_t kChunk = 1u << 30;
    for (;;) {
        const ssize_t n = call(kChunk);
        if (n > 0) {
            copied_any = true;
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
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
    return copy_by_reading(in, out);
}

}  // namespace ostrune
