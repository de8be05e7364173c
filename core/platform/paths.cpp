/*
 * Splits a path into its components once and derives the name, the parent and name replacements
 * from that list, instead of from std::filesystem::path's own decomposition.
 */
#include "core/platform/paths.hpp"

#include "core/platform/utf8.hpp"

namespace ostrune {
namespace {

// Joins the first `count` parts with single slashes; an absolute path with a count of 0 gives "/".
std::filesystem::path rebuild(bool absolute, const std::vector<std::string>& parts, std::size_t count) {
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return std::filesystem::path(out);
}

}  // namespace

PathComponents split_components(const std::filesystem::path& p) {
    const std::string& s = p.native();
    PathComponents result;
    result.absolute = !s.empty() && s.front() == '/';
    std::size_t i = 0;
    bool first = true;
    // Running up to s.size() takes in the piece after the last slash; empty pieces from doubled or
    // trailing slashes are dropped, so "/games/a/" gives absolute with ["games", "a"].
    while (i <= s.size()) {
        const std::size_t next = s.find('/', i);
        const std::size_t end = next == std::string::npos ? s.size() : next;
        std::string part = s.substr(i, end - i);
        // A "." is kept only as the first component of a relative path: "./a/./b" gives [".", "a",
        // "b"].
        if (!part.empty() && !(part == "." && !(first && !result.absolute))) {
            result.parts.push_back(std::move(part));
        }
        first = false;
        if (next == std::string::npos) break;
        i = next + 1;
    }
    return result;
}

std::optional<std::string> file_name(const std::filesystem::path& p) {
    const PathComponents c = split_components(p);
    if (c.parts.empty()) return std::nullopt;
    const std::string& last = c.parts.back();
    if (last == ".." || last == ".") return std::nullopt;
    return last;
}

std::optional<std::filesystem::path> parent(const std::filesystem::path& p) {
    const PathComponents c = split_components(p);
    if (c.parts.empty()) return std::nullopt;
    return rebuild(c.absolute, c.parts, c.parts.size() - 1);
}

std::filesystem::path with_file_name(const std::filesystem::path& p, const std::string& name) {
    std::filesystem::path base = p;
    // With a name the base is its parent, otherwise the path itself: "/games/a" with "b" gives
    // "/games/b", and "a/.." with "b" gives "a/../b".
    if (file_name(p)) base = *parent(p);
    return join(base, name);
}

std::filesystem::path join(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a.empty()) return b;
    return a / b;
}

bool has_extension(std::string_view name, std::string_view extension) {
    const std::size_t dot = name.rfind('.');
    // dot != 0 rules out a leading dot: "x.tar.gz" has the extension "gz", ".dmp" has none.
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == extension;
}

std::string display(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

bool holds_nul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

}  // namespace ostrune
