/*
 * Tests the launcher pointer files kept in a platform directory. It covers the rules for path-safe
 * names and normalized relative paths, reading and validating an active pointer record, resolving
 * its executable to a regular file, and rolling back: active moves to failed, previous moves to
 * active, and the previous pointer is used up. It also covers clearing both rollback pointers
 * after a commit. VelkorrPlatform writes pointer records for a version with pointer(), writes them
 * whole with publish_pointer(), and reads them back with version_of(). The operations leave an
 * active-launcher.lock file behind, which shows up in the directory listings.
 */
#include "core/launcher_update/launcher_pointer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "tests/support/velkorr_platform.hpp"

namespace ostrune {
namespace {

using test::VelkorrPlatform;

// Folds a Result into "ok" or its formatted error, so table rows can compare one string.
template <class T>
std::string error_text(const Result<T>& result) {
    return result ? std::string("ok") : format_core_error(result.error());
}

TEST(PathRules, PathSafeNames) {
    // Accepted: dots other than exactly "." or "..", non-ASCII letters, and even a \x1f control
    // byte; the rule is about whitespace and separators, not all control characters.
    for (const std::string_view ok : {"2.4.1", "v2-beta_3", "é", "a.b..c", "...", "\x1f"}) {
        EXPECT_TRUE(ensure_path_safe("launcher version", ok)) << ok;
    }
    // Refused: empty, "." and "..", both slash kinds, and ASCII and several Unicode space and
    // line-separator characters, each reported with the name as given.
    for (const std::string_view bad : {"", ".", "..", "2.4 1", "2.4/1", "2.4\\1", "2.4\u00a01", "a\tb", "a\nb",
                                       "a\u0085b", "a\u1680", "a\u2000", "\u200a", "\u2028", "\u2029", "\u202f",
                                       "\u205f", "\u3000"}) {
        auto r = ensure_path_safe("launcher version", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(format_core_error(r.error()), "invalid state: launcher version is not path-safe: " + std::string(bad));
    }
}

// Doubled slashes, inner "." parts and a trailing slash pass, but a leading "./", an absolute
// path, or any ".." part is refused; an empty path gets its own message.
TEST(PathRules, NormalizedRelativePaths) {
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"launcher-versions/2.4.1/bin/run", "ok"},
        {"launcher-versions//2.4.1/./bin/run/", "ok"},
        {"run", "ok"},
        {"", "invalid state: exe must not be empty"},
        {".", "invalid state: exe is not normalized and relative: ."},
        {"./launcher-versions/x", "invalid state: exe is not normalized and relative: ./launcher-versions/x"},
        {"/opt/x", "invalid state: exe is not normalized and relative: /opt/x"},
        {"/", "invalid state: exe is not normalized and relative: /"},
        {"launcher-versions/../x", "invalid state: exe is not normalized and relative: launcher-versions/../x"},
        {"x/..", "invalid state: exe is not normalized and relative: x/.."},
    };
    for (const auto& c : cases) {
        auto r = ensure_normalized_relative("exe", c.path);
        EXPECT_EQ(r ? "ok" : format_core_error(r.error()), c.expected) << c.path;
    }
}

// A record must have schema 1 and a path-safe version, and its executable must lie under
// launcher-versions/<version>, matched by whole path parts, so "2.4.1x" fails. Unknown fields and
// any field order are accepted, but a duplicate field is not. The version directory itself passes
// here and is only refused when resolved.
TEST(ActivePointer, ReadsAndValidatesRecords) {
    VelkorrPlatform platform;
    const std::string file_error = "JSON error at " + (platform / "p.json").string() + ": ";
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {R"({"schema":1,"active_version":"2.4.1","executable_path":"launcher-versions/2.4.1/bin/run"})", "ok"},
        {R"([1,"2.4.1","launcher-versions/2.4.1/bin/run"])", "ok"},
        {R"({"note":[1],"executable_path":"launcher-versions/2.4.1","active_version":"2.4.1","schema":1})", "ok"},
        {R"({"schema":2,"active_version":"2.4.1","executable_path":"launcher-versions/2.4.1/bin/run"})",
         "invalid state: unsupported active launcher schema 2"},
        {R"({"schema":1,"active_version":"2.4 1","executable_path":"launcher-versions/2.4 1/bin/run"})",
         "invalid state: launcher version is not path-safe: 2.4 1"},
        {R"({"schema":1,"active_version":"..","executable_path":"launcher-versions/../bin/run"})",
         "invalid state: launcher version is not path-safe: .."},
        {R"({"schema":1,"active_version":"2.4.1","executable_path":"launcher-versions/2.4.1x/bin/run"})",
         "invalid state: launcher executable path must be under launcher-versions/2.4.1"},
        {R"({"schema":1,"active_version":"2.4.1","executable_path":"launcher-versions"})",
         "invalid state: launcher executable path must be under launcher-versions/2.4.1"},
        {R"({"schema":1,"active_version":"2.4.1","executable_path":"/launcher-versions/2.4.1/run"})",
         "invalid state: launcher executable path is not normalized and relative: /launcher-versions/2.4.1/run"},
        {R"({"schema":1,"active_version":"2.4.1","executable_path":""})",
         "invalid state: launcher executable path must not be empty"},
        {R"([1,"2.4.1"])", file_error + "invalid length 2, expected struct ActiveLauncher with 3 elements"},
        {R"({"schema":1,"active_version":"2.4.1"})", file_error + "missing field `executable_path`"},
        {R"({"schema":1,"schema":1,"active_version":"2.4.1","executable_path":"launcher-versions/2.4.1/r"})",
         file_error + "duplicate field `schema`"},
    };
    // Each case overwrites p.json, so every read sees only that case's text.
    for (const auto& c : cases) {
        platform.write_raw("p.json", c.text);
        EXPECT_EQ(error_text(read_active_launcher(platform.dir(), platform / "p.json")), c.expected) << c.text;
    }
    // Unparsable text is a Json error carrying the pointer file's path.
    platform.write_raw("p.json", "{not json");
    auto broken = read_active_launcher(platform.dir(), platform / "p.json");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, CoreError::Kind::Json);
    EXPECT_EQ(broken.error().path, platform / "p.json");
    // A missing pointer file is reported as not found at its path, which lets callers tell
    // "absent" from "broken".
    auto missing = read_active_launcher(platform.dir(), platform / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_EQ(missing.error().path, platform / "absent.json");
}

