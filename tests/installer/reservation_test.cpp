/*
 * Exercises create_reservation, which gives a file at a path an exact length backed by allocated
 * blocks, and the parsing of a stored Reservation record. Most tests pass a SpaceCalls pair, an
 * allocation call and a stat call, so they can make allocation fail with a chosen error or make
 * the file look sparse. refusing() sets the shared globals refusal and allocation_calls, so it
 * must run before each create_reservation that uses its result. The cases cover a real
 * reservation, the fallback that writes zeros, errors reported at the path, refusal of a link at
 * the name, and the record's accepted forms.
 */
#include "core/installer/reservation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/store/record_stream.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using test::read_file_text;
using test::TempDir;
using test::write_file;

// Returns the space the filesystem has really allocated, which can differ from the logical size;
// for example, 8 blocks give 4096 bytes.
std::uint64_t allocated_bytes(const std::filesystem::path& path) {
    struct stat status {};
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void; if stat fails, status stays zeroed and 0 is returned.
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    // st_blocks is counted in 512-byte units here, whatever the filesystem's own block size is.
    return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// Stand-ins for filesystems, through the allocation seam.
int refusal = 0;
// Counts allocation attempts since the last refusing(), so a test can check that allocation was
// tried exactly once before the fallback took over.
int allocation_calls = 0;
// Has the shape of an allocation call taking a descriptor, an offset and a length, ignores all
// three, and returns the stored error code as its result.
int refuse_allocation(int, off_t, off_t) {
    ++allocation_calls;
    return refusal;
}
// A filesystem that keeps written zeros sparse reports no blocks for them.
int status_without_blocks(int fd, struct stat* status) {
    // The real fstat runs first and its return code is kept, so a genuine failure is still
    // reported even though the block count is overwritten.
    const int rc = ::fstat(fd, status);
    status->st_blocks = 0;
    return rc;
}

// Resetting the counter here keeps each test's count to its own calls; the system's real status
// call is kept so the block check still sees true allocation.
SpaceCalls refusing(int error) {
    refusal = error;
    allocation_calls = 0;
    return SpaceCalls{refuse_allocation, system_space_calls().status};
}

// Each case either starts with no file or writes content that is longer or shorter than the
// request, so creating, shrinking and growing are all covered.
TEST(Reservation, GivesTheFileItsExactLengthWithRealBlocks) {
    TempDir tmp;
    struct Case {
        std::string name;
        std::string before;  // "" with `existing` false: no file
        bool existing;
        std::uint64_t bytes;
    } cases[] = {
        {"new-empty", "", false, 0},
        {"new", "", false, 3 << 20},
        {"shrinks", std::string(10000, 'x'), true, 4096},
        {"grows", "abc", true, 200000},
    };
    for (const auto& c : cases) {
        // The directories created/dirs do not exist beforehand, so create_reservation must create
        // the missing parents.
        const auto path = tmp / "created" / "dirs" / c.name;
        if (c.existing) write_file(path, c.before);
        auto reservation = create_reservation(path, c.bytes);
        ASSERT_TRUE(reservation) << c.name << ": " << format_core_error(reservation.error());
        // A success carries the same path, the requested byte count and the RealBlocks kind.
        EXPECT_EQ(*reservation, (Reservation{path, c.bytes, ReservationKind::RealBlocks})) << c.name;
        EXPECT_EQ(std::filesystem::file_size(path), c.bytes) << c.name;
        // GE and not EQ because allocation rounds up to whole blocks; for the 0-byte case any
        // count passes, and 3 << 20 needs at least 3145728 bytes.
        EXPECT_GE(allocated_bytes(path), c.bytes) << c.name;
    }
}

// The size check comes after the file is opened, so the failed call still leaves an empty file
// behind.
TEST(Reservation, SizeBeyondTheFileOffsetLimitIsRefusedAfterTheOpen) {
    TempDir tmp;
    const auto path = tmp / "big";
    // 2^63, one past the largest signed 64-bit value, so it cannot be passed as a file offset.
    auto reservation = create_reservation(path, 9223372036854775808ull);
    ASSERT_FALSE(reservation);
    EXPECT_EQ(format_core_error(reservation.error()),
              "invalid state: reservation size exceeds platform allocation limit: 9223372036854775808");
    // The open already created the file before the size was refused; it stays at length 0.
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(Reservation, UnsupportedAllocationFallsBackToWritingZeros) {
    TempDir tmp;
    // Each of these three errors counts as "allocation not supported" and leads to the
    // zero-writing path rather than a failure.
    for (const int error : {EINVAL, ENOSYS, EOPNOTSUPP}) {
        const auto path = tmp / ("zeros-" + std::to_string(error));
        // More than a MiB and not a multiple of it, over older content.
        const std::uint64_t bytes = (1u << 20) * 2 + 12345;
        // The old content is 100 bytes longer than the request, so the reservation must also cut
        // the file; any 'x' left over would show in the comparison.
        write_file(path, std::string(bytes + 100, 'x'));
        auto reservation = create_reservation(path, bytes, refusing(error));
        ASSERT_TRUE(reservation) << error << ": " << format_core_error(reservation.error());
        // The refusal is not retried: the allocation call runs once, then zeros are written.
        EXPECT_EQ(allocation_calls, 1);
        EXPECT_EQ(reservation->kind, ReservationKind::RealBlocks);
        EXPECT_EQ(read_file_text(path), std::string(bytes, '\0')) << error;
    }
}

// With the block count forced to 0, the zeros written after a refused allocation look unallocated,
// so the check allocated >= requested fails with both numbers in the message.
TEST(Reservation, SparseZerosAreReportedWithBothSizes) {
    TempDir tmp;
    const auto path = tmp / "sparse";
    SpaceCalls calls = refusing(EOPNOTSUPP);
    calls.status = status_without_blocks;
    // 5000 bytes requested against 0 reported gives "allocated 0 < requested 5000".
    auto reservation = create_reservation(path, 5000, calls);
    ASSERT_FALSE(reservation);
    EXPECT_EQ(format_core_error(reservation.error()), "invalid state: filesystem reported sparse reservation for " +
                                                          path.string() + ": allocated 0 < requested 5000");
    // Nothing is removed on failure: the zeros written so far stay.
    EXPECT_EQ(read_file_text(path), std::string(5000, '\0'));
}

// ENOSPC is not one of the fallback errors, so it is reported as an Io error carrying the OS error
// and the path, and the opened file stays.
TEST(Reservation, OtherAllocationErrorsAreIoAtThePath) {
    TempDir tmp;
    const auto path = tmp / "full";
    auto reservation = create_reservation(path, 4096, refusing(ENOSPC));
    ASSERT_FALSE(reservation);
    EXPECT_EQ(reservation.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(reservation.error().os_error, ENOSPC);
    EXPECT_EQ(reservation.error().path, path);
    EXPECT_TRUE(std::filesystem::exists(path));
}

// A directory cannot be opened as the file to reserve, so the open fails and the Io error carries
// the directory's path.
TEST(Reservation, UnopenablePathIsIoAtThePath) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / "dir");
    auto reservation = create_reservation(tmp / "dir", 10);
    ASSERT_FALSE(reservation);
    EXPECT_EQ(reservation.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(reservation.error().path, tmp / "dir");
}

// The crash queue reserves its dump copies in a directory that the game can
// write to: a link at the name must not cut a file elsewhere to length, nor
// create one.
TEST(Reservation, ALinkAtThePathIsRefusedAndItsTargetKept) {
    // Both a link to an existing file and a dangling link must be refused, so neither a truncation
    // nor a file creation through the link can happen.
    for (const bool target_exists : {true, false}) {
        SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
        TempDir tmp;
        const auto target = tmp / "outside" / "notes.txt";
        const auto path = tmp / "dumps" / "copy.dmp";
        // plant_link returns the target's fingerprint as it was before the call, for comparison
        // afterwards.
        const std::string before = test::plant_link(path, target, target_exists);

        auto reservation = create_reservation(path, 4096);
        ASSERT_FALSE(reservation);
        EXPECT_EQ(reservation.error().kind, CoreError::Kind::Io);
        EXPECT_EQ(reservation.error().path, path);
        // ELOOP is the error open gives when it is told not to follow a link standing at the final
        // name.
        EXPECT_EQ(reservation.error().os_error, ELOOP);
        // Unchanged fingerprint: an existing target keeps its content, and a missing target is
        // still not created.
        EXPECT_EQ(test::file_fingerprint(target), before);
    }
}

// The record is accepted as an object, as an array in the order path, bytes, kind, and with kind
// either as a plain name or as a one-key object with a null value. Kind names are case-sensitive,
// bytes must fit u64, and every field is required.
TEST(ReservationRecord, ReadsBothKindsAndRefusesOthers) {
    struct Case {
        std::string text;
        std::string outcome;  // the kind read, or the error message
    } cases[] = {
        {R"({"path":"/q/a","bytes":7,"kind":"real_blocks"})", "real_blocks"},
        {R"({"path":"/q/a","bytes":7,"kind":"logical_size_only"})", "logical_size_only"},
        {R"({"path":"/q/a","bytes":7,"kind":{"logical_size_only":null}})", "logical_size_only"},
        {R"(["/q/a",7,"real_blocks"])", "real_blocks"},
        {R"({"path":"/q/a","bytes":7,"kind":"Real_Blocks"})",
         "unknown variant `Real_Blocks`, expected one of `real_blocks`, `logical_size_only`"},
        {R"({"path":"/q/a","kind":"real_blocks"})", "missing field `bytes`"},
        {R"({"path":"/q/a","bytes":-1,"kind":"real_blocks"})", "invalid value: integer `-1`, expected u64"},
        {R"("x")", "invalid type: string \"x\", expected struct Reservation"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_record<Reservation>(c.text);
        // The parsed kind's name and the error message are compared in one string, so each table
        // row needs only one expected value.
        EXPECT_EQ(parsed ? std::string(enum_name(parsed->kind)) : parsed.error(), c.outcome) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->path, "/q/a");
        }
    }
}

}  // namespace
}  // namespace ostrune
