#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <filesystem>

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

private:
    UniqueFd fd_;
};

// True when nobody holds the file's lock (checked through a fresh open file).
inline bool lock_is_free(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace ostrune::test
