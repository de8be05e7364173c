/*
 * Fills sixteen bytes from getrandom, looping over interrupts and short reads, then stamps the
 * version and variant bits and renders the bytes as lower-case hex in 8-4-4-4-12 groups.
 */
#include "core/platform/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

namespace ostrune {

Result<std::string> new_uuid_v4(const std::filesystem::path& named) {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // No weaker source stands in: a session token must stay unguessable.
            return fail(io_error_errno(named));
        }
        filled += static_cast<std::size_t>(n);
    }
    // The high nibble of byte 6 becomes 4 (the version); the top two bits of byte 8 become binary
    // 10 (the variant).
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give 32 hex digits plus 4 hyphens, 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

}  // namespace ostrune
