/*
 * Checks that a build id is accepted only as one non-empty path component. It may not contain a
 * slash or backslash and may not be . or .., though dots, spaces and non-ASCII bytes are fine.
 * Each refusal quotes the id.
 */
#include "core/manifest/build_id.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrune {
namespace {

TEST(BuildId, SingleComponentRule) {
    for (const char* good : {"b1", "...", ".hidden", "build 7", "1.2.3", "\xc3\xa9t\xc3\xa9", "a..b"}) {
        EXPECT_TRUE(validate_build_id(good)) << good;
    }
    for (const char* bad : {"", ".", "..", "/", "a/b", "a\\b", "\\", "../x"}) {
        auto refused = validate_build_id(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(format_core_error(refused.error()), std::string("invalid state: invalid build id '") + bad + "'");
    }
}

}  // namespace
}  // namespace ostrune
