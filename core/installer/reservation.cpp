/*
 * Gives a file its final length, backed by real disk blocks, before its content is written.
 * create_reservation creates the parent directory, opens the file without following links,
 * reserves space, truncates to the exact length, syncs and closes. reserve_file_space calls the
 * allocate hook from SpaceCalls. Only when that call reports the method unsupported does it write
 * zeros and then use the status hook to confirm the blocks were taken.
 */
#include "core/installer/reservation.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <string>

#include "core/platform/fs.hpp"
#include "core/platform/paths.hpp"

namespace ostrune {
namespace {

// Largest byte count an off_t can hold; a larger request would wrap when cast to off_t.
constexpr std::uint64_t kMaxFileOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
constexpr std::size_t kZeroChunk = 1 << 20;

// Error numbers by which the filesystem or the call says it cannot allocate
// this way, as opposed to a real refusal such as a full disk.
bool allocation_unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

Status fill_with_zeros(int fd, std::uint64_t bytes, const std::filesystem::path& path) {
    // The zeros must start at offset 0 so the whole requested range is covered.
    if (::lseek(fd, 0, SEEK_SET) < 0) return fail(io_error_errno(path));
    // One zeroed buffer for every chunk: no allocation per MiB written.
    static const std::array<char, kZeroChunk> zeros{};
    // Zero bytes writes nothing. 2.5 MiB is written as two 1 MiB chunks and then 512 KiB.
    for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t chunk = left < kZeroChunk ? static_cast<std::size_t>(left) : kZeroChunk;
        OST_TRY(write_all(fd, std::string_view(zeros.data(), chunk), path));
        left -= chunk;
    }
    return {};
}

Result<std::uint64_t> allocated_bytes(int fd, const std::filesystem::path& path, const SpaceCalls& calls) {
    struct stat status {};
    if (calls.status(fd, &status) != 0) return fail(io_error_errno(path));
    std::uint64_t allocated = 0;
    // st_blocks counts 512-byte units, and a negative count is taken as 0.
    const auto blocks = static_cast<std::uint64_t>(status.st_blocks < 0 ? 0 : status.st_blocks);
    if (__builtin_mul_overflow(blocks, std::uint64_t{512}, &allocated)) {
        // Overflow saturates to the maximum, so the caller's allocated < bytes check passes
        // instead of seeing a wrapped, small number.
        return std::numeric_limits<std::uint64_t>::max();
    }
    return allocated;
}

}  // namespace

// The lambdas capture nothing, so they convert to the plain function pointers SpaceCalls holds.
SpaceCalls system_space_calls() {
    return SpaceCalls{
        [](int fd, off_t offset, off_t length) { return ::posix_fallocate(fd, offset, length); },
        [](int fd, struct stat* status) { return ::fstat(fd, status); },
    };
}

Result<ReservationKind> reserve_file_space(int fd, std::uint64_t bytes, const std::filesystem::path& path,
                                           const SpaceCalls& calls) {
    if (bytes > kMaxFileOffset) {
        return fail(
            CoreError::invalid_state("reservation size exceeds platform allocation limit: " + std::to_string(bytes)));
    }
    // A single call covers offset 0 to `bytes`.
    const int error = calls.allocate(fd, 0, static_cast<off_t>(bytes));
    if (error == 0) return ReservationKind::RealBlocks;
    // A real refusal, such as a full disk, returns Io with that error and no zeros are written.
    if (!allocation_unsupported(error)) return fail(io_error_at(path, error));

    OST_TRY(fill_with_zeros(fd, bytes, path));
    OST_TRY(fsync_fd(fd, path));
    const std::uint64_t allocated = OST_TRY(allocated_bytes(fd, path, calls));
    // A request of 4096 bytes with 8 blocks allocated passes; with 0 blocks it fails here.
    if (allocated < bytes) {
        return fail(CoreError::invalid_state("filesystem reported sparse reservation for " + display(path) +
                                             ": allocated " + std::to_string(allocated) + " < requested " +
                                             std::to_string(bytes)));
    }
    return ReservationKind::RealBlocks;
}

Result<Reservation> create_reservation(const std::filesystem::path& path, std::uint64_t bytes,
                                       const SpaceCalls& calls) {
    // Skipped for a bare file name, which has no directory to create.
    if (const auto dir = parent(path); dir && !dir->empty()) OST_TRY(create_dir_all(*dir));
    // The file is this program's own: a link at its name is refused rather
    // than followed to a file elsewhere, which would be cut to length.
    UniqueFd fd = OST_TRY(open_regular_file_no_follow(path, O_WRONLY | O_CREAT, 0666));
    const ReservationKind kind = OST_TRY(reserve_file_space(fd.get(), bytes, path, calls));
    // Cuts a file that was already longer down to exactly `bytes`. Only EINTR is retried.
    while (::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
        if (errno != EINTR) return fail(io_error_errno(path));
    }
    OST_TRY(fsync_fd(fd.get(), path));
    // A failed close is reported as an error rather than ignored.
    if (const int error = fd.close(); error != 0) return fail(io_error_at(path, error));
    return Reservation{path, bytes, kind};
}

}  // namespace ostrune
