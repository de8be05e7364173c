#include "core/installer/transaction_recovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/installer/installation_files.hpp"
#include "core/manifest/build_id.hpp"
#include "core/manifest/dir_walk.hpp"
#include "core/platform/paths.hpp"

namespace ostrune {
namespace {

// Whether the path's status, following links, can be read.
bool status_readable(const std::filesystem::path& path) {
    struct stat status {};
    return !holds_nul(path) && ::stat(path.c_str(), &status) == 0;
}

// Removes a directory and everything below it when it exists; a symbolic link
// is removed itself, not followed.
Status remove_tree_if_present(const std::filesystem::path& path) {
    if (!status_readable(path)) return {};
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(io_error_at(path, ec.value()));
    return {};
}

Status remove_file(const std::filesystem::path& path, bool missing_is_fine) {
    if (holds_nul(path)) return fail(io_error_at(path, EINVAL));
    if (::unlink(path.c_str()) == 0 || (missing_is_fine && errno == ENOENT)) return {};
    return fail(io_error_errno(path));
}

std::vector<std::string> normal_components(const std::filesystem::path& absolute) {
    std::vector<std::string> normal;
    for (std::string& part : split_components(absolute).parts) {
        if (part == ".") continue;
        if (part == "..") {
            if (!normal.empty()) normal.pop_back();
            continue;
        }
        normal.push_back(std::move(part));
    }
    return normal;
}

// Whether `ancestor` names the same place as `path` or one above it. The
// file-system root has no components and so is a prefix of everything.
bool is_prefix(const std::vector<std::string>& ancestor, const std::vector<std::string>& path) {
    return ancestor.size() <= path.size() && std::equal(ancestor.begin(), ancestor.end(), path.begin());
}

// An absolute path with its symbolic links resolved as far as it exists; a
// path that cannot be examined is taken as it is written.
std::vector<std::string> resolved_components(const std::filesystem::path& absolute) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
    return normal_components(ec ? absolute : resolved);
}

// Whether the system follows a link in the path's last place: before a
// trailing "/", and where a last "." or ".." looks at it from inside.
bool reaches_through_last_place(const std::string& text) {
    if (text.empty() || text.back() == '/') return true;
    const std::size_t slash = text.rfind('/');
    const std::string_view last = std::string_view(text).substr(slash == std::string::npos ? 0 : slash + 1);
    return last == "." || last == "..";
}

// What a removal of the absolute path would take. A link in its last place is
// removed itself, so only the leading part is resolved, unless the path
// reaches through it; then the whole path is resolved.
std::vector<std::string> removal_target(const std::filesystem::path& absolute) {
    const auto name = file_name(absolute);
    const auto leading = parent(absolute);
    if (!name || !leading || reaches_through_last_place(absolute.native())) return resolved_components(absolute);
    std::vector<std::string> target = resolved_components(*leading);
    target.push_back(*name);
    return target;
}

Status replay_journal(const std::filesystem::path& root, const std::filesystem::path& journal_path,
                      const std::optional<std::string>& active_build_id) {
    const InstallTransactionJournal journal = OST_TRY(read_transaction_journal(journal_path));
    OST_TRY(validate_build_id(journal.build_id));
    if (journal.phase != TransactionPhase::Activated) {
        const bool keep_build = active_build_id && *active_build_id == journal.build_id;
        // An empty path names nothing there is to remove.
        std::vector<std::filesystem::path> trees;
        if (!journal.staging_dir.empty()) trees.push_back(journal.staging_dir);
        if (!keep_build && !journal.final_dir.empty()) trees.push_back(journal.final_dir);
        // A damaged or hostile journal must never take the user's files with
        // it: every path is checked before anything of the journal is removed.
        for (const auto& tree : trees) {
            if (OST_TRY(is_unsafe_journal_path(tree, root))) {
                return fail(CoreError::invalid_state("refusing to remove unsafe journal path " + display(tree)));
            }
        }
        for (const auto& tree : trees) OST_TRY(remove_tree_if_present(tree));
        if (!keep_build) {
            OST_TRY(remove_file(join(join(root, "manifests"), journal.build_id + ".json"), true));
        }
    }
    // Removed last, so a run that stops part way is finished by the next one.
    return remove_file(journal_path, false);
}

}  // namespace

Result<bool> is_unsafe_journal_path(const std::filesystem::path& candidate, const std::filesystem::path& root) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return fail(io_error_at(candidate, ec.value()));
    const std::filesystem::path absolute = join(cwd, candidate);
    // As written, a link on the way to the root is itself a place of the root:
    // removing it would leave the installation unreachable by its recorded
    // path. With links resolved, the removal's real target is judged.
    const std::vector<std::string> written = normal_components(absolute);
    const std::vector<std::string> reached = removal_target(absolute);
    for (const std::filesystem::path& place : {join(cwd, root), cwd}) {
        if (is_prefix(written, normal_components(place)) || is_prefix(reached, resolved_components(place))) {
            return true;
        }
    }
    return false;
}

bool transactions_pending(const std::filesystem::path& root) { return status_readable(transactions_dir(root)); }

Result<std::uint64_t> recover_transactions(const std::filesystem::path& root) {
    auto active = read_active_build(root);
    // An unreadable active.json only means no build is known to be active here.
    const std::optional<std::string> active_build_id =
        active ? std::optional<std::string>(active->active_build_id) : std::nullopt;

    const std::filesystem::path dir = transactions_dir(root);
    const std::vector<std::string> names = OST_TRY(list_directory(dir));
    std::uint64_t replayed = 0;
    for (const std::string& name : names) {
        if (!has_extension(name, "json")) continue;
        OST_TRY(replay_journal(root, join(dir, name), active_build_id));
        ++replayed;
    }
    // Other files keep it; they are not ours to remove.
    ::rmdir(dir.c_str());
    return replayed;
}

}  // namespace ostrune
