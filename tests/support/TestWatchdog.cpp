// Every test case ends within a bound: a case that hangs (a lock never released, a wait for
// an answer that never comes) is named on standard error and the runner ends with a failure,
// long before ctest's own time-out would kill it without a word.
// KOVA_TEST_CASE_SECONDS sets the bound (default 300; 0 turns the watchdog off).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Outlives the runner's listeners, which GoogleTest deletes at exit while the watching thread
// may still wait on it: never destroyed, and reachable from a global, so no leak is reported.
struct WatchState {
    std::chrono::seconds bound{0};
    std::mutex lock;
    std::condition_variable wake;
    std::string running;
    std::chrono::steady_clock::time_point deadline;
};
WatchState* g_state = nullptr;

void Watch(WatchState& state) {
    std::unique_lock<std::mutex> lock(state.lock);
    for (;;) {
        if (state.running.empty()) {
            state.wake.wait(lock);
            continue;
        }
        state.wake.wait_until(lock, state.deadline);
        if (!state.running.empty() && std::chrono::steady_clock::now() >= state.deadline) {
            std::fprintf(stderr, "\nHUNG: %s did not end within %lld s; the runner ends now\n",
                         state.running.c_str(), static_cast<long long>(state.bound.count()));
            std::fflush(stderr);
            std::_Exit(3);
        }
    }
}

class CTestWatchdog : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo& info) override {
        std::lock_guard<std::mutex> lock(g_state->lock);
        g_state->running = std::string(info.test_suite_name()) + "." + info.name();
        g_state->deadline = std::chrono::steady_clock::now() + g_state->bound;
        g_state->wake.notify_all();
    }

    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard<std::mutex> lock(g_state->lock);
        g_state->running.clear();
        g_state->wake.notify_all();
    }
};

std::chrono::seconds BoundFromEnvironment() {
    const char* text = std::getenv("KOVA_TEST_CASE_SECONDS");
    return std::chrono::seconds(text ? std::atol(text) : 300);
}

// Installed before the runner starts (the runner's main comes from GoogleTest).
const bool kInstalled = [] {
    const std::chrono::seconds bound = BoundFromEnvironment();
    if (bound.count() <= 0) return false;
    g_state = new WatchState;
    g_state->bound = bound;
    std::thread([] { Watch(*g_state); }).detach();
    testing::UnitTest::GetInstance()->listeners().Append(new CTestWatchdog);
    return true;
}();

}  // namespace
