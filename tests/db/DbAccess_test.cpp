#include "db/DbAccess.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "campaign/CampaignId.h"
#include "db/DbConnection.h"
#include "db/DbErrorCodes.h"
#include "db/DbSchema.h"
#include "db/NodeRegistry.h"
#include "log/LogFile.h"
#include "platform/Guid.h"
#include "platform/LocalTime.h"
#include "support/TestDatabase.h"

namespace {

using Engine = TestDatabase::Engine;

constexpr const char* kCid = "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
constexpr const char* kMsgId = "{7C9E6679-7425-40DE-944B-E07FC1F90AE7}";

template <typename F>
uint32_t CodeOf(F&& f) {
    try {
        f();
    } catch (const CDbError& e) {
        return e.Code();
    }
    return 0;
}

class DbAccessTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
        db = std::make_unique<CDbAccess>(database->ConnString());
        db->Open();
    }
    void TearDown() override {
        db.reset();
        database.reset();
    }

    std::vector<std::vector<std::string>> Rows(RecordsetPtr rs,
                                               const std::vector<std::string>& columns) {
        std::vector<std::vector<std::string>> out;
        if (!rs) return out;
        for (; !rs->IsEOF(); rs->MoveNext()) {
            auto& row = out.emplace_back();
            for (const auto& c : columns)
                row.push_back(rs->IsNull(c) ? "<null>" : rs->GetString(c));
        }
        rs->Close();
        return out;
    }

    int AddCampaign(const std::string& id, int type, bool on, int soFlag = 0,
                    bool deleted = false) {
        std::string canonical;
        EXPECT_TRUE(platform::NormalizeGuid(id, canonical));
        return std::stoi(
            database->Scalar("INSERT INTO Campaign (c_id, c_type, c_name, so_flag, c_on, "
                             "c_deleted) VALUES ($1, $2, $3, $4, $5, $6) "
                             "RETURNING c_no",
                             {canonical, int64_t{type}, std::string("name ") + id.substr(1, 4),
                              int64_t{soFlag}, int64_t{on ? 1 : 0}, int64_t{deleted ? 1 : 0}}));
    }

    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<CDbAccess> db;
};

TEST(ConnectionStringTest, OnlyKnownFormsAreTaken) {
    // libpq's multi-host forms among them: a primary and its standbys, tried in turn.
    for (const char* known :
         {"sqlite:kova.db", "sqlite:/srv/kova.db", "postgresql://kova@db/kova",
          "postgres://db/kova", "host=/run/postgresql dbname=kova", "dbname = kova",
          "host=/sock/a,/sock/b port=5433,5434 dbname=kova target_session_attrs=read-write",
          "postgresql://kova:pw@db1:5433,db2:5434/kova?target_session_attrs=read-write"})
        EXPECT_EQ(ConnectionStringFormError(known), "") << known;
    // (string, what the message names of it): never more than a scheme, since the rest
    // may hold a password.
    const std::pair<const char*, const char*> unknown[] = {
        {"SQLite:kova.db", "\"SQLite:...\""},
        {"mysql://db/kova", "\"mysql:...\""},
        {"kova", nullptr},
        {"kova.db", nullptr},
        {"=x", nullptr},
        {"", nullptr},
        {"postgresq://kova:secret-pw@db/kova", "\"postgresq:...\""},
        {" kova:secret-pw@db", nullptr}};
    for (const auto& [text, named] : unknown) {
        const std::string error = ConnectionStringFormError(text);
        EXPECT_NE(error.find("use sqlite:PATH, a PostgreSQL URI"), std::string::npos) << text;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
        if (named)
            EXPECT_NE(error.find(named), std::string::npos) << error;
        else
            EXPECT_EQ(error.find('"'), std::string::npos) << error;
    }
}

TEST(ConnectionStringTest, SeveralHostsMustAskForAReadWriteSession) {
    // (string, whether kova-admin check warns)
    const std::pair<const char*, bool> cases[] = {
        {"sqlite:kova.db", false},
        {"host=/sock/a dbname=kova", false},
        {"dbname=kova", false},
        {"postgresql://db/kova", false},
        {"host=/sock/a,/sock/b port=5433,5434 dbname=kova target_session_attrs=read-write", false},
        {"host=a,b dbname=kova target_session_attrs=primary", false},
        {"postgresql://db1,db2/kova?target_session_attrs=read-write", false},
        {"host=/sock/a,/sock/b port=5433,5434 password=secret-pw dbname=kova", true},
        {"hostaddr=10.0.0.1,10.0.0.2 dbname=kova target_session_attrs=any", true},
        {"postgresql://kova:secret-pw@db1:5433,db2:5434/kova", true},
        {"host=a,b,c dbname=kova target_session_attrs=prefer-standby", true},
    };
    for (const auto& [text, warns] : cases) {
        const std::string warning = MultiHostWarning(text);
        EXPECT_EQ(!warning.empty(), warns) << text << ": " << warning;
        EXPECT_EQ(warning.find("secret"), std::string::npos) << warning;
    }
    EXPECT_NE(MultiHostWarning("host=a,b,c dbname=kova").find("names 3 hosts"), std::string::npos);
}

