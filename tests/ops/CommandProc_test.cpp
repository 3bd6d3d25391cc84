/*
 * Drives CCommandProc::RunCommand over rows in CommandQueue. Each test checks what a command name
 * does, which EventLog rows it writes, and that the queue is emptied. Every test gets its own
 * named semaphore as the command event, and senders are the fake sender program. The CDbAccess
 * passed in must end with an open count of zero. The cases cover SMTP_SET_CONFIG,
 * SMTP_STOP_SENDER, SMTP_TEST_SENDING and DELETE_CAMPAIGN, unknown names, a reload that fails, and
 * a queue database that cannot be opened.
 */
#include "ops/CommandProc.h"

#include <sys/stat.h>

#include "ops/OpsFixture.h"
#include "ops/SenderLauncher.h"
#include "relay/MailRelayQueue.h"

using namespace std::chrono_literals;

namespace {

class CommandProcTest : public opstest::CommandEventTest {
protected:
    // Builds a fresh CCommandProc, launcher and connection for one pass, then checks that
    // RunCommand closed every connection it opened.
    void RunPass() {
        auto commands = Commands(m_eventName);
        CCommandProc& proc = *commands;
        CSenderLauncher launcher(LauncherOptions(), m_logs);
        CDbAccess db(m_db->ConnString());
        proc.RunCommand(db, launcher);
        EXPECT_EQ(0, db.GetOpenCount());
    }
};

}  // namespace

TEST_P(CommandProcTest, CommandEventIsCreatedForOwnerAndGroupOnly) {
    auto commands = Commands(m_eventName);
    CCommandProc& proc = *commands;
    ASSERT_TRUE(proc.CommandEvent().IsOpen());
    struct stat st {};
    // On Linux a POSIX named semaphore appears as /dev/shm/sem.<name without its leading slash>,
    // hence substr(1).
    ASSERT_EQ(0, stat(("/dev/shm/sem." + m_eventName.substr(1)).c_str(), &st));
    // Only the permission bits are compared: read and write for owner and group, nothing for
    // others.
    EXPECT_EQ(0660u, st.st_mode & 0777);
}

TEST_P(CommandProcTest, SetConfigReloadsTheSettingsAndWritesRow203) {
    m_db->Exec("UPDATE SmtpConfig SET s_attr_value = '5' WHERE s_attr_name = 'AuthType'");
    AddCommand("SMTP_SET_CONFIG");
    AddCommand("SMTP_SET_CONFIG");  // every row reloads once
    RunPass();
    // The reloaded settings carry the AuthType written to SmtpConfig above.
    EXPECT_EQ(5, m_settings.Smtp().authType);
    EXPECT_EQ(0, Count("CommandQueue"));
    auto events = Events();
    ASSERT_EQ(2u, events.size());
    for (const auto& e : events) {
        EXPECT_EQ("Config", e.category);
        EXPECT_EQ(1, e.type);
        EXPECT_EQ("SMTP 설정 정보가 적용되었습니다.", e.description);
    }
}

TEST_P(CommandProcTest, SetConfigThatCannotLoadWritesRow204AndIsConsumed) {
    // The settings are loaded through the configuration's own connection.
    m_settings.SetConnString("sqlite:/nonexistent-folder/kova.db");
    AddCommand("SMTP_SET_CONFIG");
    RunPass();
    // The failed command is consumed all the same.
    EXPECT_EQ(0, Count("CommandQueue"));
    auto events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("Config", events[0].category);
    // Failure is event type 3, where success is type 1.
    EXPECT_EQ(3, events[0].type);
    EXPECT_EQ("SMTP 설정 정보 적용이 실패했습니다.", events[0].description);
}

TEST_P(CommandProcTest, UnknownAndLowerCaseNamesWriteRow207AndAreConsumed) {
    // Names compare exactly, so the lower-case spelling of a known command counts as unknown.
    AddCommand("smtp_set_config");
    AddCommand("REBOOT", "now");
    RunPass();
    EXPECT_EQ(0, Count("CommandQueue"));
    auto events = Events();
    ASSERT_EQ(2u, events.size());
    // The description carries the command name and param1; an empty parameter leaves nothing after
    // the colon.
    EXPECT_EQ("잘못된 명령이 입력되었습니다. (캠페인:smtp_set_config, 파라미터1:)",
              events[0].description);
    EXPECT_EQ("잘못된 명령이 입력되었습니다. (캠페인:REBOOT, 파라미터1:now)",
              events[1].description);
    for (const auto& e : events) {
        EXPECT_EQ("Config", e.category);
        EXPECT_EQ(1, e.type);
    }
}

TEST_P(CommandProcTest, EmptyQueueDeletesNothing) {
    RunPass();
    EXPECT_TRUE(Events().empty());
}

TEST_P(CommandProcTest, StopSenderWritesRow206OnlyWhenAStopWasDelivered) {
    const std::string running = testsupport::NewCampaignId();
    const std::string idle = testsupport::NewCampaignId();
    auto commands = Commands(m_eventName);
    CCommandProc& proc = *commands;
    CSenderLauncher launcher(LauncherOptions(), m_logs);
    // StartSender returns 0 on success; WaitForRuns blocks until the fake sender has recorded the
    // run.
    ASSERT_EQ(0, launcher.StartSender(running));
    ASSERT_EQ(1u, m_senders->WaitForRuns(1).size());
    AddCommand("SMTP_STOP_SENDER", running);
    AddCommand("SMTP_STOP_SENDER", idle);
    CDbAccess db(m_db->ConnString());
    proc.RunCommand(db, launcher);
    // Stopping the running campaign leaves no sender behind. The stop for the idle one delivers
    // nothing and writes no event.
    EXPECT_EQ(0u, launcher.SenderCount());
    EXPECT_TRUE(m_senders->Runs()[0].stopped);
    auto events = Events();
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ("Config", events[0].category);
    EXPECT_EQ(1, events[0].type);
    EXPECT_EQ("중단 요청에 의해 메일 발송 프로세스를 종료했습니다. (캠페인:" + running + ")",
              events[0].description);
    EXPECT_EQ(0, Count("CommandQueue"));
}

