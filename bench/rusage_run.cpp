// Runs a program and, once it has ended, writes one line to FILE with what it
// used, together with the descendants it waited for: "<CPU microseconds, user
// and system> <voluntary context switches>". Exits with the program's exit
// code (1 when a signal ended it). /usr/bin/time rounds to 10 ms, which a
// thousand short runs would add up into seconds.
//
//   rusage_run FILE PROGRAM [ARG...]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rusage_run FILE PROGRAM [ARG...]\n");
        return 2;
    }
    pid_t pid = 0;
    if (const int rc = ::posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ); rc != 0) {
        std::fprintf(stderr, "rusage_run: cannot start %s: %s\n", argv[2], std::strerror(rc));
        return 127;
    }
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 127;
    }
    std::FILE* out = std::fopen(argv[1], "w");
    if (out == nullptr) return 127;
    const long long cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL + usage.ru_utime.tv_usec +
                             usage.ru_stime.tv_usec;
    std::fprintf(out, "%lld %ld\n", cpu_us, usage.ru_nvcsw);
    std::fclose(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