TEST_P(DbAccessTest, CancelEndsALockWaitAndEveryLaterOpen) {
    // Another writer holds the queue's lock; the insert would wait up to its 300 s time-out.
    CDbAccess holder(database->ConnString());
    holder.Open();
    holder.Connection().Begin();
    if (GetParam() == Engine::PostgreSQL)
        holder.Connection().Execute("LOCK TABLE SendQueue IN ACCESS EXCLUSIVE MODE", {}, false);
    db->Close();
    db->Open(60, 300);
    auto insert = std::async(std::launch::async, [&] {
        return CodeOf([&] {
            db->SendQueueInsert(0, kMsgId, "a@b.c", "d@e.f", platform::NowOleDate(), 0, 0, 1, 1);
        });
    });
    // The insert is waiting for the lock, not done, before the cancel comes.
    EXPECT_EQ(insert.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    db->Cancel();
    ASSERT_EQ(insert.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the cancel did not end the wait";
    EXPECT_NE(insert.get(), 0u);
    db->Close();
    EXPECT_NE(CodeOf([&] { db->Open(); }), 0u) << "a cancelled object opens no more";
    holder.Connection().Rollback();
    holder.Close();
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendQueue"), "0");
}

TEST_P(DbAccessTest, OpenCountFollowsOpenAndClose) {
    EXPECT_EQ(db->GetOpenCount(), 1);
    // A second Open of an open object is refused, as the connection object always did.
    EXPECT_EQ(CodeOf([&] { db->Open(); }), 0x800A0E79u);
    EXPECT_EQ(db->GetOpenCount(), 1);
    db->Close();
    EXPECT_EQ(db->GetOpenCount(), 0);
    db->Close();  // nothing to close: stays 0
    EXPECT_EQ(db->GetOpenCount(), 0);
    db->Open(30, 600);
    EXPECT_EQ(db->GetOpenCount(), 1);
}

TEST_P(DbAccessTest, ProcedureOnClosedObjectFails) {
    db->Close();
    EXPECT_EQ(CodeOf([&] { db->CommandQueueForgetOld(); }), dbcode::kObjectClosed);
}

TEST_P(DbAccessTest, ClosedConnectionIsKeptAndReused) {
    CDbConnection* first = &db->Connection();
    db->Close();
    db->Open();
    EXPECT_EQ(&db->Connection(), first);
}

TEST_P(DbAccessTest, SettingsRowsComeInSeedOrder) {
    auto rows = Rows(db->SmtpConfigSelectAll(), {"s_attr_name", "s_attr_value"});
    std::vector<std::vector<std::string>> expected = {{"ServerIP", ""},
                                                      {"ServerPort", "6700"},
                                                      {"Listen", "1"},
                                                      {"ListenAllowIPs", "a127.0.0.1"},
                                                      {"ListenDenyIPs", ""},
                                                      {"AuthType", "3"},
                                                      {"AuthLoginId", ""},
                                                      {"AuthLoginPwd", ""},
                                                      {"KeepLogDay", "7"},
                                                      {"EventKeepLogDay", "30"},
                                                      {"MaxXdataSize", "1073741824"},
                                                      {"MaxConnections", "2000"},
                                                      {"MaxConnectionsPerAddress", "200"},
                                                      {"MaxConnectionsPerNetwork", "500"}};
    EXPECT_EQ(rows, expected);
}

TEST_P(DbAccessTest, SchemaCreationIsIdempotentAndKeepsOperatorValues) {
    database->Exec("UPDATE SmtpConfig SET s_attr_value = '2525' WHERE s_attr_name = 'ServerPort'");
    database->Exec("UPDATE GlobalConfig SET gc_attr_value = '480' WHERE gc_attr_name = 'Version'");
    database->Exec("DELETE FROM SmtpConfig WHERE s_attr_name = 'AuthType'");
    CreateOrUpgradeSchema(*db);
    CreateOrUpgradeSchema(*db);
    EXPECT_EQ(
        database->Scalar("SELECT s_attr_value FROM SmtpConfig WHERE s_attr_name = 'ServerPort'"),
        "2525");
    EXPECT_EQ(
        database->Scalar("SELECT gc_attr_value FROM GlobalConfig WHERE gc_attr_name = 'Version'"),
        "480");
    // A missing default comes back, at the end of the list.
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SmtpConfig"), "14");
    EXPECT_EQ(Rows(db->SmtpConfigSelectAll(), {"s_attr_name"}).back()[0], "AuthType");
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM Campaign"), "1");
}

TEST_P(DbAccessTest, GlobalConfigReadsBoundName) {
    std::string value = "stale";
    EXPECT_TRUE(db->GetGlobalConfig("Version", value));
    EXPECT_EQ(value, std::to_string(kDbSchemaVersion));
    value = "stale";
    EXPECT_FALSE(db->GetGlobalConfig("NoSuchAttribute", value));
    EXPECT_EQ(value, "");
    // A name with quotes is data, never SQL.
    EXPECT_FALSE(db->GetGlobalConfig("x' OR '1'='1", value));
    EXPECT_EQ(value, "");
    database->Exec("INSERT INTO GlobalConfig VALUES ('Quote''s', 'ok')");
    EXPECT_TRUE(db->GetGlobalConfig("Quote's", value));
    EXPECT_EQ(value, "ok");
}

TEST_P(DbAccessTest, GlobalConfigValueIsBoundedTo260Characters) {
    std::string longValue;
    for (int i = 0; i < 300; ++i) longValue += "가";  // 3 bytes each: cut between characters
    database->Exec("INSERT INTO GlobalConfig VALUES ('Long', $1)", {longValue});
    std::string value;
    EXPECT_TRUE(db->GetGlobalConfig("Long", value));
    EXPECT_EQ(value.size(), 260u * 3);
}

TEST_P(DbAccessTest, EventRowsWithAndWithoutCampaign) {
    platform::LocalTime now{2026, 3, 2, 10, 9, 8, 7, 0};
    db->SetClock([&] { return now; });
    db->EventLogInsert("SMTPR", "System", 1, "SMTP 수신 서비스가 시작되었습니다.", "");
    db->EventLogInsert("SMTPR", "Launcher", 3, std::string(300, 'x'),
                       "{0f8fad5b-d9cb-469f-a165-70867728950e}");
    DbResult r = database->Exec(
        "SELECT el_time, el_source, el_category, el_type, el_desc, el_cid FROM EventLog ORDER BY "
        "el_no");
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_NEAR(std::stod(*r.rows[0][0]), platform::ToOleDate(now), 1e-8);
    EXPECT_EQ(*r.rows[0][1], "SMTPR");
    EXPECT_EQ(*r.rows[0][3], "1");
    EXPECT_EQ(*r.rows[0][4], "SMTP 수신 서비스가 시작되었습니다.");
    EXPECT_FALSE(r.rows[0][5].has_value());  // no campaign: NULL
    EXPECT_EQ(r.rows[1][4]->size(), 200u);   // cut to the parameter's 200 characters
    EXPECT_EQ(*r.rows[1][5], kCid);          // canonical text
    EXPECT_EQ(CodeOf([&] { db->EventLogInsert("SMTPR", "System", 1, "x", "not-a-guid"); }),
              dbcode::kTypeMismatch);
}

TEST_P(DbAccessTest, RemoveOldEventLogKeepsRecentDays) {
    platform::LocalTime t{2026, 1, 1, 4, 12, 0, 0, 0};
    db->SetClock([&] { return t; });
    db->EventLogInsert("SMTPR", "System", 1, "old", "");
    t.day = 20;
    db->EventLogInsert("SMTPR", "System", 1, "recent", "");
    t.day = 31;
    db->RemoveOldEventLog(30);  // cut-off 2026-01-01 12:00: both stay
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM EventLog"), "2");
    db->RemoveOldEventLog(15);  // cut-off 2026-01-16 12:00
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM EventLog"), "1");
    EXPECT_EQ(database->Scalar("SELECT el_desc FROM EventLog"), "recent");
}

// Two nodes on one database: a command for one node reaches that node alone and goes once it
// is carried out; one for every node stays until every live node has carried it out.
TEST_P(DbAccessTest, CommandsReachTheirNodeAndEveryLiveNode) {
    auto nodeAccess = [&](const char* node) {
        auto access = database->OpenAsNode(node);
        noderegistry::Beat(*access, 0, 1, "host");
        return access;
    };
    auto a = nodeAccess("a");
    auto b = nodeAccess("b");
    EXPECT_EQ(a->CommandQueueSelectPending(), nullptr);
    const int forAll = a->CommandQueueInsert("SMTP_SET_CONFIG", "", "");
    const int forB = a->CommandQueueInsert("SMTP_STOP_SENDER", "p", "", "b");
    const int forA = a->CommandQueueInsert("DELETE_CAMPAIGN", "", "", "a");
    auto pending = [](CDbAccess& access) {
        std::vector<std::string> names;
        for (RecordsetPtr rows = access.CommandQueueSelectPending(); rows && !rows->IsEOF();
             rows->MoveNext())
            names.push_back(rows->GetString("cmd_name") + (rows->IsNull("cmd_node") ? "*" : ""));
        return names;
    };
    EXPECT_EQ(pending(*a), (std::vector<std::string>{"SMTP_SET_CONFIG*", "DELETE_CAMPAIGN"}));
    EXPECT_EQ(pending(*b), (std::vector<std::string>{"SMTP_SET_CONFIG*", "SMTP_STOP_SENDER"}));
    a->CommandQueueFinish(forAll, true);
    a->CommandQueueFinish(forA, false);
    EXPECT_TRUE(pending(*a).empty());
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM CommandQueue"), "2");  // b has not run it
    b->CommandQueueFinish(forAll, true);
    b->CommandQueueFinish(forB, false);
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM CommandQueue"), "0");
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM CommandDone"), "0");

    // At start a node drops its own waiting commands and counts those for every node as done:
    // they were meant for the run that ended. The other node still gets them.
    a->CommandQueueInsert("SMTP_SET_CONFIG", "", "");
    a->CommandQueueInsert("DELETE_CAMPAIGN", "", "", "a");
    a->CommandQueueForgetOld();
    EXPECT_TRUE(pending(*a).empty());
    EXPECT_EQ(pending(*b), (std::vector<std::string>{"SMTP_SET_CONFIG*"}));
    // A node that is gone no longer holds a command for every node back.
    database->Exec("UPDATE NodeHeartbeat SET nh_seen = nh_seen - 3600 WHERE nh_node = 'b'");
    a->CommandQueueForgetOld();
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM CommandQueue"), "0");
}

TEST_P(DbAccessTest, StartUpClearsItsOwnNodesRowsAndOrphansOnlyWhenAlone) {
    auto a = database->OpenAsNode("a");
    for (const char* node : {"'a'", "'b'", "NULL"}) {
        database->Exec(
            std::string("INSERT INTO ConnectControl (cc_cid, cc_count, cc_node) VALUES ('x', 1, ") +
            node + ")");
        database->Exec(
            std::string("INSERT INTO SendProcess (sp_cid, sp_pid, sp_node) VALUES ('x', 12, ") +
            node + ")");
    }
    noderegistry::Beat(*database->OpenAsNode("b"), 0, 2, "host-b");
    a->ConnectControlDeleteOwn();
    a->SendProcessDeleteOwn();
    for (const char* table : {"ConnectControl", "SendProcess"})
        EXPECT_EQ(database->Scalar(std::string("SELECT COUNT(*) FROM ") + table), "2") << table;
    database->Exec("UPDATE NodeHeartbeat SET nh_seen = nh_seen - 3600");
    a->ConnectControlDeleteOwn();
    a->SendProcessDeleteOwn();
    EXPECT_EQ(database->Scalar("SELECT cc_node FROM ConnectControl"), "b");
    EXPECT_EQ(database->Scalar("SELECT sp_node FROM SendProcess"), "b");

    // Counts of the shared send limit go once their second is over.
    database->Exec(
        "INSERT INTO ShareSendLimit (ssl_domain, ssl_count, ssl_second) VALUES ('old.example', 3, "
        "1)");
    database->Exec(
        "INSERT INTO ShareSendLimit (ssl_domain, ssl_count, ssl_second) VALUES ('next.example', 3, "
        "99999999999)");
    a->ShareSendLimitClearStale();
    EXPECT_EQ(database->Scalar("SELECT ssl_domain FROM ShareSendLimit"), "next.example");
}

TEST_P(DbAccessTest, CampaignLookupIgnoresLetterCase) {
    int cno = -1;
    db->CreateRelayCampaign("{0f8fad5b-d9cb-469f-a165-70867728950e}", campaign::kNoCampaignId,
                            "릴레이", "", cno);
    EXPECT_GE(cno, 1);
    int found = -1, type = -1;
    db->GetCampaignNo(kCid, found, type);
    EXPECT_EQ(found, cno);
    EXPECT_EQ(type, 2);
    db->GetCampaignNo("{0f8fad5b-d9cb-469f-a165-70867728950e}", found, type);
    EXPECT_EQ(found, cno);
    // Unknown, deleted or malformed identifiers give -1 / 0.
    const std::string deleted = "{0F8FAD5B-D9CB-469F-A165-70867728950F}";
    int deletedNo = -1;
    db->CreateRelayCampaign(deleted, campaign::kNoCampaignId, "deleted", "", deletedNo);
    database->Exec("UPDATE Campaign SET c_deleted = 1 WHERE c_no = " + std::to_string(deletedNo));
    for (const std::string& unknown : {std::string("{11111111-2222-3333-4444-555555555555}"),
                                       deleted, std::string("not a guid"), std::string()}) {
        found = type = 7;
        db->GetCampaignNo(unknown, found, type);
        EXPECT_EQ(found, -1) << unknown;
        EXPECT_EQ(type, 0) << unknown;
    }
    db->GetCampaignNo(campaign::kNoCampaignId, found, type);
    EXPECT_EQ(found, 0);
    EXPECT_EQ(type, 2);
}

TEST_P(DbAccessTest, CreateRelayCampaignRefusesBadOrDuplicateIds) {
    int cno = -1;
    EXPECT_EQ(CodeOf([&] { db->CreateRelayCampaign("{nope}", "", "n", "", cno); }),
              dbcode::kTypeMismatch);
    EXPECT_EQ(cno, 0);
    db->CreateRelayCampaign(kCid, "", "n", "", cno);
    EXPECT_GE(cno, 1);
    EXPECT_EQ(CodeOf([&] { db->CreateRelayCampaign(kCid, "", "n", "", cno); }), dbcode::kFail);
    EXPECT_EQ(cno, 0);
}

TEST_P(DbAccessTest, CampaignListsByStateAndType) {
    int relayOn = AddCampaign("{10000000-0000-0000-0000-000000000001}", 2, true, 0x10);
    AddCampaign("{10000000-0000-0000-0000-000000000002}", 2, false);
    int sendOn = AddCampaign("{10000000-0000-0000-0000-000000000003}", 1, true);
    AddCampaign("{10000000-0000-0000-0000-000000000004}", 1, false);
    AddCampaign("{10000000-0000-0000-0000-000000000005}", 1, true, 0, true);  // deleted
    auto relay = Rows(db->RelayCampaignOnSelectAll(), {"c_no", "c_id"});
    ASSERT_EQ(relay.size(), 2u);
    EXPECT_EQ(relay[0][0], "0");
    EXPECT_EQ(relay[1][0], std::to_string(relayOn));
    auto send = Rows(db->SendCampaignOnSelectAll(), {"c_no", "c_id"});
    ASSERT_EQ(send.size(), 1u);
    EXPECT_EQ(send[0][0], std::to_string(sendOn));
    EXPECT_EQ(send[0][1], "{10000000-0000-0000-0000-000000000003}");
    auto byType = Rows(db->CampaignSelectByType(2), {"c_no", "so_flag"});
    ASSERT_EQ(byType.size(), 3u);
    EXPECT_EQ(byType[1], (std::vector<std::string>{std::to_string(relayOn), "16"}));
    auto names = Rows(db->CampaignSelectByType2(2), {"c_id", "c_name"});
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0][1], "Default relay campaign");
    EXPECT_EQ(db->CampaignSelectByType(7), nullptr);
}

