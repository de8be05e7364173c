#include "core/crash/upload_policy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/platform/paths.hpp"
#include "core/platform/report.hpp"
#include "core/state/launcher_config.hpp"

namespace ostrune {
namespace {

// Four decimal numbers from 0 to 255 joined by dots, written the canonical
// way (no sign, no leading zero). Anything else is a name for the resolver,
// which has its own, looser, idea of numeric hosts.
std::optional<std::uint32_t> parse_dotted_ipv4(std::string_view host) {
    std::uint32_t address = 0;
    for (int octet = 0; octet < 4; ++octet) {
        if (octet > 0) {
            if (host.empty() || host.front() != '.') return std::nullopt;
            host.remove_prefix(1);
        }
        std::size_t digits = 0;
        while (digits < host.size() && host[digits] >= '0' && host[digits] <= '9') ++digits;
        if (digits == 0 || digits > 3 || (digits > 1 && host.front() == '0')) return std::nullopt;
        unsigned value = 0;
        std::from_chars(host.data(), host.data() + digits, value);
        if (value > 255) return std::nullopt;
        address = (address << 8) | value;
        host.remove_prefix(digits);
    }
    if (!host.empty()) return std::nullopt;
    return address;
}

// The authority of a URL runs to the first '/', '?' or '#'; an '@' inside it
// ends user information, and every client sends the request to the host after
// it. So "http://localhost:8080@203.0.113.7/" goes to 203.0.113.7, whatever
// its leading "localhost" suggests.
bool has_user_information(std::string_view after_scheme) {
    const std::string_view authority = after_scheme.substr(0, after_scheme.find_first_of("/?#"));
    return authority.find('@') != std::string_view::npos;
}

bool host_is_loopback(std::string_view host) {
    if (host == "localhost" || host == "127.0.0.1") return true;
    if (const auto address = parse_dotted_ipv4(host)) return (*address >> 24) == 127;
    // A name with an embedded NUL would be cut short on its way to the
    // resolver and could pass for another host.
    if (host.find('\0') != std::string_view::npos) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string name(host);
    if (::getaddrinfo(name.c_str(), "0", &hints, &found) != 0) return false;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
    return has_loopback_address(found);
}

}  // namespace

bool has_loopback_address(const addrinfo* addresses) {
    for (const addrinfo* a = addresses; a != nullptr; a = a->ai_next) {
        if (a->ai_addr == nullptr) continue;
        if (a->ai_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if ((ntohl(v4->sin_addr.s_addr) >> 24) == 127) return true;
        } else if (a->ai_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            if (IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr)) return true;
        }
    }
    return false;
}

Status check_upload_url(std::string_view url) {
    constexpr std::string_view kHttps = "https://";
    constexpr std::string_view kHttp = "http://";
    if (url.starts_with(kHttps)) return {};
    if (url.starts_with(kHttp)) {
        const std::string_view rest = url.substr(kHttp.size());
        const std::string_view host = rest.substr(0, rest.find_first_of("/:"));
        if (!has_user_information(rest) && host_is_loopback(host)) return {};
    }
    return fail(CoreError::invalid_state("download URL must be HTTPS outside loopback tests: " + std::string(url)));
}

bool read_crash_upload_config(const std::filesystem::path& data_dir) {
    const std::filesystem::path path = join(data_dir, "config.json");
    auto config = load_launcher_config(path);
    if (!config) {
        report_line("warning: failed to read " + display(path) + "; crash upload disabled: " +
                    format_core_error(config.error()) + "\n");
        return false;
    }
    const CrashConfig& crash = config->crash;
    return crash.upload_enabled && crash.consent_notice_version.has_value() &&
           crash.consent_timestamp_unix.has_value();
}

}  // namespace ostrune
