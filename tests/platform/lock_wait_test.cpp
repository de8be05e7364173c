#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/platform/exclusive_lock.hpp"
#include "tests/installer/foreign_lock.hpp"
#include "tests/support/test_support.hpp"

namespace ostrune {
namespace {

using namespace std::chrono_literals;

// A holder that lets go during the wait hands the lock on; the wait does not
// run to its limit.
TEST(LockWait, TheLockIsTakenOnceItsHolderLetsGo) {
    test::TempDir dir;
    const auto path = dir / "sub" / "state.json.lock";
    std::optional<test::ForeignLock> holder(std::in_place, path);
    std::thread release([&] {
        std::this_thread::sleep_for(300ms);
        holder.reset();
    });
    const auto started = std::chrono::steady_clock::now();
    auto lock = hold_exclusive_lock(path);
    const auto waited = std::chrono::steady_clock::now() - started;
    release.join();
    ASSERT_TRUE(lock) << format_core_error(lock.error());
    EXPECT_GE(waited, 250ms);
    EXPECT_LT(waited, kLockWaitLimit);
    EXPECT_FALSE(test::lock_is_free(path));
}

}  // namespace
}  // namespace ostrune
