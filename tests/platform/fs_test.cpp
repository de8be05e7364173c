/*
 * Checks three filesystem helpers against real files of every kind: open_regular_file, read_file
 * and create_dir_all. Each failing case is compared as the whole formatted error text, built by
 * io_text, so the test pins the message, the path and the errno together. FIFOs and sockets are
 * made on disk, and a symlink to /dev/null stands in for a device. Opens and reads go through
 * run_bounded, so a call that blocked would end the case instead of hanging the run.
 */
#include "core/platform/fs.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

namespace fs = std::filesystem;
using test::run_bounded;
using test::TempDir;
using test::write_file;

// Folds a result into one comparable string: "open" on success, otherwise the formatted error.
std::string outcome(const Result<UniqueFd>& opened) {
    return opened ? "open" : format_core_error(opened.error());
}

// Builds the exact text that format_core_error gives for an I/O error, so that any change to the
// wording, path or errno shows up as a mismatch.
std::string io_text(const fs::path& path, int error) {
    return "I/O error at " + path.native() + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
}

// Binding a Unix socket leaves a socket node on disk; closing the descriptor afterwards keeps the
// node, which is all the open case needs.
void make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed array that also holds the terminator, so the length must be strictly
    // less than its size before strcpy. A failed ASSERT here returns from this helper only.
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

// Each open runs in a child with a deadline: a FIFO opened the blocking way
// would wait for a peer that never comes.
TEST(OpenRegularFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
    TempDir dir;
    write_file(dir / "regular", "text");
    fs::create_directory(dir / "directory");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo-with-peer").c_str(), 0600), 0);
    // The symlink is followed, so the case exercises a character device without creating one.
    fs::create_symlink("/dev/null", dir / "device");
    make_socket(dir / "socket");
    // A peer on the other end lets a blocking open through; the read or the
    // append would then wait on the pipe instead.
    const int peer = ::open((dir / "fifo-with-peer").c_str(), O_RDWR | O_NONBLOCK);
    // The peer stays open for the whole loop, so "fifo-with-peer" always has a writer and a reader
    // on the other end.
    ASSERT_GE(peer, 0);

    struct Case {
        const char* name;
        int flags;
        std::string expected;  // "open" or the error text; "@" is the path
    } cases[] = {
        {"regular", O_RDONLY, "open"},
        {"regular", O_WRONLY | O_APPEND, "open"},
        // A directory is let through for reading: its read says EISDIR as before.
        {"directory", O_RDONLY, "open"},
        {"directory", O_WRONLY | O_APPEND, io_text("@", EISDIR)},
        {"fifo", O_RDONLY, io_text("@", EINVAL)},
        {"fifo", O_WRONLY | O_APPEND, io_text("@", ENXIO)},
        {"fifo-with-peer", O_RDONLY, io_text("@", EINVAL)},
        {"fifo-with-peer", O_WRONLY | O_APPEND, io_text("@", EINVAL)},
        {"device", O_RDONLY, io_text("@", EINVAL)},
        {"device", O_WRONLY | O_APPEND, io_text("@", EINVAL)},
        {"socket", O_RDONLY, io_text("@", ENXIO)},
        {"missing", O_RDONLY, io_text("@", ENOENT)},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / c.name;
        std::string expected = c.expected;
        // The path is known only here, so the "@" placeholder is swapped for it. For example,
        // "missing" becomes "I/O error at <dir>/missing: ..." with ENOENT.
        if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, path.native());
        EXPECT_EQ(run_bounded([&] { return outcome(open_regular_file(path, c.flags)); }), expected)
            << c.name << " flags " << c.flags;
    }
    ::close(peer);
}

