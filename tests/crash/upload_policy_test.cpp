#include "core/crash/upload_policy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "core/platform/paths.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct UrlCase {
    std::string url;
    bool accepted;
};

// Each URL is accepted, or refused with the one message that names it whole.
void expect_verdicts(std::span<const UrlCase> cases) {
    for (const auto& c : cases) {
        auto checked = check_upload_url(c.url);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.url;
        if (!checked) {
            EXPECT_EQ(format_core_error(checked.error()),
                      "invalid state: download URL must be HTTPS outside loopback tests: " + c.url);
        }
    }
}

// Every host here is a literal address, a name from /etc/hosts, a name the
// resolver refuses without asking the network, or a numeric form it parses
// itself: no test needs a network.
TEST(CheckUploadUrl, SchemesAndHosts) {
    const UrlCase cases[] = {
        {"https://crash.example.com/submit", true},
        {"https://", true},
        {"https://10.0.0.1:80/x?y", true},
        {"HTTPS://crash.example.com/", false},
        {"Http://localhost/", false},
        {"ftp://localhost/", false},
        {" https://crash.example.com/", false},
        {"crash.example.com", false},
        {"", false},
        {"http://localhost", true},
        {"http://localhost:8080/submit", true},
        {"http://localhost/submit?x=1", true},
        {"http://127.0.0.1", true},
        {"http://127.0.0.1:9000", true},
        {"http://127.0.0.2/path", true},
        {"http://127.255.255.255:1", true},
        {"http://10.0.0.1/", false},
        {"http://128.0.0.1", false},
        {"http://0.0.0.0", false},
        {"http://192.168.1.1:8080/submit", false},
        // The resolver's own reading of names and numbers.
        {"http://LOCALHOST/", true},
        {"http://127.1/", true},
        {"http://2130706433/", true},
        // Everything up to "/" or ":" is the host, queries included; the
        // empty labels make the resolver refuse such names itself, without a
        // query on the network (a user name is refused before any lookup).
        {"http://..@localhost/", false},
        {"http://localhost?..=1/", false},
        {"http://", false},
        {"http:///submit", false},
        {"http://:8080/", false},
        {"http://no..such..host/", false},
        {std::string("http://localhost\0.example.com/", 30), false},
    };
    expect_verdicts(cases);
}

// Every client sends these to the host after the '@', so no text before it
// makes them local. An '@' after the first '/', '?' or '#' is path, query or
// fragment and leaves the host alone. None of these reaches the resolver.
TEST(CheckUploadUrl, UserInformationIsNeverLoopback) {
    const UrlCase cases[] = {
        {"http://localhost:8080@203.0.113.7/submit", false},
        {"http://127.0.0.1:x@upload.example.net/crash", false},
        {"http://localhost@127.0.0.1/", false},
        {"http://localhost:1@localhost:2/", false},
        {"http://127.0.0.1:9@", false},
        {"http://localhost:8080@203.0.113.7?q#f", false},
        {"http://localhost/submit@203.0.113.7", true},
        {"http://localhost:8080/a@b?c@d", true},
        {"http://127.0.0.1:9?next=x@203.0.113.7", true},
        {"http://localhost:9#x@203.0.113.7", true},
        {"http://127.0.0.1/@", true},
        {"https://localhost:8080@203.0.113.7/submit", true},
    };
    expect_verdicts(cases);
}

TEST(CheckUploadUrl, AnyLoopbackAddressInTheAnswerCounts) {
    sockaddr_in public_v4{};
    public_v4.sin_family = AF_INET;
    ::inet_pton(AF_INET, "93.184.216.34", &public_v4.sin_addr);
    sockaddr_in loop_v4 = public_v4;
    ::inet_pton(AF_INET, "127.8.9.10", &loop_v4.sin_addr);
    sockaddr_in6 mapped_v6{};
    mapped_v6.sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped_v6.sin6_addr);
    sockaddr_in6 loop_v6 = mapped_v6;
    ::inet_pton(AF_INET6, "::1", &loop_v6.sin6_addr);

    const auto entry = [](auto& address, int family) {
        addrinfo a{};
        a.ai_family = family;
        a.ai_addr = reinterpret_cast<sockaddr*>(&address);
        a.ai_addrlen = sizeof address;
        return a;
    };
    addrinfo first = entry(public_v4, AF_INET);
    addrinfo second = entry(mapped_v6, AF_INET6);
    first.ai_next = &second;
    EXPECT_FALSE(has_loopback_address(&first));
    EXPECT_FALSE(has_loopback_address(nullptr));

    addrinfo third = entry(loop_v6, AF_INET6);
    second.ai_next = &third;
    EXPECT_TRUE(has_loopback_address(&first));
    addrinfo v4_only = entry(loop_v4, AF_INET);
    EXPECT_TRUE(has_loopback_address(&v4_only));
}

TEST(ReadCrashUploadConfig, ConsentRuleAndWarnings) {
    struct {
        std::string label;
        std::optional<std::string> config;  // none: no config.json
        bool enabled;
        std::string warning_part;  // empty: no warning expected
    } cases[] = {
        {"no file", std::nullopt, false, ""},
        {"all three present, empty and zero", R"({"crash":{"upload_enabled":true,"consent_notice_version":"",)"
                                              R"("consent_timestamp_unix":0}})",
         true, ""},
        {"switched off", R"({"crash":{"upload_enabled":false,"consent_notice_version":"v","consent_timestamp_unix":1}})",
         false, ""},
        {"no consent time", R"({"crash":{"upload_enabled":true,"consent_notice_version":"v"}})", false, ""},
        {"consent time null",
         R"({"crash":{"upload_enabled":true,"consent_notice_version":"v","consent_timestamp_unix":null}})", false, ""},
        {"no consent version", R"({"crash":{"upload_enabled":true,"consent_timestamp_unix":5}})", false, ""},
        {"network consent does not count",
         R"({"network":{"consent_notice_version":"v","consent_timestamp_unix":1},"crash":{"upload_enabled":true}})",
         false, ""},
        {"not JSON", "{oops", false, "JSON error at "},
        {"current schema without upload_enabled",
         R"({"schema":1,"network":[false,false,null,null,true,true],"crash":{"consent_notice_version":"v"}})", false,
         "missing field `upload_enabled`"},
        {"unsupported schema", R"({"schema":3})", false, "invalid state: unsupported config.json schema 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test::TempDir dir;
        const auto path = dir / "config.json";
        if (c.config) test::write_file(path, *c.config);
        CaptureStderr();
        const bool enabled = read_crash_upload_config(dir.path());
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(enabled, c.enabled);
        if (c.warning_part.empty()) {
            EXPECT_EQ(err, "");
        } else {
            const std::string prefix = "warning: failed to read " + display(path) + "; crash upload disabled: ";
            EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
            EXPECT_NE(err.find(c.warning_part), std::string::npos) << err;
            EXPECT_EQ(err.back(), '\n');
            EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line";
        }
    }
}

TEST(ReadCrashUploadConfig, UsesBackupWhenFileIsBroken) {
    test::TempDir dir;
    test::write_file(dir / "config.json", "");
    test::write_file(dir / "config.json.bak",
                     R"({"crash":{"upload_enabled":true,"consent_notice_version":"3","consent_timestamp_unix":9}})");
    CaptureStderr();
    EXPECT_TRUE(read_crash_upload_config(dir.path()));
    EXPECT_EQ(GetCapturedStderr(), "");
}

}  // namespace
}  // namespace ostrune
