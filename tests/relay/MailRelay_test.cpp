/*
 * Tests CMailRelay through both ways a message enters it: the session form, which takes the SMTP
 * data with its dot stuffing, and the internal form, which takes sender, one recipient and text
 * that ends at a NUL. InitializeMessage checks the addresses and headers, resolves any campaign
 * header through a shared CCampaignCache, and builds the stored data. Relay then writes one
 * compressed record through the message store and inserts one SendQueue row per recipient, all
 * pointing at that record. Each fixture run creates a fresh database of one engine and a fresh
 * folder tree, and pins the time zone and the clock so dates come out the same every run.
 */
#include "relay/MailRelay.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "campaign/CampaignId.h"
#include "db/DbAccess.h"
#include "platform/Guid.h"
#include "relay/CampaignCache.h"
#include "relay/MessageStore.h"
#include "relay/RelayTestFolder.h"
#include "support/TestDatabase.h"

namespace {

const std::string kRelayCampaign = "{6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
const std::string kSendCampaign = "{7B2C3D4E-5F6A-4B7C-9D8E-0F1A2B3C4D5E}";

// A fixed local time: Thursday 3 December 2026, 17:50:10, in a zone at UTC+9.
platform::LocalTime FixedNow() { return {2026, 12, 4, 3, 17, 50, 10, 0}; }

// Sets TZ to a fixed UTC+9 zone for the life of the object, so the offset the relay writes into a
// Date line is always +0900, then puts back whatever TZ was before, or removes it if there was
// none.
class ZoneGuard {
public:
    ZoneGuard() {
        const char* old = getenv("TZ");
        m_had = old != nullptr;
        if (old) m_old = old;
        setenv("TZ", "Asia/Seoul", 1);
        // The C library reads TZ only when tzset runs, so without this call the new zone would not
        // reach the local time conversions.
        tzset();
    }
    ~ZoneGuard() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        // Calling tzset again makes later tests see the restored zone rather than Seoul.
        tzset();
    }

private:
    // Tells the destructor whether to restore m_old or to unset TZ, because an empty saved string
    // cannot tell an unset TZ from an empty one.
    bool m_had = false;
    std::string m_old;
};

// Runs every TEST_P once per database engine named in the instantiation below.
class MailRelayTest : public ::testing::TestWithParam<TestDatabase::Engine> {
protected:
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
        db = std::make_unique<CDbAccess>(database->ConnString());
        db->Open();
        // Creates two campaigns that share a parent and writes their numbers into relayCno and
        // sendCno, which later checks compare with what the relay reports.
        db->CreateRelayCampaign(kRelayCampaign, "{860D135E-4BB9-4FCB-97A4-53FDC420ED47}", "relay",
                                "", relayCno);
        db->CreateRelayCampaign(kSendCampaign, "{860D135E-4BB9-4FCB-97A4-53FDC420ED47}", "send", "",
                                sendCno);
        // The connection is closed again before any test runs, so a test that asserts GetOpenCount
        // is 0 checks that Relay closed everything it opened.
        db->Close();
        // Changing the type of the second campaign is what makes its header give
        // kWrongCampaignType in InitializeMessageResults.
        database->Exec("UPDATE Campaign SET c_type = 1 WHERE c_no = " + std::to_string(sendCno));
    }

    // Session form with fixed session id "session-1" and peer, so activity log lines can be
    // matched by that id; recipients default to a single address.
    int Init(CMailRelay& relay, const std::string& body,
             std::vector<std::string> rcpts = {"r1@example.com"}) {
        return relay.InitializeMessage({campaigns, db.get()}, "session-1", "10.0.0.1",
                                       "sender@example.com", rcpts, body.data(), body.size());
    }

    struct Row {
        std::string msgid, from, to, schedule;
        int64_t cno, position, length, size;
    };
    // Reads back every queue row, sorted by recipient so rows[0] is the lowest address; a NULL
    // text column becomes "" and a NULL number becomes 0 before stoll.
    std::vector<Row> Rows() {
        std::vector<Row> rows;
        DbResult r = database->Exec(
            "SELECT sq_cno, sq_msgid, sq_fromaddr, sq_toaddr, sq_schedule, sq_position, sq_length, "
            "sq_msgsize FROM SendQueue ORDER BY sq_toaddr");
        // Columns are read by index in SELECT order: 0 is sq_cno, 1 to 4 are the texts and 5 to 7
        // the position, length and size.
        for (const auto& row : r.rows)
            rows.push_back({row[1].value_or(""), row[2].value_or(""), row[3].value_or(""),
                            row[4].value_or(""), std::stoll(row[0].value_or("0")),
                            std::stoll(row[5].value_or("0")), std::stoll(row[6].value_or("0")),
                            std::stoll(row[7].value_or("0"))});
        return rows;
    }

    // Declared first so the zone is set before any other member is built and restored only after
    // all of them are destroyed.
    ZoneGuard zone;
    RelayTestFolder folder;
    // Constructed from folder.logs, so folder must be declared above it; the cache lives as long
    // as the fixture and is shared by every relay a test makes.
    CCampaignCache campaigns{folder.logs};
    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<CDbAccess> db;
    int relayCno = 0, sendCno = 0;
};

