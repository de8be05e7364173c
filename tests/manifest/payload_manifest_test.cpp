/*
 * Tests the payload manifest layer: relative path normalization, streaming SHA-256 through
 * FileHasher, building a PayloadManifest of every regular file under a build, hashing its
 * canonical JSON, and verifying an installed build. compute_directory_manifest walks the tree,
 * refuses links, special files and hard links, and sorts entries bytewise by relative path.
 * compute_manifest_hash serializes with fixed key order and no whitespace before hashing.
 * verify_installed_build checks the id, reads manifests/<id>.json, computes the manifest of
 * versions/<id> and requires exact equality.
 */
#include "core/manifest/payload_manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/manifest/file_digest.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using test::TempDir;
using test::write_file;

// The SHA-256 digests of empty input and of abc, which the tests check file and string digests
// against.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbcDigest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

std::string message_of(const CoreError& error) { return format_core_error(error); }

TEST(RelativePath, NormalComponentsJoinedWithSlash) {
    // Dots and repeated or trailing slashes are dropped, leaving normal components joined by
    // single slashes, so every spelling reduces to bin/game.
    for (const char* good : {"bin/game", "./bin/game", "bin/./game", "bin//game/", "././bin/game/."}) {
        auto text = manifest_relative_path(good);
        ASSERT_TRUE(text) << good;
        EXPECT_EQ(*text, "bin/game") << good;
    }
    // Three dots is an ordinary name, not a parent reference.
    EXPECT_EQ(manifest_relative_path("...").value(), "...");
    // Refused inputs are absolute paths, any .. component, inputs that reduce to nothing, and
    // names that are not UTF-8.
    for (const char* bad : {"/bin/game", "../game", "bin/../game", "", ".", "./", "bin/\xff", "bin/.."}) {
        auto refused = manifest_relative_path(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().kind, CoreError::Kind::InvalidRelativePath);
    }
    // The message shows the invalid byte replaced rather than raw.
    EXPECT_EQ(message_of(manifest_relative_path("x/\xff").error()), "invalid relative path: x/\xef\xbf\xbd");
}

TEST(FileDigest, StreamsWholeFiles) {
    TempDir tmp;
    write_file(tmp / "empty", "");
    write_file(tmp / "abc", "abc");
    EXPECT_EQ(sha256_file_hex(tmp / "empty").value(), kEmptyDigest);
    EXPECT_EQ(sha256_file_hex(tmp / "abc").value(), kAbcDigest);
    EXPECT_EQ(sha256_hex("abc").value(), kAbcDigest);
    // Several read requests, the last one short.
    std::string big(3 * 65536 + 17, '\0');
    // Byte values vary along the file, so reading at a wrong offset would change the digest.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    write_file(tmp / "big", big);
    EXPECT_EQ(sha256_file_hex(tmp / "big").value(), sha256_hex(big).value());

    auto missing = sha256_file_hex(tmp / "none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_EQ(missing.error().path, tmp / "none");
    std::filesystem::create_directory(tmp / "dir");
    // Hashing a directory fails with EISDIR instead of giving a digest.
    auto directory = sha256_file_hex(tmp / "dir");
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().os_error, EISDIR);
}

// One hasher serves file after file; a failed file leaves it usable.
TEST(FileDigest, OneHasherForManyFiles) {
    TempDir tmp;
    std::string big(65536 + 5, 'x');
    write_file(tmp / "big", big);
    write_file(tmp / "abc", "abc");
    write_file(tmp / "empty", "");
    FileHasher hasher;
    EXPECT_EQ(hasher.hex_digest(tmp / "big").value(), sha256_hex(big).value());
    EXPECT_EQ(hasher.hex_digest(tmp / "abc").value(), kAbcDigest);
    // Failures on a missing file and on a directory fall between successful digests. The empty and
    // abc digests after them must still match.
    EXPECT_FALSE(hasher.hex_digest(tmp / "none"));
    std::filesystem::create_directory(tmp / "dir");
    EXPECT_FALSE(hasher.hex_digest(tmp / "dir"));
    EXPECT_EQ(hasher.hex_digest(tmp / "empty").value(), kEmptyDigest);
    EXPECT_EQ(hasher.hex_digest(tmp / "abc").value(), kAbcDigest);
}

