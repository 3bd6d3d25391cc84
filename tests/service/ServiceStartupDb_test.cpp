// The database steps of the start-up against a real database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/ServiceFolders.h"
#include "config/ServiceSettings.h"
#include "db/DbAccess.h"
#include "log/ServiceLogs.h"
#include "platform/PidLock.h"
#include "service/ServiceStartup.h"
#include "support/TestDatabase.h"
#include "support/TestFiles.h"

namespace {

using Engine = TestDatabase::Engine;

// Counts overlapping matches too, since each search starts one character after the last match;
// e.g. "aaa" holds "aa" twice.
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The start-up's objects, with the folders and logs in the database's temporary folder.
struct StartupParts {
    CServiceLogs logs;
    CServiceSettings settings;
    CServiceFolders folders;
    platform::CPidLock pidLock;
    // The startup gets the four members above; they are declared, and so constructed, before it.
    CServiceStartup startup{{logs, settings, folders, pidLock}};
};

struct ConfigFixture : StartupParts {
    // Sets up what every database step needs: folders below the database's folder, open log files
    // so that errors reach SysErr, the test database's connection string, and a retry pause that
    // only counts its calls.
    explicit ConfigFixture(const TestDatabase& database) {
        EXPECT_TRUE(startup.InitFolders(database.Folder() + "/program"));
        startup.CreateLogFiles();
        settings.SetConnString(database.ConnString());
        startup.SetRetryPause([this] { ++pauses; });
    }
    // The database steps write their errors to the system error log, which this reads back.
    std::string SysErr() { return testsupport::ReadFileText(logs.SysErr().CurrentPath()); }

    int pauses = 0;
};

TEST(ServiceStartupDbConnTest, ThreeAttemptsWithPausesThenFailure) {
    TestDatabase database(Engine::SQLite, false);
    ConfigFixture f(database);
    f.settings.SetConnString("sqlite:" + database.Folder() + "/missing/kova.db");
    // Three failed attempts have two pauses between them, and each attempt writes one error block
    // to SysErr: 3 blocks, 2 pauses.
    EXPECT_FALSE(f.startup.TestDBConn());
    EXPECT_EQ(f.pauses, 2);
    std::string log = f.SysErr();
    EXPECT_EQ(Count(log, "Database Error: CAppConfig::TestDBConn\r\n\tCode = 80004005\r\n"), 3u)
        << log;
    EXPECT_EQ(Count(log, "\tSource = SQLite\r\n"), 3u);
}

TEST(ServiceStartupDbConnTest, DatabaseDownForTheFirstAttemptOnly) {
    TestDatabase database(Engine::SQLite, false);
    ConfigFixture f(database);
    std::string folder = database.Folder() + "/late";
    f.settings.SetConnString("sqlite:" + folder + "/kova.db");
    // The database becomes reachable during the pause.
    f.startup.SetRetryPause([&] {
        ++f.pauses;
        std::filesystem::create_directories(folder);
    });
    EXPECT_TRUE(f.startup.TestDBConn());
    EXPECT_EQ(f.pauses, 1);
    EXPECT_EQ(Count(f.SysErr(), "CAppConfig::TestDBConn"), 1u);
}

TEST(ServiceStartupDbConnTest, SchemaVersionUnreadableKeeps300) {
    TestDatabase database(Engine::SQLite, false);
    ConfigFixture f(database);
    f.settings.SetConnString("sqlite:" + database.Folder() + "/missing/kova.db");
    // An unreadable version keeps the 300 that fresh settings start with, and one error is logged.
    f.startup.ReadSchemaVersion();
    EXPECT_EQ(f.settings.DbVersion(), 300);
    EXPECT_EQ(Count(f.SysErr(), "Database Error: CAppConfig::ReadSchemaVersion"), 1u);
}

class ServiceStartupDbTest : public ::testing::TestWithParam<Engine> {
protected:
    // The database and fixture are made here, after the engine check, because they need the test
    // parameter; unique_ptr holds them until then.
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
        fixture = std::make_unique<ConfigFixture>(*database);
    }
    // Replaces the settings rows by these, in this order.
    void SetRows(const std::vector<std::pair<std::string, std::string>>& rows) {
        // Rows are inserted in list order, which matters wherever a Listen row decides how a later
        // list row is read.
        database->Exec("DELETE FROM SmtpConfig");
        for (const auto& [name, value] : rows)
            database->Exec("INSERT INTO SmtpConfig (s_attr_name, s_attr_value) VALUES ($1, $2)",
                           {name, value});
    }
    CServiceStartup& Startup() { return fixture->startup; }
    CServiceSettings& Settings() { return fixture->settings; }

    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<ConfigFixture> fixture;
};

