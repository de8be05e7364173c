#include "core/platform/exclusive_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "core/platform/paths.hpp"

namespace ostrune {
namespace {

// The signal that ends a waiter's flock. Its default action is to do
// nothing, and setting that action back discards any instance still pending,
// so one that comes late can do no harm once the wait is over. The launcher
// has no sockets, which are the only other source of it.
constexpr int kWakeSignal = SIGURG;
constexpr std::chrono::seconds kLookInterval{1};
// Far more than a mark takes; the rest of a longer file is not looked at.
constexpr std::size_t kMarkReadLimit = 128;

void on_wake(int) {}

// The handler is the process's: it is put in place by the first wait and the
// caller's action is set back by the last.
std::mutex wake_handler_mutex;
int wake_handler_users = 0;
struct sigaction caller_wake_action {};

Status install_wake_handler(const std::filesystem::path& path_for_errors) {
    const std::lock_guard guard(wake_handler_mutex);
    if (wake_handler_users == 0) {
        struct sigaction wake {};
        wake.sa_handler = on_wake;
        sigemptyset(&wake.sa_mask);
        // No SA_RESTART: the point of the signal is that flock returns EINTR.
        wake.sa_flags = 0;
        if (::sigaction(kWakeSignal, &wake, &caller_wake_action) != 0) return fail(io_error_errno(path_for_errors));
    }
    ++wake_handler_users;
    return {};
}

void remove_wake_handler() {
    const std::lock_guard guard(wake_handler_mutex);
    if (--wake_handler_users == 0) ::sigaction(kWakeSignal, &caller_wake_action, nullptr);
}

// The lock file's first bytes: the mark of its latest holder. A read that
// fails shows as no mark at all.
std::string read_mark(int fd) {
    std::array<char, kMarkReadLimit> buffer{};
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), 0);
    return n > 0 ? std::string(buffer.data(), static_cast<std::size_t>(n)) : std::string();
}

std::uint64_t turn_of(std::string_view mark) {
    constexpr std::string_view kTurn = " turn=";
    const auto at = mark.find(kTurn);
    std::uint64_t turn = 0;
    if (at != std::string_view::npos) {
        const char* digits = mark.data() + at + kTurn.size();
        std::from_chars(digits, mark.data() + mark.size(), turn);
    }
    return turn;
}

// Tells waiters that the lock has changed hands. Not synced: only a running
// waiter reads it. A mark that cannot be written costs the waiters their
// patience, not this holder its step, so a failure is let pass.
void leave_mark(int fd) {
    const std::string mark =
        "pid=" + std::to_string(::getpid()) + " turn=" + std::to_string(turn_of(read_mark(fd)) + 1) + "\n";
    if (::pwrite(fd, mark.data(), mark.size(), 0) == static_cast<ssize_t>(mark.size())) {
        (void)::ftruncate(fd, static_cast<off_t>(mark.size()));
    }
}

// Looks at the lock's mark about once a second for a thread that sleeps in
// flock, and ends that flock (EINTR) once the mark has stood still for
// kLockWaitLimit. The looks are made on a thread of their own: any signal
// that reaches a thread blocked in flock takes it out of the kernel's queue
// for the lock, and the kernel then wakes every waiter queued behind it to
// queue again, so waking each waiter once a second would cost a crowd of
// waiters a wake-up per waiter ahead of it.
//
// The signal is sent to the waiting thread alone, and only its block on that
// signal is lifted, so whatever else the caller blocks (the signals relayed to
// a running child, say) stays blocked, and no other thread ever gets it;
// children started by other threads meanwhile get the signal's default
// action, which is what they would get anyway.
class StallWatch {
public:
    StallWatch() = default;
    StallWatch(const StallWatch&) = delete;
    StallWatch& operator=(const StallWatch&) = delete;
    ~StallWatch() { stop(); }

