/*
 * Defines the fixtures shared by the ops tests. OpsTest is parameterised on the database engine,
 * and its SetUp builds the service objects that the code under test borrows by reference.
 * CommandEventTest adds a command semaphore name unique to each test and removes the semaphore
 * afterwards. Helpers insert campaigns, queued mail and commands, and read counts and event rows
 * back through TestDatabase. KOVA_OPS_ENGINES instantiates a suite for both engines, naming each
 * instance by engine.
 */
#pragma once
// A fresh database (SQLite or PostgreSQL), a program folder of its own, the
// configuration pointed at both, and the test sender as the sender program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/ListeningOn.h"
#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "db/DbAccess.h"
#include "log/ServiceLogs.h"
#include "ops/CampaignRemover.h"
#include "ops/CommandProc.h"
#include "ops/MaintenanceThread.h"
#include "ops/SenderLauncher.h"
#include "ops/SettingsReload.h"
#include "platform/LocalTime.h"
#include "platform/NamedSemaphore.h"
#include "relay/MailRelay.h"
#include "relay/MailRelayQueue.h"
#include "support/FakeSender.h"
#include "support/TestDatabase.h"

namespace opstest {

struct EventRow {
    std::string category;
    int type = 0;
    std::string description;
};

class OpsTest : public ::testing::TestWithParam<TestDatabase::Engine> {
protected:
    // The order matters: folders are created before the logs open in m_folders.log, and the
    // connection string is set before CSettingsReload is built on the settings.
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        m_db = std::make_unique<TestDatabase>(GetParam());
        m_programFolder = m_db->Folder() + "/program";
        // Create returns an empty string on success.
        ASSERT_EQ("", m_folders.Create(m_programFolder));
        m_logs.Open(m_folders.log);
        m_settings.SetConnString(m_db->ConnString());
        m_settings.SetDbVersion(kDbSchemaVersion);
        // The reload receives ForgetCampaigns, so applying settings empties the relay queue's
        // campaign cache.
        m_reload =
            std::make_unique<CSettingsReload>(m_settings, m_listening, m_logs, ForgetCampaigns());
        m_remover = std::make_unique<CCampaignRemover>(m_logs.SysErr(), m_folders.campaign);
        m_senders = std::make_unique<testsupport::FakeSenderDir>(SenderLifetime());
    }
    void TearDown() override {
        // The senders are released before the database they were pointed at.
        m_senders.reset();
        m_db.reset();
    }
    // Subclasses may override this to change how long each fake sender runs.
    virtual std::chrono::milliseconds SenderLifetime() const { return std::chrono::seconds(20); }

    SenderLauncherOptions LauncherOptions() const {
        SenderLauncherOptions o;
        o.programFolder = m_programFolder;
        o.senderProgram = testsupport::FakeSenderPath();
        o.senderOption = {"-send"};
        o.database = m_db->ConnString();
        o.dbVersion = m_settings.DbVersion();
        o.stopWait = std::chrono::seconds(10);
        return o;
    }

    // A campaign row; returns its number.
    int AddCampaign(const std::string& cid, int type, bool on = true, int soFlag = 0,
                    bool deleted = false) {
        m_db->Exec(
            "INSERT INTO Campaign (c_id, c_type, c_name, so_flag, c_on, c_deleted) VALUES ($1, $2, "
            "'test', $3, $4, $5)",
            {cid, int64_t{type}, int64_t{soFlag}, int64_t{on ? 1 : 0}, int64_t{deleted ? 1 : 0}});
        return std::stoi(m_db->Scalar("SELECT c_no FROM Campaign WHERE c_id = $1", {cid}));
    }
    void AddQueueRow(int cno) {
        CDbAccess db(m_db->ConnString());
        db.Open();
        db.SendQueueInsert(cno, testsupport::NewCampaignId(), "from@example.com", "to@example.com",
                           platform::NowOleDate(), 0, 0, 10, 10);
        db.Close();
    }
    // cmd_param2 is always written empty.
    void AddCommand(const std::string& name, const std::string& param1 = "") {
        m_db->Exec(
            "INSERT INTO CommandQueue (cmd_name, cmd_param1, cmd_param2) VALUES ($1, $2, '')",
            {name, param1});
    }
    int Count(const std::string& table) {
        return std::stoi(m_db->Scalar("SELECT COUNT(*) FROM " + table));
    }
    // Rows come back in el_no order. Null columns read as an empty string or 0.
    std::vector<EventRow> Events() {
        DbResult r =
            m_db->Exec("SELECT el_category, el_type, el_desc FROM EventLog ORDER BY el_no");
        std::vector<EventRow> rows;
        for (const auto& row : r.rows)
            rows.push_back(
                {row[0].value_or(""), std::stoi(row[1].value_or("0")), row[2].value_or("")});
        return rows;
    }
    std::string CampaignFolder() const { return m_folders.campaign; }

    // The callable captures this, so it must not outlive the fixture.
    std::function<void()> ForgetCampaigns() {
        return [this] { m_relayQueue.ClearCampaignCache(); };
    }
    std::unique_ptr<CCommandProc> Commands(const std::string& eventName) {
        return std::make_unique<CCommandProc>(eventName, m_logs.SysErr(), *m_reload, *m_remover,
                                              ForgetCampaigns());
    }
    SmtpServer::MaintenanceParts Parts() {
        return {m_logs, m_settings, m_folders, *m_reload, ForgetCampaigns()};
    }

    std::unique_ptr<TestDatabase> m_db;
    CServiceLogs m_logs;
    CServiceSettings m_settings;
    CServiceFolders m_folders;
    CListeningOn m_listening;
    // Declared after m_logs, so m_logs is already constructed when m_relayQueue is built from it.
    CMailRelayQueue m_relayQueue{m_logs};
    std::unique_ptr<CSettingsReload> m_reload;
    std::unique_ptr<CCampaignRemover> m_remover;
    std::string m_programFolder;
    std::unique_ptr<testsupport::FakeSenderDir> m_senders;
};

// An OpsTest with a command event name of its own, removed afterwards.
class CommandEventTest : public OpsTest {
protected:
    void SetUp() override {
        OpsTest::SetUp();
        // If the base SetUp skipped or failed, the event name stays empty, and TearDown then
        // unlinks nothing.
        if (IsSkipped() || HasFatalFailure()) return;
        // The process id and eight characters of a fresh GUID (after its brace) keep concurrent
        // runs from sharing a semaphore.
        m_eventName = "/KM4_COMMAND_EVENT_test_" + std::to_string(getpid()) + "_" +
                      testsupport::NewCampaignId().substr(1, 8);
    }
    void TearDown() override {
        if (!m_eventName.empty()) platform::CNamedSemaphore::Unlink(m_eventName);
        OpsTest::TearDown();
    }
    std::string m_eventName;
};

inline std::string EngineTestName(const ::testing::TestParamInfo<TestDatabase::Engine>& info) {
    return TestDatabase::EngineName(info.param);
}

}  // namespace opstest

// Each suite runs once per engine: SQLite and PostgreSQL.
#define KOVA_OPS_ENGINES(suite)                                                            \
    INSTANTIATE_TEST_SUITE_P(                                                              \
        Engines, suite,                                                                    \
        ::testing::Values(TestDatabase::Engine::SQLite, TestDatabase::Engine::PostgreSQL), \
        opstest::EngineTestName)
