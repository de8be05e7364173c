#pragma once

// For the stand-ins: records the ending signals a process receives instead of
// dying of them, one line each, "<number> kernel" when the kernel sent it (a
// terminal does) or "<number> from <sender pid>" otherwise.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

namespace standin {

inline char g_signal_log[4096];
inline volatile std::sig_atomic_t g_signals_seen = 0;

// Async-signal-safe: no allocation, no stdio.
inline void append_number(char*& at, long value) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    while (n > 0) *at++ = digits[--n];
}

inline void on_signal(int sig, siginfo_t* info, void*) {
    char line[64];
    char* at = line;
    append_number(at, sig);
    const char* from = info->si_code == SI_KERNEL ? " kernel\n" : " from ";
    for (const char* c = from; *c != '\0'; ++c) *at++ = *c;
    if (info->si_code != SI_KERNEL) {
        append_number(at, info->si_pid);
        *at++ = '\n';
    }
    const int fd = ::open(g_signal_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        (void)!::write(fd, line, static_cast<std::size_t>(at - line));
        ::close(fd);
    }
    g_signals_seen = g_signals_seen + 1;
}

// From now on SIGHUP, SIGINT, SIGQUIT and SIGTERM are appended to `path`.
inline void log_signals_to(const std::string& path) {
    std::strncpy(g_signal_log, path.c_str(), sizeof g_signal_log - 1);
    struct sigaction action {};
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    const int caught[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
    for (const int sig : caught) sigaddset(&action.sa_mask, sig);
    for (const int sig : caught) ::sigaction(sig, &action, nullptr);
}

}  // namespace standin