    Status start(int fd, const std::filesystem::path& path_for_errors) {
        OST_TRY(install_wake_handler(path_for_errors));
        handler_installed_ = true;
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, kWakeSignal);
        sigset_t before;
        if (const int rc = ::pthread_sigmask(SIG_UNBLOCK, &wake, &before); rc != 0) {
            return fail(io_error_at(path_for_errors, rc));
        }
        unblocked_ = sigismember(&before, kWakeSignal) == 1;
        fd_ = fd;
        waiter_ = ::gettid();
        // The looking thread takes no signal at all: every one sent to the
        // process goes where it would have gone without it.
        sigset_t all;
        sigfillset(&all);
        sigset_t mine;
        ::pthread_sigmask(SIG_BLOCK, &all, &mine);
        try {
            looker_ = std::thread([this] { look(); });
        } catch (const std::system_error& e) {
            ::pthread_sigmask(SIG_SETMASK, &mine, nullptr);
            return fail(io_error_at(path_for_errors, e.code().value()));
        }
        ::pthread_sigmask(SIG_SETMASK, &mine, nullptr);
        return {};
    }

    // True once the watch has given up on the holder.
    bool stalled() const { return stalled_.load(); }

private:
    void look() {
        std::string seen = read_mark(fd_);
        auto seen_since = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        while (!cv_.wait_for(lock, kLookInterval, [this] { return done_; })) {
            if (!stalled_.load()) {
                std::string mark = read_mark(fd_);
                const auto now = std::chrono::steady_clock::now();
                if (mark != seen) {
                    seen = std::move(mark);
                    seen_since = now;
                } else if (now - seen_since >= kLockWaitLimit) {
                    stalled_.store(true);
                }
            }
            // Sent again at every look until the waiter has seen it: one that
            // came just before the waiter went back into flock is spent.
            if (stalled_.load()) ::tgkill(::getpid(), waiter_, kWakeSignal);
        }
    }

    void stop() {
        if (looker_.joinable()) {
            {
                const std::lock_guard guard(mutex_);
                done_ = true;
            }
            cv_.notify_one();
            looker_.join();
        }
        if (unblocked_) {
            sigset_t wake;
            sigemptyset(&wake);
            sigaddset(&wake, kWakeSignal);
            ::pthread_sigmask(SIG_BLOCK, &wake, nullptr);
            unblocked_ = false;
        }
        if (handler_installed_) {
            remove_wake_handler();
            handler_installed_ = false;
        }
    }

    int fd_ = -1;
    pid_t waiter_ = 0;
    std::atomic<bool> stalled_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread looker_;
    bool unblocked_ = false;
    bool handler_installed_ = false;
};

Status wait_for_lock(int fd, const std::filesystem::path& lock_path) {
    StallWatch watch;
    OST_TRY(watch.start(fd, lock_path));
    for (;;) {
        if (::flock(fd, LOCK_EX) == 0) return {};
        if (errno != EINTR) return fail(io_error_errno(lock_path));
        if (watch.stalled()) {
            return fail(CoreError::invalid_state("timed out waiting for lock " + display(lock_path)));
        }
    }
}

}  // namespace

Result<UniqueFd> open_lock_file(const std::filesystem::path& lock_path) {
    // A bare file name lies in the current directory, which needs no creating.
    if (const auto dir = parent(lock_path); dir && !dir->empty()) OST_TRY(create_dir_all(*dir));
    return open_fd(lock_path, O_RDWR | O_CREAT, 0666);
}

Status try_flock(int fd, int operation, const std::filesystem::path& lock_path) {
    while (::flock(fd, operation | LOCK_NB) != 0) {
        if (errno != EINTR) return fail(io_error_errno(lock_path));
    }
    return {};
}

Result<UniqueFd> hold_exclusive_lock(const std::filesystem::path& lock_path) {
    UniqueFd lock = OST_TRY(open_lock_file(lock_path));
    if (auto taken = try_flock(lock.get(), LOCK_EX, lock_path); !taken) {
        if (taken.error().os_error != EWOULDBLOCK) return fail(std::move(taken).error());
        OST_TRY(wait_for_lock(lock.get(), lock_path));
    }
    leave_mark(lock.get());
    return lock;
}

}  // namespace ostrune