TEST(ComputeManifest, SortsBytewiseAndRecordsSizesDigestsAndModes) {
    TempDir tmp;
    const auto dir = tmp / "build";
    write_file(dir / "a0", "abc");
    write_file(dir / "a" / "b", "");
    write_file(dir / "a-b", "12345");
    std::filesystem::create_directories(dir / "empty" / "dirs");
    // The order a-b, a/b, a0 comes from comparing whole paths by byte: - (0x2d), then / (0x2f),
    // then 0 (0x30). total_size is 3 + 0 + 5 = 8, and the empty nested directories add no entries.
    auto manifest = compute_directory_manifest(dir);
    ASSERT_TRUE(manifest) << message_of(manifest.error());
    EXPECT_EQ(manifest->schema, 1u);
    EXPECT_EQ(manifest->total_size, 8u);
    EXPECT_EQ(manifest->file_count, 3u);
    ASSERT_EQ(manifest->files.size(), 3u);
    EXPECT_EQ(manifest->files[0].path, "a-b");
    // FileEntry fields are path, size, hex digest and the executable flag.
    EXPECT_EQ(manifest->files[1], (FileEntry{"a/b", 0, kEmptyDigest, false}));
    EXPECT_EQ(manifest->files[2], (FileEntry{"a0", 3, kAbcDigest, false}));
}

TEST(ComputeManifest, AnyExecuteBitMarksTheFileExecutable) {
    TempDir tmp;
    const auto dir = tmp / "build";
    struct Case {
        const char* name;
        mode_t mode;
        bool executable;
    } cases[] = {{"m644", 0644, false}, {"m744", 0744, true},  {"m654", 0654, true},
                 {"m645", 0645, true},  {"m600", 0600, false}, {"m4644", 04644, false}};
    // Any of the owner, group or other execute bits makes a file executable. Setuid alone (04644)
    // does not.
    for (const auto& c : cases) {
        write_file(dir / c.name, "x");
        ASSERT_EQ(::chmod((dir / c.name).c_str(), c.mode), 0);
    }
    auto manifest = compute_directory_manifest(dir);
    ASSERT_TRUE(manifest);
    ASSERT_EQ(manifest->files.size(), std::size(cases));
    // Entries are matched by name, so the check does not depend on manifest order.
    for (const auto& file : manifest->files) {
        for (const auto& c : cases) {
            if (file.path == c.name) {
                EXPECT_EQ(file.executable, c.executable) << c.name;
            }
        }
    }
}

TEST(ComputeManifest, EmptyDirectory) {
    TempDir tmp;
    std::filesystem::create_directory(tmp / "build");
    auto manifest = compute_directory_manifest(tmp / "build");
    ASSERT_TRUE(manifest);
    // Fields are schema, total_size, file_count and files. An empty build still carries schema 1.
    EXPECT_EQ(*manifest, (PayloadManifest{1, 0, 0, {}}));
}

