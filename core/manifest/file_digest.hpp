#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/core_error.hpp"

struct evp_md_ctx_st;

namespace ostrune {

// SHA-256 over bytes given in pieces; one context serves digest after digest.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    // Each false only when OpenSSL fails (out of memory, a broken provider);
    // the digest is then unusable until the next start().
    bool start();
    bool update(const void* bytes, std::size_t size);
    // The digest of everything since start() as 64 lower-case hexadecimal digits.
    std::optional<std::string> finish_hex();

private:
    struct Free {
        void operator()(evp_md_ctx_st* ctx) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> ctx_;
};

// Digests files one after another through one read buffer and one digest
// context, so hashing a build allocates nothing per file.
class FileHasher {
public:
    FileHasher();
    // SHA-256 of the file's content as 64 lower-case hexadecimal digits,
    // streamed in 64 KiB reads; `Io` with the path when it cannot be opened or read.
    Result<std::string> hex_digest(const std::filesystem::path& path);

private:
    Sha256 sha256_;
    std::unique_ptr<unsigned char[]> buffer_;
};

// One file's digest (see FileHasher::hex_digest).
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
// SHA-256 of the bytes as 64 lower-case hexadecimal digits; none when the
// digest cannot be computed.
std::optional<std::string> sha256_hex(std::string_view bytes);

}  // namespace ostrune