TEST_P(DbAccessTest, DeletedCampaignsAreListedAndRemovedWithTheirQueue) {
    EXPECT_EQ(db->CampaignDeleteSelectAll(), nullptr);
    int gone = AddCampaign("{20000000-0000-0000-0000-000000000001}", 2, true, 0, true);
    int kept = AddCampaign("{20000000-0000-0000-0000-000000000002}", 2, true);
    db->SendQueueInsert(gone, kMsgId, "a@x", "b@y", 0.0, 0, 0, 10, 20);
    db->SendQueueInsert(kept, kMsgId, "a@x", "b@y", 0.0, 0, 0, 10, 20);
    auto rows = Rows(db->CampaignDeleteSelectAll(), {"c_id", "c_no"});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], std::to_string(gone));
    db->CampaignDeleteDelete(gone);
    db->CampaignDeleteDelete(kept);  // not marked: stays
    EXPECT_EQ(db->CampaignDeleteSelectAll(), nullptr);
    EXPECT_EQ(db->SendQueueGetCount(gone), 0);
    EXPECT_EQ(db->SendQueueGetCount(kept), 1);
}

TEST_P(DbAccessTest, SendLogTablePerCampaign) {
    EXPECT_EQ(db->SendLogGetFirstDate(42), 0.0);  // no table yet
    db->SendLogDelete(42, 50000.0);               // nothing to delete, no error
    db->CreateSendLogTable(42);
    db->CreateSendLogTable(42);  // idempotent
    EXPECT_EQ(db->SendLogGetFirstDate(42), 0.0);
    const double base = platform::ToOleDate({2026, 2, 0, 1, 0, 0, 0, 0});
    for (double offset : {0.5, 0.25, 2.0})
        database->Exec("INSERT INTO SendLog_42 (sl_time, sl_toaddr) VALUES ($1, 'x@y')",
                       {OleDateToDbText(base + offset)});
    EXPECT_NEAR(db->SendLogGetFirstDate(42), base + 0.25, 1e-8);
    db->SendLogDelete(42, base + 1.0);
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendLog_42"), "1");
    EXPECT_NEAR(db->SendLogGetFirstDate(42), base + 2.0, 1e-8);
    db->DropSendLogTable(42);
    db->DropSendLogTable(42);
    EXPECT_EQ(db->SendLogGetFirstDate(42), 0.0);
    EXPECT_EQ(CodeOf([&] { db->CreateSendLogTable(-1); }), dbcode::kInvalidArg);
}