TEST(ComputeManifest, RefusesWhatIsNotAPlainRegularFile) {
    TempDir tmp;
    const auto dir = tmp / "build";
    // Rebuilds a build holding only bin/game, plus a file outside it. The outside hard link lies
    // beyond the build, so it is removed separately before each case.
    const auto reset = [&] {
        std::filesystem::remove_all(dir);
        write_file(dir / "bin" / "game", "x");
        write_file(tmp / "outside", "x");
    };
    // Every symlink is refused whatever its target, as is a fifo. A hard-linked file is refused
    // even when its other name is outside the build. The message names bin/game, which the walk
    // reaches before copy.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::filesystem::path entry;
        std::string message;
    } cases[] = {
        {"link to a file inside", [&] { std::filesystem::create_symlink("game", dir / "bin" / "link"); },
         dir / "bin" / "link", ""},
        {"dangling link", [&] { std::filesystem::create_symlink("nowhere", dir / "zz"); }, dir / "zz", ""},
        {"link to a directory", [&] { std::filesystem::create_directory_symlink(dir / "bin", dir / "d"); }, dir / "d",
         ""},
        {"fifo", [&] { ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0); }, dir / "pipe", ""},
        {"hard link inside", [&] { std::filesystem::create_hard_link(dir / "bin" / "game", dir / "copy"); },
         dir / "bin" / "game", "hardlinked file "},
        {"hard link outside", [&] { std::filesystem::create_hard_link(dir / "bin" / "game", tmp / "other"); },
         dir / "bin" / "game", "hardlinked file "},
    };
    for (const auto& c : cases) {
        reset();
        std::filesystem::remove(tmp / "other");
        c.make();
        auto manifest = compute_directory_manifest(dir);
        ASSERT_FALSE(manifest) << c.what;
        EXPECT_EQ(manifest.error().kind, CoreError::Kind::UnsupportedEntry) << c.what;
        EXPECT_EQ(message_of(manifest.error()), "unsupported filesystem entry: " + c.message + c.entry.string())
            << c.what;
    }

    reset();
    // A symlink given as the build root is refused as well, not followed.
    std::filesystem::create_directory_symlink(dir, tmp / "build-link");
    auto linked_root = compute_directory_manifest(tmp / "build-link");
    ASSERT_FALSE(linked_root);
    EXPECT_EQ(message_of(linked_root.error()), "unsupported filesystem entry: " + (tmp / "build-link").string());
}

TEST(ComputeManifest, UnrepresentablePathsAndMissingDirectories) {
    TempDir tmp;
    write_file(tmp / "build" / "bad\xff", "x");
    auto non_utf8 = compute_directory_manifest(tmp / "build");
    ASSERT_FALSE(non_utf8);
    EXPECT_EQ(non_utf8.error().kind, CoreError::Kind::InvalidRelativePath);

    write_file(tmp / "plain", "x");
    // A regular file given as the build is reported as InvalidRelativePath, not as an I/O error.
    auto file_as_build = compute_directory_manifest(tmp / "plain");
    ASSERT_FALSE(file_as_build);
    EXPECT_EQ(file_as_build.error().kind, CoreError::Kind::InvalidRelativePath);

    auto missing = compute_directory_manifest(tmp / "none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(is_not_found(missing.error()));
    EXPECT_EQ(missing.error().path, tmp / "none");
}

TEST(ManifestHash, CanonicalCompactText) {
    const std::string digest(64, 'a');
    const PayloadManifest one{1, 3, 1, {FileEntry{"a.txt", 3, digest, false}}};
    // The canonical text uses keys in this fixed order, no whitespace, and bare integers and
    // booleans.
    const std::string text =
        R"({"schema":1,"total_size":3,"file_count":1,"files":[{"path":"a.txt","size":3,"sha256":")" + digest +
        R"(","executable":false}]})";
    EXPECT_EQ(compute_manifest_hash(one).value(), sha256_hex(text).value());

    const PayloadManifest escaped{
        1,
        18446744073709551615ull,
        2,
        {FileEntry{"q\"b\\s/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9", 1, "S", true}, FileEntry{"z", 0, "", false}}};
    const std::string escaped_text =
        R"({"schema":1,"total_size":18446744073709551615,"file_count":2,"files":[)"
        R"({"path":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
        "\x7f\xc3\xa9"
        R"(","size":1,"sha256":"S","executable":true},{"path":"z","size":0,"sha256":"","executable":false}]})";
    EXPECT_EQ(compute_manifest_hash(escaped).value(), sha256_hex(escaped_text).value());

    // A non-UTF-8 path cannot be written as JSON text, so hashing fails with a Json error whose
    // path is <manifest>.
    const PayloadManifest not_text{1, 0, 1, {FileEntry{"\xff", 0, "", false}}};
    auto refused = compute_manifest_hash(not_text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CoreError::Kind::Json);
    EXPECT_EQ(refused.error().path, "<manifest>");
}

