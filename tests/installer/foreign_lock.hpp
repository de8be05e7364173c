#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/platform/fs.hpp"

namespace ostrune::test {

// A lock taken through its own open file description, standing in for the
// installer or another launcher process.
class ForeignLock {
public:
    explicit ForeignLock(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        fd_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        EXPECT_TRUE(fd_) << path;
        EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0) << path;
    }

    int fd() const { return fd_.get(); }
    // Lets go of the lock now.
    void release() { fd_.reset(); }

private:
    UniqueFd fd_;
};

// A lock held through its own open file description, whose mark a thread
// rewrites four times a second for `changing_for`, as a stream of holders
// handing the lock on would leave it. Then the lock is let go, or kept with
// its mark standing still until the object goes away.
class HandedOnLock {
public:
    enum class Then { LetGo, Stall };

    HandedOnLock(const std::filesystem::path& path, std::chrono::milliseconds changing_for, Then then)
        : lock_(path), thread_([this, changing_for, then] { hand_on(changing_for, then); }) {}
    ~HandedOnLock() {
        {
            const std::lock_guard guard(mutex_);
            done_ = true;
        }
        cv_.notify_one();
        thread_.join();
    }
    HandedOnLock(const HandedOnLock&) = delete;
    HandedOnLock& operator=(const HandedOnLock&) = delete;

    // False once the mark has stopped changing.
    bool changing() const { return changing_.load(); }

private:
    void hand_on(std::chrono::milliseconds changing_for, Then then) {
        const auto until = std::chrono::steady_clock::now() + changing_for;
        std::unique_lock guard(mutex_);
        for (int turn = 1; std::chrono::steady_clock::now() < until; ++turn) {
            const std::string mark = "pid=424242 turn=" + std::to_string(turn) + "\n";
            EXPECT_EQ(::pwrite(lock_.fd(), mark.data(), mark.size(), 0), static_cast<ssize_t>(mark.size()));
            if (cv_.wait_for(guard, std::chrono::milliseconds(250), [this] { return done_; })) break;
        }
        changing_.store(false);
        if (then == Then::LetGo) lock_.release();
    }

    ForeignLock lock_;
    std::atomic<bool> changing_{true};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// True when nobody holds the file's lock (checked through a fresh open file).
inline bool lock_is_free(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace ostrune::test