// Carries its own Date line, so the relay adds none and a body built on kHead is stored with these
// headers unchanged.
const std::string kHead =
    "From: a@example.com\r\nTo: b@example.com\r\nDate: Thu, 3 Dec 2026 10:00:00 +0900\r\n";

struct InitCase {
    const char* label;
    std::string body;
    int result;
    std::string campaignId;  // "relay" = the relay campaign
};

TEST_P(MailRelayTest, InitializeMessageResults) {
    // Header names and campaign values are matched without regard to case, braces around the value
    // are optional, and a known campaign always comes back in upper-case braced form; the last
    // case starts with an empty line, so the From and To after it are body, not header.
    const std::vector<InitCase> cases = {
        {"no campaign header", kHead + "\r\nhello", CMailRelay::kReady, campaign::kNoCampaignId},
        {"lower case without braces",
         kHead + "X-KOVA-Campaign: 6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\r\n\r\nx",
         CMailRelay::kReady, kRelayCampaign},
        {"braced lower case",
         kHead + "x-kova-campaign: {6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}\r\n\r\nx",
         CMailRelay::kReady, kRelayCampaign},
        {"unknown campaign",
         kHead + "X-KOVA-Campaign: {00000000-1111-2222-3333-444444444444}\r\n\r\nx",
         CMailRelay::kUnknownCampaign, ""},
        {"not a uuid", kHead + "X-KOVA-Campaign: ../../etc\r\n\r\nx", CMailRelay::kUnknownCampaign,
         ""},
        {"campaign of another type", kHead + "X-KOVA-Campaign: " + kSendCampaign + "\r\n\r\nx",
         CMailRelay::kWrongCampaignType, ""},
        {"no From", "To: b@example.com\r\n\r\nx", CMailRelay::kInvalidHeader, ""},
        {"no To", "From: a@example.com\r\n\r\nx", CMailRelay::kInvalidHeader, ""},
        {"no header at all", "\r\nFrom: a\r\nTo: b\r\n", CMailRelay::kInvalidHeader, ""},
    };
    for (const auto& c : cases) {
        // A new relay for each case, so no state from one case leaks into the next.
        CMailRelay relay(folder.logs, FixedNow);
        EXPECT_EQ(Init(relay, c.body), c.result) << c.label << "\n" << folder.SysErr();
        // Campaign id and number are only defined once the message is ready; with no campaign
        // header the number stays 0.
        if (c.result == CMailRelay::kReady) {
            EXPECT_EQ(relay.GetCampaignId(), c.campaignId) << c.label;
            EXPECT_EQ(relay.GetCampaignNo(), c.campaignId == kRelayCampaign ? relayCno : 0)
                << c.label;
        }
    }
}

