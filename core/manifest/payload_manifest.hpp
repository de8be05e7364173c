#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/core_error.hpp"
#include "core/store/record.hpp"

namespace ostrune {

struct FileEntry {
    std::string path;  // relative to the build directory, components joined with "/"
    std::uint64_t size = 0;
    std::string sha256;
    bool executable = false;
    bool operator==(const FileEntry&) const = default;
};

// Every regular file of a build with its size, digest and executable flag.
// Equality is positional: the same entries in another order differ.
struct PayloadManifest {
    std::uint32_t schema = 1;
    std::uint64_t total_size = 0;
    std::uint64_t file_count = 0;
    std::vector<FileEntry> files;  // sorted by path, bytewise
    bool operator==(const PayloadManifest&) const = default;
};

template <>
struct RecordTraits<FileEntry> {
    static constexpr std::string_view name = "FileEntry";
    static constexpr auto fields =
        std::make_tuple(field("path", &FileEntry::path), field("size", &FileEntry::size),
                        field("sha256", &FileEntry::sha256), field("executable", &FileEntry::executable));
};

template <>
struct RecordTraits<PayloadManifest> {
    static constexpr std::string_view name = "PayloadManifest";
    static constexpr auto fields =
        std::make_tuple(field("schema", &PayloadManifest::schema), field("total_size", &PayloadManifest::total_size),
                        field("file_count", &PayloadManifest::file_count), field("files", &PayloadManifest::files));
};

// The normal components of a plain relative path joined with "/" ("." pieces
// and repeated separators dropped). An absolute path, a ".." anywhere, a
// component that is not UTF-8 or nothing left is `InvalidRelativePath`.
Result<std::string> manifest_relative_path(const std::filesystem::path& path);

// `UnsupportedEntry` for a regular file with more than one link: a change
// through the other name would slip past verification.
Status reject_hardlink(const std::filesystem::path& path, const struct stat& status);

// The manifest of the tree at `dir`: regular files only; symbolic links and
// special files (also `dir` itself being one) are refused.
Result<PayloadManifest> compute_directory_manifest(const std::filesystem::path& dir);

// SHA-256 of the manifest's canonical compact JSON text.
Result<std::string> compute_manifest_hash(const PayloadManifest& manifest);

// The computed manifest of <root>/versions/<build_id> when it equals the stored
// <root>/manifests/<build_id>.json.
Result<PayloadManifest> verify_installed_build(const std::filesystem::path& root, std::string_view build_id);

}  // namespace ostrune
