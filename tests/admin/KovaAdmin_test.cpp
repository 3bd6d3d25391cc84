// The admin tool as operators and scripts use it: the real binary on a real database.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "log/EventLog.h"
#include "platform/LocalTime.h"
#include "platform/NamedSemaphore.h"
#include "support/RunProgram.h"
#include "support/TestDatabase.h"

namespace {

using testsupport::ProgramResult;
using testsupport::RunProgram;

using Engine = TestDatabase::Engine;

// Splits text at each newline. A last line without a trailing newline is dropped, and an empty
// text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
        lines.push_back(text.substr(start, at - start));
    return lines;
}

class KovaAdminTest : public ::testing::TestWithParam<Engine> {
protected:
    // Each case gets its own database folder and a settings file holding only the connection
    // string and the program folder.
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam(), false);
        config = database->Folder() + "/system.conf";
        std::ofstream(config) << "# test settings\nConn String=" << database->ConnString()
                              << "\nProgram Folder=" << database->Folder() << "\n";
    }
    ProgramResult Admin(std::vector<std::string> args) {
        // Every run points the kova-admin binary at this case's settings file; the command's own
        // arguments follow.
        args.insert(args.begin(), {std::string(KOVA_BIN_DIR) + "/kova-admin", "--config", config});
        return RunProgram(args);
    }

    std::unique_ptr<TestDatabase> database;
    std::string config;
};

TEST_P(KovaAdminTest, InitDbCreatesSchemaAndKeepsOperatorValues) {
    ProgramResult r = Admin({"init-db"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        database->Scalar("SELECT gc_attr_value FROM GlobalConfig WHERE gc_attr_name = 'Version'"),
        std::to_string(kDbSchemaVersion));
    EXPECT_EQ(database->Scalar(
                  "SELECT s_attr_value FROM SmtpConfig WHERE s_attr_name = 'ListenAllowIPs'"),
              "a127.0.0.1");
    ASSERT_EQ(Admin({"set-smtp", "ServerPort", "2525"}).status, 0);
    ASSERT_EQ(Admin({"set-global", "RelayCampaignKeepLogDay", "5"}).status, 0);
    // A second init-db on an existing schema must keep the values an operator set rather than
    // restore defaults.
    ASSERT_EQ(Admin({"init-db"}).status, 0);
    EXPECT_EQ(
        database->Scalar("SELECT s_attr_value FROM SmtpConfig WHERE s_attr_name = 'ServerPort'"),
        "2525");
    EXPECT_EQ(database->Scalar("SELECT gc_attr_value FROM GlobalConfig WHERE gc_attr_name = "
                               "'RelayCampaignKeepLogDay'"),
              "5");
    // A replaced setting keeps its place in the row order.
    EXPECT_EQ(
        database->Scalar("SELECT s_attr_name FROM SmtpConfig ORDER BY s_seq LIMIT 1 OFFSET 1"),
        "ServerPort");
}

TEST_P(KovaAdminTest, AddCampaignPrintsItsNumber) {
    ASSERT_EQ(Admin({"init-db"}).status, 0);
    // add-campaign takes an identifier, a type and a name, and prints the new campaign's number on
    // standard output.
    ProgramResult r =
        Admin({"add-campaign", "{0f8fad5b-d9cb-469f-a165-70867728950e}", "2", "Relay one"});
    ASSERT_EQ(r.status, 0) << r.err;
    // stoi reads the leading digits, so the trailing newline of the output does not matter.
    int cno = std::stoi(r.out);
    EXPECT_GE(cno, 1);
    r = Admin({"add-campaign", "--on", "--so-flag", "16", "{10000000-0000-0000-0000-000000000003}",
               "1", "Send"});
    ASSERT_EQ(r.status, 0) << r.err;
    CDbAccess db(database->ConnString());
    db.Open();
    int found = 0, type = 0;
    // The campaign was added in lower case and is looked up in upper case, and the lookup must
    // still find it.
    db.GetCampaignNo("{0F8FAD5B-D9CB-469F-A165-70867728950E}", found, type);
    EXPECT_EQ(found, cno);
    EXPECT_EQ(type, 2);
    RecordsetPtr on = db.SendCampaignOnSelectAll();
    ASSERT_NE(on, nullptr);
    EXPECT_EQ(on->GetInt("c_no"), std::stoi(r.out));
    EXPECT_EQ(db.SendLogGetFirstDate(cno), 0.0);  // its send-log table exists and is empty
    // --so-flag 16 must leave a nonzero so_flag on the campaign's row.
    EXPECT_NE(database->Scalar("SELECT so_flag FROM Campaign WHERE c_no = $1",
                               {int64_t{std::stoi(r.out)}}),
              "0");
}

TEST_P(KovaAdminTest, QueueAndEventsPrintTabSeparatedRows) {
    ASSERT_EQ(Admin({"init-db"}).status, 0);
    // An empty queue prints nothing, not even a header line.
    EXPECT_EQ(Admin({"queue"}).out, "");
    {
        CDbAccess db(database->ConnString());
        // A fixed clock gives the event row a known time, which the events line below expects as
        // 2026-05-01 08:30:05.
        db.SetClock([] { return platform::LocalTime{2026, 5, 5, 1, 8, 30, 5, 0}; });
        db.Open();
        // 4294967296 is 2^32, one past the largest 32-bit unsigned value, so the queue must store
        // and print it without truncation.
        db.SendQueueInsert(3, "{7c9e6679-7425-40de-944b-e07fc1f90ae7}", "f@x.com", "t@y.com",
                           platform::ToOleDate({2026, 12, 4, 24, 9, 30, 0, 0}), 0, 4294967296LL,
                           120, 300);
        // The Korean text checks that UTF-8 passes through the database and the tool's output
        // unchanged.
        db.EventLogInsert("SMTPR", "System", 1, "SMTP 수신 서비스가 시작되었습니다.", "");
        db.Close();
    }
    ProgramResult q = Admin({"queue"});
    ASSERT_EQ(q.status, 0) << q.err;
    // Fields come out tab-separated in insert order, the identifier in upper case and the date as
    // local time.
    EXPECT_EQ(q.out,
              "3\t{7C9E6679-7425-40DE-944B-E07FC1F90AE7}\tf@x.com\tt@y.com\t2026-12-24 "
              "09:30:00\t0\t4294967296\t120\t300\n");
    ProgramResult e = Admin({"events"});
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "2026-05-01 08:30:05\tSMTPR\tSystem\t1\tSMTP 수신 서비스가 시작되었습니다.\n");
}