TEST(ActivePointer, ResolvesTheExecutableAsARegularFile) {
    VelkorrPlatform platform;
    platform.install("2.4.1");
    platform.pointer("active-launcher.json", "2.4.1");

    // The platform directory is kept exactly as given, not canonicalised.
    const std::filesystem::path given = platform.dir().string() + "/./";
    auto resolved = resolve_launcher_pointer(given, "active-launcher.json");
    ASSERT_TRUE(resolved) << error_text(resolved);
    EXPECT_EQ(resolved->record.active_version, "2.4.1");
    EXPECT_EQ(resolved->executable, given / "launcher-versions/2.4.1/bin/velkorr");

    // Sets up a directory, a dangling link, and a link to a regular file where executables would
    // be, so each can be tried as the pointer's target.
    std::filesystem::create_directories(platform / "launcher-versions/2.5.0/bin/velkorr");
    std::filesystem::create_directories(platform / "launcher-versions/3.0.0/bin");
    std::filesystem::create_symlink("velkorr.real", platform / "launcher-versions/3.0.0/bin/velkorr");
    std::filesystem::create_directories(platform / "launcher-versions/3.1.0/bin");
    test::write_file(platform / "launcher-versions/3.1.0/bin/velkorr.real", "");
    std::filesystem::create_symlink("velkorr.real", platform / "launcher-versions/3.1.0/bin/velkorr");
    struct Case {
        std::string version;
        std::string executable_path;
        bool resolves;
    } cases[] = {
        {"2.5.0", "launcher-versions/2.5.0/bin/velkorr", false},  // a directory
        {"2.5.0", "launcher-versions/2.5.0", false},              // the version directory itself
        {"3.0.0", "launcher-versions/3.0.0/bin/velkorr", false},  // a dangling link
        {"3.1.0", "launcher-versions/3.1.0/bin/velkorr", true},   // a link to a regular file
        {"4.0.0", "launcher-versions/4.0.0/bin/velkorr", false},  // missing
        // Cut at the NUL it would name the link to a regular file above.
        {"3.1.0", std::string("launcher-versions/3.1.0/bin/velkorr") + '\0' + ".disabled", false},
    };
    for (const auto& c : cases) {
        // The executable path goes through JSON encoding so the embedded NUL and other characters
        // reach the record correctly escaped.
        platform.write_raw("active-launcher.json", R"({"schema":1,"active_version":")" + c.version +
                                                       R"(","executable_path":)" +
                                                       nlohmann::json(c.executable_path).dump() + "}");
        auto r = resolve_launcher_pointer(platform.dir(), "active-launcher.json");
        // Every case that fails to resolve is reported as not found, with the full path of the
        // executable it named.
        const std::string expected =
            c.resolves ? "ok" : "not found: active launcher executable " + (platform / c.executable_path).string();
        EXPECT_EQ(error_text(r), expected) << c.executable_path;
    }

    // The pointer file's own name must be path-safe, so a name that climbs out of the directory is
    // refused before anything is read.
    EXPECT_EQ(error_text(resolve_launcher_pointer(platform.dir(), "../active-launcher.json")),
              "invalid state: launcher pointer file is not path-safe: ../active-launcher.json");
    // A missing previous pointer is reported as not found at that path.
    auto absent = resolve_launcher_pointer(platform.dir(), "active-launcher.prev.json");
    ASSERT_FALSE(absent);
    EXPECT_TRUE(is_not_found(absent.error()));
    EXPECT_EQ(absent.error().path, platform / "active-launcher.prev.json");
}

