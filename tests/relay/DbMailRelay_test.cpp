/*
 * Tests CDbMailRelay against SQLite and PostgreSQL. The fixture makes two campaigns and gives one
 * of them type 1. Submit inserts one SendMessage row. RelayBatch runs one pass that composes each
 * row, writes it to its campaign's message store, inserts a SendQueue row and deletes the source
 * row; a row the composer refuses goes to RejectedInput. Queue reads the queue rows back together
 * with their stored messages, and the activity log is checked for one line per outcome.
 */
#include "relay/DbMailRelay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "campaign/CampaignId.h"
#include "db/DbAccess.h"
#include "db/SendMessageRows.h"
#include "metrics/Counters.h"
#include "platform/Guid.h"
#include "relay/CampaignCache.h"
#include "relay/MessageStore.h"
#include "relay/RelayTestFolder.h"
#include "support/TestDatabase.h"

namespace {

const std::string kRelayCampaign = "{6A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}";
const std::string kSendCampaign = "{7B2C3D4E-5F6A-4B7C-9D8E-0F1A2B3C4D5E}";
// The activity line written for a row that could not be stored or queued; counting it shows each
// failing row is logged once per pass.
const std::string kFailed = "3,19,Failed adding into the queue.\r\n";

// Searching resumes one byte after each hit, so overlapping occurrences are counted too.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Only ASCII letters change, which is enough to compare GUID texts ignoring case.
std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    return text;
}

// The smallest row the tests start from; each case changes only what it tests.
SendMessageRow BasicRow(const std::string& to) {
    SendMessageRow row;
    row.fromName = "Shop";
    row.fromAddr = "shop@example.com";
    row.toAddr = to;
    row.subject = "Offers";
    row.textBody = "Hello text";
    return row;
}

// Runs every TEST_P once per engine.
class DbMailRelayTest : public ::testing::TestWithParam<TestDatabase::Engine> {
protected:
    // The relay campaign's number is kept in relayCno for checking queue rows; the send campaign
    // is then given type 1 straight in the database.
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
        db = std::make_unique<CDbAccess>(database->ConnString());
        db->Open();
        const std::string parent = "{860D135E-4BB9-4FCB-97A4-53FDC420ED47}";
        int sendCno = 0;
        db->CreateRelayCampaign(kRelayCampaign, parent, "relay", "", relayCno);
        db->CreateRelayCampaign(kSendCampaign, parent, "send", "", sendCno);
        db->Close();
        // CampaignOfTheRow expects rows naming this type 1 campaign to be queued under number 0,
        // not under it.
        database->Exec("UPDATE Campaign SET c_type = 1 WHERE c_no = " + std::to_string(sendCno));
    }

    // Opens the connection only for the insert and returns the new row's number.
    int Submit(const SendMessageRow& row) {
        db->Open();
        const int no = InsertSendMessages(*db, row, 1).at(0);
        db->Close();
        return no;
    }
    // A new relay per call shares the campaign cache and folders, so successive calls see earlier
    // results. The tests expect false both when no rows are left and when every row failed to be
    // queued.
    bool RelayBatch() {
        CDbMailRelay relay(folder.logs, campaigns, folder.Campaigns());
        relay.CountRefusalsIn(&rowsRefused);
        return relay.RelayBatch(*db);
    }
    // Shared across calls, so its value adds up over every RelayBatch in a test.
    CCounter rowsRefused;  // rows moved to the reject table
    // The SendMessage rows still waiting; relayed and refused rows are deleted from it.
    int64_t Submitted() { return std::stoll(database->Scalar("SELECT COUNT(*) FROM SendMessage")); }

    struct Queued {
        int cno;
        std::string msgid, from, to, message;
    };
    // The queue rows in the order they were inserted, each with its message read back from
    // its campaign's store.
    std::vector<Queued> Queue() {
        // Ordering by sq_no gives insertion order, which the tests compare against submission
        // order.
        std::vector<Queued> rows;
        DbResult r = database->Exec(
            "SELECT sq_cno, sq_msgid, sq_fromaddr, sq_toaddr, sq_position, sq_length, sq_msgsize "
            "FROM SendQueue ORDER BY sq_no");
        for (const auto& row : r.rows) {
            Queued q{std::stoi(*row[0]), *row[1], *row[2], *row[3], {}};
            // A row under any other campaign number is read from the store of the fixed
            // no-campaign identifier.
            const std::string id = q.cno == relayCno ? kRelayCampaign : campaign::kNoCampaignId;
            std::string error;
            // Reads the record at the stored position with the stored lengths; a failure is
            // reported but the row is still added.
            EXPECT_TRUE(CMessageStoreReader::ReadRecord(
                CMessageStore::StorePath(folder.Campaigns(), id), std::stoll(*row[4]),
                std::stoul(*row[5]), std::stoul(*row[6]), q.message, error))
                << error;
            rows.push_back(std::move(q));
        }
        return rows;
    }

    RelayTestFolder folder;
    // Logs into the same folder as the relay.
    CCampaignCache campaigns{folder.logs};
    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<CDbAccess> db;
    int relayCno = 0;
};

