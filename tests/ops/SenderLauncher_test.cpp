#include "ops/SenderLauncher.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <thread>

#include "db/SenderLease.h"
#include "log/EventLog.h"
#include "ops/OpsFixture.h"
#include "platform/NamedSemaphore.h"
#include "support/TestFiles.h"

using namespace std::chrono_literals;
using opstest::OpsTest;

namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

class SenderLauncherTest : public OpsTest {};
class EndingSenderTest : public OpsTest {
protected:
    std::chrono::milliseconds SenderLifetime() const override { return 0ms; }  // ends at once
};

}  // namespace

TEST(SenderLauncherOptions, SenderOptionIsSplitIntoWords) {
    EXPECT_EQ((std::vector<std::string>{"-send"}), SenderLauncherOptions::SplitWords("-send"));
    EXPECT_EQ((std::vector<std::string>{"-a", "b"}),
              SenderLauncherOptions::SplitWords("  -a \tb "));
    EXPECT_TRUE(SenderLauncherOptions::SplitWords("  ").empty());
}

TEST_P(SenderLauncherTest, StartsOneSenderPerCampaignThatNeedsOne) {
    const std::string queued = testsupport::NewCampaignId();
    const std::string empty = testsupport::NewCampaignId();
    const std::string ordinary = testsupport::NewCampaignId();
    const std::string off = testsupport::NewCampaignId();
    AddQueueRow(AddCampaign(queued, 2));
    AddCampaign(empty, 2);                    // relay campaign without queued mail: no sender
    AddCampaign(ordinary, 1);                 // ordinary campaign: a sender regardless of its queue
    AddQueueRow(AddCampaign(off, 2, false));  // switched off

    CSenderLauncher launcher(LauncherOptions(), m_logs);
    CDbAccess db(m_db->ConnString());
    launcher.RunSenders(db);
    EXPECT_EQ(0, db.GetOpenCount());
    auto runs = m_senders->WaitForRuns(2);
    ASSERT_EQ(2u, runs.size());
    EXPECT_TRUE(launcher.HasSender(queued));
    EXPECT_TRUE(launcher.HasSender(ordinary));
    EXPECT_FALSE(launcher.HasSender(empty));
    EXPECT_FALSE(launcher.HasSender(off));
    for (const auto& run : runs) {
        EXPECT_EQ(m_programFolder, run.cwd);
        ASSERT_EQ(4u, run.args.size());
        EXPECT_EQ(testsupport::FakeSenderPath(), run.args[0]);
        EXPECT_EQ("-cid", run.args[1]);
        EXPECT_TRUE(run.args[2] == queued || run.args[2] == ordinary) << run.args[2];
        EXPECT_EQ("-send", run.args[3]);
    }

    // A campaign that already has a sender gets no second one, whichever list names
    // it and in whatever letter case.
    launcher.RunSenders(db);
    EXPECT_EQ(2u, launcher.SenderCount());
    EXPECT_EQ(2u, m_senders->WaitForRuns(3, 300ms).size());
    EXPECT_TRUE(Events().empty());
    launcher.StopAllSenders();
}

// A sender this launcher did not start (one of a service killed earlier, of another node,
// or started by hand) holds the campaign: no second one is started while its lease lives.
TEST_P(SenderLauncherTest, CampaignWhoseLeaseIsHeldGetsNoSenderUntilTheLeaseIsOver) {
    const std::string cid = testsupport::NewCampaignId();
    const int cno = AddCampaign(cid, 2);
    AddQueueRow(cno);
    const std::string holder = "other-host:7:{5C4B3A29-0000-4000-8000-000000000001}";
    CDbAccess db(m_db->ConnString());
    db.Open();
    ASSERT_TRUE(senderlease::Acquire(db, cno, holder, 60));
    db.Close();
    CSenderLauncher launcher(LauncherOptions(), m_logs);
    launcher.RunSenders(db);
    EXPECT_FALSE(launcher.HasSender(cid));
    db.Open();
    ASSERT_TRUE(senderlease::Renew(db, cno, holder, -2));  // it stopped renewing
    db.Close();
    launcher.RunSenders(db);
    EXPECT_TRUE(launcher.HasSender(cid));
    EXPECT_EQ(1u, m_senders->WaitForRuns(1).size());
    launcher.StopAllSenders();
}

