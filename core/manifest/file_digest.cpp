/*
 * Computes SHA-256 digests as lower-case hex through OpenSSL's EVP interface. `Sha256` wraps one
 * reusable digest context. Each `start` resets it, so a `FileHasher` can feed file after file
 * through the same context and its single 64 KiB read buffer. `sha256_file_hex` hashes one file
 * with a throwaway hasher. `sha256_hex` digests an in-memory string in a single call, with no
 * context kept.
 */
#include "core/manifest/file_digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>

#include "core/platform/fs.hpp"

namespace ostrune {
namespace {

constexpr std::size_t kReadSize = 65536;

// Fetched once: an implicit fetch on every initialisation costs a provider lookup per file.
const EVP_MD* sha256_algorithm() {
    // The function-local static is initialised once, thread-safely, and is never freed; it lives
    // for the whole process.
    static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    // When the explicit fetch fails, the built-in SHA-256 method is used instead.
    return algorithm != nullptr ? algorithm : EVP_sha256();
}

std::string to_hex(const unsigned char* bytes, unsigned int length) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Two hex digits per byte: a 32-byte SHA-256 digest becomes 64 characters.
    std::string out(static_cast<std::size_t>(length) * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: the byte 0xa7 gives 'a' from 10, then '7'.
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

// OpenSSL fails here only when out of memory or with a broken provider.
CoreError digest_failure(const std::filesystem::path& path) {
    return CoreError::io_message(path, "SHA-256 digest failed");
}

}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

// The context is null when allocation fails. Every member checks `ctx_` first and reports failure,
// so an unusable hasher fails instead of crashing.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

// Re-initialising the same context clears any earlier digest, which lets one object serve many
// files.
bool Sha256::start() { return ctx_ && EVP_DigestInit_ex(ctx_.get(), sha256_algorithm(), nullptr) == 1; }

bool Sha256::update(const void* bytes, std::size_t size) {
    return ctx_ && EVP_DigestUpdate(ctx_.get(), bytes, size) == 1;
}

std::optional<std::string> Sha256::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // The array is sized for the largest digest OpenSSL supports; `length` reports the bytes
    // actually written, 32 for SHA-256.
    if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1) return std::nullopt;
    return to_hex(digest.data(), length);
}

// The buffer is left uninitialised, since only the bytes `read` has just filled are ever hashed.
FileHasher::FileHasher() : buffer_(std::make_unique_for_overwrite<unsigned char[]>(kReadSize)) {}

Result<std::string> FileHasher::hex_digest(const std::filesystem::path& path) {
    // The descriptor is a UniqueFd, so every early return below releases it.
    UniqueFd fd = OST_TRY(open_regular_file(path, O_RDONLY));
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // Restarting here discards whatever an earlier failed file left in the context.
    if (!sha256_.start()) return fail(digest_failure(path));
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer_.get(), kReadSize);
        if (n < 0) return fail(io_error_errno(path));
        // A read of zero bytes is end of file; shorter reads simply loop for more.
        if (n == 0) break;
        if (!sha256_.update(buffer_.get(), static_cast<std::size_t>(n))) return fail(digest_failure(path));
    }
    auto digest = sha256_.finish_hex();
    if (!digest) return fail(digest_failure(path));
    return std::move(*digest);
}

// A fresh hasher allocates its own context and buffer, so `FileHasher` should be used when hashing
// many files.
Result<std::string> sha256_file_hex(const std::filesystem::path& path) { return FileHasher().hex_digest(path); }

std::optional<std::string> sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    // A one-shot digest over the whole string; failure leaves no partial state behind.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256_algorithm(), nullptr) != 1) {
        return std::nullopt;
    }
    return to_hex(digest.data(), length);
}

}  // namespace ostrune