TEST(PointerRollback, RotatesActiveToFailedAndPreviousToActive) {
    // Runs once without and once with an older failed pointer; in the second run, 2.3.0 is
    // overwritten by 2.5.0.
    for (const bool with_old_failed : {false, true}) {
        VelkorrPlatform platform;
        platform.pointer("active-launcher.json", "2.5.0");
        platform.pointer("active-launcher.prev.json", "2.4.1");
        if (with_old_failed) platform.pointer("active-launcher.failed.json", "2.3.0");

        auto restored = rollback_launcher_pointer(platform.dir());
        ASSERT_TRUE(restored) << error_text(restored);
        EXPECT_EQ(restored->active_version, "2.4.1");
        EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.1");
        EXPECT_EQ(platform.version_of("active-launcher.failed.json"), "2.5.0");
        EXPECT_FALSE(platform.has("active-launcher.prev.json"));

        // The previous pointer was consumed: a second rollback cannot follow.
        auto again = rollback_launcher_pointer(platform.dir());
        ASSERT_FALSE(again);
        EXPECT_TRUE(is_not_found(again.error()));
    }
}

// With no active pointer, nothing moves to the failed name, so the old failed pointer is removed
// rather than left describing a stale version.
TEST(PointerRollback, WithoutAnActivePointerTheFailedOneIsDropped) {
    VelkorrPlatform platform;
    platform.pointer("active-launcher.prev.json", "2.4.1");
    platform.pointer("active-launcher.failed.json", "2.3.0");
    ASSERT_TRUE(rollback_launcher_pointer(platform.dir()));
    EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.1");
    EXPECT_FALSE(platform.has("active-launcher.failed.json"));
    EXPECT_FALSE(platform.has("active-launcher.prev.json"));
}

