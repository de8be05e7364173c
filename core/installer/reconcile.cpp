/*
 * Brings an installation root into a consistent state before a launch. reconcile_installation
 * first tries a check that takes no lock, using active.json, installation.json and whether the
 * transactions directory is there. When that check fails, it takes the installation lock and then
 * the update lock, makes sure the game is not running, and hands over to reconcile_locked.
 * reconcile_locked replays pending journals, reads active.json again, verifies the active build,
 * checks its executable, and writes installation.json only when the computed record differs from
 * the one on disk.
 */
#include "core/installer/reconcile.hpp"

#include <optional>
#include <string>

#include "core/installer/lock_files.hpp"
#include "core/installer/transaction_recovery.hpp"
#include "core/manifest/build_id.hpp"
#include "core/manifest/payload_manifest.hpp"
#include "core/platform/fs.hpp"
#include "core/platform/paths.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {
namespace {

// Matched as a message prefix on InvalidState errors from read_installation_json. Any other read
// failure leads to a rewrite instead.
constexpr std::string_view kUnsupportedSchema = "unsupported installation.json schema";

// Equal as paths: repeated separators, trailing separators and inner "."
// pieces do not count, a leading "." does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    const PathComponents x = split_components(a);
    const PathComponents y = split_components(b);
    // Absoluteness is compared as well, so "/a" and "a" are never the same path.
    return x.absolute == y.absolute && x.parts == y.parts;
}

// Compares schema, game, build, manifest hash and executable path. The path is compared by
// components, so a different spelling of the same path causes no rewrite.
bool same_record(const InstallationJson& a, const InstallationJson& b) {
    return a.schema == b.schema && a.game_id == b.game_id && a.build_id == b.build_id &&
           a.manifest_hash == b.manifest_hash && same_path(a.executable_path, b.executable_path);
}

bool fast_check_passes(const std::filesystem::path& root, std::string_view game_id,
                       const std::filesystem::path& executable_path, std::string_view expected_build_id,
                       const ActiveBuild& active, const Result<InstallationJson>& installed) {
    // Passes only when no transactions directory exists, active.json names the expected build, and
    // installation.json was read and agrees on game, build and executable. The manifest hash is
    // not compared, and `installed &&` keeps a failed read from being dereferenced.
    return !transactions_pending(root) && active.active_build_id == expected_build_id && installed &&
           installed->game_id == game_id && installed->build_id == active.active_build_id &&
           same_path(installed->executable_path, executable_path);
}

// Everything after the locks are held: recovery, verification, the
// executable check and the installation.json rewrite.
Result<ReconciledInstallation> reconcile_locked(const std::filesystem::path& root, std::string_view game_id,
                                                const std::filesystem::path& executable_path) {
    ReconciledInstallation result;
    // When the directory is absent, replayed_transactions stays 0.
    if (transactions_pending(root)) result.replayed_transactions = OST_TRY(recover_transactions(root));

    // Read again under the locks, since the read done before locking may be stale.
    result.active_build = OST_TRY(read_active_build(root));
    const std::string& build_id = result.active_build.active_build_id;
    // Checked before the id becomes a path component below.
    OST_TRY(validate_build_id(build_id));
    const PayloadManifest manifest = OST_TRY(verify_installed_build(root, build_id));
    std::string manifest_hash = OST_TRY(compute_manifest_hash(manifest));

    // Root "/g", build "b1" and executable "bin/run" give "/g/versions/b1/bin/run".
    const std::filesystem::path executable = join(join(join(root, "versions"), build_id), executable_path);
    if (!names_regular_file(executable)) return fail(CoreError::not_found("active executable " + display(executable)));

    // Always written with schema 1. The hash is moved in because it is not used again.
    result.installation_json =
        InstallationJson{1, std::string(game_id), build_id, std::move(manifest_hash), executable_path};
    auto on_disk = read_installation_json(root);
    // A matching record on disk means nothing is written, and installation_rewritten stays false.
    if (on_disk && same_record(*on_disk, result.installation_json)) return result;
    // A newer installer's record is never overwritten by an older launcher.
    if (!on_disk && on_disk.error().kind == CoreError::Kind::InvalidState &&
        on_disk.error().message.starts_with(kUnsupportedSchema)) {
        return fail(std::move(on_disk).error());
    }
    // Reached when the file differs, is missing, or failed to read in any other way.
    OST_TRY(write_json_atomic(join(root, std::string(kInstallationFile)), result.installation_json));
    result.installation_rewritten = true;
    return result;
}

}  // namespace

Result<ReconciledInstallation> reconcile_installation(const std::filesystem::path& root, std::string_view game_id,
                                                      const std::filesystem::path& executable_path,
                                                      std::string_view expected_build_id) {
    // Validated before anything is read, so a bad path fails even on the fast path.
    OST_TRY(manifest_relative_path(executable_path));
    ActiveBuild active = OST_TRY(read_active_build(root));
    Result<InstallationJson> installed = read_installation_json(root);
    if (fast_check_passes(root, game_id, executable_path, expected_build_id, active, installed)) {
        // The record returned is the one read from disk, with zero replays and no rewrite.
        return ReconciledInstallation{std::move(active), std::move(*installed), 0, false};
    }

    // Used only in the error message; "." stands in when the root has no parent.
    const std::filesystem::path root_parent = parent(root).value_or(".");
    // Declared in taking order, so they are released in reverse: update lock first.
    const LockFile installation_lock = OST_TRY(lock_file(
        installation_lock_path(root),
        CoreError::invalid_state("another installation transaction is already active under " + display(root_parent))));
    const LockFile update_lock =
        OST_TRY(lock_file(update_lock_path(root),
                          CoreError::invalid_state("installation transaction already active for " + display(root))));
    // Checked only once both locks are held. A game that acquires the running lock after this
    // point probes for these locks and so sees the transaction.
    OST_TRY(ensure_game_not_running(root));
    // The locks stay held until this returns, then are released as the LockFile objects leave
    // scope.
    return reconcile_locked(root, game_id, executable_path);
}

}  // namespace ostrune