TEST(ReadFile, WholeContentOrTheErrorOfAFileThatCannotBeRead) {
    TempDir dir;
    // The count checks that the whole content comes back, not only a first chunk.
    write_file(dir / "regular", std::string(200000, 'x'));
    fs::create_directory(dir / "directory");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const auto read_outcome = [](const fs::path& path) {
        return run_bounded([&] {
            auto text = read_file(path);
            return text ? "read " + std::to_string(text->size()) : format_core_error(text.error());
        });
    };
    EXPECT_EQ(read_outcome(dir / "regular"), "read 200000");
    EXPECT_EQ(read_outcome(dir / "directory"), io_text(dir / "directory", EISDIR));
    // A FIFO is refused with EINVAL, as in open_regular_file, instead of blocking until a writer
    // appears.
    EXPECT_EQ(read_outcome(dir / "fifo"), io_text(dir / "fifo", EINVAL));
}

// stat follows symlinks, so a directory created through "link" counts as a directory.
bool names_directory(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

TEST(CreateDirAll, CreatesTheChainOrGivesMkdirsOwnErrorAtThePath) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> prepare;
        std::string dir;  // relative to the test directory
        int error;        // 0: created
    } cases[] = {
        {"missing chain", [](const fs::path&) {}, "a/b/c", 0},
        {"trailing slash", [](const fs::path&) {}, "a/b/", 0},
        {"existing directory", [](const fs::path& d) { fs::create_directories(d / "a/b"); }, "a/b", 0},
        {"link to a directory", [](const fs::path& d) {
             fs::create_directory(d / "real");
             // The relative target "real" resolves against the link's own directory.
             fs::create_directory_symlink("real", d / "link");
         },
         "link/new", 0},
        {"file at the path", [](const fs::path& d) { write_file(d / "a" / "file", ""); }, "a/file", EEXIST},
        {"file at an ancestor", [](const fs::path& d) { write_file(d / "a" / "file", ""); }, "a/file/b/c",
         ENOTDIR},
        {"dangling link at the path", [](const fs::path& d) { fs::create_symlink("nowhere", d / "link"); }, "link",
         EEXIST},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        c.prepare(tmp.path());
        const fs::path dir = tmp / c.dir;
        auto created = create_dir_all(dir);
        if (c.error == 0) {
            // gtest evaluates the streamed message only on failure, so error() is read only when
            // created holds an error.
            ASSERT_TRUE(created) << format_core_error(created.error());
            EXPECT_TRUE(names_directory(dir));
            continue;
        }
        ASSERT_FALSE(created);
        // The error names the full path asked for even when the failure is at an ancestor, as in
        // the ENOTDIR case.
        EXPECT_EQ(format_core_error(created.error()), io_text(dir, c.error));
    }
}

TEST(CreateDirAll, NewDirectoriesTakeMode0777LessTheUmask) {
    TempDir tmp;
    // With umask 027, new directories get 0777 & ~027 = 0750. The old mask is restored before any
    // assertion, so a failure cannot leak it into later tests.
    const mode_t previous = ::umask(027);
    auto created = create_dir_all(tmp / "a" / "b");
    ::umask(previous);
    ASSERT_TRUE(created);
    for (const fs::path& dir : {tmp / "a", tmp / "a" / "b"}) {
        struct stat status {};
        ASSERT_EQ(::stat(dir.c_str(), &status), 0);
        // Masking with 07777 drops the file-type bits of st_mode and keeps the permission, setuid,
        // setgid and sticky bits.
        EXPECT_EQ(status.st_mode & 07777, 0750u) << dir;
    }
}

TEST(CreateDirAll, ARefusedAncestorIsReportedAtThePathAsked) {
    // Root passes permission checks, so the EACCES this case expects could not happen.
    if (::geteuid() == 0) GTEST_SKIP() << "root is never refused";
    TempDir tmp;
    fs::create_directory(tmp / "closed");
    // Read and search only: "closed" can be listed and entered, but nothing can be created in it.
    fs::permissions(tmp / "closed", fs::perms::owner_read | fs::perms::owner_exec);
    auto created = create_dir_all(tmp / "closed" / "a" / "b");
    ASSERT_FALSE(created);
    // The mkdir of "closed/a" is the one refused, yet the error is reported at "closed/a/b".
    EXPECT_EQ(format_core_error(created.error()), io_text(tmp / "closed" / "a" / "b", EACCES));
}

}  // namespace
}  // namespace ostrune
