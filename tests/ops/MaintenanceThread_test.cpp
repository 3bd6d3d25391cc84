/*
 * Runs CMaintenanceThread in the background with short timings and checks its loop. It covers the
 * first wait, idle periods that start senders, passes triggered by the command event, housekeeping
 * every Nth idle period, and a prompt end once the stop event is set. Tests synchronise by polling
 * with Eventually and by the counters the thread exposes. One test spawns the kova-admin program,
 * which finds the same command event through a settings file.
 */
#include "ops/MaintenanceThread.h"

#include <sys/wait.h>

#include <thread>

#include "ops/OpsFixture.h"
#include "platform/ChildProcess.h"
#include "platform/NamedSemaphore.h"

using namespace std::chrono_literals;
using SmtpServer::CMaintenanceThread;
using SmtpServer::MaintenanceOptions;
namespace fs = std::filesystem;

namespace {

// Polls pred every 5 ms. It returns true as soon as pred holds, or false once the deadline has
// passed with pred still false.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class MaintenanceThreadTest : public opstest::CommandEventTest {
protected:
    // Sets the stop slice and the pause after a failed wait to a few tens of milliseconds, and
    // points the launcher at the fake sender.
    MaintenanceOptions Options(std::chrono::milliseconds firstWait,
                               std::chrono::milliseconds idleWait,
                               uint32_t housekeepingEvery = 360) {
        MaintenanceOptions o;
        o.firstWait = firstWait;
        o.idleWait = idleWait;
        o.housekeepingEvery = housekeepingEvery;
        o.stopSlice = 20ms;
        o.failedWaitPause = 50ms;
        o.commandEventName = m_eventName;
        o.launcher = LauncherOptions();
        return o;
    }
    // Open fails until the thread has created the event, so callers first wait for it to exist.
    void Signal(int times = 1) {
        platform::CNamedSemaphore event;
        ASSERT_TRUE(event.Open(m_eventName));
        for (int i = 0; i < times; ++i) event.Post();
    }
};

}  // namespace

TEST_P(MaintenanceThreadTest, PollStartsSendersAndStopAsksThemToStop) {
    const std::string a = testsupport::NewCampaignId();
    const std::string b = testsupport::NewCampaignId();
    // Campaign a gets one queued mail; campaign b is of type 1 and has no queue row.
    AddQueueRow(AddCampaign(a, 2));
    AddCampaign(b, 1);
    platform::CManualResetEvent stop;
    CMaintenanceThread thread(Parts(), Options(20ms, 10s));
    ASSERT_TRUE(thread.Start(stop));
    // Both campaigns get a sender run.
    auto runs = m_senders->WaitForRuns(2);
    ASSERT_EQ(2u, runs.size());
    // A first wait of 20 ms and an idle wait of 10 seconds mean exactly one idle period has passed
    // when the runs appear.
    EXPECT_EQ(1u, thread.IdlePeriods());
    stop.Set();
    thread.Join();
    EXPECT_TRUE(thread.Ended());
    for (const auto& run : m_senders->Runs()) {
        // Stopping the thread asks every sender to stop, and each child process must be reaped.
        EXPECT_TRUE(run.stopped) << run.pid;
        EXPECT_TRUE(testsupport::WaitUntilReaped(run.pid));
    }
}

TEST_P(MaintenanceThreadTest, CommandEventRunsAPassWithoutCountingAnIdlePeriod) {
    m_db->Exec("UPDATE SmtpConfig SET s_attr_value = '7' WHERE s_attr_name = 'AuthType'");
    AddCommand("SMTP_SET_CONFIG");
    platform::CManualResetEvent stop;
    // With both waits at 10 seconds, only the signal can cause a pass within the test.
    CMaintenanceThread thread(Parts(), Options(10s, 10s));
    ASSERT_TRUE(thread.Start(stop));
    ASSERT_TRUE(Eventually([&] { return platform::CNamedSemaphore().Open(m_eventName); }));
    Signal();
    ASSERT_TRUE(Eventually([&] { return Count("CommandQueue") == 0; }));
    EXPECT_EQ(7, m_settings.Smtp().authType);
    EXPECT_EQ(1u, thread.CommandPasses());
    // A pass triggered by the command event does not count as an idle period.
    EXPECT_EQ(0u, thread.IdlePeriods());
    stop.Set();
    thread.Join();
}

