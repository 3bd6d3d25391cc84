/*
 * Checks that the campaign headers step changes only a message's header section. It takes out any
 * List-Unsubscribe, List-Unsubscribe-Post and Feedback-ID fields it is about to write, including
 * folded lines, any letter case and a space before the colon, and puts its own fields at the top
 * with {msgid}, {recipient} and {campaign} filled in. Settings reach the step through SetSettings,
 * or through Prepare, which reads the values stored for a campaign number. Apply then works on one
 * queue row and its message. The stored-value checks run once on SQLite and once on PostgreSQL.
 */
#include "sender/CampaignHeadersStep.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/CampaignSettings.h"
#include "db/DbAccess.h"
#include "support/TestDatabase.h"

namespace {

using campaignsettings::Value;
using Engine = TestDatabase::Engine;

// The id the tests expect in place of {campaign}; SetUp inserts it as the campaign the
// stored-value test prepares from.
const std::string kCampaignId = "{0B1E5D6C-1111-4A5B-9C8D-7E6F5A4B3C2D}";

// Only the message id and the recipient are set, the two row fields the templates are shown
// drawing on.
DueQueueRow RowFor(const std::string& msgId, const std::string& to) {
    DueQueueRow row;
    row.msgId = msgId;
    row.toAddr = to;
    return row;
}

// On failure the error text is reported, but the content is still returned, so the caller's
// comparison fails as well.
std::string Applied(CCampaignHeadersStep& step, const std::string& content) {
    OutgoingMessage message{"shop@example.com", {"r1@example.org"}, content};
    std::string error;
    EXPECT_TRUE(step.Apply(RowFor("m-1", "r1@example.org"), message, error)) << error;
    return message.content;
}

// A body that starts with header-like lines, holds 8-bit and NUL octets and ends without a
// line end: only the header section is ever looked at.
const std::string kBody = std::string(
    "List-Unsubscribe: <https://body.example/>\r\nFeedback-ID: body\r\n\r\n\xFF\x00 tail", 71);

// The replaced fields are a lowercase List-Unsubscribe folded over two lines, a name with a space
// before its colon and an all-caps Feedback-ID. List-Unsubscribe-Archive only shares a prefix, so
// it must survive, and so must the folded Received field.
TEST(CampaignHeadersStepTest, ExistingFieldsAreReplacedAtTheTopAndEveryOtherByteKept) {
    const std::string header =
        "Received: from a.example\r\n\tby b.example\r\n"
        "list-unsubscribe: <https://old.example/>,\r\n <mailto:old@example.com>\r\n"
        "From: shop@example.com\r\n"
        "List-Unsubscribe-Post : List-Unsubscribe=One-Click\r\n"
        "FEEDBACK-ID: old:1\r\n"
        "List-Unsubscribe-Archive: keep\r\n"
        "Subject: hi\r\n";
    // What must remain of the header, in its original order, once the three replaced fields are
    // taken out.
    const std::string kept =
        "Received: from a.example\r\n\tby b.example\r\n"
        "From: shop@example.com\r\n"
        "List-Unsubscribe-Archive: keep\r\n"
        "Subject: hi\r\n";
    CCampaignHeadersStep step;
    // Settings are the URL, the mailto and the Feedback-ID. Here {msgid} becomes m-1 and
    // {recipient} becomes r1%40example.org, with the '@' escaped inside the URL. {campaign} goes
    // into the Feedback-ID unescaped.
    step.SetSettings({"https://u.example/?m={msgid}&r={recipient}", "", "{campaign}:news"},
                     kCampaignId);
    // The new fields come first, in this order, and a List-Unsubscribe-Post field is added
    // alongside the URL.
    EXPECT_EQ(Applied(step, header + "\r\n" + kBody),
              "List-Unsubscribe: <https://u.example/?m=m-1&r=r1%40example.org>\r\n"
              "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
              "Feedback-ID: " +
                  kCampaignId + ":news\r\n" + kept + "\r\n" + kBody);

    // Only a Feedback-ID: the message's own unsubscribe fields stay where they are.
    step.SetSettings({"", "", "a:b:c:kova"}, kCampaignId);
    // With bare LF line ends the written field uses LF as well. The blank line that ends the
    // header stays where it was.
    const std::string lf =
        "From: x@example.com\nList-Unsubscribe: <https://own.example/>\n"
        "Feedback-ID: old\n\nbody\n";
    // The old Feedback-ID goes because a new one is written; List-Unsubscribe stays because no URL
    // or mailto is set.
    EXPECT_EQ(Applied(step, lf),
              "Feedback-ID: a:b:c:kova\n"
              "From: x@example.com\nList-Unsubscribe: <https://own.example/>\n\nbody\n");

    // Nothing set: the message as it was, and a message of headers only gets its fields too.
    step.SetSettings({}, kCampaignId);
    // With all three values empty, every byte, including the NUL and 8-bit octets in kBody, comes
    // back unchanged.
    EXPECT_EQ(Applied(step, header + "\r\n" + kBody), header + "\r\n" + kBody);
    step.SetSettings({"", "", "x:y"}, kCampaignId);
    // A message with no blank line and no body still gets its field at the top.
    EXPECT_EQ(Applied(step, "Subject: only\r\n"), "Feedback-ID: x:y\r\nSubject: only\r\n");
}

// The URL template alone is over 400 characters, so once it is filled in the field cannot fit a
// header line. Apply must refuse and leave the content untouched.
TEST(CampaignHeadersStepTest, AMessageWhoseUrlCannotFitIsHeldBack) {
    CCampaignHeadersStep step;
    step.SetSettings({"https://u.example/" + std::string(400, 'a') + "?r={recipient}", "", ""},
                     kCampaignId);
    OutgoingMessage message{"s@example.com", {std::string(200, '"') + "@example.com"}, "A: b\r\n"};
    std::string error;
    EXPECT_FALSE(step.Apply(RowFor("m", "r"), message, error));
    EXPECT_NE(error.find("more than a header line holds"), std::string::npos) << error;
    EXPECT_EQ(message.content, "A: b\r\n");
}

// Each test gets a fresh database of the engine under test, holding two campaigns that differ only
// in id, so one campaign's values can be checked against the other's.
class CampaignSettingsTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        KOVA_REQUIRE_ENGINE(GetParam());
        database = std::make_unique<TestDatabase>(GetParam());
        db = std::make_unique<CDbAccess>(database->ConnString());
        db->Open();
        CampaignRow row;
        row.id = kCampaignId;
        row.type = 2;
        // cno and other hold the campaign numbers that CampaignInsert returned; settings are keyed
        // by these numbers.
        cno = db->CampaignInsert(row);
        row.id = "{0B1E5D6C-2222-4A5B-9C8D-7E6F5A4B3C2D}";
        other = db->CampaignInsert(row);
    }
    // The access object is released before the database it was opened on, the reverse of creation
    // order.
    void TearDown() override {
        db.reset();
        database.reset();
    }
    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<CDbAccess> db;
    int cno = 0, other = 0;
};

