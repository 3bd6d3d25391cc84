#include "platform/NamedSemaphore.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/CrashHandler.h"
#include "support/TestSemaphore.h"

namespace {

using namespace std::chrono_literals;
using platform::CNamedSemaphore;

bool ExistsInSystem(const std::string& name) {
    return std::filesystem::exists("/dev/shm/sem." + name.substr(1));
}

// What the service makes it removes when it stops; what it found it leaves.
TEST(NamedSemaphoreTest, OnlyTheMakerRemovesTheName) {
    testsupport::TestSemaphoreName name("KM4_COMMAND_EVENT");
    CNamedSemaphore maker, finder;
    ASSERT_TRUE(maker.Create(name));
    EXPECT_TRUE(maker.Created());
    ASSERT_TRUE(finder.Create(name));
    EXPECT_FALSE(finder.Created());
    finder.RemoveIfCreated();
    EXPECT_FALSE(finder.IsOpen());
    EXPECT_TRUE(ExistsInSystem(name));
    maker.RemoveIfCreated();
    EXPECT_FALSE(ExistsInSystem(name));
}

// A stop signal belongs to the one sender that made its semaphore: a second maker is
// refused instead of sharing (and draining) it; once removed, the name is free again.
TEST(NamedSemaphoreTest, ExclusiveCreationRefusesANameThatExists) {
    testsupport::TestSemaphoreName name("KM4_SMTPS_STOP");
    CNamedSemaphore first, second, poster;
    ASSERT_TRUE(first.CreateExclusive(name));
    EXPECT_TRUE(first.Created());
    EXPECT_FALSE(second.CreateExclusive(name));
    EXPECT_EQ(second.LastError(), EEXIST);
    EXPECT_FALSE(second.IsOpen());
    ASSERT_TRUE(poster.Open(name));
    EXPECT_TRUE(poster.Post());
    EXPECT_EQ(first.WaitAndDrain(0ms), CNamedSemaphore::WaitResult::Signalled);
    first.RemoveIfCreated();
    EXPECT_FALSE(ExistsInSystem(name));
    EXPECT_TRUE(second.CreateExclusive(name));
    second.RemoveIfCreated();
}

TEST(NamedSemaphoreTest, TimedWaitEndsAfterItsTimeOut) {
    testsupport::TestSemaphoreName name("KM4_COMMAND_EVENT");
    CNamedSemaphore event;
    ASSERT_TRUE(event.Create(name));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(event.WaitAndDrain(200ms), CNamedSemaphore::WaitResult::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);
    event.Post();
    event.Post();
    EXPECT_EQ(event.WaitAndDrain(200ms), CNamedSemaphore::WaitResult::Signalled);
    EXPECT_EQ(event.WaitAndDrain(10ms), CNamedSemaphore::WaitResult::TimedOut);
}

// Each thread that may overflow its stack gets a spare signal stack of its own.
TEST(CrashStackTest, EveryThreadHasItsOwnSpareStack) {
    stack_t first{}, second{};
    auto install = [](stack_t& seen) {
        platform::InstallThreadCrashStack();
        platform::InstallThreadCrashStack();  // once per thread
        sigaltstack(nullptr, &seen);
    };
    std::thread a(install, std::ref(first));
    a.join();
    std::thread b(install, std::ref(second));
    b.join();
    for (const stack_t* seen : {&first, &second}) {
        EXPECT_FALSE(seen->ss_flags & SS_DISABLE);
        EXPECT_GE(seen->ss_size, platform::CrashStackSize());
    }
}

}  // namespace