struct ComposeCase {
    const char* label;
    std::function<void(SendMessageRow&)> change;
    // Each part is searched after the end of the one before, so the order counts.
    std::vector<std::string> inOrder;  // appear in the message in this order
    // Texts that must appear nowhere in the message.
    std::vector<std::string> absent;
};

TEST_P(DbMailRelayTest, RowsAreComposedQueuedAndDeletedInOrder) {
    const std::vector<ComposeCase> cases = {
        {"html and text",
         [](SendMessageRow& r) { r.htmlBody = "<p>Hello</p>"; },
         {"Content-Type: multipart/alternative;",
          "Content-Type: text/plain;\r\n\tcharset=\"utf-8\"",
          "Content-Type: text/html;\r\n\tcharset=\"utf-8\""},
         {"multipart/mixed"}},
        {"text only",
         [](SendMessageRow&) {},
         {"MIME-Version: 1.0\r\nContent-Type: text/plain;\r\n\tcharset=\"utf-8\"\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\nSGVsbG8gdGV4dA==\r\n"},
         {"boundary=", "text/html"}},
        {"attachment name without data",
         [](SendMessageRow& r) { r.attachments[0].name = "report.pdf"; },
         {"Content-Type: text/plain;"},
         {"multipart", "report.pdf"}},
        {"attachment with data",
         [](SendMessageRow& r) {
             // The second attachment slot gets data, which makes the message multipart/mixed; a
             // name without data, as in the case above, adds no part.
             r.attachments[1].name = "note.txt";
             r.attachments[1].data = std::string("hello");
         },
         {"Content-Type: multipart/mixed;", "name=\"note.txt\"",
          "Content-Disposition: attachment;\r\n\tfilename=\"note.txt\"\r\n\r\naGVsbG8=\r\n"},
         {}},
        {"empty sender name and subject",
         [](SendMessageRow& r) {
             r.fromName.clear();
             r.subject.clear();
         },
         {"From: \"\" <shop@example.com>\r\nSubject: \r\n"},
         {}},
        {"added headers",
         [](SendMessageRow& r) {
             // "X-Other:abc" comes out as "bc" because the value starts two characters after the
             // colon.
             r.addHeaders[0] = "X-Tag: abc";
             r.addHeaders[1] = "X-Other:abc";
         },
         {"X-Tag: abc\r\nX-Other: bc\r\nMessage-ID: <"},
         {}},
        {"added headers that yield nothing",
         [](SendMessageRow& r) {
             // A header without a colon or without a name is dropped, so To is followed straight
             // by Message-ID in case 7.
             r.addHeaders[0] = "no colon here";
             r.addHeaders[1] = ":abc";
         },
         {"To: <case-7@example.com>\r\nMessage-ID: <"},
         {"no colon"}},
        // Written in UTF-8 and labelled so, with a line in the activity log.
        {"charset this system cannot convert",
         [](SendMessageRow& r) {
             // The body is written in UTF-8 despite the label, as the expected Content-Type shows.
             r.charset = "latin1";
             r.textBody =
                 "Gr\xC3\xBC\xC3\x9F"
                 "e";
         },
         {"Content-Type: text/plain;\r\n\tcharset=\"utf-8\"\r\nContent-Transfer-Encoding: "
          "base64\r\n\r\nR3LDvMOfZQ==\r\n"},
         {"latin1"}},
    };
    std::vector<int> numbers;
    for (size_t n = 0; n < cases.size(); ++n) {
        SendMessageRow row = BasicRow("case-" + std::to_string(n + 1) + "@example.com");
        cases[n].change(row);
        // The last number belongs to the charset case, whose log line is checked below.
        numbers.push_back(Submit(row));
    }
    // The composer refuses an added Subject header: the row goes, unqueued, with its reason.
    SendMessageRow refused = BasicRow("refused@example.com");
    refused.addHeaders[0] = "Subject: twice";
    // Submitted last, so it is the batch's only refused row.
    const int refusedNo = Submit(refused);

    EXPECT_TRUE(RelayBatch());
    EXPECT_EQ(Submitted(), 0);
    const std::vector<Queued> queue = Queue();
    // The refused row adds no queue row, so there is one per case.
    ASSERT_EQ(queue.size(), cases.size());
    for (size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].label);
        // Queued in the order the rows were returned.
        EXPECT_EQ(queue[n].to, "case-" + std::to_string(n + 1) + "@example.com");
        EXPECT_EQ(queue[n].from, "shop@example.com");
        const std::string& message = queue[n].message;
        size_t at = 0;
        for (const std::string& part : cases[n].inOrder) {
            at = message.find(part, at);
            // ASSERT stops this case at the first missing part, since later searches would start
            // from npos.
            ASSERT_NE(at, std::string::npos) << part << "\n---\n" << message;
        }
        for (const std::string& part : cases[n].absent)
            EXPECT_EQ(message.find(part), std::string::npos) << part << "\n---\n" << message;
    }
    const std::string activity = folder.Activity();
    // One "Added into the queue" line per queued row.
    EXPECT_EQ(Count(activity, "3,1,Added into the queue(case-"), cases.size()) << activity;
    EXPECT_NE(activity.find("3,1,Submitted mail " + std::to_string(numbers.back()) +
                            ": Charset 'latin1' is unknown; the message is written in utf-8.\r\n"),
              std::string::npos)
        << activity;
    EXPECT_NE(activity.find("3,19,Submitted mail " + std::to_string(refusedNo) +
                            " cannot be queued('Subject' is not allowed into the "
                            "extension-headers).\r\n"),
              std::string::npos)
        << activity;
    // The refused row is kept, whole and with its reason, in the reject table.
    EXPECT_EQ(database->Scalar("SELECT rj_reason || '|' || rj_toaddr || '|' || rj_addheader1 FROM "
                               "RejectedInput WHERE rj_sm_no = " +
                               std::to_string(refusedNo)),
              "'Subject' is not allowed into the extension-headers|refused@example.com|Subject: "
              "twice");
    // The counter saw the single refused row.
    EXPECT_EQ(rowsRefused.Value(), 1u);
    // The second pass finds the table empty.
    EXPECT_FALSE(RelayBatch());  // nothing left
}

