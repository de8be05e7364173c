#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/test_support.hpp"

// A velkorr platform directory in a temporary directory: installed versions
// under launcher-versions/<version>/ and the pointer files naming them.
namespace ostrune::test {

class VelkorrPlatform {
public:
    const std::filesystem::path& dir() const { return temp_.path(); }
    std::filesystem::path operator/(const std::filesystem::path& child) const { return temp_ / child; }

    static std::string exe_rel(const std::string& version) { return "launcher-versions/" + version + "/bin/velkorr"; }

    // Installs a version whose executable is a copy of `program` (a stand-in),
    // or an empty file when none is given.
    std::filesystem::path install(const std::string& version, const std::filesystem::path& program = {}) {
        const auto exe = dir() / exe_rel(version);
        std::filesystem::create_directories(exe.parent_path());
        if (program.empty()) {
            write_file(exe, "");
        } else {
            std::filesystem::copy_file(program, exe, std::filesystem::copy_options::overwrite_existing);
        }
        ::chmod(exe.c_str(), 0755);
        return exe;
    }

    // Installs the velkorr stand-in as `version`, scripted by `instructions`
    // (see tests/standins/fake_velkorr.cpp); every run is logged to log().
    std::filesystem::path install_fake(const std::string& version, nlohmann::json instructions = nlohmann::json::object()) {
        const auto exe = install(version, standin("fake_velkorr"));
        instructions["log"] = log().string();
        write_file(exe.string() + ".json", instructions.dump());
        return exe;
    }
    std::filesystem::path log() const { return dir() / "velkorr-runs.jsonl"; }
    // The logged runs of the stand-in, oldest first.
    std::vector<nlohmann::json> runs() const {
        std::vector<nlohmann::json> lines;
        if (!has("velkorr-runs.jsonl")) return lines;
        std::istringstream in(read_file_text(log()));
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    void pointer(const std::string& file, const std::string& version) const {
        write_raw(file, R"({"schema":1,"active_version":")" + version + R"(","executable_path":")" + exe_rel(version) +
                            "\"}");
    }
    void write_raw(const std::string& file, const std::string& text) const { write_file(dir() / file, text); }
    // As the installer writes a pointer: whole, through a rename, so that a
    // reader at the same moment finds the old pointer or the new one.
    void publish_pointer(const std::string& file, const std::string& version) const {
        pointer(file + ".publishing", version);
        std::filesystem::rename(dir() / (file + ".publishing"), dir() / file);
    }

    bool has(const std::filesystem::path& child) const {
        std::error_code ec;
        return std::filesystem::symlink_status(dir() / child, ec).type() != std::filesystem::file_type::not_found;
    }
    // The version a pointer file names, or "" when it is absent.
    std::string version_of(const std::string& file) const {
        if (!has(file)) return "";
        const std::string text = read_file_text(dir() / file);
        const auto key = text.find("\"active_version\":\"");
        if (key == std::string::npos) return "?";
        const auto start = key + 18;
        return text.substr(start, text.find('"', start) - start);
    }

private:
    TempDir temp_;
};

// Marks a directory immutable for its lifetime, so that nothing inside it can
// be removed, even by root. ok() is false where the file system refuses.
class ImmutableDir {
public:
    explicit ImmutableDir(std::filesystem::path dir) : dir_(std::move(dir)) { ok_ = set(true); }
    ~ImmutableDir() {
        if (ok_) set(false);
    }
    ImmutableDir(const ImmutableDir&) = delete;
    ImmutableDir& operator=(const ImmutableDir&) = delete;
    bool ok() const { return ok_; }

private:
    bool set(bool on) const {
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
    std::filesystem::path dir_;
    bool ok_ = false;
};

}  // namespace ostrune::test
