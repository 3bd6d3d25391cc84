/*
 * Tests the event text table and WriteEventLog. EventText looks a template up by id,
 * FormatEventText fills in its values, and EventTextInEnglish maps a complete table text back to
 * its English meaning. WriteEventLog runs against each database engine and is checked for how it
 * treats the connection's open state and how it reports errors.
 */
#include "log/EventLog.h"

#include <gtest/gtest.h>

#include "db/DbAccess.h"
#include "support/TestDatabase.h"

namespace {

using Engine = TestDatabase::Engine;

TEST(EventTextTest, EnglishMeaningWithItsValues) {
    EXPECT_EQ(EventTextInEnglish(EventText(kEventServiceStarted)),
              "The SMTP receiving service started.");
    EXPECT_EQ(EventTextInEnglish(FormatEventText(kEventSenderNotCreated, 2, "{A}")),
              "Cannot start the sender process (error code 2, campaign {A}).");
    EXPECT_EQ(EventTextInEnglish(FormatEventText(kEventInvalidCommand, "FLUSH", "")),
              "An invalid command was given (command FLUSH, parameter 1 ).");
    // Only whole table texts translate. A text outside the table, or a table text with anything
    // appended, gives an empty string.
    EXPECT_EQ(EventTextInEnglish("SMTP settings reloaded (SIGHUP): every setting is in effect."),
              "");
    EXPECT_EQ(EventTextInEnglish(std::string(EventText(kEventServiceStarted)) + " and more"), "");
}

TEST(EventTextTest, TableHoldsTheTextsById) {
    EXPECT_STREQ(EventText(201), "SMTP 수신 서비스가 시작되었습니다.");
    EXPECT_STREQ(EventText(202), "SMTP 수신 서비스가 종료되었습니다.");
    EXPECT_STREQ(EventText(203), "SMTP 설정 정보가 적용되었습니다.");
    EXPECT_STREQ(EventText(204), "SMTP 설정 정보 적용이 실패했습니다.");
    EXPECT_STREQ(EventText(208), "");
    EXPECT_EQ(FormatEventText(205, 2, "{A}"), "메일 발송 프로세스를 생성할 수 없습니다. (오류코드:2, 캠페인:{A})");
    EXPECT_EQ(FormatEventText(206, "{B}"), "중단 요청에 의해 메일 발송 프로세스를 종료했습니다. (캠페인:{B})");
    EXPECT_EQ(FormatEventText(207, "smtp_set_config", ""),
              "잘못된 명령이 입력되었습니다. (캠페인:smtp_set_config, 파라미터1:)");
    EXPECT_EQ(FormatEventText(210, 13, "{C}"),
              "테스트 용 메일 발송 프로세스를 생성할 수 없습니다. (오류코드:13, 캠페인:{C})");
}

class EventLogTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
    }
    std::unique_ptr<TestDatabase> database;
};

// A CDbAccess passed in closed is opened for the write and closed again, leaving open count 0. The
// row gets no el_cid and has el_source 'SMTPR'.
TEST_P(EventLogTest, ClosedObjectIsOpenedAndClosedAgain) {
    CDbAccess db(database->ConnString());
    WriteEventLog(db, kEventSource, "System", kEventTypeInformation, EventText(kEventServiceStarted));
    EXPECT_EQ(db.GetOpenCount(), 0);
    EXPECT_EQ(database->Scalar("SELECT el_desc FROM EventLog"), EventText(kEventServiceStarted));
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM EventLog WHERE el_cid IS NULL AND el_source = 'SMTPR'"), "1");
}

// A connection the caller opened stays open at count 1. After the table is dropped, the write
// throws CDbError to that caller and still does not close the connection.
TEST_P(EventLogTest, OpenObjectStaysOpenAndErrorsReachTheCaller) {
    CDbAccess db(database->ConnString());
    db.Open();
    WriteEventLog(db, kEventSource, "Config", kEventTypeError, EventText(kEventConfigFailed));
    EXPECT_EQ(db.GetOpenCount(), 1);
    database->Exec("DROP TABLE EventLog");
    EXPECT_THROW(WriteEventLog(db, kEventSource, "Config", 1, "x"), CDbError);
    EXPECT_EQ(db.GetOpenCount(), 1);
}

// When WriteEventLog opens the connection itself, it catches failures such as a missing table or
// an unreachable file and closes the connection again.
TEST_P(EventLogTest, ErrorOnOwnConnectionIsSwallowed) {
    database->Exec("DROP TABLE EventLog");
    CDbAccess db(database->ConnString());
    EXPECT_NO_THROW(WriteEventLog(db, kEventSource, "System", 1, "x"));
    EXPECT_EQ(db.GetOpenCount(), 0);
    CDbAccess unreachable("sqlite:/nonexistent-folder/kova.db");
    EXPECT_NO_THROW(WriteEventLog(unreachable, kEventSource, "System", 1, "x"));
    EXPECT_EQ(unreachable.GetOpenCount(), 0);
}

// Names each instance by its engine, so a failing run shows which database it used.
INSTANTIATE_TEST_SUITE_P(Engines, EventLogTest, ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const auto& info) { return std::string(TestDatabase::EngineName(info.param)); });

}  // namespace