TEST_P(DbAccessTest, SendQueueRowKeepsEveryColumn) {
    const double schedule = platform::ToOleDate({2026, 12, 4, 24, 9, 30, 0, 0});
    const int64_t position = 5'000'000'123LL;  // beyond 32 bits
    db->SendQueueInsert(7, "{7c9e6679-7425-40de-944b-e07fc1f90ae7}", "from@example.com",
                        "to@example.org", schedule, 3, position, 1234, 5678);
    DbResult r = database->Exec(
        "SELECT sq_cno, sq_msgid, sq_fromaddr, sq_toaddr, sq_schedule, sq_flag, sq_position, "
        "sq_length, sq_msgsize "
        "FROM SendQueue");
    ASSERT_EQ(r.rows.size(), 1u);
    auto& row = r.rows[0];
    EXPECT_EQ(*row[0], "7");
    EXPECT_EQ(*row[1], kMsgId);
    EXPECT_EQ(*row[2], "from@example.com");
    EXPECT_EQ(*row[3], "to@example.org");
    EXPECT_NEAR(std::stod(*row[4]), schedule, 1e-8);
    EXPECT_EQ(*row[5], "3");
    EXPECT_EQ(*row[6], "5000000123");
    EXPECT_EQ(*row[7], "1234");
    EXPECT_EQ(*row[8], "5678");
    EXPECT_EQ(db->SendQueueGetCount(7), 1);
    EXPECT_EQ(db->SendQueueGetCount(8), 0);
}