// Addresses are bounded in UTF-16 units as the receiver counts them: one of 128 two-byte
// characters (256 bytes) is kept whole, one unit more is refused, never cut or emptied.
TEST_P(MailRelayTest, AddressesAreStoredWholeOrRefused) {
    // Each pair of bytes is one two-byte UTF-8 character, so fits counts 126 + 2 = 128 UTF-16
    // units in 254 bytes and tooLong counts 129.
    std::string wide;
    for (int i = 0; i < 126; ++i) wide += "\xc3\xa9";
    const std::string fits = wide + "@x", tooLong = wide + "@xy";
    const std::string body = kHead + "\r\nhello";
    CMailRelay relay(folder.logs, FixedNow);
    ASSERT_EQ(relay.InitializeMessage({campaigns, db.get()}, "s", "10.0.0.1", fits, {fits},
                                      body.data(), body.size()),
              CMailRelay::kReady);
    EXPECT_EQ(relay.GetSender(), fits);
    EXPECT_EQ(relay.GetRecipients(), std::vector<std::string>{fits});
    // The oversized address is tried once as sender and once as recipient, and each time in both
    // the session form and the internal form.
    for (const auto& [sender, recipient] : {std::pair{tooLong, fits}, std::pair{fits, tooLong}}) {
        CMailRelay session(folder.logs, FixedNow), internal(folder.logs, FixedNow);
        EXPECT_EQ(session.InitializeMessage({campaigns, db.get()}, "s", "10.0.0.1", sender,
                                            {recipient}, body.data(), body.size()),
                  CMailRelay::kInvalidAddress);
        // Internal form: sender and one recipient are passed as plain strings, with no session id
        // or peer.
        EXPECT_EQ(internal.InitializeMessage({campaigns, db.get()}, sender, recipient, body.data(),
                                             body.size()),
                  CMailRelay::kInvalidAddress);
    }
}

TEST_P(MailRelayTest, DateLineAddedExactlyOnceAndDotsUnstuffed) {
    CMailRelay relay(folder.logs, FixedNow);
    // With no Date header a Date line built from FixedNow is put first; each line's leading dot is
    // dropped, so ".." becomes ".", "...x" becomes "..x" and a lone "." becomes an empty line, and
    // "last" gains a closing CR LF.
    std::string body = "From: a@example.com\r\nTo: b@example.com\r\n\r\n..\r\n...x\r\n.\r\nlast";
    ASSERT_EQ(Init(relay, body), CMailRelay::kReady);
    EXPECT_EQ(relay.GetData(),
              "Date: THU, 03 Dec 2026 17:50:10 +0900\r\n"
              "From: a@example.com\r\nTo: b@example.com\r\n\r\n.\r\n..x\r\n\r\nlast\r\n");

    // The CR LF cut with the final dot is the last line's own: the stored message keeps it,
    // so contents ending in empty lines arrive with all of them.
    const std::pair<std::string, std::string> bodies[] = {
        {"body", "body\r\n"},
        {"body\r\n", "body\r\n\r\n"},
        {"body\r\n\r\n", "body\r\n\r\n\r\n"},
        {"..", ".\r\n"},  // a lone dot line, stuffed
        {"\xe4\xf6\xfc 8-bit", "\xe4\xf6\xfc 8-bit\r\n"},
    };
    // Every body is stored with exactly one CR LF added at its end; bytes above 127 pass through
    // unchanged.
    for (const auto& [received, stored] : bodies) {
        CMailRelay dated(folder.logs, FixedNow);
        ASSERT_EQ(Init(dated, kHead + "\r\n" + received), CMailRelay::kReady);
        EXPECT_EQ(dated.GetData(), kHead + "\r\n" + stored);
    }

    // The internal form stores its text unchanged, up to a NUL.
    CMailRelay internal(folder.logs, FixedNow);
    std::string text = kHead + "\r\n..kept\r\n";
    // The NUL and everything after it must be left out of the stored text.
    text += '\0';
    text += "dropped";
    ASSERT_EQ(
        internal.InitializeMessage({campaigns, db.get()}, "s@x", "r@x", text.data(), text.size()),
        CMailRelay::kReady);
    // The doubled dot shows that the internal form does no dot unstuffing.
    EXPECT_EQ(internal.GetData(), kHead + "\r\n..kept\r\n");
    EXPECT_EQ(internal.GetSessionId(), relay::kInternalSessionId);
    EXPECT_EQ(internal.GetPeer(), relay::kInternalPeer);
}