// The link at the failed name is replaced by a regular file, not written through, so nothing is
// created at nowhere.json.
TEST(PointerRollback, DanglingLinksCountAsAbsentAndAreReplaced) {
    VelkorrPlatform platform;
    platform.pointer("active-launcher.json", "2.5.0");
    platform.pointer("active-launcher.prev.json", "2.4.1");
    std::filesystem::create_symlink("nowhere.json", platform / "active-launcher.failed.json");
    ASSERT_TRUE(rollback_launcher_pointer(platform.dir()));
    EXPECT_FALSE(std::filesystem::is_symlink(platform / "active-launcher.failed.json"));
    EXPECT_EQ(platform.version_of("active-launcher.failed.json"), "2.5.0");
    EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.1");
}

// A reader that looks at any moment of a rollback finds an active pointer,
// whatever stands at the failed pointer's name, and no temporary name stays.
TEST(PointerRollback, AnActivePointerExistsAtEveryMoment) {
    // Fifty rounds give the reader many chances to land between two steps of a rollback.
    constexpr int kRounds = 50;
    struct Case {
        std::string failed;
        std::function<void(const VelkorrPlatform&)> place;
    } cases[] = {
        {"a dangling link",
         [](const VelkorrPlatform& p) {
             std::filesystem::create_symlink("nowhere.json", p / "active-launcher.failed.json");
         }},
        {"an older failed pointer",
         [](const VelkorrPlatform& p) { p.pointer("active-launcher.failed.json", "2.3.0"); }},
        {"nothing", [](const VelkorrPlatform&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("failed pointer: " + c.failed);
        VelkorrPlatform platform;
        platform.publish_pointer("active-launcher.json", "2.5.0");
        // rolling stops the reader thread, and reads lets the main thread wait for its first read;
        // both are shared across threads, hence atomic.
        std::atomic<bool> rolling{true};
        std::atomic<int> reads{0};
        // The reader counts every read that fails and returns the total once rolling is cleared.
        auto reader = std::async(std::launch::async, [&] {
            int missing = 0;
            while (rolling) {
                if (!read_active_launcher(platform.dir(), platform / "active-launcher.json")) ++missing;
                ++reads;
            }
            return missing;
        });
        // The reader is under way before the first rollback.
        while (reads == 0) std::this_thread::yield();
        int rolled_back = 0;
        for (int round = 0; round < kRounds; ++round) {
            // Clears the last round's failed pointer; remove returns false without error when
            // nothing is there.
            std::filesystem::remove(platform / "active-launcher.failed.json");
            c.place(platform);
            platform.pointer("active-launcher.prev.json", "2.4.1");
            // Put back whole, so that the reader never sees it half written.
            platform.publish_pointer("active-launcher.json", "2.5.0");
            // The rollback is counted only on success, so every round must succeed for the count
            // to reach kRounds.
            if (rollback_launcher_pointer(platform.dir())) ++rolled_back;
        }
        rolling = false;
        // A single failed read would mean there was a moment with no readable active pointer.
        EXPECT_EQ(reader.get(), 0) << "reads that found no valid active pointer";
        EXPECT_EQ(rolled_back, kRounds);
        EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.1");
        EXPECT_EQ(platform.version_of("active-launcher.failed.json"), "2.5.0");
        // Only the final failed pointer, the active pointer and the lock remain, so no temporary
        // name from any rollback was left behind.
        EXPECT_EQ(test::list_dir(platform.dir()),
                  (std::vector<std::string>{"active-launcher.failed.json", "active-launcher.json",
                                            "active-launcher.lock"}));
    }
}

// rename(2) between two names of one file does nothing, so such a previous
// pointer must still be used up.
TEST(PointerRollback, APreviousPointerLinkedToTheActiveOneIsUsedUp) {
    VelkorrPlatform platform;
    platform.pointer("active-launcher.json", "2.4.1");
    // The hard link makes the previous pointer and the active pointer the same file, both naming
    // 2.4.1.
    std::filesystem::create_hard_link(platform / "active-launcher.json", platform / "active-launcher.prev.json");
    ASSERT_TRUE(rollback_launcher_pointer(platform.dir()));
    EXPECT_EQ(platform.version_of("active-launcher.json"), "2.4.1");
    EXPECT_EQ(platform.version_of("active-launcher.failed.json"), "2.4.1");
    // The previous name is gone even though the rename between the two names had no effect.
    EXPECT_FALSE(platform.has("active-launcher.prev.json"));
}

TEST(PointerRollback, AnInvalidPreviousPointerTouchesNothing) {
    VelkorrPlatform platform;
    platform.pointer("active-launcher.json", "2.5.0");
    platform.pointer("active-launcher.failed.json", "2.3.0");
    // The previous pointer is validated before anything moves: its schema-2 error leaves all three
    // files as they were.
    platform.write_raw("active-launcher.prev.json", R"({"schema":2,"active_version":"2.4.1","executable_path":"x"})");
    EXPECT_EQ(error_text(rollback_launcher_pointer(platform.dir())),
              "invalid state: unsupported active launcher schema 2");
    EXPECT_EQ(platform.version_of("active-launcher.json"), "2.5.0");
    EXPECT_EQ(platform.version_of("active-launcher.failed.json"), "2.3.0");
    EXPECT_TRUE(platform.has("active-launcher.prev.json"));
}

// The failed name must be cleared first; when that fails, the Io error names it, and the active
// and previous pointers are untouched.
TEST(PointerRollback, AFailedRemovalStopsTheRotation) {
    VelkorrPlatform platform;
    platform.pointer("active-launcher.json", "2.5.0");
    platform.pointer("active-launcher.prev.json", "2.4.1");
    // A non-empty directory where the failed pointer goes cannot be removed.
    test::write_file(platform / "active-launcher.failed.json/keep", "");
    auto r = rollback_launcher_pointer(platform.dir());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(r.error().path, platform / "active-launcher.failed.json");
    EXPECT_EQ(platform.version_of("active-launcher.json"), "2.5.0");
    EXPECT_EQ(platform.version_of("active-launcher.prev.json"), "2.4.1");
}

// Commit removes the previous and failed pointers and keeps the active pointer and the lock; with
// nothing to remove, it still succeeds.
TEST(PointerCommit, ClearsBothRollbackPointers) {
    VelkorrPlatform platform;
    platform.pointer("active-launcher.json", "2.5.0");
    platform.pointer("active-launcher.prev.json", "2.4.1");
    platform.pointer("active-launcher.failed.json", "2.3.0");
    ASSERT_TRUE(clear_rollback_pointers(platform.dir()));
    EXPECT_EQ(test::list_dir(platform.dir()),
              (std::vector<std::string>{"active-launcher.json", "active-launcher.lock"}));
    // Nothing left to clear is fine.
    ASSERT_TRUE(clear_rollback_pointers(platform.dir()));
    EXPECT_EQ(platform.version_of("active-launcher.json"), "2.5.0");
}

// The previous pointer is removed before the failed one, so a failure on the failed name still
// leaves the previous pointer deleted.
TEST(PointerCommit, AFailureOnTheFailedPointerKeepsThePreviousOneRemoved) {
    VelkorrPlatform platform;
    platform.pointer("active-launcher.prev.json", "2.4.1");
    test::write_file(platform / "active-launcher.failed.json/keep", "");
    auto r = clear_rollback_pointers(platform.dir());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().path, platform / "active-launcher.failed.json");
    EXPECT_FALSE(platform.has("active-launcher.prev.json"));
}

}  // namespace
}  // namespace ostrune
