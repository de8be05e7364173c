#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/store/core_error.hpp"

namespace ostrune {

// SHA-256 of a file's content as 64 lower-case hexadecimal digits, streamed in
// 64 KiB reads; `Io` with the path when it cannot be opened or read.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits; none when the
// digest cannot be computed.
std::optional<std::string> sha256_hex(std::string_view bytes);

}  // namespace ostrune