TEST_P(DbAccessTest, SendQueueRefusesBadValues) {
    EXPECT_EQ(CodeOf([&] { db->SendQueueInsert(1, "12345", "a@b", "c@d", 0.0, 0, 0, 1, 1); }),
              dbcode::kTypeMismatch);
    EXPECT_EQ(CodeOf([&] { db->SendQueueInsert(1, "", "a@b", "c@d", 0.0, 0, 0, 1, 1); }),
              dbcode::kInvalidArg);
    std::string longAddress = std::string(120, 'a') + "@example.com";
    EXPECT_EQ(CodeOf([&] { db->SendQueueInsert(1, kMsgId, "a@b", longAddress, 0.0, 0, 0, 1, 1); }),
              dbcode::kInvalidArg);
    EXPECT_EQ(db->SendQueueGetCount(1), 0);
}

TEST_P(DbAccessTest, BatchRowsAppearAtCommitAndAFailedRowFailsTheWholeBatch) {
    if (GetParam() == Engine::SQLite) {
        database->Exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON SendQueue WHEN NEW.sq_toaddr = 'bad@x.com' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    } else {
        database->Exec(
            "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.sq_toaddr = 'bad@x.com' "
            "THEN RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
        database->Exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON SendQueue FOR EACH ROW EXECUTE FUNCTION "
            "refuse()");
    }
    db->Close();
    // More rows than PostgreSQL sends between two collections of answers, so that a
    // refused row can fall before, across or after one of them.
    constexpr int kRows = 2100;
    auto count = [&] { return database->Scalar("SELECT COUNT(*) FROM SendQueue"); };
    // Runs a batch the way the relay worker does; returns the error code, 0 once committed.
    auto runBatch = [&](int badAt, const std::string& badTo, const std::string& badId, bool peek) {
        try {
            db->BeginBatch(60, 300);
            for (int i = 0; i < kRows; ++i) {
                db->Open(60, 300);
                try {
                    db->SendQueueInsert(1, i == badAt ? badId : kMsgId, "a@x.com",
                                        i == badAt ? badTo : "r" + std::to_string(i) + "@x.com",
                                        0.0, 0, i, 10, 20);
                } catch (...) {
                    db->Close();
                    throw;
                }
                db->Close();
            }
            if (peek) {
                EXPECT_EQ(count(), "0");  // nothing shows before the commit
            }
            db->CommitBatch();
        } catch (const CDbError& e) {
            db->RollbackBatch();
            return e.Code();
        }
        return 0u;
    };
    EXPECT_EQ(runBatch(-1, "", "", true), 0u);
    EXPECT_EQ(count(), std::to_string(kRows));
    EXPECT_EQ(database->Scalar("SELECT sq_toaddr FROM SendQueue WHERE sq_position = 1500"),
              "r1500@x.com");

    struct Case {
        int badAt;
        const char* to;
        const char* id;
        uint32_t code;
    };
    const Case cases[] = {
        {0, "bad@x.com", kMsgId, dbcode::kFail},          // refused by the server, first row
        {1500, "bad@x.com", kMsgId, dbcode::kFail},       // after answers were collected once
        {kRows - 1, "bad@x.com", kMsgId, dbcode::kFail},  // last row: known only at the commit
        {1700, "c@x.com", "not a guid", dbcode::kTypeMismatch},  // refused before sending
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.badAt);
        EXPECT_EQ(runBatch(c.badAt, c.to, c.id, false), c.code);
        EXPECT_FALSE(db->InBatch());
        EXPECT_EQ(db->GetOpenCount(), 0);
        EXPECT_EQ(count(), std::to_string(kRows));
        // The connection serves the next statement at once, inside and outside a batch.
        db->Open(60, 300);
        EXPECT_EQ(db->SendQueueGetCount(1), kRows);
        db->Close();
    }
    EXPECT_EQ(runBatch(-1, "", "", false), 0u);
    EXPECT_EQ(count(), std::to_string(2 * kRows));
}