TEST_P(MaintenanceThreadTest, CommandsQueuedByTheAdminToolAreRun) {
    // The admin tool and the thread meet on the event named in the settings file.
    std::string settings = m_db->Folder() + "/system.conf";
    // The tool reads the connection string and the command event name from these two keys.
    std::ofstream(settings) << "Conn String=" << m_db->ConnString()
                            << "\nCommand Event=" << m_eventName << "\n";
    m_db->Exec("UPDATE SmtpConfig SET s_attr_value = '6' WHERE s_attr_name = 'AuthType'");
    platform::CManualResetEvent stop;
    CMaintenanceThread thread(Parts(), Options(10s, 10s));
    ASSERT_TRUE(thread.Start(stop));
    ASSERT_TRUE(Eventually([&] { return platform::CNamedSemaphore().Open(m_eventName); }));
    // The tool runs a known command and waits for it; a name the service does not know
    // (names compare exactly) is refused before it is queued.
    for (const auto& [command, status] : {std::pair<std::vector<std::string>, int>{{"SMTP_SET_CONFIG"}, 0},
                                          std::pair<std::vector<std::string>, int>{{"smtp_set_config", "x"}, 2}}) {
        std::vector<std::string> args{std::string(KOVA_BIN_DIR) + "/kova-admin", "--config",
                                      settings, "command"};
        args.insert(args.end(), command.begin(), command.end());
        platform::CChildProcess admin;
        EXPECT_EQ(0, admin.Spawn(args, m_db->Folder()));
        EXPECT_TRUE(admin.WaitFor(30s));
        // A known command exits with status 0. The unknown name exits with status 2 and is never
        // queued.
        EXPECT_TRUE(WIFEXITED(admin.RawStatus()) && WEXITSTATUS(admin.RawStatus()) == status);
        EXPECT_TRUE(Eventually([&] { return Count("CommandQueue") == 0; }));
    }
    // Only the SMTP_SET_CONFIG pass writes an event; the refused name never reached the queue, so
    // it writes no invalid-command row.
    EXPECT_TRUE(Eventually([&] { return Events().size() == 1; }));
    stop.Set();
    thread.Join();
    EXPECT_EQ(6, m_settings.Smtp().authType);
    auto events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("SMTP 설정 정보가 적용되었습니다.", events[0].description);
}

TEST_P(MaintenanceThreadTest, SignalsDuringAPassGiveExactlyOneMorePass) {
    AddCommand("REBOOT");
    MaintenanceOptions options = Options(10s, 10s);
    std::atomic<int> passes{0};
    std::string name = m_eventName;
    // During the first pass the event is posted three times. The thread must answer all three
    // posts with a single further pass.
    options.onCommandPass = [&passes, name] {
        if (passes++ == 0) {
            platform::CNamedSemaphore event;
            if (event.Open(name))
                for (int i = 0; i < 3; ++i) event.Post();
        }
    };
    platform::CManualResetEvent stop;
    CMaintenanceThread thread(Parts(), options);
    ASSERT_TRUE(thread.Start(stop));
    ASSERT_TRUE(Eventually([&] { return platform::CNamedSemaphore().Open(m_eventName); }));
    Signal();
    ASSERT_TRUE(Eventually([&] { return thread.CommandPasses() >= 2; }));
    std::this_thread::sleep_for(300ms);  // room for a wrong third pass
    EXPECT_EQ(2u, thread.CommandPasses());
    stop.Set();
    thread.Join();
}

TEST_P(MaintenanceThreadTest, HousekeepingRunsEveryNthIdlePeriod) {
    namespace fs = std::filesystem;
    std::string logFolder = m_folders.log;
    std::string oldLog = logFolder + "/20200101.log";
    std::string youngLog = logFolder + "/20990101.log";
    std::ofstream(oldLog) << "x";
    std::ofstream(youngLog) << "x";
    fs::last_write_time(oldLog, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
    fs::last_write_time(youngLog, fs::file_time_type::clock::now() - std::chrono::hours(24 * 6));
    const std::string marked = testsupport::NewCampaignId();
    AddCampaign(marked, 2, false, 0, true);

    platform::CManualResetEvent stop;
    // Both waits are 10 ms, and housekeeping runs on every third idle period.
    CMaintenanceThread thread(Parts(), Options(10ms, 10ms, 3));
    ASSERT_TRUE(thread.Start(stop));
    ASSERT_TRUE(Eventually([&] { return thread.HousekeepingPasses() >= 1; }));
    EXPECT_GE(thread.IdlePeriods(), 3u);
    stop.Set();
    thread.Join();
    // Housekeeping runs once for each full group of 3 idle periods, for example 7 periods giving 2
    // passes.
    EXPECT_EQ(thread.IdlePeriods() / 3, thread.HousekeepingPasses());
    // The 8-day-old log is past the 7-day keep and the 6-day-old one is not.
    EXPECT_FALSE(fs::exists(oldLog));  // KeepLogDay 7
    EXPECT_TRUE(fs::exists(youngLog));
    // Housekeeping also removed the campaign marked deleted.
    EXPECT_EQ("", m_db->Scalar("SELECT c_no FROM Campaign WHERE c_id = $1", {marked}));
}

TEST_P(MaintenanceThreadTest, WithoutACommandEventPollsGoOnAndStopIsSeen) {
    MaintenanceOptions options = Options(10ms, 20ms);
    options.commandEventName = "/no/such/semaphore";  // cannot be created
    platform::CManualResetEvent stop;
    CMaintenanceThread thread(Parts(), options);
    ASSERT_TRUE(thread.Start(stop));
    ASSERT_TRUE(Eventually([&] { return thread.IdlePeriods() >= 3; }));
    auto before = std::chrono::steady_clock::now();
    stop.Set();
    thread.Join();
    // Without a command event the thread still sees the stop well within 5 seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST_P(MaintenanceThreadTest, StopDuringTheFirstWaitEndsPromptly) {
    platform::CManualResetEvent stop;
    CMaintenanceThread thread(Parts(), Options(10s, 10s));
    ASSERT_TRUE(thread.Start(stop));
    // The command event exists once the thread is in its first wait.
    ASSERT_TRUE(Eventually([&] { return platform::CNamedSemaphore().Open(m_eventName); }));
    auto before = std::chrono::steady_clock::now();
    stop.Set();
    thread.Join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    // No idle period has passed, because the 10-second first wait was cut short.
    EXPECT_EQ(0u, thread.IdlePeriods());
}

KOVA_OPS_ENGINES(MaintenanceThreadTest);
