/*
 * Exercises pruning of installed launcher versions and the reading of the pending launcher update
 * record. Each test builds a fresh VelkorrPlatform, installs version directories under
 * launcher-versions, and writes the active, prev and failed pointer files and
 * pending-launcher-update.json. It then calls prune_launcher_versions with a count of newest
 * unprotected versions to keep. The tests establish three things: every version named by a pointer
 * or by the pending record survives, every file and entry is validated before anything is removed,
 * and removal runs newest first and stops at the first failure.
 */
#include "core/launcher_update/version_pruning.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "core/launcher_update/pending_update.hpp"
#include "tests/support/velkorr_platform.hpp"

namespace ostrune {
namespace {

using test::VelkorrPlatform;

// Sets both access and modification time to whole seconds. AT_SYMLINK_NOFOLLOW changes a link
// itself, not its target. Because this helper returns void, a failing ASSERT only returns from it,
// and the calling test goes on.
void set_mtime(const std::filesystem::path& path, std::time_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Rewrites the first "schema":1 (10 characters) to the given number, so a test can build a valid
// record and change only its schema. The text must contain that substring.
std::string with_schema(std::string text, int schema) {
    text.replace(text.find("\"schema\":1"), 10, "\"schema\":" + std::to_string(schema));
    return text;
}

std::vector<std::string> installed(const VelkorrPlatform& platform) {
    return test::list_dir(platform / "launcher-versions");
}

// Builds a schema-1 pending record whose executable_path is the version's relative executable.
// extra is pasted in just before the closing brace, so it must begin with a comma.
std::string pending_json(const std::string& version, const std::string& extra = "",
                         const std::string& candidate = "") {
    const std::string exe = VelkorrPlatform::exe_rel(version);
    return R"({"schema":1,"version":")" + version + R"(","candidate_path":")" + candidate + R"(",)" +
           R"("candidate_sha256":"00","active_path":"a","backup_path":"b","executable_path":")" + exe + "\"" + extra +
           "}";
}

TEST(VersionPruning, KeepsPointedAndPendingVersionsAndRemovesTheRest) {
    VelkorrPlatform platform;
    for (const char* v : {"2.3.0", "2.4.0", "2.4.1", "2.5.0", "2.6.0", "2.7.0"}) platform.install(v);
    platform.pointer("active-launcher.json", "2.4.1");
    platform.pointer("active-launcher.prev.json", "2.3.0");
    platform.pointer("active-launcher.failed.json", "2.6.0");
    platform.write_raw("pending-launcher-update.json",
                       pending_json("2.5.0", "", (platform / VelkorrPlatform::exe_rel("2.5.0")).string()));

    // With a keep count of 0, only the protected versions stay: active 2.4.1, prev 2.3.0, failed
    // 2.6.0 and pending 2.5.0. The versions 2.4.0 and 2.7.0 are removed.
    ASSERT_TRUE(prune_launcher_versions(platform.dir(), 0));
    EXPECT_EQ(installed(platform), (std::vector<std::string>{"2.3.0", "2.4.1", "2.5.0", "2.6.0"}));
}

TEST(VersionPruning, NothingToDoIsFine) {
    VelkorrPlatform platform;
    platform.pointer("active-launcher.json", "2.4.1");
    // No launcher-versions directory at all, and a protected version that is not installed.
    ASSERT_TRUE(prune_launcher_versions(platform.dir(), 0));
    // An empty versions directory is accepted too. Only the active pointer exists here, so the
    // prev, failed and pending files are optional.
    std::filesystem::create_directories(platform / "launcher-versions");
    ASSERT_TRUE(prune_launcher_versions(platform.dir(), 0));
}

TEST(VersionPruning, NewestFirstWithEqualTimesInDescendingNameOrder) {
    VelkorrPlatform platform;
    for (const char* v : {"2.1", "2.10", "2.9", "1.0"}) platform.install(v);
    platform.pointer("active-launcher.json", "1.0");
    // 2.1 and 2.10 share a time and 2.9 is older, so newest-first order is 2.10, 2.1, 2.9. The
    // name 2.9 sorting above 2.10 does not matter because time decides first. 1.0 is protected
    // whatever its time.
    for (const char* v : {"2.1", "2.10"}) set_mtime(platform / "launcher-versions" / v, 2'000'000'000);
    set_mtime(platform / "launcher-versions/2.9", 1'000'000'000);

    // Keeping the newest one keeps 2.10: same second as 2.1, but its name sorts higher.
    ASSERT_TRUE(prune_launcher_versions(platform.dir(), 1));
    EXPECT_EQ(installed(platform), (std::vector<std::string>{"1.0", "2.10"}));
}

TEST(VersionPruning, ListingGivesNamesPathsAndTimes) {
    VelkorrPlatform platform;
    platform.install("2.4.0");
    platform.install("2.4.1");
    set_mtime(platform / "launcher-versions/2.4.0", 1'234'567'890);
    // The second argument names versions to leave out, so only 2.4.0 is listed, and its
    // modified_unix equals the seconds set above.
    auto listed = list_launcher_versions(platform / "launcher-versions", {"2.4.1"});
    ASSERT_TRUE(listed) << format_core_error(listed.error());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].name, "2.4.0");
    EXPECT_EQ((*listed)[0].path, platform / "launcher-versions/2.4.0");
    EXPECT_EQ((*listed)[0].modified_unix, 1'234'567'890);
}

TEST(VersionPruning, AnythingButSafeVersionDirectoriesStopsItBeforeRemoving) {
    // The cases are a regular file, a directory symlink to a valid version, a name holding a
    // non-UTF-8 byte, and a name with a space. Only the first two messages carry the entry's path.
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> make;
        std::string expected;  // "{}" stands for the entry's path
    } cases[] = {
        {"notes.txt", [](const auto& p) { test::write_file(p, "hi"); }, "unsupported filesystem entry: {}"},
        {"link", [](const auto& p) { std::filesystem::create_directory_symlink("2.4.1", p); },
         "unsupported filesystem entry: {}"},
        {"bad\xff", [](const auto& p) { std::filesystem::create_directory(p); },
         "invalid state: launcher version directory is not UTF-8"},
        {"2.4 beta", [](const auto& p) { std::filesystem::create_directory(p); },
         "invalid state: launcher version is not path-safe: 2.4 beta"},
    };
    // With a keep count of 0, 2.4.0 would be removed. Finding it still present shows the bad entry
    // stopped the scan before any removal.
    for (const auto& c : cases) {
        VelkorrPlatform platform;
        platform.install("2.4.0");
        platform.install("2.4.1");
        platform.pointer("active-launcher.json", "2.4.1");
        const auto entry = platform / "launcher-versions" / c.name;
        c.make(entry);
        auto r = prune_launcher_versions(platform.dir(), 0);
        ASSERT_FALSE(r) << c.name;
        std::string expected = c.expected;
        if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, entry.string());
        EXPECT_EQ(format_core_error(r.error()), expected);
        EXPECT_TRUE(platform.has("launcher-versions/2.4.0")) << c.name;
    }
}

TEST(VersionPruning, InvalidPointersOrPendingUpdateStopIt) {
    // Each case corrupts one file the pruner reads. The four faults are an unsupported schema, an
    // array-form pointer whose executable lies under another version, a version that is not
    // path-safe, and a pending record with schema 2.
    struct Case {
        std::string file;
        std::string text;
        std::string expected;
    } cases[] = {
        {"active-launcher.json", R"({"schema":3,"active_version":"2.4.1","executable_path":"x"})",
         "invalid state: unsupported active launcher schema 3"},
        {"active-launcher.prev.json", R"([1,"2.4.0","launcher-versions/2.4.1/bin/velkorr"])",
         "invalid state: launcher executable path must be under launcher-versions/2.4.0"},
        {"active-launcher.failed.json", R"({"schema":1,"active_version":"a b","executable_path":"x"})",
         "invalid state: launcher version is not path-safe: a b"},
        {"pending-launcher-update.json", with_schema(pending_json("2.5.0"), 2), "invalid state: unsupported pending launcher update schema 2"},
    };
    for (const auto& c : cases) {
        VelkorrPlatform platform;
        platform.install("2.4.0");
        platform.pointer("active-launcher.json", "2.4.1");
        platform.write_raw(c.file, c.text);
        auto r = prune_launcher_versions(platform.dir(), 0);
        ASSERT_FALSE(r) << c.file;
        EXPECT_EQ(format_core_error(r.error()), c.expected) << c.file;
        EXPECT_TRUE(platform.has("launcher-versions/2.4.0"));
    }

    // Without active-launcher.json, pruning fails with a not-found error naming that file. This is
    // the one pointer that must exist.
    VelkorrPlatform no_active;
    no_active.install("2.4.0");
    auto r = prune_launcher_versions(no_active.dir(), 0);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_not_found(r.error()));
    EXPECT_EQ(r.error().path, no_active / "active-launcher.json");
}

TEST(VersionPruning, TheFirstFailedRemovalEndsIt) {
    VelkorrPlatform platform;
    for (const char* v : {"1.0", "2.0", "3.0", "9.0"}) platform.install(v);
    platform.pointer("active-launcher.json", "9.0");
    // 9.0 is protected, so removal tries 3.0, then 2.0, then 1.0. The immutable bin under 2.0
    // makes the second removal fail with an Io error naming 2.0, after 3.0 is gone and before 1.0
    // is tried.
    set_mtime(platform / "launcher-versions/3.0", 3'000'000);
    set_mtime(platform / "launcher-versions/2.0", 2'000'000);
    set_mtime(platform / "launcher-versions/1.0", 1'000'000);
    test::ImmutableDir locked(platform / "launcher-versions/2.0/bin");
    // The test is skipped where the directory cannot be made immutable.
    if (!locked.ok()) GTEST_SKIP() << "cannot mark directories immutable here";

    auto r = prune_launcher_versions(platform.dir(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CoreError::Kind::Io);
    EXPECT_EQ(r.error().path, platform / "launcher-versions/2.0");
    EXPECT_FALSE(platform.has("launcher-versions/3.0"));
    EXPECT_TRUE(platform.has("launcher-versions/1.0"));
}

TEST(PendingUpdate, AbsentFileMeansNone) {
    VelkorrPlatform platform;
    // A missing record is not an error: the result succeeds and holds an empty optional.
    auto r = read_pending_launcher_update(platform.dir());
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

TEST(PendingUpdate, ValidatesEveryRule) {
    VelkorrPlatform platform;
    // Without package_kind, or with null or single-executable, the candidate must be this absolute
    // executable. For the tar.zst bundle it must be the archive path instead.
    const std::string exe = (platform / VelkorrPlatform::exe_rel("2.5.0")).string();
    const std::string archive = (platform / "launcher-update-archives/2.5.0.tar.zst").string();
    const std::string digest(64, 'a');
    const std::string file_error = "JSON error at " + (platform / "pending-launcher-update.json").string() + ": ";
    // The third ok case shows that the candidate comparison ignores doubled slashes, ./ and a
    // trailing slash. The receipt path and digest must come as a pair. The records with candidate
    // c fail on executable_path, so that check runs before the candidate match. The array form is
    // positional with exactly ten elements.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {pending_json("2.5.0", "", exe), "ok"},
        {pending_json("2.5.0", R"(,"package_kind":null)", exe), "ok"},
        {pending_json("2.5.0", R"(,"package_kind":"single-executable")", platform.dir().string() + "//launcher-versions/2.5.0/./bin/velkorr/"), "ok"},
        {pending_json("2.5.0", R"(,"package_kind":"linux-elf-bundle-tar-zst")", archive), "ok"},
        {pending_json("2.5.0", R"(,"package_kind":"linux-elf-bundle-tar-zst")", exe),
         "invalid state: pending launcher candidate path mismatch: expected " + archive + ", got " + exe},
        {pending_json("2.5.0", "", "/elsewhere/launcher-versions/2.5.0/bin/velkorr"),
         "invalid state: pending launcher candidate path mismatch: expected " + exe +
             ", got /elsewhere/launcher-versions/2.5.0/bin/velkorr"},
        {pending_json("2.5.0", R"(,"package_kind":"deb")", exe),
         "invalid state: unsupported launcher update package kind: deb"},
        {pending_json("2.5.0", R"(,"signature_receipt_path":"r")", exe),
         "invalid state: pending launcher signature receipt path and sha256 must be provided together"},
        {pending_json("2.5.0", R"(,"signature_receipt_sha256":")" + digest + "\"", exe),
         "invalid state: pending launcher signature receipt path and sha256 must be provided together"},
        {pending_json("2.5.0", R"(,"signature_receipt_path":"r","signature_receipt_sha256":")" + digest + "\"", exe),
         "ok"},
        {pending_json("2.5.0", R"(,"signature_receipt_path":"r","signature_receipt_sha256":")" +
                                   std::string(63, 'a') + "\"", exe),
         "invalid state: launcher signature receipt sha256 has invalid sha256"},
        {pending_json("2.5 0", "", exe), "invalid state: launcher version is not path-safe: 2.5 0"},
        {R"({"schema":1,"version":"2.5.0","candidate_path":"c","candidate_sha256":"","active_path":"a",)"
         R"("backup_path":"b","executable_path":"launcher-versions/2.5.1/velkorr"})",
         "invalid state: launcher executable path must be under launcher-versions/2.5.0"},
        {R"({"schema":1,"version":"2.5.0","candidate_path":"c","candidate_sha256":"","active_path":"a",)"
         R"("backup_path":"b","executable_path":"./launcher-versions/2.5.0/velkorr"})",
         "invalid state: launcher executable path is not normalized and relative: ./launcher-versions/2.5.0/velkorr"},
        {R"([1,"2.5.0",null,")" + exe + R"(","00",null,null,"a","b","launcher-versions/2.5.0/bin/velkorr"])", "ok"},
        {R"([1,"2.5.0",null,")" + exe + R"(","00"])",
         file_error + "invalid length 5, expected struct PendingLauncherUpdate with 10 elements"},
        {with_schema(pending_json("2.5.0", "", exe), 7), "invalid state: unsupported pending launcher update schema 7"},
    };
    // Every case overwrites the same record file, and any successful read must carry version
    // 2.5.0.
    for (const auto& c : cases) {
        platform.write_raw("pending-launcher-update.json", c.text);
        auto r = read_pending_launcher_update(platform.dir());
        EXPECT_EQ(r ? "ok" : format_core_error(r.error()), c.expected) << c.text;
        if (r) {
            EXPECT_EQ((*r)->version, "2.5.0");
        }
    }
}

