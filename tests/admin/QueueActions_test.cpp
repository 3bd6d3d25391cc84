/*
 * Tests, once per database engine (SQLite and PostgreSQL), that the admin queue actions confirm
 * before they change more than one row, and that each one that runs logs an event. SetUp builds a
 * fresh test database, opens a CDbAccess on its connection string, and adds campaign 3 with three
 * queued messages. Run feeds a typed answer through a string stream to RunQueueAction. A null
 * answer means no terminal is present. Run returns the prompt and the output as one string, so a
 * test can search both at once.
 */
#include "admin/QueueActions.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "db/DbAccess.h"
#include "support/TestDatabase.h"

namespace {

using Engine = TestDatabase::Engine;
using queuecontrol::Action;

class QueueActionsTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
        db = std::make_unique<CDbAccess>(database->ConnString());
        db->Open();
        // Campaign 3 is written before its queue rows, and every queue row is inserted under
        // campaign number 3, which is what the Hold and Release calls select by.
        database->Exec(
            "INSERT INTO Campaign (c_no, c_id, c_type, c_on) VALUES (3, "
            "'{00000000-0000-4000-8000-000000000003}', 2, 1)");
        // Two recipients are under example.org and one under example.net, so the domain filter
        // matches 2 of the 3 rows.
        for (const char* to : {"a@example.org", "b@example.org", "c@example.net"})
            db->SendQueueInsert(3, "{00000000-0000-4000-8000-000000000001}", "f@example.com", to,
                                0.0, 0, 0, 1, 1);
    }
    void TearDown() override {
        // Destroyed in the reverse order of creation: the access object first, then the test
        // database its connection string came from.
        db.reset();
        database.reset();
    }
    // Runs the action with answer typed at a terminal (or with none); what it printed.
    bool Run(Action action, admin::QueueActionOptions options, const char* answer, std::string& out,
             std::string& err) {
        // With no answer the input is empty, and the third field passed below says no terminal is
        // present.
        std::istringstream in(answer ? answer : "");
        std::ostringstream prompt, o, e;
        const bool done =
            admin::RunQueueAction(*db, action, options, {in, prompt, answer != nullptr}, o, e);
        // The prompt goes first, so a test can find the question and the result in one string.
        out = prompt.str() + o.str();
        err = e.str();
        return done;
    }
    // The count comes back as text, so callers compare against "3", not 3.
    std::string Rows() { return database->Scalar("SELECT COUNT(*) FROM SendQueue"); }

    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<CDbAccess> db;
};

// More than one row: asked at a terminal, refused without one unless --yes; one row: done.
TEST_P(QueueActionsTest, MoreThanOneRowIsConfirmedFirst) {
    std::string out, err;
    admin::QueueActionOptions byDomain{.domain = "EXAMPLE.ORG"};
    // No terminal and no --yes, so the two-row delete is refused before any row is touched.
    EXPECT_FALSE(Run(Action::Delete, byDomain, nullptr, out, err));
    EXPECT_NE(err.find("no terminal to confirm it: run it again with --yes"), std::string::npos)
        << err;
    // The domain is given in upper case and still matches the lower-case addresses, so the prompt
    // counts 2 rows; answering "n" leaves all 3.
    EXPECT_FALSE(Run(Action::Delete, byDomain, "n\n", out, err));
    EXPECT_NE(out.find("delete 2 rows of the queue (domain EXAMPLE.ORG)? [y/N]"), std::string::npos)
        << out;
    EXPECT_NE(err.find("nothing changed"), std::string::npos) << err;
    EXPECT_EQ(Rows(), "3");
    EXPECT_TRUE(Run(Action::Delete, byDomain, "y\n", out, err)) << err;
    EXPECT_NE(out.find("2 rows deleted (domain EXAMPLE.ORG)."), std::string::npos) << out;
    EXPECT_EQ(Rows(), "1");
    // Only one row is left, so Hold runs without a terminal and without --yes.
    EXPECT_TRUE(Run(Action::Hold, {.campaign = "3"}, nullptr, out, err)) << err;
    EXPECT_EQ(out, "1 row held (campaign 3).\n");
    admin::QueueActionOptions all{.campaign = "3", .yes = true};
    EXPECT_TRUE(Run(Action::Release, all, nullptr, out, err)) << err;
    EXPECT_EQ(out, "1 row released (campaign 3).\n");
    // Every action that ran wrote its event row; the refused and declined ones none.
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM EventLog WHERE el_source = 'ADMIN'"), "3");
    EXPECT_EQ(database->Scalar("SELECT el_desc FROM EventLog WHERE el_source = 'ADMIN' AND "
                               "el_desc LIKE '%delete%'"),
              "kova-admin delete: 2 rows deleted (domain EXAMPLE.ORG)");
}

// Each instance is named after its engine, so a failure shows which database it came from.
INSTANTIATE_TEST_SUITE_P(Engines, QueueActionsTest,
                         ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const auto& info) {
                             return std::string(TestDatabase::EngineName(info.param));
                         });

}  // namespace