TEST_P(MailRelayTest, CampaignLookupsAreCached) {
    CMailRelay first(folder.logs, FixedNow), second(folder.logs, FixedNow);
    std::string body = kHead + "X-KOVA-Campaign: " + kRelayCampaign + "\r\n\r\nx";
    ASSERT_EQ(Init(first, body), CMailRelay::kReady);
    // Once known, the campaign is answered from the cache even if the database changes.
    database->Exec("UPDATE Campaign SET c_type = 1 WHERE c_no = " + std::to_string(relayCno));
    // Passes only because the kind found for the first relay is kept in the shared cache; a new
    // lookup would now see type 1 and refuse the message.
    EXPECT_EQ(Init(second, body), CMailRelay::kReady);
}

TEST_P(MailRelayTest, ThreeRecipientsShareOneRecord) {
    CMailRelay relay(folder.logs, FixedNow);
    // The schedule carries seconds, which the expected time further down leaves out.
    std::string body = kHead + "X-KOVA-Campaign: " + kRelayCampaign +
                       "\r\nX-KOVA-Schedule: 2026-12-24 09:30:59\r\n\r\nHi";
    ASSERT_EQ(Init(relay, body, {"r1@example.com", "r2@example.com", "r3@example.com"}),
              CMailRelay::kReady);
    // Relay is given the open database and the campaigns folder that the message store writes
    // under.
    relay.Relay(*db, folder.Campaigns());
    EXPECT_EQ(db->GetOpenCount(), 0);
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    std::set<std::string> ids;
    for (const auto& row : rows) {
        EXPECT_EQ(row.cno, relayCno);
        // Every row points at the same position and length: one stored record for all three
        // recipients.
        EXPECT_EQ(row.position, rows[0].position);
        EXPECT_EQ(row.length, rows[0].length);
        // The row's size is the uncompressed length of the relayed data, which the reader checks
        // when it inflates the record.
        EXPECT_EQ(row.size, static_cast<int64_t>(relay.GetDataLength()));
        EXPECT_EQ(row.from, "sender@example.com");
        double schedule = 0;
        // The schedule column may come back as a database date text or as a plain number,
        // depending on the engine; both are turned into an OLE date.
        if (!DbTextToOleDate(row.schedule, schedule)) schedule = std::stod(row.schedule);
        // Expected time is 09:30 with no seconds, the same value ParseSchedule gives for
        // "2026-12-24 09:30".
        EXPECT_NEAR(schedule, platform::ToOleDate({2026, 12, 0, 24, 9, 30, 0, 0}), 1e-6)
            << row.schedule;
        // Without an X-KOVA-MsgID header each row gets its own identifier, so three rows give
        // three distinct ids.
        ids.insert(row.msgid);
        std::string back, error;
        ASSERT_TRUE(CMessageStoreReader::ReadRecord(
            CMessageStore::StorePath(folder.Campaigns(), kRelayCampaign), row.position, row.length,
            row.size, back, error))
            << error;
        EXPECT_EQ(back, relay.GetData());
    }
    EXPECT_EQ(ids.size(), 3u);
    EXPECT_EQ(rows[0].to, "r1@example.com");
    // The activity log names the session and the recipient of each added row; only the third is
    // checked.
    EXPECT_NE(folder.Activity().find("3,1,session-1,Added into the queue(r3@example.com)."),
              std::string::npos);
}