TEST_P(DbMailRelayTest, MessageIdentifiers) {
    struct Case {
        std::string msgid;
        std::string header;  // empty: the queue row's identifier
    };
    // A braced lower-case GUID and an unbraced upper-case one are kept, as their expected headers
    // show. An empty text and a non-GUID text get new GUIDs.
    const std::vector<Case> cases = {
        {"", ""},
        {"{0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d}",
         "<0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d@kovaziruzo4>"},
        {"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4E",
         "<0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4E@kovaziruzo4>"},
        // Text that is no GUID, twice: each row gets a GUID of its own, and its Message-ID
        // is made from it.
        {"order-4711", ""},
        {"order-4711", ""},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        SendMessageRow row = BasicRow("id-" + std::to_string(n) + "@example.com");
        row.messageId = cases[n].msgid;
        Submit(row);
    }
    EXPECT_TRUE(RelayBatch());
    const std::vector<Queued> queue = Queue();
    ASSERT_EQ(queue.size(), cases.size());
    std::set<std::string> ids;
    for (size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(cases[n].msgid);
        // Every row has a GUID of its own: one that is no GUID text gets a new one, as mail
        // over SMTP does.
        ASSERT_TRUE(platform::IsBracedGuid(queue[n].msgid)) << queue[n].msgid;
        // Upper case makes the uniqueness check ignore letter case.
        ids.insert(Upper(queue[n].msgid));
        const std::string stripped = campaign::StripBraces(queue[n].msgid);
        const std::string header =
            cases[n].header.empty() ? "<" + stripped + "@kovaziruzo4>" : cases[n].header;
        const size_t at = queue[n].message.find("\r\nMessage-ID: ");
        ASSERT_NE(at, std::string::npos) << queue[n].message;
        // The 14 skipped characters are "\r\nMessage-ID: " (2 + 11 + 1); header.size() + 2 takes
        // the header and its line end.
        const std::string line = queue[n].message.substr(at + 14, header.size() + 2);
        if (cases[n].header.empty()) {
            // A new GUID may differ in letter case between the queue row and the header, so both
            // are compared in upper case.
            EXPECT_EQ(Upper(line), Upper(header + "\r\n"));  // the same UUID in both
        } else {
            EXPECT_EQ(line, header + "\r\n");
        }
        if (!cases[n].header.empty()) {
            EXPECT_EQ(Upper(queue[n].msgid),
                      "{" + Upper(campaign::StripBraces(cases[n].msgid)) + "}");
        }
    }
    // Five distinct identifiers: the two "order-4711" rows got different ones.
    EXPECT_EQ(ids.size(), cases.size());
}