TEST_P(SenderLauncherTest, CampaignIdsDifferingInCaseAreOneCampaign) {
    const std::string cid = testsupport::NewCampaignId();
    AddCampaign(cid, 1);
    CSenderLauncher launcher(LauncherOptions(), m_logs);
    ASSERT_EQ(0, launcher.StartSender(Lower(cid)));  // e.g. started earlier by a command
    ASSERT_EQ(1u, m_senders->WaitForRuns(1).size());
    CDbAccess db(m_db->ConnString());
    launcher.RunSender4Send(db);
    EXPECT_EQ(1u, launcher.SenderCount());
    EXPECT_TRUE(launcher.HasSender(cid));
    EXPECT_TRUE(launcher.StopSender(cid));
    EXPECT_EQ(0u, launcher.SenderCount());
}

TEST_P(SenderLauncherTest, StopSenderDeliversTheRequestAndTheChildEnds) {
    const std::string cid = testsupport::NewCampaignId();
    CSenderLauncher launcher(LauncherOptions(), m_logs);
    EXPECT_FALSE(launcher.StopSender(cid)) << "no entry: nothing to stop";
    ASSERT_EQ(0, launcher.StartSender(cid));
    ASSERT_EQ(1u, m_senders->WaitForRuns(1).size());
    int pid = launcher.SenderPid(cid);

    EXPECT_TRUE(launcher.StopSender(Lower(cid)));
    EXPECT_EQ(0u, launcher.SenderCount());
    auto runs = m_senders->Runs();
    ASSERT_EQ(1u, runs.size());
    EXPECT_TRUE(runs[0].stopped);
    EXPECT_TRUE(testsupport::WaitUntilReaped(pid));
    EXPECT_FALSE(launcher.StopSender(cid));
}

TEST_P(SenderLauncherTest, StopSenderWithoutStopEventForgetsTheEntry) {
    // A sender that never made its stop semaphore: no request can be delivered.
    const std::string cid = testsupport::NewCampaignId();
    setenv("FAKE_SENDER_NO_STOP", "1", 1);
    setenv("FAKE_SENDER_LIFETIME_MS", "1000", 1);
    CSenderLauncher launcher(LauncherOptions(), m_logs);
    int started = launcher.StartSender(cid);
    unsetenv("FAKE_SENDER_NO_STOP");
    ASSERT_EQ(0, started);
    auto runs = m_senders->WaitForRuns(1);
    ASSERT_EQ(1u, runs.size());
    EXPECT_FALSE(launcher.StopSender(cid));
    EXPECT_EQ(0u, launcher.SenderCount());
    EXPECT_FALSE(runs[0].stopped);
}

TEST_P(SenderLauncherTest, StopAllSendersAsksEveryRunningSender) {
    CSenderLauncher launcher(LauncherOptions(), m_logs);
    std::vector<int> pids;
    for (int i = 0; i < 3; ++i) {
        std::string cid = testsupport::NewCampaignId();
        ASSERT_EQ(0, launcher.StartSender(cid));
        pids.push_back(launcher.SenderPid(cid));
    }
    ASSERT_EQ(3u, m_senders->WaitForRuns(3).size());
    launcher.StopAllSenders();
    for (const auto& run : m_senders->Runs()) EXPECT_TRUE(run.stopped) << run.pid;
    for (int pid : pids) EXPECT_TRUE(testsupport::WaitUntilReaped(pid));
}