TEST_P(ServiceStartupDbTest, SchemaVersionFromGlobalConfig) {
    Startup().ReadSchemaVersion();
    EXPECT_EQ(Settings().DbVersion(), kDbSchemaVersion);
    // ' 410abc' reads as 410: the leading blank is skipped and the trailing letters are ignored. A
    // missing Version row gives 0, not the 300 kept when the database cannot be read.
    database->Exec(
        "UPDATE GlobalConfig SET gc_attr_value = ' 410abc' WHERE gc_attr_name = 'Version'");
    Startup().ReadSchemaVersion();
    EXPECT_EQ(Settings().DbVersion(), 410);
    database->Exec("DELETE FROM GlobalConfig WHERE gc_attr_name = 'Version'");
    Startup().ReadSchemaVersion();
    EXPECT_EQ(Settings().DbVersion(), 0);
}

TEST_P(ServiceStartupDbTest, DefaultsOfAFreshDatabase) {
    Settings().SetDbVersion(kDbSchemaVersion);
    EXPECT_TRUE(Startup().LoadSmtprConfig());
    SmtpSettings s = Settings().Smtp();
    EXPECT_EQ(s.serverPort, 6700);
    EXPECT_EQ(s.serverIp, "");
    EXPECT_EQ(s.listen, 1);
    EXPECT_EQ(s.authType, 3);
    EXPECT_EQ(s.keepLogDay, 7);
    EXPECT_EQ(s.eventKeepLogDay, 30);
    // The allow list admits local clients only.
    EXPECT_TRUE(IsPeerAdmitted(Settings().Receiver()->IpFilter(), s.listen, "127.0.0.1"));
    EXPECT_FALSE(IsPeerAdmitted(Settings().Receiver()->IpFilter(), s.listen, "192.0.2.7"));
}

TEST_P(ServiceStartupDbTest, ValuesAreConvertedAndBounded) {
    SetRows({{"ServerPort", "70000"},
             {"ServerIP", "1234567890123456"},  // 16 characters: too long
             {"AuthLoginId", std::string(64, 'i')},
             {"AuthLoginPwd", std::string(129, 'p')},
             {"AuthType", "  2x"},
             {"KeepLogDay", "abc"},
             {"serverport", "25"}});  // names compare with case
    EXPECT_TRUE(Startup().LoadSmtprConfig());
    SmtpSettings s = Settings().Smtp();
    // Worked results: port 70000 is kept as 16 bits (70000 - 65536 = 4464). A 16-character address
    // and a 129-character password come out empty, while a 64-character login is kept. '  2x'
    // reads as 2 and 'abc' as 0. The lowercase serverport row is not ServerPort and has no effect.
    EXPECT_EQ(s.serverPort, 4464);
    EXPECT_EQ(s.serverIp, "");
    EXPECT_EQ(s.authLoginId, std::string(64, 'i'));
    EXPECT_EQ(s.authLoginPwd, "");
    EXPECT_EQ(s.authType, 2);
    EXPECT_EQ(s.keepLogDay, 0);
}