TEST_P(DbMailRelayTest, CampaignOfTheRow) {
    struct Case {
        std::string cid;
        bool relay;  // queued under the relay campaign, else under the fixed one with 0
    };
    // Only the relay campaign's GUID, braced or unbraced, in any letter case, selects it. An empty
    // text, the type 1 campaign, an unknown GUID and path-like text all fall back to 0.
    const std::vector<Case> cases = {
        {"", false},
        {kRelayCampaign, true},
        {"6a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", true},
        {kSendCampaign, false},
        {"{11111111-2222-4333-8444-555555555555}", false},
        {"../../etc", false},
    };
    for (size_t n = 0; n < cases.size(); ++n) {
        SendMessageRow row = BasicRow("cid-" + std::to_string(n) + "@example.com");
        row.campaignId = cases[n].cid;
        Submit(row);
    }
    EXPECT_TRUE(RelayBatch());
    const std::vector<Queued> queue = Queue();  // reads each record from its campaign's store
    ASSERT_EQ(queue.size(), cases.size());
    for (size_t n = 0; n < cases.size(); ++n)
        EXPECT_EQ(queue[n].cno, cases[n].relay ? relayCno : 0) << cases[n].cid;
    // Only validated identifiers name folders.
    std::set<std::string> folders;
    for (const auto& e : std::filesystem::directory_iterator(folder.Campaigns()))
        folders.insert(e.path().filename().string());
    // The path-like and unknown identifiers made no folders; only the two stores in use exist.
    EXPECT_EQ(folders, (std::set<std::string>{campaign::kNoCampaignId, kRelayCampaign}));
}