// A digest must be exactly 64 characters from 0-9, a-f or A-F. The first argument is the label
// used in the error.
TEST(PendingUpdate, Sha256Digits) {
    for (const std::string& ok : {std::string(64, '0'), std::string(64, 'f'), std::string(64, 'A'),
                                 std::string(32, 'F') + std::string(32, '9')}) {
        EXPECT_TRUE(ensure_sha256_hex("digest", ok)) << ok;
    }
    for (const std::string& bad : {std::string(), std::string(63, 'a'), std::string(65, 'a'),
                                  std::string(63, 'a') + "g", std::string(63, 'a') + " "}) {
        auto r = ensure_sha256_hex("digest", bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(format_core_error(r.error()), "invalid state: digest has invalid sha256");
    }
}

TEST(PendingUpdate, PathEquivalence) {
    VelkorrPlatform platform;
    test::write_file(platform / "real/file", "");
    std::filesystem::create_directory_symlink(platform / "real", platform / "alias");
    const std::string base = platform.dir().string();
    // Plain paths compare after lexical cleanup, but a relative path never equals an absolute one.
    // Existing paths are compared through symlinks and .., so alias/file matches real/file.
    // alias/missing does not match, and an embedded NUL makes the result false.
    struct Case {
        std::string a;
        std::string b;
        bool equivalent;
    } cases[] = {
        {"/x/y/z", "/x//y/./z/", true},
        {"x/y", "x/y", true},
        {"x/y", "/x/y", false},
        {"/nowhere/a", "/nowhere/b", false},
        {base + "/real/file", base + "/alias/file", true},
        {base + "/real/file", base + "/alias/missing", false},
        {base + "/real/../real/file", base + "/real/file", true},
        {base + "/real/file" + std::string(1, '\0') + "x", base + "/real/file", false},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_equivalent(c.a, c.b), c.equivalent) << c.a << " vs " << c.b;
    // The archive path is the root joined with launcher-update-archives and the version plus
    // .tar.zst.
    EXPECT_EQ(update_archive_path("/p", "2.5.0"), std::filesystem::path("/p/launcher-update-archives/2.5.0.tar.zst"));
}

}  // namespace
}  // namespace ostrune
