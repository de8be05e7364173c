// The floor that durable writes set on a filesystem: COUNT fsyncs, in pairs of
// a new small file and then the folder that holds it, the way a record is
// replaced. Prints the microseconds they took, timed inside the process so
// that starting it is not counted.
//
//   durable_writes DIR COUNT
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/platform/fs.hpp"
#include "core/store/json_file.hpp"

namespace {

using namespace ostrune;

Status write_synced(const std::filesystem::path& path) {
    UniqueFd fd = OST_TRY(open_fd(path, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    OST_TRY(write_all(fd.get(), "{\"schema\":1,\"state\":\"durable\"}\n", path));
    return fsync_fd(fd.get(), path);
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (count <= 0) {
        std::fprintf(stderr, "usage: durable_writes DIR COUNT\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        const std::filesystem::path file = dir / ("record-" + std::to_string(i / 2));
        const Status done = i % 2 == 0 ? write_synced(file) : sync_parent_dir(file);
        if (!done) {
            std::fprintf(stderr, "durable_writes: %s\n", format_core_error(done.error()).c_str());
            return 1;
        }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    return 0;
}