// Long enough that the canonical text goes to the digest in several pieces.
TEST(ManifestHash, LargeManifestHashesItsWholeText) {
    PayloadManifest manifest;
    for (int i = 0; i < 2000; ++i) {
        // Each name holds a tab and a quote, so escaping runs across the whole text. The reference
        // text is the compact dump of the same manifest.
        manifest.files.push_back(FileEntry{"dir/file-" + std::to_string(i) + "\t\"", static_cast<std::uint64_t>(i),
                                           std::string(64, static_cast<char>('a' + i % 6)), i % 3 == 0});
        manifest.total_size += static_cast<std::uint64_t>(i);
    }
    manifest.file_count = manifest.files.size();
    const std::string text = *dump_json(*to_json(manifest), false);
    ASSERT_GT(text.size(), 3u * 65536u);
    EXPECT_EQ(compute_manifest_hash(manifest).value(), sha256_hex(text).value());
}

// Fixture: build b1 holds bin/game (abc, mode 0755) and an empty data file, and store writes
// manifests/b1.json to check against.
class VerifyBuild : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(root() / "versions" / "b1" / "bin" / "game", "abc");
        write_file(root() / "versions" / "b1" / "data", "");
        ASSERT_EQ(::chmod((root() / "versions" / "b1" / "bin" / "game").c_str(), 0755), 0);
    }
    std::filesystem::path root() const { return tmp_.path(); }
    void store(const std::string& text) { write_file(root() / "manifests" / "b1.json", text); }
    // Builds one file entry in object form, inserting the path and digest unescaped.
    static std::string entry(const std::string& path, int size, const std::string& digest, bool executable) {
        return R"({"path":")" + path + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" + digest +
               R"(","executable":)" + (executable ? "true" : "false") + "}";
    }

    TempDir tmp_;
};

TEST_F(VerifyBuild, MatchesOnlyAnEqualManifestInTheSameOrder) {
    const std::string game = entry("bin/game", 3, kAbcDigest, true);
    const std::string data = entry("data", 0, kEmptyDigest, false);
    const std::string upper_game =
        entry("bin/game", 3, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true);
    const std::string mismatch = "invalid state: installed build 'b1' does not match its manifest";
    // The stored JSON may use any key order, any whitespace or the positional array form. Its
    // values must still equal the computed manifest, including file order, schema, total_size and
    // file_count. Computed digests are lowercase, so upper case mismatches. Missing, repeated or
    // mistyped fields are JSON errors naming the file.
    struct Case {
        const char* what;
        std::string stored;
        std::string outcome;  // "" for a match
    } cases[] = {
        {"equal", R"({"schema":1,"total_size":3,"file_count":2,"files":[)" + game + "," + data + "]}", ""},
        {"pretty, other key order",
         "{\n  \"files\": [" + game + ", " + data + "],\n  \"file_count\": 2, \"total_size\": 3, \"schema\": 1\n}", ""},
        {"array form", R"([1,3,2,[["bin/game",3,")" + std::string(kAbcDigest) + R"(",true],)" + data + "]]", ""},
        {"reordered", R"({"schema":1,"total_size":3,"file_count":2,"files":[)" + data + "," + game + "]}", mismatch},
        {"upper-case digest", R"({"schema":1,"total_size":3,"file_count":2,"files":[)" + upper_game + "," + data + "]}",
         mismatch},
        {"schema 2", R"({"schema":2,"total_size":3,"file_count":2,"files":[)" + game + "," + data + "]}", mismatch},
        {"wrong total", R"({"schema":1,"total_size":4,"file_count":2,"files":[)" + game + "," + data + "]}", mismatch},
        {"missing file", R"({"schema":1,"total_size":3,"file_count":1,"files":[)" + game + "]}", mismatch},
        {"no schema", R"({"total_size":3,"file_count":2,"files":[)" + game + "," + data + "]}",
         "JSON error at " + (root() / "manifests" / "b1.json").string() + ": missing field `schema`"},
        {"repeated key", R"({"schema":1,"schema":1,"total_size":3,"file_count":2,"files":[]})",
         "JSON error at " + (root() / "manifests" / "b1.json").string() + ": duplicate field `schema`"},
        {"an entry twice", R"({"schema":1,"total_size":6,"file_count":2,"files":[)" + game + "," + game + "]}",
         mismatch},
        {"a file the build lacks", R"({"schema":1,"total_size":3,"file_count":3,"files":[)" + game + "," + data + "," +
                                       entry("extra", 0, kEmptyDigest, false) + "]}",
         mismatch},
        {"a stored count that disagrees with the list",
         R"({"schema":1,"total_size":3,"file_count":3,"files":[)" + game + "," + data + "]}", mismatch},
        {"digest not hexadecimal", R"({"schema":1,"total_size":3,"file_count":2,"files":[)" +
                                       entry("bin/game", 3, std::string(64, 'z'), true) + "," + data + "]}",
         mismatch},
        {"digest too short", R"({"schema":1,"total_size":3,"file_count":2,"files":[)" +
                                 entry("bin/game", 3, std::string(kAbcDigest).substr(0, 63), true) + "," + data + "]}",
         mismatch},
        {"digest not a string",
         R"({"schema":1,"total_size":3,"file_count":2,"files":[)" + game + R"(,{"path":"data","size":0,"sha256":7,)" +
             R"("executable":false}]})",
         "JSON error at " + (root() / "manifests" / "b1.json").string() +
             ": invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        store(c.stored);
        auto verified = verify_installed_build(root(), "b1");
        EXPECT_EQ(verified ? "" : message_of(verified.error()), c.outcome) << c.what;
        if (verified) {
            // On success, the result is the freshly computed manifest of the build.
            EXPECT_EQ(*verified, compute_directory_manifest(root() / "versions" / "b1").value()) << c.what;
        }
    }
}

// A difference found early does not stop the hashing: an error further on in
// the build is what the verification reports.
TEST_F(VerifyBuild, LaterErrorsComeBeforeAMismatch) {
    // The stored digest for bin/game is wrong, yet the added symlink's UnsupportedEntry is what
    // comes back. The whole build is therefore walked and hashed before the comparison.
    store(R"({"schema":1,"total_size":3,"file_count":2,"files":[)" + entry("bin/game", 3, kEmptyDigest, true) + "," +
          entry("data", 0, kEmptyDigest, false) + "]}");
    ASSERT_EQ(::symlink("data", (root() / "versions" / "b1" / "link").c_str()), 0);
    auto verified = verify_installed_build(root(), "b1");
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind, CoreError::Kind::UnsupportedEntry);
}