TEST_P(DbAccessTest, SubmittedMessagesInBoundedBatches) {
    EXPECT_EQ(db->SendMessageSelectTop(), nullptr);
    std::string attachment("PK\0\x01\xff binary", 12);
    database->Exec(
        "INSERT INTO SendMessage (sm_cid, sm_msgid, sm_fromaddr, sm_toaddr, sm_subject, "
        "sm_schedule, "
        "sm_attach1_name, sm_attach1_data, sm_attach2_name) VALUES ($1, NULL, 'f@x', 't@y', "
        "'제목', $2, 'a.zip', $3, "
        "'b.txt')",
        {std::string(kCid), OleDateToDbText(46000.5), DbBlob{attachment}});
    for (int i = 0; i < 504; ++i)
        database->Exec("INSERT INTO SendMessage (sm_toaddr) VALUES ($1)",
                       {"r" + std::to_string(i) + "@y"});
    RecordsetPtr rs = db->SendMessageSelectTop();
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(rs->RowCount(), 500u);
    int first = rs->GetInt("sm_no");
    EXPECT_EQ(rs->GetString("sm_cid"), kCid);
    EXPECT_TRUE(rs->IsNull("sm_msgid"));
    EXPECT_EQ(rs->GetString("sm_subject"), "제목");
    EXPECT_NEAR(rs->GetDouble("sm_schedule"), 46000.5, 1e-8);
    EXPECT_EQ(rs->GetString("sm_attach1_data"), attachment);
    EXPECT_TRUE(rs->IsNull("sm_attach2_data"));
    int previous = first;
    for (rs->MoveNext(); !rs->IsEOF(); rs->MoveNext()) {
        EXPECT_GT(rs->GetInt("sm_no"), previous);
        EXPECT_TRUE(rs->IsNull("sm_schedule"));
        EXPECT_EQ(rs->GetDouble("sm_schedule"), 0.0);
        previous = rs->GetInt("sm_no");
    }
    rs->Close();
    db->SendMessageDelete(first);
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendMessage"), "504");
}

TEST_P(DbAccessTest, RecordsetReportsUnknownColumnAndEof) {
    database->Exec("INSERT INTO CommandQueue (cmd_name) VALUES ('X')");
    RecordsetPtr rs = db->CommandQueueSelectPending();
    ASSERT_NE(rs, nullptr);
    EXPECT_EQ(CodeOf([&] { rs->GetString("no_such_column"); }), 0x800A0CC1u);
    rs->MoveNext();
    EXPECT_TRUE(rs->IsEOF());
    EXPECT_EQ(CodeOf([&] { rs->GetString("cmd_name"); }), 0x800A0BCDu);
}

