#include "core/manifest/payload_manifest.hpp"

#include <algorithm>
#include <functional>

#include "core/manifest/build_id.hpp"
#include "core/manifest/dir_walk.hpp"
#include "core/manifest/file_digest.hpp"
#include "core/platform/paths.hpp"
#include "core/platform/utf8.hpp"
#include "core/store/json_file.hpp"
#include "core/store/record_stream.hpp"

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

namespace {

// Each regular file of the tree at `dir` as a manifest entry, in walk order,
// hashed one after another through one FileHasher. The first error, of the
// walk, of an entry or of `take`, ends the walk.
Status for_each_manifest_file(const std::filesystem::path& dir, const std::function<Status(FileEntry&&)>& take) {
    FileHasher hasher;
    return walk_directory(dir, [&](const WalkEntry& entry) -> Status {
        if (S_ISDIR(entry.status.st_mode)) return {};
        if (!S_ISREG(entry.status.st_mode)) return fail(CoreError::unsupported_entry(display(entry.path)));
        OST_TRY(reject_hardlink(entry.path, entry.status));
        std::string relative = OST_TRY(manifest_relative_path(entry.relative));
        std::string digest = OST_TRY(hasher.hex_digest(entry.path));
        return take(FileEntry{std::move(relative), static_cast<std::uint64_t>(entry.status.st_size),
                              std::move(digest), (entry.status.st_mode & 0111) != 0});
    });
}

bool path_before(const FileEntry& a, const FileEntry& b) { return a.path < b.path; }

// Strictly rising by path: the only order a computed manifest can have, since
// its paths are distinct.
bool strictly_sorted(const std::vector<FileEntry>& files) {
    return std::adjacent_find(files.begin(), files.end(), [](const FileEntry& a, const FileEntry& b) {
               return !path_before(a, b);
           }) == files.end();
}

}  // namespace

Result<PayloadManifest> compute_directory_manifest(const std::filesystem::path& dir) {
    PayloadManifest manifest;
    OST_TRY(for_each_manifest_file(dir, [&](FileEntry&& file) -> Status {
        manifest.files.push_back(std::move(file));
        return {};
    }));
    std::sort(manifest.files.begin(), manifest.files.end(), path_before);
    for (const FileEntry& file : manifest.files) manifest.total_size += file.size;
    manifest.file_count = manifest.files.size();
    return manifest;
}

Result<std::string> compute_manifest_hash(const PayloadManifest& manifest) {
    const auto failure = [](std::string message) { return fail(CoreError::json("<manifest>", std::move(message))); };
    // The canonical text goes to the digest in pieces as it is written: for a
    // large build it would otherwise be held whole, with its tree beside it.
    Sha256 sha256;
    bool digested = sha256.start();
    std::string pending;
    const auto flush = [&] {
        digested = digested && sha256.update(pending.data(), pending.size());
        pending.clear();
    };
    auto written = write_compact_json(manifest, [&](std::string_view piece) {
        pending += piece;
        if (pending.size() >= 65536) flush();
    });
    if (!written) return failure(std::move(written).error());
    flush();
    auto digest = digested ? sha256.finish_hex() : std::nullopt;
    if (!digest) return failure("SHA-256 digest failed");
    return std::move(*digest);
}

Result<PayloadManifest> verify_installed_build(const std::filesystem::path& root, std::string_view build_id) {
    OST_TRY(validate_build_id(build_id));
    const std::string id(build_id);
    PayloadManifest stored = OST_TRY(read_json<PayloadManifest>(join(join(root, "manifests"), id + ".json")));

    // The computed manifest is not kept. Its entries are distinct paths in
    // rising order, so it equals the stored list position by position exactly
    // when the stored list rises strictly, has as many entries, and holds each
    // computed entry; each file is looked up as soon as it is hashed. Every
    // file is still hashed when a difference is already known, as an error
    // further on takes precedence over a mismatch.
    bool same = stored.schema == 1 && strictly_sorted(stored.files);
    std::uint64_t total_size = 0;
    std::uint64_t file_count = 0;
    OST_TRY(for_each_manifest_file(join(join(root, "versions"), id), [&](FileEntry&& file) -> Status {
        total_size += file.size;
        ++file_count;
        if (same) {
            const auto found = std::lower_bound(stored.files.begin(), stored.files.end(), file, path_before);
            same = found != stored.files.end() && *found == file;
        }
        return {};
    }));
    same = same && stored.total_size == total_size && stored.file_count == file_count &&
           stored.files.size() == file_count;
    if (!same) return fail(CoreError::invalid_state("installed build '" + id + "' does not match its manifest"));
    // Equal in every field, the stored manifest is the computed one.
    return stored;
}

}  // namespace ostrune