TEST_F(VerifyBuild, ChangedFilesAndBadInputsFail) {
    store(R"({"schema":1,"total_size":3,"file_count":2,"files":[)" + entry("bin/game", 3, kAbcDigest, true) + "," +
          entry("data", 0, kEmptyDigest, false) + "]}");
    ASSERT_TRUE(verify_installed_build(root(), "b1"));

    const std::string mismatch = "invalid state: installed build 'b1' does not match its manifest";
    write_file(root() / "versions" / "b1" / "data", "x");
    EXPECT_EQ(message_of(verify_installed_build(root(), "b1").error()), mismatch);
    // Content and mode are each restored before the next check, so every mismatch has a single
    // cause.
    write_file(root() / "versions" / "b1" / "data", "");
    ASSERT_EQ(::chmod((root() / "versions" / "b1" / "bin" / "game").c_str(), 0644), 0);
    EXPECT_EQ(message_of(verify_installed_build(root(), "b1").error()), mismatch);
    ASSERT_EQ(::chmod((root() / "versions" / "b1" / "bin" / "game").c_str(), 0755), 0);
    write_file(root() / "versions" / "b1" / "added", "");
    EXPECT_EQ(message_of(verify_installed_build(root(), "b1").error()), mismatch);

    // The id is validated before any file is read.
    EXPECT_EQ(message_of(verify_installed_build(root(), "../b1").error()), "invalid state: invalid build id '../b1'");
    // The stored manifest is read before anything is hashed.
    auto no_manifest = verify_installed_build(root(), "b2");
    ASSERT_FALSE(no_manifest);
    EXPECT_TRUE(is_not_found(no_manifest.error()));
    EXPECT_EQ(no_manifest.error().path, root() / "manifests" / "b2.json");
    write_file(root() / "manifests" / "b3.json", R"({"schema":1,"total_size":0,"file_count":0,"files":[]})");
    // When the manifest exists but the build directory does not, the error names versions/b3.
    auto no_build = verify_installed_build(root(), "b3");
    ASSERT_FALSE(no_build);
    EXPECT_EQ(no_build.error().path, root() / "versions" / "b3");
}

}  // namespace
}  // namespace ostrune
