// The reply classes: the shipped table against replies that real mailbox providers send, the
// operator's table before it, and the refusal of lines that are no rules.
#include "sender/ReplyClassifier.h"

#include <gtest/gtest.h>

#include <string>

#include "smtpclient/ReplyClass.h"

namespace {

// KOVA_SOURCE_DIR comes from the build, so the shipped table is read straight from the source
// tree.
const std::string kShippedTable = std::string(KOVA_SOURCE_DIR) + "/packaging/reply-classes.conf";
// Where the build puts it for the programs of the build tree (share/ beside bin/).
const std::string kBuiltTable =
    std::string(KOVA_BIN_DIR) + "/../share/kova-zozadu/reply-classes.conf";

// A failed load is recorded as a failed expectation, but the classifier is still returned, so each
// later case fails on its own.
CReplyClassifier Shipped() {
    CReplyClassifier classes;
    std::string error;
    EXPECT_TRUE(classes.AddFile(kShippedTable, error)) << error;
    return classes;
}

// The outcome follows the code: 200-399 is Delivered, anything below 500 (1xx and 0 included) is
// TryLater, and 500 and above is Failed. So 421 is TryLater and 550 is Failed. The last field is
// left empty, so no class comes with the result.
RecipientResult Reply(int code, const std::string& text) {
    // Code 0: a failure without a reply, tried again later.
    const auto outcome = code >= 200 && code < 400 ? RecipientResult::Outcome::Delivered
                         : code < 500              ? RecipientResult::Outcome::TryLater
                                                   : RecipientResult::Outcome::Failed;
    return RecipientResult{outcome, code, text, ""};
}

// The replies are copied from mail hosts. The code alone does not decide the class: 452 "Over
// quota" is mailbox-full while 452 4.3.1 storage is server trouble, and a 552 about message size
// is too-big, not mailbox-full. Rows with code 0 carry no reply, only a text.
TEST(ReplyClassifier, RepliesOfRealHostsFallIntoTheirClasses) {
    const CReplyClassifier classes = Shipped();
    struct Case {
        int code;
        const char* text;
        const char* replyClass;
    };
    const Case cases[] = {
        {250, "250 2.0.0 OK  1702523456 a1-20020a05600c000100b0040c1e2e2si123wmb.42 - gsmtp",
         replyclass::kDelivered},
        {550,
         "550-5.1.1 The email account that you tried to reach does not exist. Please try "
         "double-checking the recipient's email address for typos or unnecessary spaces.",
         replyclass::kInvalidRecipient},
        {550,
         "550 5.1.1 <nobody@example.org>: Recipient address rejected: User unknown in "
         "virtual mailbox table",
         replyclass::kInvalidRecipient},
        {550,
         "550 5.1.10 RESOLVER.ADR.RecipientNotFound; Recipient not found by SMTP address "
         "lookup",
         replyclass::kInvalidRecipient},
        {553, "553 5.1.3 The recipient address <a b@example.org> is not a valid RFC-5321 address.",
         replyclass::kInvalidRecipient},
        {550, "550 Requested action not taken: mailbox unavailable", replyclass::kInvalidRecipient},
        {550, "550 No such user here", replyclass::kInvalidRecipient},
        {552,
         "552-5.2.2 The email account that you tried to reach is over quota and inactive. "
         "mailbox is full",
         replyclass::kMailboxFull},
        {452, "452 4.2.2 Over quota", replyclass::kMailboxFull},
        {552, "552 Mailbox full", replyclass::kMailboxFull},
        {552, "552 5.3.4 Message size exceeds fixed maximum message size",
         replyclass::kMessageTooBig},
        {552, "552 Message size exceeds fixed maximum message size", replyclass::kMessageTooBig},
        {421,
         "421-4.7.0 Our system has detected an unusual rate of unsolicited mail originating from "
         "your IP address. To protect our users from spam, mail sent from your IP address has "
         "been temporarily rate limited.",
         replyclass::kBlocked},
        {550,
         "550 5.7.1 Service unavailable, Client host [192.0.2.7] blocked using Spamhaus. To "
         "request removal from this list see https://www.spamhaus.org/query/ip/192.0.2.7 "
         "(AS3130).",
         replyclass::kBlocked},
        {421,
         "421 4.7.0 [TSS04] Messages from 192.0.2.7 temporarily deferred due to unexpected "
         "volume or user complaints - 4.16.55.1; see https://postmaster.yahooinc.com/error-codes",
         replyclass::kBlocked},
        {554, "554 rejected because 192.0.2.7 is in a black list at zen.spamhaus.org",
         replyclass::kBlocked},
        {554,
         "554 5.7.1 Message rejected due to DMARC policy. Please visit "
         "https://support.google.com/mail/answer/2451690 to learn about DMARC",
         replyclass::kPolicy},
        {550, "550 5.7.26 This mail has been blocked because the sender is unauthenticated.",
         replyclass::kPolicy},
        {554, "554 5.7.1 <x@example.org>: Relay access denied", replyclass::kPolicy},
        {550, "550 SPF check failed", replyclass::kPolicy},
        {451, "451 4.3.0 Temporary server error. Please try again later",
         replyclass::kServerTrouble},
        {452, "452 4.3.1 Insufficient system storage", replyclass::kServerTrouble},
        {421, "421 Service not available, closing transmission channel",
         replyclass::kServerTrouble},
        {450, "450 Please try again later", replyclass::kServerTrouble},
        {451, "451 4.4.1 No answer from host", replyclass::kConnection},
        {554, "554 5.4.4 Unable to route", replyclass::kConnection},
        {554, "554 5.6.0 Message content rejected", replyclass::kOther},
        {500, "500 5.5.1 Unrecognized command", replyclass::kOther},
        {0, "connection to mx.example.org:25 refused", replyclass::kConnection},
        {0, "cannot resolve mx.example.org: NXDOMAIN", replyclass::kDns},
        {0, "the TLS handshake failed: certificate verify failed", replyclass::kTls},
        {0, "the stored message cannot be read", replyclass::kOther},
    };
    for (const Case& c : cases)
        EXPECT_EQ(classes.Classify(Reply(c.code, c.text)), c.replyClass) << c.text;
}

// A class already set on the result is returned as it is, even for a TryLater with code 0.
TEST(ReplyClassifier, AClassGivenWithTheResultIsKeptAndTwoHundredsAreDelivered) {
    const CReplyClassifier classes = Shipped();
    RecipientResult local{RecipientResult::Outcome::TryLater, 0, "no MX and no address",
                          replyclass::kDns};
    EXPECT_EQ(classes.Classify(local), replyclass::kDns);
    // Whatever a 2xx says, it was delivered; without any table too.
    EXPECT_EQ(classes.Classify(Reply(250, "250 blocked mailbox full user unknown")),
              replyclass::kDelivered);
    // With no rules at all, a 550 falls into other.
    EXPECT_EQ(CReplyClassifier().Classify(Reply(550, "550 5.1.1 User unknown")),
              replyclass::kOther);
}

// The enhanced code is read only at the start of the text, either after the three-digit code and a
// space or hyphen, or as the first word. It needs three parts, and the last part may have more
// than one digit (5.1.10). A class of 3 is refused, and a code further into the text is ignored.
TEST(ReplyClassifier, EnhancedCodeIsTakenFromTheStartOfTheText) {
    EXPECT_EQ(CReplyClassifier::EnhancedCodeOf("550 5.1.1 no"), "5.1.1");
    EXPECT_EQ(CReplyClassifier::EnhancedCodeOf("550-5.1.10 no"), "5.1.10");
    EXPECT_EQ(CReplyClassifier::EnhancedCodeOf("4.7.0 later"), "4.7.0");
    EXPECT_EQ(CReplyClassifier::EnhancedCodeOf("550 Requested action not taken"), "");
    EXPECT_EQ(CReplyClassifier::EnhancedCodeOf("550 see 5.1.1 below"), "");
    EXPECT_EQ(CReplyClassifier::EnhancedCodeOf("550 5.1 short"), "");
    EXPECT_EQ(CReplyClassifier::EnhancedCodeOf("550 3.1.1 no such class"), "");
}

// The operator's rules are added before the shipped table, and the first rule that matches
// decides. The columns are CLASS CODE ENHANCED PATTERN with free spacing: code 4 matches any 4xx,
// enhanced 5.7 matches 5.7.0, "-" matches only a reply without an enhanced code, and /.../i
// ignores case. "550 5.1.1 user unknown" misses the operator's pattern and falls through to the
// shipped table.
TEST(ReplyClassifier, TheOperatorsRulesComeFirstAndWin) {
    CReplyClassifier classes;
    std::string error;
    ASSERT_TRUE(
        classes.AddRules("# our own\n"
                         "\n"
                         "  policy  550  5.1.1  /account suspended for review/i\n"
                         "mailbox-full 4 - *\n"
                         "tls 5 5.7 /STARTTLS/\n",
                         "ours.conf", error))
        << error;
    ASSERT_TRUE(classes.AddFile(kShippedTable, error)) << error;
    EXPECT_EQ(classes.Classify(Reply(550, "550 5.1.1 Account SUSPENDED for review")),
              replyclass::kPolicy);
    EXPECT_EQ(classes.Classify(Reply(550, "550 5.1.1 user unknown")),
              replyclass::kInvalidRecipient);
    // "-": only a reply without an enhanced code.
    EXPECT_EQ(classes.Classify(Reply(451, "451 greylisted")), replyclass::kMailboxFull);
    // With 4.3.0 present, the "-" rule no longer applies, and the shipped table makes the reply
    // server trouble.
    EXPECT_EQ(classes.Classify(Reply(451, "451 4.3.0 greylisted")), replyclass::kServerTrouble);
    // No "i": letter case counts.
    EXPECT_EQ(classes.Classify(Reply(530, "530 5.7.0 Must issue a STARTTLS command first")),
              replyclass::kTls);
    // In lower case, /STARTTLS/ misses and the shipped rules give policy.
    EXPECT_EQ(classes.Classify(Reply(530, "530 5.7.0 must issue a starttls command first")),
              replyclass::kPolicy);
}

TEST(ReplyClassifier, ALineThatIsNoRuleIsRefusedWithItsNumber) {
    struct Case {
        const char* line;
        const char* reason;
    };
    const Case cases[] = {
        {"bounced * * *", "\"bounced\" is no reply class"},
        {"policy 5x * *", "the code \"5x\""},
        {"policy 5501 * *", "the code \"5501\""},
        {"policy * 5.7.1.2 *", "the enhanced code \"5.7.1.2\""},
        {"policy * 3.7 *", "the enhanced code \"3.7\""},
        {"policy * X.seven *", "the enhanced code \"X.seven\""},
        {"policy * *", "a rule is CLASS CODE ENHANCED PATTERN"},
        {"policy * * user unknown", "the pattern must be /regex/, /regex/i or *"},
        {"policy * * /user unknown/x", "the pattern must be /regex/, /regex/i or *"},
        {"policy * * /unclosed(/i", "the pattern is no regular expression"},
    };
    for (const Case& c : cases) {
        CReplyClassifier classes;
        std::string error;
        EXPECT_FALSE(classes.AddRules(std::string("# a comment\npolicy * * *\n") + c.line + "\n",
                                      "/etc/ours.conf", error))
            << c.line;
        EXPECT_EQ(error.rfind("/etc/ours.conf line 3: ", 0), 0u) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(classes.RuleCount(), 0u) << "no rule of a refused table is taken";
    }
    CReplyClassifier classes;
    std::string error;
    EXPECT_FALSE(classes.AddFile("/nonexistent/reply-classes.conf", error));
    EXPECT_NE(error.find("/nonexistent/reply-classes.conf"), std::string::npos) << error;
}

// The build copies the shipped table to share/kova-zozadu beside bin. Both copies load with the
// same number of rules, and that number is more than 20.
TEST(ReplyClassifier, TheBuildPutsTheShippedTableBesideThePrograms) {
    CReplyClassifier built, shipped = Shipped();
    std::string error;
    ASSERT_TRUE(built.AddFile(kBuiltTable, error)) << error;
    EXPECT_EQ(built.RuleCount(), shipped.RuleCount());
    EXPECT_GT(built.RuleCount(), 20u);
}

}  // namespace