TEST_P(DbAccessTest, EngineErrorCarriesCodeSourceAndText) {
    database->Exec("DROP TABLE CommandQueue");
    try {
        db->CommandQueueSelectPending();
        FAIL() << "no error";
    } catch (const CDbError& e) {
        EXPECT_EQ(e.Code(), dbcode::kFail);
        EXPECT_EQ(e.ErrorMessage(), "Unspecified error");
        EXPECT_EQ(e.Source(), TestDatabase::EngineName(GetParam()));
        EXPECT_NE(e.Description().find_first_of("Cc"), std::string::npos) << e.Description();
        std::string report = CLogFile::FormatComError("CCommandProc::RunCommand", e);
        std::string head =
            "Database Error: CCommandProc::RunCommand\r\n\tCode = 80004005\r\n\tCode meaning = "
            "Unspecified error\r\n\tSource = " +
            e.Source() + "\r\n\tDescription = ";
        EXPECT_EQ(report.substr(0, head.size()), head);
        EXPECT_EQ(report.substr(report.size() - 2), "\r\n");
    }
    // The connection stays usable after a failed statement.
    EXPECT_EQ(CodeOf([&] { db->CommandQueueForgetOld(); }), dbcode::kFail);
    db->SendProcessDeleteOwn();
}

TEST_P(DbAccessTest, FailedOpenLeavesCountAtZero) {
    std::string bad = GetParam() == Engine::SQLite ? "sqlite:/nonexistent-folder/sub/kova.db"
                                                   : database->ConnString() + " user=nobody_at_all";
    CDbAccess other(bad);
    try {
        other.Open(2, 2);
        FAIL() << "opened";
    } catch (const CDbError& e) {
        EXPECT_EQ(e.Code(), dbcode::kFail);
        EXPECT_EQ(e.Source(), TestDatabase::EngineName(GetParam()));
        EXPECT_FALSE(e.Description().empty());
    }
    EXPECT_EQ(other.GetOpenCount(), 0);
    other.Close();
    EXPECT_EQ(other.GetOpenCount(), 0);
}

TEST_P(DbAccessTest, CommandTimeoutEndsALongWait) {
    db->Close();
    db->Open(5, 1);
    if (GetParam() == Engine::PostgreSQL) {
        EXPECT_EQ(CodeOf([&] { db->Connection().Execute("SELECT pg_sleep(5)", {}, false); }),
                  dbcode::kTimeout);
    } else {
        // Another connection holds the write lock; the busy time-out gives up after 1 s.
        auto holder = CDbConnection::Connect(database->ConnString(), 5);
        holder->Begin();
        EXPECT_EQ(CodeOf([&] { db->CommandQueueForgetOld(); }), dbcode::kTimeout);
        holder->Rollback();
    }
    db->CommandQueueForgetOld();
}

INSTANTIATE_TEST_SUITE_P(Engines, DbAccessTest,
                         ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const auto& info) {
                             return std::string(TestDatabase::EngineName(info.param));
                         });

TEST(DbAccessPostgresTest, BrokenConnectionIsReopenedOnNextOpen) {
    KOVA_REQUIRE_ENGINE(Engine::PostgreSQL);
    TestDatabase database(Engine::PostgreSQL);
    CDbAccess db(database.ConnString());
    db.Open();
    std::string pid = *db.Connection().Execute("SELECT pg_backend_pid()", {}, false).rows[0][0];
    db.Close();
    db.Open();  // pooled: the same server process
    EXPECT_EQ(*db.Connection().Execute("SELECT pg_backend_pid()", {}, false).rows[0][0], pid);
    db.Close();
    database.Exec("SELECT pg_terminate_backend($1::int)", {std::stoll(pid)});
    // Wait until the server process has gone; Open must notice and reconnect.
    for (int i = 0;
         i < 1500 && database.Scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = $1::int",
                                     {std::stoll(pid)}) != "0";
         ++i)
        usleep(20000);
    db.Open();
    EXPECT_NE(*db.Connection().Execute("SELECT pg_backend_pid()", {}, false).rows[0][0], pid);
    db.CommandQueueForgetOld();
}

// A listener on 127.0.0.1 that never accepts: the kernel completes the handshake and the
// client then waits for an answer that never comes, as with a server that has hung.
class SilentListener {
public:
    SilentListener() : m_fd(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(m_fd, 8) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { close(m_fd); }
    int Port() const { return m_port; }

private:
    int m_fd;
    int m_port = 0;
};

// conninfo with a host in front of its own: a multi-host string, tried in that order.
std::string WithHostInFront(const std::string& conninfo, const std::string& host, int port) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
    if (error) PQfreemem(error);
    if (!options) throw std::runtime_error("cannot parse the test server's connection string");
    std::string out;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        const std::string keyword = o->keyword;
        std::string value = o->val ? o->val : "";
        if (keyword == "host") value = host + "," + value;
        if (keyword == "port") value = std::to_string(port) + "," + value;
        if (keyword != "host" && keyword != "port" && value.empty()) continue;
        out += keyword + "='" + value + "' ";
    }
    PQconninfoFree(options);
    return out;
}

