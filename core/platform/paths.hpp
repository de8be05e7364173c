#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Path rules by components, kept apart from std::filesystem::path where the two
// differ: "/games/a/" has the name "a" and the parent "/games", "/" has no
// parent, a bare name has the empty parent, and "a/.." has no name.
namespace ostrune {

struct PathComponents {
    bool absolute = false;
    // "." appears only as a leading component; ".." is kept where it stands.
    std::vector<std::string> parts;
};

PathComponents split_components(const std::filesystem::path& p);

// The last component when it is a normal one (not "..", "/", "." or empty).
std::optional<std::string> file_name(const std::filesystem::path& p);
// The path without its last component; none for "/" and for the empty path.
std::optional<std::filesystem::path> parent(const std::filesystem::path& p);
// Replaces the last normal component, or appends `name` when there is none.
std::filesystem::path with_file_name(const std::filesystem::path& p, const std::string& name);
// `b` absolute replaces `a`.
std::filesystem::path join(const std::filesystem::path& a, const std::filesystem::path& b);
// True when the name's extension, the bytes after its last dot, is exactly
// `extension`; a name whose only dot begins it (".dmp") has no extension.
bool has_extension(std::string_view name, std::string_view extension);
// The path as UTF-8 text, invalid bytes replaced by U+FFFD.
std::string display(const std::filesystem::path& p);
// True when the path holds a NUL byte, which only text read from a record can
// put there. The system's calls read a path up to its first NUL, so such a
// path would name some other file; it names none instead: it has no status,
// and every operation on it fails with EINVAL.
bool holds_nul(const std::filesystem::path& p);

}  // namespace ostrune