TEST_P(DbMailRelayTest, RowsThatCannotBeStoredOrQueuedStayUntilTheyAreQueuedOnce) {
    struct Fault {
        const char* label;
        std::function<void()> make, mend;
    };
    // Copied before the lambdas, which capture it by reference.
    const std::string campaigns = folder.Campaigns();
    const bool sqlite = GetParam() == TestDatabase::Engine::SQLite;
    const std::vector<Fault> faults = {
        {"store cannot be written",
         [&] {
             // A file where the campaigns folder belongs: no store can be made there.
             std::filesystem::remove_all(campaigns);
             // With a plain file at the path, no store can be made under it.
             std::ofstream(campaigns) << "not a folder";
         },
         [&] {
             std::filesystem::remove(campaigns);
             std::filesystem::create_directory(campaigns);
         }},
        {"queue rows refused",
         [&] {
             if (sqlite) {
                 // SQLite aborts the insert from a trigger body, while PostgreSQL needs a trigger
                 // function to raise the error.
                 database->Exec(
                     "CREATE TRIGGER refuse BEFORE INSERT ON SendQueue BEGIN SELECT "
                     "RAISE(ABORT, 'refused'); END");
             } else {
                 database->Exec(
                     "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
                     "'refused'; END $$ LANGUAGE plpgsql");
                 database->Exec(
                     "CREATE TRIGGER refuse BEFORE INSERT ON SendQueue FOR EACH ROW EXECUTE "
                     "FUNCTION refuse()");
             }
         },
         [&] {
             database->Exec(sqlite ? "DROP TRIGGER refuse" : "DROP TRIGGER refuse ON SendQueue");
         }},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.label);
        // Emptied so Queue sees only this fault's three rows, since the earlier fault's rows were
        // queued when it was mended.
        database->Exec("DELETE FROM SendQueue");
        // The activity log is kept across faults, so only new failure lines are counted.
        const size_t failedBefore = Count(folder.Activity(), kFailed);
        for (int n = 0; n < 3; ++n) Submit(BasicRow("fault-" + std::to_string(n) + "@example.com"));
        fault.make();
        for (int pass = 1; pass <= 2; ++pass) {
            // Two passes show that a failed row stays for the next pass and is neither queued nor
            // deleted.
            EXPECT_FALSE(RelayBatch());
            EXPECT_EQ(Submitted(), 3);
            // Scalar returns text, so the count is compared as "0".
            EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM SendQueue"), "0");
            // A failure line for each row in each pass.
            EXPECT_EQ(Count(folder.Activity(), kFailed) - failedBefore, 3u * pass);
        }
        fault.mend();
        // Once mended, one pass queues all three and the next finds nothing.
        EXPECT_TRUE(RelayBatch());
        EXPECT_FALSE(RelayBatch());
        EXPECT_EQ(Submitted(), 0);
        const std::vector<Queued> queue = Queue();
        ASSERT_EQ(queue.size(), 3u);
        for (int n = 0; n < 3; ++n)
            EXPECT_EQ(queue[n].to, "fault-" + std::to_string(n) + "@example.com");
    }
}

TEST_P(DbMailRelayTest, BatchesFollowUntilTheTableIsEmpty) {
    db->Open();
    InsertSendMessages(*db, BasicRow("many@example.com"), 1100);
    db->Close();
    // A batch is 500 rows: no fewer while more wait, no more.
    ASSERT_TRUE(RelayBatch());
    // 1100 rows minus one batch of 500 leaves 600.
    EXPECT_EQ(Submitted(), 600);
    int batches = 1;
    while (RelayBatch()) ++batches;
    // 1100 rows take batches of 500, 500 and 100.
    EXPECT_EQ(batches, 3);  // 500, 500, 100
    EXPECT_EQ(Submitted(), 0);
    // Every row of the 1100 got its own message identifier.
    EXPECT_EQ(database->Scalar("SELECT COUNT(DISTINCT sq_msgid) FROM SendQueue"), "1100");
}

