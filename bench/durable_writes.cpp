// The floor that durable writes set on a filesystem: COUNT fsyncs, in pairs of
// a new small file and then the folder that holds it, the way a record is
// replaced. Prints the microseconds they took, timed inside the process so
// that starting it is not counted.
//
//   durable_writes DIR COUNT
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

bool fail(const std::string& what) {
    std::fprintf(stderr, "durable_writes: %s: %s\n", what.c_str(), std::strerror(errno));
    return false;
}

bool sync_path(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return fail("open " + path);
    const bool synced = ::fsync(fd) == 0 || fail("fsync " + path);
    ::close(fd);
    return synced;
}

bool write_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("open " + path);
    static constexpr char kRecord[] = "{\"schema\":1,\"state\":\"durable\"}\n";
    const bool written = (::write(fd, kRecord, sizeof kRecord - 1) == static_cast<ssize_t>(sizeof kRecord - 1) &&
                          ::fsync(fd) == 0) ||
                         fail("write " + path);
    ::close(fd);
    return written;
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 0;
    if (count <= 0) {
        std::fprintf(stderr, "usage: durable_writes DIR COUNT\n");
        return 2;
    }
    const std::string dir = argv[1];
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        const bool done = i % 2 == 0 ? write_file(dir + "/record-" + std::to_string(i / 2))
                                     : sync_path(dir, O_RDONLY | O_DIRECTORY);
        if (!done) return 1;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    std::printf("%lld\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()));
    return 0;
}
