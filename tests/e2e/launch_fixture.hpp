#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/installer/installation_files.hpp"
#include "core/installer/lock_files.hpp"
#include "core/manifest/payload_manifest.hpp"
#include "core/state/launcher_state.hpp"
#include "core/store/json_file.hpp"
#include "tests/installer/foreign_lock.hpp"
#include "tests/support/test_support.hpp"

// A launcher's world in a temporary directory: a state file, a data directory
// and installations whose builds run the stand-in game, plus a scripted
// velkorr stand-in that logs every run.
namespace ostrune::test {

class LaunchWorld {
public:
    LaunchWorld() { script_velkorr(nlohmann::json::object()); }

    const std::filesystem::path& dir() const { return temp_.path(); }
    std::filesystem::path state() const { return temp_ / "state.json"; }
    std::filesystem::path data_dir() const { return temp_ / "data"; }
    std::filesystem::path root(const std::string& game_id) const {
        const auto placed = libraries_.find(game_id);
        return temp_ / (placed == libraries_.end() ? "games" : placed->second) / game_id;
    }
    // Installs the game under another library directory than "games".
    void place(const std::string& game_id, const std::string& library) { libraries_[game_id] = library; }
    std::filesystem::path velkorr() const { return standin("fake_velkorr"); }
    std::filesystem::path velkorr_log() const { return temp_ / "velkorr.log"; }

    // A copy of the stand-in game as versions/<build>/bin/game, with its
    // manifest computed from what was copied.
    void add_build(const std::string& game_id, const std::string& build) {
        const auto build_dir = root(game_id) / "versions" / build;
        std::filesystem::create_directories(build_dir / "bin");
        std::filesystem::copy_file(standin("fake_game"), build_dir / "bin" / "game",
                                   std::filesystem::copy_options::overwrite_existing);
        ::chmod((build_dir / "bin" / "game").c_str(), 0755);
        const PayloadManifest manifest = compute_directory_manifest(build_dir).value();
        ASSERT_TRUE(write_json_atomic(root(game_id) / "manifests" / (build + ".json"), manifest));
    }

    // What the installer commits: active.json and installation.json.
    void commit(const std::string& game_id, const std::string& build,
                const std::optional<std::string>& previous = std::nullopt) {
        ASSERT_TRUE(write_json_atomic(root(game_id) / "active.json", ActiveBuild{1, build, previous}));
        const auto manifest = read_json<PayloadManifest>(root(game_id) / "manifests" / (build + ".json")).value();
        ASSERT_TRUE(write_json_atomic(root(game_id) / "installation.json",
                                      InstallationJson{1, game_id, build, compute_manifest_hash(manifest).value(),
                                                       "bin/game"}));
    }

    // A consistent installation with `build` active and its record in the state.
    InstallationRecord& install(const std::string& game_id, const std::string& build = "b1") {
        add_build(game_id, build);
        commit(game_id, build);
        return add_record(game_id, build);
    }

    InstallationRecord& add_record(const std::string& game_id, const std::string& build) {
        InstallationRecord record;
        record.installation_id = "inst-" + game_id;
        record.game_id = game_id;
        record.install_path = root(game_id);
        record.executable_path = "bin/game";
        record.active_build_id = build;
        record.channel = "live";
        state_.installations.push_back(record);
        return state_.installations.back();
    }

    void write_state() const { ASSERT_TRUE(write_json_atomic(state(), state_)); }
    LauncherState read_state() const { return load_launcher_state(state()).value(); }
    InstallationRecord stored_record(const std::string& game_id) const {
        return *find_installation(read_state(), game_id).value();
    }

    // Instructions for the velkorr stand-in, per command ("manage",
    // "check-launch-policy", "headless-refresh").
    void script_velkorr(const nlohmann::json& commands) {
        nlohmann::json instructions{{"log", velkorr_log().string()}, {"commands", commands}};
        write_file(temp_ / "velkorr.json", instructions.dump());
    }
    // The argument lists of every velkorr run, in order.
    std::vector<std::vector<std::string>> velkorr_runs() const {
        std::vector<std::vector<std::string>> runs;
        if (!std::filesystem::exists(velkorr_log())) return runs;
        std::istringstream lines(read_file_text(velkorr_log()));
        for (std::string line; std::getline(lines, line);) {
            runs.push_back(nlohmann::json::parse(line)["args"].get<std::vector<std::string>>());
        }
        return runs;
    }

    // The words of `ostrune launch` for a game; `extra` goes before "--".
    std::vector<std::string> launch_args(const std::string& game_id, std::vector<std::string> extra = {},
                                         const std::vector<std::string>& trailing = {}) const {
        std::vector<std::string> args{"launch", "--state", state().string(), "--data-dir", data_dir().string(),
                                      "--game-id", game_id};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!trailing.empty()) {
            args.emplace_back("--");
            args.insert(args.end(), trailing.begin(), trailing.end());
        }
        return args;
    }

    // The environment of one run: the game's instructions, where it records
    // its command line, and the velkorr script.
    RunOptions run_options(const std::string& game_actions = "") const {
        RunOptions options;
        options.set_env["FAKE_GAME_ACTIONS"] = game_actions;
        options.set_env["FAKE_GAME_RECORD"] = game_record().string();
        options.set_env["FAKE_VELKORR_INSTRUCTIONS"] = (temp_ / "velkorr.json").string();
        options.unset_env = {"ZV_CRASHPAD_HANDLER_PLAN", "ZV_GAME_ID", "ZV_BUILD_ID", "ZV_SESSION_DIR",
                             "KOLVANE_BUNDLE_BIN_DIR"};
        return options;
    }

    // A local development launch: no repository context is needed.
    RunResult launch_local(const std::string& game_id, const std::string& game_actions,
                           std::vector<std::string> extra = {}) const {
        extra.insert(extra.begin(), "--allow-local-dev-launch");
        return run_ostrune(launch_args(game_id, std::move(extra)), run_options(game_actions));
    }

    std::filesystem::path game_record() const { return temp_ / "game-record.json"; }
    bool game_started() const { return std::filesystem::exists(game_record()); }
    nlohmann::json recorded_game() const { return nlohmann::json::parse(read_file_text(game_record())); }

    std::vector<std::string> sessions() const {
        return std::filesystem::exists(data_dir() / "sessions") ? list_dir(data_dir() / "sessions")
                                                                 : std::vector<std::string>{};
    }

private:
    TempDir temp_;
    LauncherState state_;
    std::map<std::string, std::string> libraries_;
};

// The repository options of a signed launch, with the velkorr stand-in.
inline std::vector<std::string> repository_options(const LaunchWorld& world) {
    return {"--core",        world.velkorr().string(), "--artifact-store", (world.dir() / "artifacts").string(),
            "--origin-base", "https://origin.invalid", "--root-public",    (world.dir() / "root.pub").string()};
}

}  // namespace ostrune::test
