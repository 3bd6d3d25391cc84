#include "platform/PidLock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/TestFiles.h"

namespace {

// The lock is held for as long as the holder keeps it; a file left behind blocks nobody.
TEST(PidLockTest, HolderIsKnownWhileLockedAndASecondAcquireFails) {
    testsupport::TempFolder folder("pidlock");
    const std::string path = folder / "service.pid";
    EXPECT_FALSE(platform::CPidLock::Holder(path).has_value());
    {
        platform::CPidLock lock;
        ASSERT_EQ(lock.Acquire(path), 0);
        lock.SetDetails("listening on 127.0.0.1:6700\n");
        auto holder = platform::CPidLock::Holder(path);
        ASSERT_TRUE(holder.has_value());
        EXPECT_EQ(holder->pid, ::getpid());
        EXPECT_EQ(holder->details, "listening on 127.0.0.1:6700\n");
        platform::CPidLock second;
        EXPECT_EQ(second.Acquire(path), EWOULDBLOCK);
    }
    EXPECT_FALSE(platform::CPidLock::Holder(path).has_value());
    platform::CPidLock again;
    EXPECT_EQ(again.Acquire(path), 0);
}

}  // namespace