TEST_P(SenderLauncherTest, FailedStartsWriteEventRowsAndAreTriedAgain) {
    const std::string cid = testsupport::NewCampaignId();
    AddCampaign(cid, 1);
    SenderLauncherOptions options = LauncherOptions();
    options.senderProgram = m_programFolder + "/veduvudaz";  // not installed
    CSenderLauncher launcher(options, m_logs);
    CDbAccess db(m_db->ConnString());
    launcher.RunSenders(db);
    launcher.RunSenders(db);
    EXPECT_EQ(0u, launcher.SenderCount());
    EXPECT_FALSE(launcher.RunTestSender(db, cid));

    auto events = Events();
    ASSERT_EQ(3u, events.size());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ("Launcher", events[i].category);
        EXPECT_EQ(3, events[i].type);
        EXPECT_EQ("메일 발송 프로세스를 생성할 수 없습니다. (오류코드:2, 캠페인:" + cid + ")",
                  events[i].description);
    }
    EXPECT_EQ("Launcher", events[2].category);
    EXPECT_EQ(3, events[2].type);
    EXPECT_EQ("테스트 용 메일 발송 프로세스를 생성할 수 없습니다. (오류코드:2, 캠페인:" + cid + ")",
              events[2].description);
}

TEST_P(SenderLauncherTest, IdsThatAreNotGuidsNameNoProcess) {
    // A row written around the schema's own checks must not reach an argument vector.
    m_db->Exec(
        "INSERT INTO Campaign (c_id, c_type, c_name, c_on) VALUES ('../x -testsend', 1, 'bad', 1)");
    CSenderLauncher launcher(LauncherOptions(), m_logs);
    CDbAccess db(m_db->ConnString());
    launcher.RunSender4Send(db);
    EXPECT_FALSE(launcher.RunTestSender(db, "{not a guid}"));
    EXPECT_EQ(0u, launcher.SenderCount());
    EXPECT_TRUE(m_senders->Runs().empty());
    auto events = Events();
    ASSERT_EQ(2u, events.size());
    EXPECT_NE(std::string::npos, events[0].description.find("오류코드:22,"));
    EXPECT_NE(std::string::npos, events[1].description.find("오류코드:22,"));
}

TEST_P(SenderLauncherTest, TestSenderIsStartedAndNotRecorded) {
    const std::string cid = testsupport::NewCampaignId();
    CSenderLauncher launcher(LauncherOptions(), m_logs);
    CDbAccess db(m_db->ConnString());
    EXPECT_TRUE(launcher.RunTestSender(db, cid));
    EXPECT_EQ(0u, launcher.SenderCount());
    auto runs = m_senders->WaitForRuns(1);
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ((std::vector<std::string>{testsupport::FakeSenderPath(), "-cid", cid, "-testsend"}),
              runs[0].args);
    EXPECT_EQ(m_programFolder, runs[0].cwd);
    platform::CNamedSemaphore stop;
    ASSERT_TRUE(stop.Open("/KM4_SMTPS_STOP_" + cid));
    stop.Post();
    // Not recorded, yet reaped when it ends.
    EXPECT_TRUE(testsupport::WaitUntilReaped(runs[0].pid));
}

