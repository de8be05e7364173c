#include "core/platform/fs.hpp"

#include <sys/stat.h>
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
using test::TempDir;
using test::write_file;

std::string io_text(const fs::path& path, int error) {
    return "I/O error at " + path.native() + ": " + std::strerror(error) + " (os error " + std::to_string(error) + ")";
}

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
            ASSERT_TRUE(created) << format_core_error(created.error());
            EXPECT_TRUE(names_directory(dir));
            continue;
        }
        ASSERT_FALSE(created);
        EXPECT_EQ(format_core_error(created.error()), io_text(dir, c.error));
    }
}

TEST(CreateDirAll, NewDirectoriesTakeMode0777LessTheUmask) {
    TempDir tmp;
    const mode_t previous = ::umask(027);
    auto created = create_dir_all(tmp / "a" / "b");
    ::umask(previous);
    ASSERT_TRUE(created);
    for (const fs::path& dir : {tmp / "a", tmp / "a" / "b"}) {
        struct stat status {};
        ASSERT_EQ(::stat(dir.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0750u) << dir;
    }
}

TEST(CreateDirAll, ARefusedAncestorIsReportedAtThePathAsked) {
    if (::geteuid() == 0) GTEST_SKIP() << "root is never refused";
    TempDir tmp;
    fs::create_directory(tmp / "closed");
    fs::permissions(tmp / "closed", fs::perms::owner_read | fs::perms::owner_exec);
    auto created = create_dir_all(tmp / "closed" / "a" / "b");
    ASSERT_FALSE(created);
    EXPECT_EQ(format_core_error(created.error()), io_text(tmp / "closed" / "a" / "b", EACCES));
}

}  // namespace
}  // namespace ostrune
