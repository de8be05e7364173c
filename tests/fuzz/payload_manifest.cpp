// A stored payload manifest, and the hash of an accepted one.
#include "core/manifest/file_digest.hpp"
#include "core/manifest/payload_manifest.hpp"
#include "core/store/record_stream.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrune;
    const std::string_view text = fuzz::as_text(data, size);
    fuzz::check_record_reader<PayloadManifest>(text);
    const auto manifest = parse_record<PayloadManifest>(text);
    if (!manifest) return 0;
    // The hash is of the canonical text, so it cannot depend on how the
    // stored file was spaced or ordered.
    const auto hash = compute_manifest_hash(*manifest);
    FUZZ_CHECK(hash.has_value());
    FUZZ_CHECK(hash->size() == 64);
    const auto canonical = dump_json(*to_json(*manifest), false);
    FUZZ_CHECK(*hash == sha256_hex(*canonical));
    const auto again = compute_manifest_hash(*parse_record<PayloadManifest>(*canonical));
    FUZZ_CHECK(again.has_value() && *again == *hash);
    return 0;
}