TEST_P(EndingSenderTest, AnEndedSenderIsDroppedAndClearsTheSendLimitFromVersion410) {
    struct Case {
        int version;
        int rowsLeft;
    } cases[] = {{470, 0}, {410, 0}, {409, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        m_settings.SetDbVersion(c.version);
        m_db->Exec("DELETE FROM ShareSendLimit");
        m_db->Exec("INSERT INTO ShareSendLimit (ssl_domain, ssl_count) VALUES ('example.com', 5)");
        const std::string cid = testsupport::NewCampaignId();
        CSenderLauncher launcher(LauncherOptions(), m_logs);
        ASSERT_EQ(0, launcher.StartSender(cid));
        int pid = launcher.SenderPid(cid);
        launcher.CheckProcessTermination();  // ended or not, the entry is handled once
        for (int i = 0; i < 3000 && launcher.SenderCount() > 0; ++i) {
            std::this_thread::sleep_for(10ms);
            launcher.CheckProcessTermination();
        }
        EXPECT_EQ(0u, launcher.SenderCount());
        EXPECT_TRUE(testsupport::WaitUntilReaped(pid));
        EXPECT_EQ(c.rowsLeft, Count("ShareSendLimit"));
    }
}

namespace {

// A launcher whose clock the test moves, so that the pauses between starts are counted in
// passes rather than waited for.
class FailingSenderTest : public EndingSenderTest {
protected:
    void TearDown() override {
        for (const char* name : {"FAKE_SENDER_EXIT_STATUS", "FAKE_SENDER_ERROR"}) unsetenv(name);
        EndingSenderTest::TearDown();
    }
    SenderLauncherOptions ClockedOptions() {
        SenderLauncherOptions options = LauncherOptions();
        options.clock = [this] { return m_now; };
        options.firstBackoff = 30s;
        options.longestBackoff = 120s;
        options.quickFailure = 10s;
        return options;
    }
    // Waits (bounded) until the launcher has dropped every ended sender.
    static void ReapAll(CSenderLauncher& launcher) {
        launcher.CheckProcessTermination();
        for (int i = 0; i < 3000 && launcher.SenderCount() > 0; ++i) {
            std::this_thread::sleep_for(10ms);
            launcher.CheckProcessTermination();
        }
        ASSERT_EQ(0u, launcher.SenderCount());
    }
    // Maintenance passes every 10 s of the clock from its time now until until; the clock
    // times (seconds from first) at which the campaign's sender was started.
    std::vector<int> Passes(CSenderLauncher& launcher, const std::string& cid, int first,
                            int until) {
        std::vector<int> starts;
        CDbAccess db(m_db->ConnString());
        for (int t = first; t <= until; t += 10) {
            m_now = m_origin + std::chrono::seconds(t);
            launcher.RunSenders(db);
            if (launcher.HasSender(cid)) starts.push_back(t);
            ReapAll(launcher);
        }
        return starts;
    }
    std::string Activity() { return testsupport::ReadFileText(m_logs.Activity().CurrentPath()); }

    std::chrono::steady_clock::time_point m_origin =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
    std::chrono::steady_clock::time_point m_now = m_origin;
};

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

}  // namespace

// A sender that ends with an error at its start: each end leaves an event row and an
// activity line with what it said last, and the campaign's next sender waits 30 s, 60 s,
// then 120 s at most, until one runs fine.
TEST_P(FailingSenderTest, ASenderFailingAtItsStartIsReportedAndRestartedOnlyAfterAPause) {
    const std::string cid = testsupport::NewCampaignId();
    AddCampaign(cid, 1);  // an ordinary campaign: a sender whatever its queue
    const std::string said =
        "veduvudaz: \"Delivery\" must be outbox or smarthost, not \"nonsense\"";
    setenv("FAKE_SENDER_EXIT_STATUS", "1", 1);
    setenv("FAKE_SENDER_ERROR", said.c_str(), 1);
    CSenderLauncher launcher(ClockedOptions(), m_logs);

    EXPECT_EQ(Passes(launcher, cid, 0, 320), (std::vector<int>{0, 30, 90, 210}));
    EXPECT_EQ(launcher.BackoffOf(cid), 120s);
    const std::vector<opstest::EventRow> events = Events();
    ASSERT_EQ(events.size(), 4u);
    for (const auto& event : events) {
        EXPECT_EQ(event.category, "Launcher");
        EXPECT_EQ(event.type, kEventTypeError);
        EXPECT_EQ(
            EventTextInEnglish(event.description),
            "The sender process ended with an error (exit status 1, campaign " + cid + "): " + said)
            << event.description;
    }
    const std::string activity = Activity();
    EXPECT_EQ(
        Occurrences(activity, "The sender of campaign " + cid + " ended with exit status 1 after "),
        4u)
        << activity;
    EXPECT_EQ(Occurrences(activity, " s: " + said + "."), 4u) << activity;
    EXPECT_NE(activity.find("Its next sender starts in 120 s at the earliest."), std::string::npos)
        << activity;

    // Another sender holds the campaign: nothing failed, the pause stays as it was.
    setenv("FAKE_SENDER_EXIT_STATUS", "3", 1);
    EXPECT_EQ(Passes(launcher, cid, 330, 330), (std::vector<int>{330}));
    EXPECT_EQ(launcher.BackoffOf(cid), 120s);
    // One that ran fine ends the pauses; the next failure waits 30 s again.
    setenv("FAKE_SENDER_EXIT_STATUS", "0", 1);
    EXPECT_EQ(Passes(launcher, cid, 340, 340), (std::vector<int>{340}));
    EXPECT_EQ(launcher.BackoffOf(cid), 0s);
    setenv("FAKE_SENDER_EXIT_STATUS", "1", 1);
    EXPECT_EQ(Passes(launcher, cid, 350, 390), (std::vector<int>{350, 380}));
    EXPECT_EQ(Events().size(), 6u) << "held and fine ends leave no event row";
}

// A sender that fails after it has run a while is reported too, but its campaign's next
// sender does not wait: the failure was not at its start.
TEST_P(FailingSenderTest, ASenderFailingLaterIsReportedWithoutAPause) {
    const std::string cid = testsupport::NewCampaignId();
    AddCampaign(cid, 1);
    setenv("FAKE_SENDER_EXIT_STATUS", "1", 1);
    setenv("FAKE_SENDER_ERROR", "the database went away", 1);
    SenderLauncherOptions options = ClockedOptions();
    options.quickFailure = 0s;  // whatever it ran counts as a while
    CSenderLauncher launcher(options, m_logs);
    CDbAccess db(m_db->ConnString());
    launcher.RunSenders(db);
    ASSERT_TRUE(launcher.HasSender(cid));
    m_now += 15s;  // noticed later: its own run time counts (above the quick span here)
    ReapAll(launcher);
    EXPECT_EQ(launcher.BackoffOf(cid), 0s);
    launcher.RunSenders(db);
    EXPECT_TRUE(launcher.HasSender(cid));
    ReapAll(launcher);
    ASSERT_EQ(Events().size(), 2u);
    EXPECT_NE(Activity().find(" s: the database went away."), std::string::npos) << Activity();
}

// The real sender program with a setting it cannot use: its own words reach the event row.
TEST_P(FailingSenderTest, TheRealSenderWithAnUnusableSettingLeavesItsReason) {
    const std::string cid = testsupport::NewCampaignId();
    AddCampaign(cid, 1);
    const std::string conf = m_programFolder + "/bad.conf";
    std::ofstream(conf) << "Conn String=" << m_db->ConnString()
                        << "\nProgram Folder=" << m_programFolder << "\nDelivery=nonsense\n";
    SenderLauncherOptions options = ClockedOptions();
    options.senderProgram = std::string(KOVA_BIN_DIR) + "/veduvudaz";
    options.settingsArgs = {"-config", conf};
    CSenderLauncher launcher(options, m_logs);
    EXPECT_EQ(Passes(launcher, cid, 0, 20), (std::vector<int>{0}));
    const std::vector<opstest::EventRow> events = Events();
    ASSERT_EQ(events.size(), 1u);
    const std::string english = EventTextInEnglish(events[0].description);
    EXPECT_EQ(english.rfind("The sender process ended with an error (exit status 1, campaign " +
                                cid + "): veduvudaz: " + conf + ":3: error: \"Delivery\" must be ",
                            0),
              0u)
        << events[0].description;
    EXPECT_NE(english.find("\"nonsense\""), std::string::npos) << english;
    EXPECT_EQ(launcher.BackoffOf(cid), 30s);
}

KOVA_OPS_ENGINES(SenderLauncherTest);
KOVA_OPS_ENGINES(FailingSenderTest);
KOVA_OPS_ENGINES(EndingSenderTest);
