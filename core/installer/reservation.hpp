#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/platform/core_error.hpp"
#include "core/store/record.hpp"

namespace ostrune {

enum class ReservationKind { RealBlocks, LogicalSizeOnly };

// A file given its final length with its blocks allocated before its content
// is written.
struct Reservation {
    std::filesystem::path path;
    std::uint64_t bytes = 0;
    ReservationKind kind = ReservationKind::RealBlocks;
    bool operator==(const Reservation&) const = default;
};

template <>
struct EnumTraits<ReservationKind> {
    static constexpr std::array<std::string_view, 2> names{"real_blocks", "logical_size_only"};
};

template <>
struct RecordTraits<Reservation> {
    static constexpr std::string_view name = "Reservation";
    static constexpr auto fields = std::make_tuple(
        field("path", &Reservation::path), field("bytes", &Reservation::bytes), field("kind", &Reservation::kind));
};

// The system calls behind a reservation. Tests replace them to stand in for
// filesystems that cannot allocate or that keep written zeros sparse.
struct SpaceCalls {
    // posix_fallocate's contract: 0 or an error number (errno is not set).
    int (*allocate)(int fd, off_t offset, off_t length);
    // fstat's contract: 0, or -1 with errno set.
    int (*status)(int fd, struct stat* status);
};
SpaceCalls system_space_calls();

// Creates the file when missing (and its parent directory), allocates `bytes`
// of real blocks for it, sets its length to exactly `bytes` and syncs it. The
// file is closed again; the caller opens it anew to write the content. A
// symbolic link at the path is `Io` ELOOP, its target untouched. Nothing is
// removed on failure.
Result<Reservation> create_reservation(const std::filesystem::path& path, std::uint64_t bytes,
                                       const SpaceCalls& calls = system_space_calls());

// The allocation step of create_reservation: posix_fallocate, or writing zeros
// where the filesystem cannot allocate that way, then checking that the zeros
// really took blocks.
Result<ReservationKind> reserve_file_space(int fd, std::uint64_t bytes, const std::filesystem::path& path,
                                           const SpaceCalls& calls = system_space_calls());

}  // namespace ostrune
