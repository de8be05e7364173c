// Commits a build that was copied to <root>/versions/<build_id>/ the way an
// installer would: its payload manifest, active.json and installation.json.
// A build whose executable is not one of its own files with an execute bit is
// refused before anything is written.
//
//   install_sample <root> <game_id> <build_id> <executable path in the build>
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/installer/installation_files.hpp"
#include "core/manifest/build_id.hpp"
#include "core/manifest/payload_manifest.hpp"
#include "core/platform/paths.hpp"
#include "core/store/json_file.hpp"

namespace ostrune {
namespace {

Status install(const std::filesystem::path& root, const std::string& game_id, const std::string& build_id,
               const std::filesystem::path& executable) {
    OST_TRY(validate_build_id(build_id));
    const std::string relative = OST_TRY(manifest_relative_path(executable));
    const PayloadManifest manifest = OST_TRY(compute_directory_manifest(join(join(root, "versions"), build_id)));
    // The manifest holds the build's regular files and nothing else (it fails on
    // a symbolic link anywhere in the build), so the executable is its entry.
    const auto entry = std::find_if(manifest.files.begin(), manifest.files.end(),
                                    [&](const FileEntry& file) { return file.path == relative; });
    if (entry == manifest.files.end()) {
        return fail(CoreError::not_found("regular file " + relative + " in build " + build_id));
    }
    if (!entry->executable) {
        return fail(CoreError::invalid_state("executable " + relative + " of build " + build_id +
                                             " has no execute bit"));
    }
    OST_TRY(write_json_atomic(join(join(root, "manifests"), build_id + ".json"), manifest));
    std::string hash = OST_TRY(compute_manifest_hash(manifest));
    OST_TRY(write_json_atomic(join(root, std::string(kInstallationFile)),
                              InstallationJson{1, game_id, build_id, std::move(hash), executable}));
    return write_json_atomic(join(root, std::string(kActiveBuildFile)), ActiveBuild{1, build_id, std::nullopt});
}

}  // namespace
}  // namespace ostrune

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: install_sample <root> <game_id> <build_id> <executable path in the build>\n");
        return 2;
    }
    if (const auto done = ostrune::install(argv[1], argv[2], argv[3], argv[4]); !done) {
        std::fprintf(stderr, "error: %s\n", ostrune::format_core_error(done.error()).c_str());
        return 1;
    }
    return 0;
}