// The send log with the class of each result, and the results counted by class: delivered
// and failed from the send log, deferred from the rows waiting for another attempt.
TEST_P(KovaAdminTest, SendLogShowsClassesAndCountsThemInAStableOrder) {
    ASSERT_EQ(Admin({"init-db"}).status, 0);
    ProgramResult added =
        Admin({"add-campaign", "{0f8fad5b-d9cb-469f-a165-70867728950e}", "2", "Relay one"});
    ASSERT_EQ(added.status, 0) << added.err;
    const int cno = std::stoi(added.out);
    const std::string table = "SendLog_" + std::to_string(cno);
    // A row written before classes (NULL), then classed ones in an order unlike the summary's.
    const std::vector<std::tuple<int, const char*, std::optional<std::string>>> rows = {
        {550, "550 old", std::nullopt},
        {421, "421 4.7.0 gave up after 3 attempts: rate limited", "blocked"},
        {550, "550 5.1.1 user unknown", "invalid-recipient"},
        {250, "250 2.0.0 Ok", "delivered"},
        {552, "552 5.2.2 mailbox full", "mailbox-full"},
        {550, "550 5.1.1 no such user", "invalid-recipient"},
        {250, "250 ok", "delivered"}};
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& [code, text, replyClass] = rows[i];
        // Writes straight into the campaign's send-log table, SendLog_ plus its number, so that a
        // row can have a NULL class.
        database->Exec("INSERT INTO " + table +
                           " (sl_time, sl_msgid, sl_toaddr, sl_result, sl_desc, sl_class) VALUES "
                           "('2026-05-01 08:30:05', 'm', $1, $2, $3, $4)",
                       {"r" + std::to_string(i) + "@example.org", int64_t{code}, std::string(text),
                        replyClass ? DbParam(*replyClass) : DbParam(nullptr)});
    }
    {
        CDbAccess db(database->ConnString());
        db.Open();
        // Three queue rows with flags 0, 1 and 2 (the sixth argument); their identifiers differ
        // only in the last digit.
        for (int i = 0; i < 3; ++i)
            db.SendQueueInsert(
                cno, "{7c9e6679-7425-40de-944b-e07fc1f90ae" + std::to_string(i) + "}", "f@x.com",
                "t" + std::to_string(i) + "@y.com", 46000.0, i, 0, 10, 20);
        db.Close();
    }
    // Waiting after one attempt each: one was never tried (flag 0) and is not counted.
    database->Exec("UPDATE SendQueue SET sq_class = 'server-trouble' WHERE sq_flag = 1");
    database->Exec("UPDATE SendQueue SET sq_class = 'blocked' WHERE sq_flag = 2");

    ProgramResult list = Admin({"sendlog", std::to_string(cno)});
    ASSERT_EQ(list.status, 0) << list.err;
    const std::vector<std::string> lines = Lines(list.out);
    // One output line per send-log row, in table order.
    ASSERT_EQ(lines.size(), rows.size());
    // A NULL class prints as "-".
    EXPECT_EQ(lines[0], "2026-05-01 08:30:05\tm\tr0@example.org\t550\t550 old\t-");
    EXPECT_EQ(lines[2],
              "2026-05-01 08:30:05\tm\tr2@example.org\t550\t550 5.1.1 user unknown\t"
              "invalid-recipient");

    ProgramResult summary = Admin({"sendlog", std::to_string(cno), "--summary"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    // Worked from the rows above. Delivered: 2. Failed: two invalid-recipient, one mailbox-full,
    // the 421 blocked row and the NULL row, 5 in all. Deferred: the flag-1 and flag-2 queue rows.
    // Classes follow a fixed order, not the insert order, with "-" last before the total.
    EXPECT_EQ(summary.out,
              "class               delivered     failed   deferred\n"
              "delivered                   2          0          0\n"
              "invalid-recipient           0          2          0\n"
              "mailbox-full                0          1          0\n"
              "blocked                     0          1          1\n"
              "server-trouble              0          0          1\n"
              "-                           0          1          0\n"
              "total                       2          5          2\n");
    // A campaign without a send log or rows: the head and a total of nothing.
    summary = Admin({"sendlog", "9999", "--summary"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(summary.out,
              "class               delivered     failed   deferred\n"
              "total                       0          0          0\n");
    // An option that sendlog does not take must make the command fail.
    EXPECT_NE(Admin({"sendlog", "1", "--header"}).status, 0);
}

// The test plays the service: it takes the signal, reads and consumes the row and writes
// an event row, which the tool then prints.
TEST_P(KovaAdminTest, CommandWaitsForTheServiceAndPrintsItsEventRow) {
    ASSERT_EQ(Admin({"init-db"}).status, 0);
    // An event of this test's own: tests running in parallel must not take each other's signal.
    const std::string eventName = "/KM4_COMMAND_EVENT_admin_" + std::to_string(::getpid());
    std::ofstream(config, std::ios::app) << "Command Event=" << eventName << "\n";
    platform::CNamedSemaphore event;
    // The semaphore is created before the tool runs, so the tool's signal has somewhere to go.
    ASSERT_TRUE(event.Create(eventName));
    std::string name, param1;
    bool param2Null = false;
    std::thread service([&] {
        // Waits at most 60 seconds. On a time-out the thread returns without writing anything, so
        // the checks below fail instead of hanging.
        if (event.WaitAndDrain(std::chrono::seconds(60)) !=
            platform::CNamedSemaphore::WaitResult::Signalled)
            return;
        CDbAccess db(database->ConnString());
        db.Open();
        RecordsetPtr rows = db.CommandQueueSelectPending();
        if (rows) {
            name = rows->GetString("cmd_name");
            param1 = rows->GetString("cmd_param1");
            param2Null = rows->IsNull("cmd_param2");
            WriteEventLog(db, kEventSource, "Config", kEventTypeInformation,
                          FormatEventText(kEventSenderStopped, param1.c_str()));
            // Finishes the command so it is no longer pending.
            db.CommandQueueFinish(rows->GetInt("cmd_id"), rows->IsNull("cmd_node"));
        }
        db.Close();
    });
    ProgramResult r =
        Admin({"command", "SMTP_STOP_SENDER", "{0f8fad5b-d9cb-469f-a165-70867728950e}"});
    // Joined before the checks, so the thread's writes to name, param1 and param2Null are visible,
    // and before the semaphore name is removed.
    service.join();
    platform::CNamedSemaphore::Unlink(eventName);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(name, "SMTP_STOP_SENDER");
    EXPECT_EQ(param1, "{0f8fad5b-d9cb-469f-a165-70867728950e}");
    // Only one parameter was given, so the second must be stored as NULL.
    EXPECT_TRUE(param2Null);
    // The tool prints the service's event row after its wait, with the Korean text and then its
    // English column. The match leaves out the leading time.
    EXPECT_NE(
        r.out.find(
            "\tSMTPR\tConfig\t1\t중단 요청에 의해 메일 발송 프로세스를 종료했습니다. "
            "(캠페인:{0f8fad5b-d9cb-469f-a165-70867728950e})\tThe sender process was ended on a "
            "stop request (campaign {0f8fad5b-d9cb-469f-a165-70867728950e}).\n"),
        std::string::npos)
        << r.out;
}

TEST_P(KovaAdminTest, ErrorsAreOneLineWithNonZeroStatus) {
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {{"no-such-command"}, "unknown command"},
        {{"set-smtp", "ServerPort"}, "wrong number of arguments"},
        {{"set-smtp", "ServerPort", "abc"}, "takes an integer"},
        {{"set-smtp", "Servreport", "25"}, "unknown SMTP setting"},
        {{"add-campaign", "not-a-guid", "2", "x"}, "not a campaign identifier"},
        {{"add-campaign", "{10000000-0000-0000-0000-000000000003}", "two", "x"},
         "TYPE must be a number"},
        {{"set-smtp", "ListenAllowIPs", "127.0.0.1;192.0.2.2"}, "must begin with a (address)"},
        {{"command", "FLUSH"}, "unknown command \"FLUSH\""},
        {{"delete"}, "name the rows: --message ID"},
        {{"hold", "--domain", "a.org", "--domain", "b.org"}, "--domain given twice"},
        {{"retry", "--campaign", "{10000000-0000-0000-0000-0000000000FF}"}, "no campaign"},
        {{"pause", "99"}, "no campaign has the number 99"},
        {{"progress", "not-a-campaign"}, "no campaign \"not-a-campaign\""},
    };
    // No schema yet: every command but init-db names the fix.
    ProgramResult noSchema = Admin({"queue"});
    // Before init-db, a command fails with status 1 and names init-db as the way out.
    EXPECT_EQ(noSchema.status, 1);
    EXPECT_NE(noSchema.err.find("database not initialised: run kova-admin init-db"),
              std::string::npos)
        << noSchema.err;
    ASSERT_EQ(Admin({"init-db"}).status, 0);
    // Each bad call must fail with a nonzero status and exactly one line on standard error
    // containing the expected words.
    for (const auto& c : cases) {
        ProgramResult r = Admin(c.args);
        EXPECT_NE(r.status, 0) << c.expected;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
    }
}

// Every case runs once on SQLite and once on PostgreSQL, and each run is named after its engine.
INSTANTIATE_TEST_SUITE_P(Engines, KovaAdminTest,
                         ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const auto& info) {
                             return std::string(TestDatabase::EngineName(info.param));
                         });

TEST(KovaAdminToolTest, HelpOnEveryCommandAndBadSettings) {
    std::string bin = std::string(KOVA_BIN_DIR) + "/kova-admin";
    ProgramResult r = RunProgram({bin, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("init-db"), std::string::npos);
    // Each command's --help must succeed and print that command's usage line.
    for (const char* command :
         {"init-db", "set-smtp", "set-global",   "add-campaign", "queue",     "events", "command",
          "status",  "settings", "show-message", "dkim",         "delete",    "hold",   "release",
          "retry",   "pause",    "resume",       "progress",     "campaigns", "sendlog"}) {
        r = RunProgram({bin, command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_NE(r.out.find(std::string("kova-admin [--config FILE] ") + command),
                  std::string::npos)
            << r.out;
    }
    // This SQLite test database is used only for its folder, which holds the settings files below.
    TestDatabase folder(Engine::SQLite, false);
    r = RunProgram({bin, "--config", folder.Folder() + "/missing.conf", "queue"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read the settings file"), std::string::npos) << r.err;
    std::ofstream(folder.Folder() + "/empty.conf") << "# nothing\n";
    r = RunProgram({bin, "--config", folder.Folder() + "/empty.conf", "queue"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("has no \"Conn String\""), std::string::npos) << r.err;
    // A socket directory that does not exist makes the PostgreSQL connection fail, and the tool
    // must report that in one line.
    std::ofstream(folder.Folder() + "/pg.conf")
        << "Conn String=host=/nonexistent-socket-dir port=1 dbname=x\n";
    r = RunProgram({bin, "--config", folder.Folder() + "/pg.conf", "queue"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("database error (PostgreSQL)"), std::string::npos) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
}

}  // namespace