TEST_P(MailRelayTest, GivenMessageIdIsSharedByAllRows) {
    CMailRelay relay(folder.logs, FixedNow);
    // A lower-case identifier without braces: it is kept in lower case and wrapped in braces.
    std::string body = kHead + "X-KOVA-MsgID: 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\r\n\r\nHi";
    ASSERT_EQ(Init(relay, body, {"r1@x.com", "r2@x.com", "r3@x.com"}), CMailRelay::kReady);
    relay.Relay(*db, folder.Campaigns());
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    // 36 characters of UUID plus two braces.
    for (const auto& row : rows) EXPECT_EQ(row.msgid.size(), 38u);
    EXPECT_EQ(rows[0].msgid, rows[1].msgid);
    EXPECT_EQ(rows[1].msgid, rows[2].msgid);
    EXPECT_EQ(relay.RowMessageId(), "{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}");
}

TEST_P(MailRelayTest, InsertFailureLeavesNoRowOfTheMessage) {
    // The database refuses the second recipient.
    if (GetParam() == TestDatabase::Engine::SQLite)
        database->Exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON SendQueue WHEN NEW.sq_toaddr = 'r2@x.com' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    else {
        // PostgreSQL needs a trigger function; the SQLite branch above raises the error in the
        // trigger body.
        database->Exec(
            "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN IF NEW.sq_toaddr = 'r2@x.com' "
            "THEN "
            "RAISE EXCEPTION 'refused'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
        database->Exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON SendQueue FOR EACH ROW EXECUTE FUNCTION "
            "refuse()");
    }
    CMailRelay relay(folder.logs, FixedNow);
    ASSERT_EQ(Init(relay, kHead + "\r\nHi", {"r1@x.com", "r2@x.com", "r3@x.com"}),
              CMailRelay::kReady);
    // Starts true so that only a completion call passing false can make the check below pass.
    bool outcome = true;
    relay.SetCompletion([&outcome](bool stored) { outcome = stored; });
    // The first recipient's insert has already succeeded when the second fails, so returning false
    // with no rows left means the inserts are undone together.
    EXPECT_FALSE(relay.Relay(*db, folder.Campaigns()));
    EXPECT_FALSE(outcome);
    EXPECT_EQ(db->GetOpenCount(), 0);
    // All rows of a message or none: a client told to retry must not leave half a message.
    EXPECT_TRUE(Rows().empty());
    std::string activity = folder.Activity();
    // The failure is logged once for the whole message; the search below starts past the first
    // match to prove there is no second one.
    size_t at = activity.find("3,19,session-1,Failed adding into the queue.");
    ASSERT_NE(at, std::string::npos) << activity << folder.SysErr();
    EXPECT_EQ(activity.find("Failed adding", at + 20), std::string::npos) << activity;
    // The database error itself goes to the system error log, tagged with the method that raised
    // it.
    EXPECT_NE(folder.SysErr().find("Database Error: CMailRelay::Relay"), std::string::npos);
}

