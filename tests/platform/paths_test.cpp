/*
 * Checks the path helpers component by component, together with UTF-8 validation and lossy
 * display, and the format of the generated UUIDs. Each rule is a table of inputs and expected
 * outputs checked in a loop. SCOPED_TRACE or a streamed message names the failing input. A nullopt
 * expectation means the helper returns no value for that path.
 */
#include "core/platform/paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/platform/utf8.hpp"
#include "core/platform/uuid.hpp"

namespace ostrune {
namespace {

using std::nullopt;
using Opt = std::optional<std::string>;

// One path and what each helper should give for it. with_name_x is the result of
// with_file_name(path, "x").
struct PathCase {
    std::string path;
    Opt name;
    Opt parent;
    std::string with_name_x;
};

TEST(Paths, ComponentRules) {
    // Repeated and inner "." components and trailing slashes do not change the name. A path ending
    // in ".." or a bare "." has no name. A name holding an invalid byte is still returned as it
    // stands.
    const PathCase cases[] = {
        {"/games/a", "a", "/games", "/games/x"},
        {"/games/a/", "a", "/games", "/games/x"},
        {"/games//a", "a", "/games", "/games/x"},
        {"/games/./a", "a", "/games", "/games/x"},
        {"/a", "a", "/", "/x"},
        {"/", nullopt, nullopt, "/x"},
        {"//", nullopt, nullopt, "//x"},
        {"", nullopt, nullopt, "x"},
        {"a", "a", "", "x"},
        {"a/", "a", "", "x"},
        {"./a", "a", ".", "./x"},
        {".", nullopt, "", "./x"},
        {"..", nullopt, "", "../x"},
        {"a/..", nullopt, "a", "a/../x"},
        {"a/.", "a", "", "x"},
        {"a/b/c.json", "c.json", "a/b", "a/b/x"},
        {"../a", "a", "..", "../x"},
        {std::string("dir/st\xff" "ate"), std::string("st\xff" "ate"), "dir", "dir/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path \"" + c.path + "\"");
        EXPECT_EQ(file_name(c.path), c.name);
        const auto p = parent(c.path);
        // parent returns a path, so it is compared through its native string, keeping nullopt
        // distinct from the empty string.
        EXPECT_EQ(p ? Opt(p->native()) : nullopt, c.parent);
        // When there is no name to replace, as for "/", "" or "a/..", "x" is appended instead.
        EXPECT_EQ(with_file_name(c.path, "x").native(), c.with_name_x);
    }
}

TEST(Paths, JoinReplacesWithAbsoluteComponent) {
    struct {
        std::string a, b, joined;
    } cases[] = {
        {"/games", "versions", "/games/versions"},
        {"/games/", "versions", "/games/versions"},
        {"/games", "/opt/bin", "/opt/bin"},
        {"", "rel", "rel"},
        {"base", "a/b", "base/a/b"},
    };
    for (const auto& c : cases) {
        // An absolute second part replaces the first, and an empty first part yields the second
        // unchanged.
        EXPECT_EQ(join(c.a, c.b).native(), c.joined) << c.a << " + " << c.b;
    }
}

TEST(Paths, SplitComponentsKeepsDotDotAndLeadingDot) {
    // Empty parts and inner "." are dropped, while ".." is kept, not resolved against "b".
    const auto abs = split_components("/a//b/./../c/");
    EXPECT_TRUE(abs.absolute);
    EXPECT_EQ(abs.parts, (std::vector<std::string>{"a", "b", "..", "c"}));
    // A leading "." survives and a trailing one is dropped.
    const auto rel = split_components("./a/.");
    EXPECT_FALSE(rel.absolute);
    EXPECT_EQ(rel.parts, (std::vector<std::string>{".", "a"}));
}

TEST(Paths, DisplayReplacesInvalidBytes) {
    EXPECT_EQ(display("/data/caf\xc3\xa9"), "/data/caf\xc3\xa9");
    // Valid multibyte text passes through, and the lone invalid byte becomes one U+FFFD encoding.
    EXPECT_EQ(display("/data/\xff/x"), "/data/\xef\xbf\xbd/x");
}

TEST(Paths, ExtensionIsTheTextAfterTheLastDotThatDoesNotBeginTheName) {
    struct {
        const char* name;
        bool dmp;
    } cases[] = {
        {"a.dmp", true},      {"a.b.dmp", true},  {"..dmp", true},     {"a..dmp", true},
        {".dmp", false},      {"dmp", false},     {"a.DMP", false},    {"a.dmp.tmp", false},
        {"a.dmp ", false},    {"a.", false},      {"", false},         {"a.dm", false},
    };
    // Matching is case-sensitive and exact. "..dmp" counts because its last dot is not the first
    // character, while ".dmp" does not.
    for (const auto& c : cases) EXPECT_EQ(has_extension(c.name, "dmp"), c.dmp) << c.name;
    // An empty extension matches a name ending in a dot, though "a." has no "dmp" extension.
    EXPECT_TRUE(has_extension("a.", ""));
}

TEST(Utf8, ValidityAndLossyReplacement) {
    struct {
        std::string bytes;
        bool valid;
        std::string lossy;
    } cases[] = {
        {"plain", true, "plain"},
        {"\xc3\xa9", true, "\xc3\xa9"},
        {"\xf0\x9f\x98\x80", true, "\xf0\x9f\x98\x80"},
        {"\xff", false, "\xef\xbf\xbd"},
        {"a\xc3", false, "a\xef\xbf\xbd"},                            // truncated sequence
        {"\xe2\x82", false, "\xef\xbf\xbd"},                          // truncated 3-byte: one replacement
        {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},              // overlong
        {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
        {"\xf4\x90\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
    };
    // A truncated prefix becomes one replacement as a whole. Overlong, surrogate and out-of-range
    // sequences get one replacement per byte.
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.lossy;
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy);
    }
}

TEST(Uuid, VersionFourLowerCaseHyphenated) {
    const std::string a = new_uuid_v4("named").value();
    const std::string b = new_uuid_v4("named").value();
    // Two calls with the same argument must still differ.
    EXPECT_NE(a, b);
    for (const std::string& id : {a, b}) {
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) {
                EXPECT_EQ(id[i], '-') << id;
            } else {
                EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
            }
        }
        // Position 14 holds the version digit, and position 19 must be one of the variant digits
        // 8, 9, a or b.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    }
}

}  // namespace
}  // namespace ostrune