TEST_P(CommandProcTest, TestSendingStartsATestSender) {
    const std::string cid = testsupport::NewCampaignId();
    AddCommand("SMTP_TEST_SENDING", cid);
    RunPass();
    auto runs = m_senders->WaitForRuns(1);
    ASSERT_EQ(1u, runs.size());
    EXPECT_EQ("-testsend", runs[0].args.back());
    // Posts the sender's stop semaphore so the test sender ends early. If the semaphore cannot be
    // opened, nothing is posted.
    platform::CNamedSemaphore stop;
    if (stop.Open("/KM4_SMTPS_STOP_" + cid)) stop.Post();
    EXPECT_EQ(0, Count("CommandQueue"));
}

TEST_P(CommandProcTest, DeleteCampaignRemovesMarkedCampaignsWhateverTheArgument) {
    namespace fs = std::filesystem;
    const std::string marked = testsupport::NewCampaignId();
    const std::string kept = testsupport::NewCampaignId();
    int markedNo = AddCampaign(marked, 2, false, 0, true);
    int keptNo = AddCampaign(kept, 2);
    for (const auto& [cid, cno] : {std::pair{marked, markedNo}, std::pair{kept, keptNo}}) {
        fs::create_directories(CampaignFolder() + "/" + cid + "/logs");
        std::ofstream(CampaignFolder() + "/" + cid + "/messages.mqe") << "x";
        std::ofstream(CampaignFolder() + "/" + cid + "/logs/20240101.log") << "x";
        // Files and folders are backdated 5 seconds, because the remover keeps entries written in
        // the current second.
        for (const char* sub : {"/logs/20240101.log", "/messages.mqe", "/logs", ""})
            fs::last_write_time(CampaignFolder() + "/" + cid + sub,
                                fs::file_time_type::clock::now() - 5s);
        CDbAccess db(m_db->ConnString());
        db.Open();
        db.CreateSendLogTable(cno);
        db.Close();
    }
    // The argument is ignored: every campaign marked deleted goes, and the unmarked one stays
    // whole.
    AddCommand("DELETE_CAMPAIGN", "ignored");
    RunPass();
    EXPECT_FALSE(fs::exists(CampaignFolder() + "/" + marked));
    EXPECT_TRUE(fs::exists(CampaignFolder() + "/" + kept + "/messages.mqe"));
    EXPECT_EQ("", m_db->Scalar("SELECT c_no FROM Campaign WHERE c_id = $1", {marked}));
    EXPECT_EQ(std::to_string(keptNo),
              m_db->Scalar("SELECT c_no FROM Campaign WHERE c_id = $1", {kept}));
    CDbAccess db(m_db->ConnString());
    db.Open();
    EXPECT_FALSE(db.Connection().TableExists("SendLog_" + std::to_string(markedNo)));
    EXPECT_TRUE(db.Connection().TableExists("SendLog_" + std::to_string(keptNo)));
    db.Close();
    EXPECT_EQ(0, Count("CommandQueue"));
    // Deleting campaigns writes no event row.
    EXPECT_TRUE(Events().empty());
}

TEST_P(CommandProcTest, QueueFailureLeavesTheRows) {
    AddCommand("REBOOT");
    auto commands = Commands(m_eventName);
    CCommandProc& proc = *commands;
    CSenderLauncher launcher(LauncherOptions(), m_logs);
    // The queue is read through a database that cannot be opened, so the row stays and no
    // connection is left open.
    CDbAccess db("sqlite:/nonexistent-folder/kova.db");
    proc.RunCommand(db, launcher);
    EXPECT_EQ(0, db.GetOpenCount());
    EXPECT_EQ(1, Count("CommandQueue"));
}

KOVA_OPS_ENGINES(CommandProcTest);

// A campaign the receiver has cached is asked for again after DELETE_CAMPAIGN and after
// SMTP_SET_CONFIG, so mail to a campaign deleted meanwhile is refused.
TEST_P(CommandProcTest, DeleteCampaignAndSetConfigEmptyTheCampaignCache) {
    for (const char* command : {"DELETE_CAMPAIGN", "SMTP_SET_CONFIG"}) {
        const std::string cid = testsupport::NewCampaignId();
        const int cno = AddCampaign(cid, 2);
        CDbAccess db(m_db->ConnString());
        int found = -1, type = 0;
        // The first lookup finds the live campaign and fills the relay queue's cache.
        ASSERT_TRUE(m_relayQueue.GetCampaingInfo(db, cid, found, type));
        EXPECT_EQ(found, cno);
        m_db->Exec("UPDATE Campaign SET c_deleted = 1 WHERE c_no = " + std::to_string(cno));
        // The lookup still succeeds after c_deleted is set, because the answer comes from the
        // cache rather than the row.
        EXPECT_TRUE(m_relayQueue.GetCampaingInfo(db, cid, found, type));
        AddCommand(command);
        RunPass();
        // The command ran ForgetCampaigns, which emptied the cache, so the fresh lookup sees the
        // deleted row and fails.
        EXPECT_FALSE(m_relayQueue.GetCampaingInfo(db, cid, found, type)) << command;
    }
}