TEST_P(CampaignSettingsTest, StoredValuesAreReadWholeCheckedAndRemovedWithTheCampaign) {
    // Longer than the 260 characters other global values are cut to: read whole.
    const std::string url = "https://u.example/" + std::string(400, 'p') + "?c={campaign}";
    // Each Write pairs a value kind with optional text; writing nullopt, as further down, removes
    // the stored value.
    campaignsettings::Write(*db, cno,
                            {{Value::UnsubscribeUrl, url},
                             {Value::UnsubscribeMailto, "off@example.com"},
                             {Value::FeedbackId, "f:{campaign}"}});
    campaignsettings::Write(*db, other, {{Value::FeedbackId, "other:1"}});
    const campaign::HeaderSettings read = campaignsettings::Read(*db, cno);
    EXPECT_EQ(read.unsubscribeUrl, url);
    EXPECT_EQ(read.unsubscribeMailto, "off@example.com");
    EXPECT_EQ(read.feedbackId, "f:{campaign}");

    CCampaignHeadersStep step;
    std::string error;
    // Prepare reads the values stored under cno and fills {campaign} with that campaign's id.
    ASSERT_TRUE(step.Prepare(*db, cno, error)) << error;
    const std::string sent = Applied(step, "Subject: s\r\n\r\nbody");
    // The URL and the mailto share one List-Unsubscribe field, folded onto a second line. The
    // campaign id's braces are percent-escaped inside the URL.
    EXPECT_NE(sent.find("?c=%7B0B1E5D6C-1111-4A5B-9C8D-7E6F5A4B3C2D%7D>,\r\n <mailto:"),
              std::string::npos)
        << sent;
    EXPECT_NE(sent.find("Feedback-ID: f:" + kCampaignId + "\r\n"), std::string::npos) << sent;

    // A value the front end wrote past the checks stops the campaign before anything is sent.
    database->Exec("UPDATE GlobalConfig SET gc_attr_value = $1 WHERE gc_attr_name = $2",
                   {std::string("https://u.example/\r\nBcc: all@example.org"),
                    campaignsettings::KeyOf(Value::UnsubscribeUrl, cno)});
    // A value with a CR LF, written straight into the table, makes Prepare fail before any message
    // is touched.
    EXPECT_FALSE(CCampaignHeadersStep().Prepare(*db, cno, error));
    EXPECT_NE(error.find("a line break"), std::string::npos) << error;

    // Removed: a campaign without values sends its messages as they are.
    campaignsettings::Write(*db, cno,
                            {{Value::UnsubscribeUrl, std::nullopt},
                             {Value::UnsubscribeMailto, std::nullopt},
                             {Value::FeedbackId, std::nullopt}});
    // Once every value is removed, a fresh step prepares without error and passes messages through
    // unchanged.
    CCampaignHeadersStep none;
    ASSERT_TRUE(none.Prepare(*db, cno, error)) << error;
    EXPECT_EQ(Applied(none, "Subject: s\r\n\r\nbody"), "Subject: s\r\n\r\nbody");

    // The values of a removed campaign go with it; another campaign's stay.
    campaignsettings::Write(*db, cno, {{Value::FeedbackId, "gone:1"}});
    // The campaign is marked deleted before CampaignDeleteDelete is called. The count that follows
    // shows its stored key rows are gone.
    database->Exec("UPDATE Campaign SET c_deleted = 1 WHERE c_no = $1", {int64_t{cno}});
    db->CampaignDeleteDelete(cno);
    EXPECT_EQ(database->Scalar("SELECT COUNT(*) FROM GlobalConfig WHERE gc_attr_name = $1",
                               {campaignsettings::KeyOf(Value::FeedbackId, cno)}),
              "0");
    EXPECT_EQ(campaignsettings::Read(*db, other).feedbackId, "other:1");
}

// Each parameter names its test after the engine, through EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, CampaignSettingsTest,
                         ::testing::Values(Engine::SQLite, Engine::PostgreSQL),
                         [](const auto& info) {
                             return std::string(TestDatabase::EngineName(info.param));
                         });

}  // namespace