TEST(DbAccessPostgresTest, ASilentFirstHostCostsOnlyTheStringsConnectTimeout) {
    KOVA_REQUIRE_ENGINE(Engine::PostgreSQL);
    TestDatabase database(Engine::PostgreSQL);
    SilentListener silent;
    // The caller allows 120 s per host; the string's 2 s is what a failover needs.
    CDbAccess db(WithHostInFront(database.ConnString(), "127.0.0.1", silent.Port()) +
                 "connect_timeout=2");
    auto opened = std::async(std::launch::async, [&] {
        db.Open(120, 30);
        db.CommandQueueForgetOld();
        db.Close();
    });
    ASSERT_EQ(opened.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "the silent host was given the caller's time-out";
    EXPECT_NO_THROW(opened.get());
}

TEST(DbAccessSqliteTest, RelativePathIsTakenFromTheBaseFolder) {
    TestDatabase database(Engine::SQLite, false);
    {
        CDbAccess db(CDbTarget("sqlite:data/relative.db", database.Folder(), true));
        EXPECT_THROW(db.Open(), CDbError);  // the folder "data" does not exist
        std::filesystem::create_directories(database.Folder() + "/data");
        db.Open();
        CreateOrUpgradeSchema(db);
        db.Close();
    }
    EXPECT_TRUE(std::filesystem::exists(database.Folder() + "/data/relative.db"));
}

TEST(DbErrorTextTest, MessageTextOfCodes) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0x80004005, "Unspecified error"},        {0x80004003, "Invalid pointer"},
        {0x80040E31, "IDispatch error #3121"},    {0x80040200, "Unknown error 0x80040200"},
        {0x800A0E78, "Unknown error 0x800A0E78"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(DbErrorMessageText(code), text) << std::hex << code;
}

TEST(DbTimeTextTest, RoundTripsOleDates) {
    for (double ole : {0.0, 46000.5, 46386.395833333336, 2.000011574074074}) {
        double back = -1;
        ASSERT_TRUE(DbTextToOleDate(OleDateToDbText(ole), back));
        EXPECT_NEAR(back, ole, 1e-8);
    }
    double value = 0;
    EXPECT_TRUE(DbTextToOleDate("2026-12-24 09:30:00", value));
    EXPECT_EQ(OleDateToDbText(value), "2026-12-24 09:30:00.000");
    EXPECT_TRUE(DbTextToOleDate("2026-12-24 09:30:00.123456", value));
    EXPECT_EQ(OleDateToDbText(value), "2026-12-24 09:30:00.123");
    EXPECT_FALSE(DbTextToOleDate("yesterday", value));
    EXPECT_FALSE(DbTextToOleDate("2026-13-01 00:00:00", value));
}

// The forms the engines hand back, and text that only begins like one of them.
TEST(DbTimeTextTest, ReadsExactlyTheFormsOfTheEngines) {
    const auto local = [](std::time_t utc) {
        return OleDateToDbText(platform::ToOleDate(platform::ToLocalTime(utc)));
    };
    const std::time_t christmasUtc = 1798104600;  // 2026-12-24 09:30:00 UTC
    const std::vector<std::pair<std::string, std::string>> read = {
        {"2027-01-15", "2027-01-15 00:00:00.000"},
        {"2027-01-15 08:05", "2027-01-15 08:05:00.000"},
        {"2027-01-15T08:05:09.5", "2027-01-15 08:05:09.500"},
        {"2028-02-29 00:00:00", "2028-02-29 00:00:00.000"},
        {"2026-12-24 09:30:00Z", local(christmasUtc)},
        {"2026-12-24 09:30:00+00", local(christmasUtc)},
        {"2026-12-24 10:30:00.000+01:00", local(christmasUtc)},
        {"2026-12-24 04:00:00 -0530", local(christmasUtc)},
    };
    for (const auto& [text, expected] : read) {
        double value = -1;
        ASSERT_TRUE(DbTextToOleDate(text, value)) << text;
        EXPECT_EQ(OleDateToDbText(value), expected) << text;
    }
    for (const char* text :
         {"", "2027", "2027-01", "2027-1-15", "2027-01-15 ", "2027-01-15 8:05",
          "2027-01-15 08:05:09.", "2027-02-30", "2027-01-15 24:00:00", "4000-01-01 00:00:00 BC",
          "12027-01-15 00:00:00", "2027-01-15 08:05:09 garbage", "2027-01-15+01", "infinity"}) {
        double value = 0;
        EXPECT_FALSE(DbTextToOleDate(text, value)) << text;
    }
}

TEST(DbTimeTextTest, DateColumnsAreReadStrictly) {
    const std::vector<std::pair<std::string, std::optional<double>>> cases = {
        {"46000.5000000000", 46000.5}, {"47000", 47000.0},
        {"2027-01-15", 46402.0},       {"0", 0.0},
        {"1e308", std::nullopt},       {"inf", std::nullopt},
        {"nan", std::nullopt},         {"-1", std::nullopt},
        {"2958466", std::nullopt},     {"next tuesday", std::nullopt},
        {"2027-01", std::nullopt},     {"46000.5 ", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        CDbRecordset rows({"d"}, {{text}});
        double value = -1;
        EXPECT_EQ(rows.GetOleDate("d", value), expected.has_value()) << text;
        if (expected) {
            EXPECT_DOUBLE_EQ(value, *expected) << text;
        }
    }
    CDbRecordset null({"d"}, {{std::nullopt}});
    double value = 0;
    EXPECT_FALSE(null.GetOleDate("d", value));
}

}  // namespace
