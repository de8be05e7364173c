#include "core/manifest/payload_manifest.hpp"

#include <algorithm>

#include "core/installer/installation_files.hpp"
#include "core/manifest/dir_walk.hpp"
#include "core/manifest/file_digest.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/utf8.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {

Result<std::string> manifest_relative_path(const std::filesystem::path& path) {
    const std::string& text = path.native();
    const auto invalid = [&] { return fail(CoreError::invalid_relative_path(display(path))); };
    if (!text.empty() && text.front() == '/') return invalid();
    std::string joined;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view piece(text.data() + start, end - start);
        start = end + 1;
        if (piece.empty() || piece == ".") continue;
        if (piece == ".." || !is_valid_utf8(piece)) return invalid();
        if (!joined.empty()) joined += '/';
        joined += piece;
    }
    if (joined.empty()) return invalid();
    return joined;
}

Status reject_hardlink(const std::filesystem::path& path, const struct stat& status) {
    if (status.st_nlink > 1) return fail(CoreError::unsupported_entry("hardlinked file " + display(path)));
    return {};
}

Result<PayloadManifest> compute_directory_manifest(const std::filesystem::path& dir) {
    PayloadManifest manifest;
    OST_TRY(walk_directory(dir, [&](const WalkEntry& entry) -> Status {
        if (S_ISDIR(entry.status.st_mode)) return {};
        if (!S_ISREG(entry.status.st_mode)) return fail(CoreError::unsupported_entry(display(entry.path)));
        OST_TRY(reject_hardlink(entry.path, entry.status));
        std::string relative = OST_TRY(manifest_relative_path(entry.relative));
        std::string digest = OST_TRY(sha256_file_hex(entry.path));
        manifest.files.push_back(FileEntry{std::move(relative), static_cast<std::uint64_t>(entry.status.st_size),
                                           std::move(digest), (entry.status.st_mode & 0111) != 0});
        return {};
    }));
    std::sort(manifest.files.begin(), manifest.files.end(),
              [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
    for (const FileEntry& file : manifest.files) manifest.total_size += file.size;
    manifest.file_count = manifest.files.size();
    return manifest;
}

Result<std::string> compute_manifest_hash(const PayloadManifest& manifest) {
    const auto failure = [](std::string message) { return fail(CoreError::json("<manifest>", std::move(message))); };
    auto document = to_json(manifest);
    if (!document) return failure(std::move(document).error());
    auto text = dump_json(*document, false);
    if (!text) return failure(std::move(text).error());
    auto digest = sha256_hex(*text);
    if (!digest) return failure("SHA-256 digest failed");
    return std::move(*digest);
}

Result<PayloadManifest> verify_installed_build(const std::filesystem::path& root, std::string_view build_id) {
    OST_TRY(validate_build_id(build_id));
    const std::string id(build_id);
    const PayloadManifest stored = OST_TRY(read_json<PayloadManifest>(join(join(root, "manifests"), id + ".json")));
    PayloadManifest computed = OST_TRY(compute_directory_manifest(join(join(root, "versions"), id)));
    if (computed != stored) {
        return fail(CoreError::invalid_state("installed build '" + id + "' does not match its manifest"));
    }
    return computed;
}

}  // namespace ostrune