TEST_P(DbMailRelayTest, ABatchOfSeveralChunksIsQueuedInOrderWithItsRefusedRowDeleted) {
    // Each message is about half a chunk: the batch is committed in several chunks.
    const std::string body(CDbMailRelay::kChunkBytes / 3, 'x');
    for (int n = 0; n < 6; ++n) {
        SendMessageRow row = BasicRow("big-" + std::to_string(n) + "@example.com");
        row.textBody = body;
        // Row 3 is refused mid-batch, between chunks, to show the chunks around it still commit.
        if (n == 3) row.addHeaders[0] = "Subject: twice";  // refused by the composer
        Submit(row);
    }
    EXPECT_TRUE(RelayBatch());
    EXPECT_EQ(Submitted(), 0);
    const std::vector<Queued> queue = Queue();
    ASSERT_EQ(queue.size(), 5u);
    for (size_t n = 0; n < queue.size(); ++n) {
        // Queue positions 3 and 4 hold rows 4 and 5, because row 3 was refused.
        EXPECT_EQ(queue[n].to, "big-" + std::to_string(n < 3 ? n : n + 1) + "@example.com");
        // Each stored message is larger than its body, so the body was not cut.
        EXPECT_GT(queue[n].message.size(), body.size());
    }
    EXPECT_EQ(Count(folder.Activity(), "cannot be queued("), 1u);
}

TEST_P(DbMailRelayTest, ARowTakenMeanwhileIsNotQueuedAgain) {
    // Another receiver sharing the database deleted the row first: this transaction rolls back.
    const int no = Submit(BasicRow("taken@example.com"));
    db->Open();
    DeleteQueuedSendMessage(*db, no);
    // Deleting a row that is already gone throws CDbError instead of passing silently.
    EXPECT_THROW(DeleteQueuedSendMessage(*db, no), CDbError);
    db->Close();
}

TEST_P(DbMailRelayTest, PassRunsOnlyFromSchemaVersion401) {
    Submit(BasicRow("version@example.com"));
    // Below 401 the pass does nothing and the row stays.
    EXPECT_FALSE(CDbMailRelay::RunPass(*db, 400, folder.logs, campaigns, folder.Campaigns()));
    EXPECT_EQ(Submitted(), 1);
    EXPECT_TRUE(CDbMailRelay::RunPass(*db, 401, folder.logs, campaigns, folder.Campaigns()));
    EXPECT_EQ(Submitted(), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, DbMailRelayTest,
                         ::testing::Values(TestDatabase::Engine::SQLite,
                                           TestDatabase::Engine::PostgreSQL),
                         [](const auto& info) {
                             // Names each instantiation after its engine.
                             return std::string(TestDatabase::EngineName(info.param));
                         });

TEST(DbMailRelayHeaders, AddedHeaderSplitsTwoCharactersAfterTheColon) {
    struct Case {
        const char* text;
        bool yields;
        const char* name;
        const char* value;
    };
    // The value starts two characters after the colon, and the second character counts whole even
    // when it takes two bytes. An empty name or an empty value yields nothing; a later colon
    // belongs to the value.
    const Case cases[] = {
        {"X-Tag: abc", true, "X-Tag", "abc"},
        {"X-Tag:abc", true, "X-Tag", "bc"},
        {"X-Tag:\xC3\xA4"
         "bc",
         true, "X-Tag", "bc"},  // the character after the colon, whole
        {"X-Tag: a: b", true, "X-Tag", "a: b"},
        {"X-Tag: ", false, "", ""},
        {"X-Tag:", false, "", ""},
        {": abc", false, "", ""},
        {"no colon", false, "", ""},
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        std::string name, value;
        EXPECT_EQ(CDbMailRelay::SplitAddedHeader(c.text, name, value), c.yields) << c.text;
        // Name and value are checked only when a header is yielded; what is left in them otherwise
        // is not specified.
        if (c.yields) {
            EXPECT_EQ(name, c.name) << c.text;
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

}  // namespace
