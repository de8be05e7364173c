// Stand-in for a shell that leads a terminal session: started as the leader of
// a session whose controlling terminal is its standard input, it runs a
// program in a process group of its own, makes that group the terminal's
// foreground group, writes the program's pid to PID_FILE, and exits once
// EXIT_WHEN exists (at most 30 s). The kernel then sends SIGHUP to the
// foreground group, as when a shell ends while a job runs in the foreground.
//
//   session_leader PID_FILE EXIT_WHEN PROGRAM [ARGS...]
//
// Exits with 97 when something fails, else 0 (without waiting for PROGRAM).
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: session_leader PID_FILE EXIT_WHEN PROGRAM [ARGS...]\n");
        return 97;
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[3], nullptr, &attr, argv + 3, environ) != 0) {
        std::perror("session_leader: posix_spawn");
        return 97;
    }
    // Made the foreground group from here too, so that it is so before the
    // program can look.
    ::setpgid(pid, pid);
    if (::tcsetpgrp(STDIN_FILENO, pid) != 0) {
        std::perror("session_leader: tcsetpgrp");
        return 97;
    }
    {
        const std::string temporary = std::string(argv[1]) + ".tmp";
        std::ofstream(temporary) << pid << "\n";
        std::filesystem::rename(temporary, argv[1]);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(argv[2]) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}
