#pragma once
// Names of POSIX named semaphores for one test: unique to the test process and removed
// from the system when the object goes, so that parallel runs never share one and no
// run leaves one behind in /dev/shm.
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/NamedSemaphore.h"

namespace testsupport {

class TestSemaphoreName {
public:
    // "/<stem>_test_<pid>_<n>"; stem is a fixed word such as "KM4_COMMAND_EVENT".
    explicit TestSemaphoreName(const std::string& stem) {
        static std::atomic<int> counter{0};
        m_name =
            "/" + stem + "_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
        platform::CNamedSemaphore::Unlink(m_name);
    }
    ~TestSemaphoreName() { platform::CNamedSemaphore::Unlink(m_name); }
    TestSemaphoreName(const TestSemaphoreName&) = delete;
    TestSemaphoreName& operator=(const TestSemaphoreName&) = delete;

    const std::string& Name() const { return m_name; }
    operator const std::string&() const { return m_name; }

private:
    std::string m_name;
};

}  // namespace testsupport