TEST_P(MailRelayTest, AMessageQueuedAgainUnderItsKeyIsNotQueuedTwice) {
    // The second try of a batch whose commit went through unanswered, or of an uploaded batch
    // taken up again: the database holds the message, so it is stored, and no row is added.
    std::vector<bool> outcomes;
    // Both attempts use a fresh relay with the same recipients and the same intake key.
    for (int attempt = 0; attempt < 2; ++attempt) {
        CMailRelay relay(folder.logs, FixedNow);
        ASSERT_EQ(Init(relay, kHead + "\r\nHi", {"r1@x.com", "r2@x.com"}), CMailRelay::kReady);
        // The key names the source of the batch; a second Relay under the same key finds the
        // message already queued.
        relay.SetIntakeKey("xdata:{5B0E3C52-34B4-4D0B-9D6A-7A1B2C3D4E5F}.xdat:524");
        relay.SetCompletion([&outcomes](bool stored) { outcomes.push_back(stored); });
        EXPECT_TRUE(relay.Relay(*db, folder.Campaigns()));
    }
    // The second attempt still reports stored, so its caller treats it as done rather than
    // retrying forever.
    EXPECT_EQ(outcomes, (std::vector<bool>{true, true}));
    // Two rows from the first attempt and none from the second.
    EXPECT_EQ(Rows().size(), 2u);
    EXPECT_EQ(db->GetOpenCount(), 0);

    // Another message to the same recipients is another message.
    CMailRelay other(folder.logs, FixedNow);
    ASSERT_EQ(Init(other, kHead + "\r\nHi", {"r1@x.com", "r2@x.com"}), CMailRelay::kReady);
    EXPECT_TRUE(other.Relay(*db, folder.Campaigns()));
    // No intake key is set here, so the same recipients and text add two more rows.
    EXPECT_EQ(Rows().size(), 4u);
}

