// Generates an installation root with one build and its manifest, and times
// the verification of that build. "verify-and-hash" does once what the
// installation check does with a build, verification and then the manifest
// hash, for a measurement of its memory.
//
//   verify_bench generate <root> <large files> <large file bytes> <small files>
//   verify_bench verify <root> <runs>
//   verify_bench verify-and-hash <root>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/installer/installation_files.hpp"
#include "core/manifest/payload_manifest.hpp"
#include "core/store/json_value.hpp"

namespace {

using ostrune::format_core_error;
namespace fs = std::filesystem;

// The one build id that names both the directory under "versions" and the manifest file name;
// generate, verify and verify-and-hash all work on this build.
constexpr const char* kBuild = "bench-build";

// Incompressible content without the cost of a cryptographic generator.
void fill(std::vector<char>& buffer, std::uint64_t& state) {
    // Xorshift steps over whole 8-byte words only; the 1 MiB buffer from write_file divides
    // evenly, so every byte is overwritten on each call. The state carries across calls and files,
    // so no chunk repeats an earlier one.
    for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(buffer.data() + i, &state, 8);
    }
}

bool write_file(const fs::path& path, std::uint64_t bytes, std::uint64_t& state) {
    std::ofstream out(path, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (bytes > 0) {
        fill(buffer, state);
        // Whole buffers until the tail: a 2.5 MiB file takes two full 1 MiB chunks and then 512
        // KiB from a freshly filled buffer.
        const std::size_t chunk = bytes < buffer.size() ? static_cast<std::size_t>(bytes) : buffer.size();
        out.write(buffer.data(), static_cast<std::streamsize>(chunk));
        bytes -= chunk;
    }
    // Any failed open or write leaves the stream failed, so this is false and generate stops with
    // exit code 1.
    return static_cast<bool>(out);
}

int generate(const fs::path& root, std::uint64_t large_files, std::uint64_t large_bytes, std::uint64_t small_files) {
    const fs::path build = root / "versions" / kBuild;
    // The seed must be nonzero, since xorshift from a zero state only ever yields zeros.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t i = 0; i < large_files; ++i) {
        // Large files are spread over 10 subdirectories by index modulo 10.
        const fs::path dir = build / "large" / std::to_string(i % 10);
        fs::create_directories(dir);
        if (!write_file(dir / ("pack" + std::to_string(i) + ".bin"), large_bytes, state)) return 1;
    }
    for (std::uint64_t i = 0; i < small_files; ++i) {
        const fs::path dir = build / "small" / std::to_string(i % 100);
        fs::create_directories(dir);
        // Small files go into 100 subdirectories, with sizes from 100 to 4099 bytes: file 3 gets
        // 100 + 111 = 211 bytes.
        if (!write_file(dir / ("asset" + std::to_string(i) + ".dat"), 100 + (i * 37) % 4000, state)) return 1;
    }
    // The manifest covers exactly the tree just written, and its counts are what the summary line
    // prints.
    auto manifest = ostrune::compute_directory_manifest(build);
    if (!manifest) {
        std::fprintf(stderr, "error: %s\n", format_core_error(manifest.error()).c_str());
        return 1;
    }
    fs::create_directories(root / "manifests");
    std::ofstream(root / "manifests" / (std::string(kBuild) + ".json"))
        << ostrune::dump_json(*ostrune::to_json(*manifest), false).value();
    std::printf("generated %llu files, %llu bytes\n", static_cast<unsigned long long>(manifest->file_count),
                static_cast<unsigned long long>(manifest->total_size));
    return 0;
}

int verify(const fs::path& root, int runs) {
    // The first run always replaces this starting value; the fastest run is reported, with the
    // byte total from the last run.
    double best = 1e300;
    std::uint64_t bytes = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        auto verified = ostrune::verify_installed_build(root, kBuild);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!verified) {
            std::fprintf(stderr, "error: %s\n", format_core_error(verified.error()).c_str());
            return 1;
        }
        bytes = verified->total_size;
        best = std::min(best, seconds);
    }
    std::printf("%.3f %llu\n", best, static_cast<unsigned long long>(bytes));
    return 0;
}

// Verifies once and then hashes the verified result, the same two steps in the same order, so the
// process's peak memory covers both.
int verify_and_hash(const fs::path& root) {
    auto verified = ostrune::verify_installed_build(root, kBuild);
    if (!verified) {
        std::fprintf(stderr, "error: %s\n", format_core_error(verified.error()).c_str());
        return 1;
    }
    auto hash = ostrune::compute_manifest_hash(*verified);
    if (!hash) {
        std::fprintf(stderr, "error: %s\n", format_core_error(hash.error()).c_str());
        return 1;
    }
    std::printf("%s %llu\n", hash->c_str(), static_cast<unsigned long long>(verified->file_count));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The program name is dropped, and each subcommand is matched by its name and its exact
    // argument count.
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 5 && args[0] == "generate") {
        return generate(args[1], std::stoull(args[2]), std::stoull(args[3]), std::stoull(args[4]));
    }
    if (args.size() == 3 && args[0] == "verify") return verify(args[1], std::stoi(args[2]));
    if (args.size() == 2 && args[0] == "verify-and-hash") return verify_and_hash(args[1]);
    std::fprintf(stderr,
                 "usage: verify_bench generate <root> <large files> <large bytes> <small files>\n"
                 "       verify_bench verify <root> <runs>\n"
                 "       verify_bench verify-and-hash <root>\n");
    // Exit code 2 marks a usage error, apart from the 1 that a failed generate, verify or hash
    // returns.
    return 2;
}