TEST_P(ServiceStartupDbTest, ListRowsAreJudgedByTheListenValueBeforeThem) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> rows;
        bool localAdmitted;  // 127.0.0.1
        bool otherAdmitted;  // 192.0.2.7
    };
    const Case cases[] = {
        // Deny list after Listen 0: loaded, so the denied address is refused.
        {"deny after listen",
         {{"ServerPort", "25"}, {"Listen", "0"}, {"ListenDenyIPs", "a192.0.2.7"}},
         true,
         false},
        // Deny list before Listen 0: judged with the default 1 and skipped: nothing is denied.
        {"deny before listen",
         {{"ServerPort", "25"}, {"ListenDenyIPs", "a192.0.2.7"}, {"Listen", "0"}},
         true,
         true},
        // Allow list before Listen 1 (default 1 at that row): loaded.
        {"allow before listen",
         {{"ListenAllowIPs", "a192.0.2.7"}, {"Listen", "1"}, {"ServerPort", "25"}},
         false,
         true},
        // Listen 2: allow-list mode without a list loaded refuses everybody.
        {"listen 2",
         {{"ServerPort", "25"}, {"Listen", "2"}, {"ListenAllowIPs", "a127.0.0.1"}},
         false,
         false},
    };
    for (const auto& c : cases) {
        // Fresh parts for each case, so that every case's first Listen value is the default 1 and
        // no case inherits another's.
        StartupParts fresh;  // first load of fresh settings
        fresh.startup.InitFolders(database->Folder() + "/program");
        fresh.settings.SetConnString(database->ConnString());
        SetRows(c.rows);
        EXPECT_TRUE(fresh.startup.LoadSmtprConfig()) << c.name;
        auto receiver = fresh.settings.Receiver();
        EXPECT_EQ(receiver->AdmitsPeer("127.0.0.1"), c.localAdmitted) << c.name;
        EXPECT_EQ(receiver->AdmitsPeer("192.0.2.7"), c.otherAdmitted) << c.name;
    }
}

TEST_P(ServiceStartupDbTest, ReloadWithoutRowsChangesNothing) {
    SetRows({{"ServerPort", "2525"}, {"AuthType", "1"}});
    EXPECT_TRUE(Startup().LoadSmtprConfig());
    SetRows({});
    // With no rows the load returns false and keeps earlier values; with rows but no ServerPort
    // row it still returns false while applying those rows, so the result follows whether
    // ServerPort was seen.
    EXPECT_FALSE(Startup().LoadSmtprConfig());
    EXPECT_EQ(Settings().Smtp().serverPort, 2525);
    EXPECT_EQ(Settings().Smtp().authType, 1);
    SetRows({{"AuthType", "3"}});  // no ServerPort row: false, but the row is applied
    EXPECT_FALSE(Startup().LoadSmtprConfig());
    EXPECT_EQ(Settings().Smtp().authType, 3);
}

TEST_P(ServiceStartupDbTest, SendProcessRowsClearedFromVersion470) {
    database->Exec("INSERT INTO SendProcess (sp_cid, sp_pid) VALUES ('x', 1)");
    Settings().SetDbVersion(469);
    // SendProcess is cleared only from schema version 470: at 469 its row stays, at 470 the table
    // is emptied.
    EXPECT_TRUE(Startup().LoadSmtprConfig());
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendProcess"), "1");
    Settings().SetDbVersion(470);
    EXPECT_TRUE(Startup().LoadSmtprConfig());
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendProcess"), "0");
}

TEST_P(ServiceStartupDbTest, ErrorAfterTheRowsKeepsWhatWasApplied) {
    SetRows({{"ServerPort", "2600"}});
    // Without SendProcess, the clear step that version 470 runs fails after the rows were read, so
    // ServerPort is already applied and one error block is logged.
    database->Exec("DROP TABLE SendProcess");
    Settings().SetDbVersion(470);
    EXPECT_TRUE(Startup().LoadSmtprConfig());  // the ServerPort row had been seen
    EXPECT_EQ(Settings().Smtp().serverPort, 2600);
    std::string log = fixture->SysErr();
    EXPECT_EQ(Count(log, "Database Error: CAppConfig::LoadSmtprConfig\r\n\tCode = 80004005"), 1u)
        << log;
}

TEST_P(ServiceStartupDbTest, ErrorBeforeTheRowsAppliesNothing) {
    database->Exec("DROP TABLE SmtpConfig");
    // Without SmtpConfig the load fails before any row, so the port keeps the 6700 that the
    // settings start with.
    EXPECT_FALSE(Startup().LoadSmtprConfig());
    EXPECT_EQ(Settings().Smtp().serverPort, 6700);
    EXPECT_EQ(Count(fixture->SysErr(), "CAppConfig::LoadSmtprConfig"), 1u);
}

// Each test runs on SQLite and on PostgreSQL, and EngineName gives each run its name.
INSTANTIATE_TEST_SUITE_P(Engines, ServiceStartupDbTest,
                         ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const auto& info) {
                             return std::string(TestDatabase::EngineName(info.param));
                         });

}  // namespace
