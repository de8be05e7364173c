/*
 * Tests walk_directory, which calls a visitor for the root and for every entry below it with the
 * full path, the root-relative path and the depth. The tests cover the visiting order, that
 * symlinks are reported but not followed, that open descriptors stay bounded on deep trees, and
 * that an open failure or a failing visitor ends the walk with that error.
 */
#include "core/manifest/dir_walk.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using test::TempDir;
using test::write_file;

// Counts the entries of /proc/self/fd, which include the descriptor held by this iterator.
std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(DirWalk, StartsWithTheDirectoryThenEachDirectoryBeforeItsSortedContents) {
    TempDir tmp;
    const auto dir = tmp / "build";
    for (const char* file : {"b", "a0", "a/z", "a/b", "a-b", "A", "\xc3\xa9", "a/c/d"}) write_file(dir / file, "");
    std::filesystem::create_directory_symlink(dir / "a", dir / "link");
    // The order is pre-order, with each directory's children sorted by bytes. A (0x41) comes
    // before a; a comes before a-b as its prefix; - comes before 0; the non-ASCII name is last. So
    // a/b precedes a-b here, unlike a whole-path sort.
    std::vector<std::string> seen;
    auto walked = walk_directory(dir, [&](const WalkEntry& entry) -> Status {
        seen.push_back(entry.relative.native() + "@" + std::to_string(entry.depth));
        EXPECT_EQ(entry.path, entry.relative.empty() ? dir : dir / entry.relative);
        return {};
    });
    ASSERT_TRUE(walked) << format_core_error(walked.error());
    // The link is reported and not descended into.
    EXPECT_EQ(seen, (std::vector<std::string>{"@0", "A@1", "a@1", "a/b@2", "a/c@2", "a/c/d@3", "a/z@2", "a-b@1", "a0@1",
                                              "b@1", "link@1", "\xc3\xa9@1"}));
}

TEST(DirWalk, DeepTreesKeepFewDirectoryHandlesOpen) {
    TempDir tmp;
    std::filesystem::path deep = tmp / "build";
    // Forty nested directories, plus the root and the leaf, give the 42 visits.
    for (int i = 0; i < 40; ++i) deep /= "d" + std::to_string(i);
    write_file(deep / "leaf", "");
    const std::size_t baseline = open_descriptors();
    std::size_t most = 0;
    std::size_t entries = 0;
    auto walked = walk_directory(tmp / "build", [&](const WalkEntry&) -> Status {
        most = std::max(most, open_descriptors() - baseline);
        ++entries;
        return {};
    });
    ASSERT_TRUE(walked);
    EXPECT_EQ(entries, 42u);
    // The counting itself opens one descriptor.
    EXPECT_LE(most, 10u);
}

TEST(DirWalk, ErrorsEndTheWalk) {
    TempDir tmp;
    auto missing = walk_directory(tmp / "none", [](const WalkEntry&) -> Status { return {}; });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().path, tmp / "none");
    EXPECT_EQ(missing.error().os_error, ENOENT);

    write_file(tmp / "build" / "a", "");
    write_file(tmp / "build" / "b", "");
    int visits = 0;
    // The root is visited first with an empty relative path, then a. The visitor's failure is
    // returned unchanged, and b is never visited.
    auto stopped = walk_directory(tmp / "build", [&](const WalkEntry& entry) -> Status {
        ++visits;
        if (entry.relative == "a") return fail(CoreError::invalid_state("stop"));
        return {};
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "stop");
    EXPECT_EQ(visits, 2);
}

}  // namespace
}  // namespace ostrune