TEST_P(MailRelayTest, StoreFailureInsertsNothing) {
    // A file where the campaigns folder belongs: no folder can be made there.
    std::filesystem::remove_all(folder.Campaigns());
    // With a plain file at the campaigns path, the store cannot create the campaign folder, so the
    // record write fails before any row is inserted.
    std::ofstream(folder.Campaigns()) << "not a folder";
    CMailRelay relay(folder.logs, FixedNow);
    ASSERT_EQ(Init(relay, kHead + "\r\nHi"), CMailRelay::kReady);
    EXPECT_FALSE(relay.Relay(*db, folder.Campaigns()));
    EXPECT_TRUE(Rows().empty());
    EXPECT_NE(folder.Activity().find("3,19,session-1,Failed adding into the queue."),
              std::string::npos);
    // The store reports under the context the relay passes to it, with "::CreateFile" added.
    EXPECT_NE(folder.SysErr().find("CMailRelay::WriteMessage::CreateFile"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, MailRelayTest,
                         ::testing::Values(TestDatabase::Engine::SQLite,
                                           TestDatabase::Engine::PostgreSQL),
                         [](const auto& info) {
                             // Names each instantiation after its engine, so a failure shows which
                             // database it ran on.
                             return std::string(TestDatabase::EngineName(info.param));
                         });

struct ScheduleCase {
    const char* value;
    bool valid;
    platform::LocalTime expected;
};

TEST(MailRelaySchedule, Parsing) {
    // Both separators may repeat and differ, leading spaces and trailing text are accepted, hour
    // and minute may be one digit and seconds are ignored; dates that do not exist, hour 24, a
    // three-digit hour, a five-digit year, letters and a date without a time are refused.
    const std::vector<ScheduleCase> cases = {
        {"2026-12-24 09:30:59", true, {2026, 12, 0, 24, 9, 30, 0, 0}},
        {"2026-12-24 09:30", true, {2026, 12, 0, 24, 9, 30, 0, 0}},
        {"  2026--12 24::7 5 trailing", true, {2026, 12, 0, 24, 7, 5, 0, 0}},
        {"2028-02-29 00:00", true, {2028, 2, 0, 29, 0, 0, 0, 0}},
        {"24.12.2026", false, {}},
        {"2026-12-24", false, {}},
        {"2026-04-31 10:00", false, {}},
        {"2027-02-29 10:00", false, {}},
        {"2026-00-10 10:00", false, {}},
        {"2026-12-24 24:00", false, {}},
        {"2026-12-24 009:00", false, {}},
        {"20260-12-24 09:00", false, {}},
        {"ab-12-24 09:00", false, {}},
    };
    for (const auto& c : cases) {
        double ole = 0;
        // ole is only checked when the value is valid.
        EXPECT_EQ(CMailRelay::ParseSchedule(c.value, ole), c.valid) << c.value;
        if (c.valid) {
            EXPECT_DOUBLE_EQ(ole, platform::ToOleDate(c.expected)) << c.value;
        }
    }
}

TEST(MailRelaySchedule, InvalidValueSchedulesNow) {
    // Needs no database: the message names no campaign.
    RelayTestFolder folder;
    // The connection string is never opened; the test passes only because a message with no
    // campaign header needs no database lookup.
    CDbAccess db("sqlite:/nonexistent/never-opened.db");
    CCampaignCache campaigns(folder.logs);
    CMailRelay relay(folder.logs, FixedNow);
    std::string body = kHead + "X-KOVA-Schedule: 24.12.2026\r\n\r\nx";
    ASSERT_EQ(relay.InitializeMessage({campaigns, &db}, "s", "p", "a@x", {"b@x"}, body.data(),
                                      body.size()),
              CMailRelay::kReady);
    // An unusable X-KOVA-Schedule does not refuse the message: the schedule falls back to the
    // clock's current time, seconds included.
    EXPECT_DOUBLE_EQ(relay.GetSchedule(), platform::ToOleDate(FixedNow()));
}

TEST(MailRelayDotStuffing, Cases) {
    // Only a dot at the start of the input or right after a CR LF is removed; after a bare LF or a
    // bare CR, or inside a line, dots stay, and a NUL ends the input, so the 8-byte case gives
    // just "ab".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\r\n..\r\nb", "a\r\n.\r\nb"},
        {"a\r\n.b", "a\r\nb"},
        {"..first", ".first"},
        {"a\n..b", "a\n..b"},
        {"a\r..b", "a\r..b"},
        {"x.y\r\n", "x.y\r\n"},
        {std::string("ab\0\r\n..c", 8), "ab"},
    };
    for (const auto& [in, out] : cases) {
        std::string result;
        // The result is written into the out string rather than returned.
        CMailRelay::RemoveDotStuffing(in.data(), in.size(), result);
        EXPECT_EQ(result, out) << in;
    }
}

TEST(MailRelayMessageId, Rules) {
    RelayTestFolder folder;
    CDbAccess db("sqlite:/nonexistent/never-opened.db");
    CCampaignCache campaigns(folder.logs);
    // Builds a ready relay for one extra header and returns it owned, so RowMessageId can be
    // called after the lambda ends.
    auto idFor = [&](const std::string& header) {
        auto relay = std::make_unique<CMailRelay>(folder.logs, FixedNow);
        std::string body = kHead + header + "\r\nx";
        EXPECT_EQ(
            relay->InitializeMessage({campaigns, &db}, "s@x", "r@x", body.data(), body.size()),
            CMailRelay::kReady);
        return relay;
    };
    std::unique_ptr<CMailRelay> none = idFor("");
    // With no usable identifier, each call makes a new one, so two calls never match.
    EXPECT_NE(none->RowMessageId(), none->RowMessageId());
    EXPECT_TRUE(platform::IsBracedGuid(none->RowMessageId()));
    // A braced upper-case GUID is kept exactly as given.
    EXPECT_EQ(idFor("X-KOVA-MsgID: {0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}\r\n")->RowMessageId(),
              "{0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}");
    // Too short to be one: a new identifier per row.
    std::unique_ptr<CMailRelay> shortId = idFor("X-KOVA-MsgID: abc\r\n");
    EXPECT_TRUE(platform::IsBracedGuid(shortId->RowMessageId()));
    // 36 characters or more but no UUID: no usable identifier, so each row gets a new one.
    std::unique_ptr<CMailRelay> bad =
        idFor("X-KOVA-MsgID: zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz\r\n");
    // The header is the length of a UUID but its characters are not hex, so it is treated like a
    // missing one.
    EXPECT_TRUE(platform::IsBracedGuid(bad->RowMessageId()));
}

}  // namespace
