// The dispatcher and the standard commands, fed unit by unit as a connection feeds them.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "SmtpTestSupport.h"
#include "mime/address/SplitAddress.h"
#include "relay/MailRelay.h"
#include "relay/MailRelayQueue.h"

namespace {

using namespace SmtprState;
using smtptest::SmtpSessionTest;

// Short names for the state flags. Expected states are compared by equality, so every flag that is
// set must appear in the sum.
constexpr uint32_t C = Connected, G = Greeted, A = Authorized, M = MailGiven, R = RcptGiven;

// One transition: the state set before, one unit sent, the beginning of the expected reply, and
// the exact state afterwards.
struct StateRow {
    const char* name;
    uint32_t before;
    const char* unit;
    const char* reply;  // beginning of the reply
    uint32_t after;
};

class StateMachineTest : public SmtpSessionTest, public ::testing::WithParamInterface<StateRow> {};

TEST_P(StateMachineTest, UnitMovesStateAsTheTableSays) {
    const StateRow& row = GetParam();
    Configure({{"AuthType", "2"}});  // authentication required for MAIL
    // The state is set directly, without the commands that would build it, so each row tests one
    // transition alone.
    session.state = row.before;
    std::string answer = Send(row.unit);
    EXPECT_EQ(answer.substr(0, std::string(row.reply).size()), row.reply) << answer;
    EXPECT_EQ(session.state, row.after);
}

// Rows worth noting: QUIT leaves only Quit, whatever came before. An accepted RCPT adds Authorized
// as well as RcptGiven. A refused body still ends the transaction with C | G | A. A body in
// DataTransfer without MAIL and RCPT gets 503 and keeps the state. The internal words DATATRANS,
// XDATATRANS and PDATATRANS, typed as commands, are unknown.
const StateRow kStateRows[] = {
    {"HeloFromConnected", C, "HELO host\r\n", "250 Requested mail action okay, completed\r\n",
     C | G},
    {"EhloDropsTransactionAndAuth", C | G | A | M | R, "EHLO host\r\n", "250-", C | G},
    {"HeloWithoutDomainKeepsState", C | G | A, "HELO\r\n", "501 Invalid Client domain\r\n",
     C | G | A},
    {"NoopKeepsState", C | G | M, "NOOP\r\n", "250 ", C | G | M},
    {"QuitIsExactlyEight", C | G | A | M | R, "QUIT\r\n",
     "221 Service closing transmission channel\r\n", Quit},
    {"RsetBeforeHeloGreets", C, "RSET\r\n", "250 ", C | G},
    {"RsetKeepsOnlyAuthorized", C | G | A | M | R, "RSET\r\n", "250 ", C | G | A},
    {"MailBeforeHelo", C, "MAIL FROM:<a@b.example>\r\n", "503 Bad sequence of commands\r\n", C},
    {"MailWithoutAuth", C | G, "MAIL FROM:<a@b.example>\r\n",
     "530 Forbidden SMTP transaction, You MUST confirm authentication\r\n", C | G},
    {"MailAuthorized", C | G | A, "MAIL FROM:<a@b.example>\r\n", "250 ", C | G | A | M},
    {"RcptBeforeMail", C | G | A, "RCPT TO:<a@b.example>\r\n", "503 ", C | G | A},
    {"RcptAuthorizes", C | G | M, "RCPT TO:<a@b.example>\r\n", "250 ", C | G | M | R | A},
    {"RcptRefusedKeepsState", C | G | M, "RCPT TO:<>\r\n", "550 Invalid Rcpt To Address\r\n",
     C | G | M},
    {"DataBeforeRcpt", C | G | A | M, "DATA\r\n", "503 ", C | G | A | M},
    {"DataAfterRcpt", C | G | A | M | R, "DATA\r\n",
     "354 Start mail input; end with <CRLF>.<CRLF>\r\n", C | G | A | M | R | DataTransfer},
    {"DataBodyEndsTransaction", C | G | A | M | R | DataTransfer, "To: b\r\n\r\nhi\r\n.\r\n",
     "554 Transaction failed: invalid header\r\n", C | G | A},
    {"DataBodyWithoutTransaction", C | G | DataTransfer, "x\r\n.\r\n", "503 ",
     C | G | DataTransfer},
    {"AuthBeforeHelo", C, "AUTH LOGIN\r\n", "503 ", C},
    {"AuthStarts", C | G, "AUTH LOGIN\r\n", "334 VXNlcm5hbWU6\r\n", C | G | AuthInProgress},
    {"UnknownWord", C | G, "FOO bar\r\n", "504 Command parameter not implemented\r\n", C | G},
    {"EmptyLine", C, "\r\n", "504 ", C},
    {"TabAfterWord", C, "NOOP\tx\r\n", "504 ", C},
    {"LowerCaseWord", C, "noop\r\n", "250 ", C},
    {"NothingAfterQuit", Quit, "NOOP\r\n", "503 ", Quit},
    {"TypedDataTrans", C | G | A | M | R, "DATATRANS\r\n", "504 ", C | G | A | M | R},
    {"TypedXdataTrans", C | G | A, "XDATATRANS x\r\n", "504 ", C | G | A},
    {"TypedPdataTrans", C | G, "PDATATRANS\r\n", "504 ", C | G},
};

// Prints only the row's name, so gtest messages name the failing row instead of dumping its
// fields.
void PrintTo(const StateRow& row, std::ostream* os) { *os << row.name; }

// Each row's name becomes the test name, so the names must stay unique and be made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, StateMachineTest, ::testing::ValuesIn(kStateRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SmtpSessionTest, QuitWhileAuthGoesToTheExchange) {
    Greet();
    EXPECT_EQ(Send("AUTH LOGIN\r\n"), "334 VXNlcm5hbWU6\r\n");
    // "QUIT" is read as the base64 user name: the exchange goes on and the session stays open.
    EXPECT_EQ(Send("QUIT\r\n"), "334 UGFzc3dvcmQ6\r\n");
    EXPECT_FALSE(session.IsCloseRequested());
}

TEST_F(SmtpSessionTest, RefusalsWriteTheirLogLines) {
    // Without Greet the session is only Connected, so MAIL gets 503. Each refusal logs one line
    // naming the command word and the reply text.
    Send("FOO\r\n");
    Send("MAIL FROM:<a@b>\r\n");
    Send("NOOPNOOPNOOPNOOPX\r\n");  // 16-byte word: 504 without a line
    EXPECT_EQ(NewLogLines(), std::string("3,19,") + smtptest::kSessionId +
                                 ",FOO command fail(Command parameter not implemented).\r\n"
                                 "3,19," +
                                 smtptest::kSessionId +
                                 ",MAIL command fail(Bad sequence of commands).\r\n");
}

// What Parse in command-line mode should give for one line: success, the upper-cased command word,
// the word before a colon, and the argument.
struct ParseRow {
    const char* line;
    bool ok;
    const char* word;
    const char* subWord;
    bool hasArgument;
    const char* argument;
};

TEST(SmtprRequestTest, CommandLineParsing) {
    // Rows show several rules. Words are upper-cased. A colon after the second word splits off a
    // sub-word, and any spaces after the colon or before the sub-word are kept. A lone trailing
    // space gives no argument. "mail.example:25" fails. A 16-character word fails while 15 passes.
    // Text without CR LF has no word and becomes the argument.
    const ParseRow rows[] = {
        {"MAIL FROM:<a@b.example>\r\n", true, "MAIL", "FROM", true, "<a@b.example>"},
        {"mail from: <a@b>\r\n", true, "MAIL", "FROM", true, " <a@b>"},
        {"HELO host\r\n", true, "HELO", "", true, "host"},
        {"HELO\r\n", true, "HELO", "", false, ""},
        {"HELO \r\n", true, "HELO", "", false, ""},
        {"HELO x\r\n", true, "HELO", "", true, "x"},
        {"XCMPN LIST:\r\n", true, "XCMPN", "LIST", false, ""},
        {"noop\r\n", true, "NOOP", "", false, ""},
        {"NoOp\r\n", true, "NOOP", "", false, ""},
        {"NOOP\tx\r\n", true, "NOOP\tX", "", false, ""},  // a tab is no delimiter
        {"EHLO mail.example:25\r\n", false, "", "", false, ""},
        {"EHLO abcdefg:25\r\n", true, "EHLO", "ABCDEFG", true, "25"},
        {"ABCDEFGHIJKLMNOP x\r\n", false, "", "", false, ""},
        {"ABCDEFGHIJKLMNO x\r\n", true, "ABCDEFGHIJKLMNO", "", true, "x"},
        {"\r\n", true, "", "", false, ""},
        {"", true, "", "", false, ""},
        {"NOOP", true, "", "", true, "NOOP"},
        {"RCPT  TO:<a@b>\r\n", true, "RCPT", " TO", true, "<a@b>"},
    };
    for (const ParseRow& row : rows) {
        std::string text = row.line;
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        // The length excludes the NUL pushed after the copy, so the terminator is outside what
        // Parse reads.
        CSmtprRequest request(buffer.data(), static_cast<uint32_t>(text.size()));
        ASSERT_EQ(request.Parse(CSmtprRequest::kCommandLine), row.ok) << row.line;
        // After a failed parse the accessors are not compared.
        if (!row.ok) continue;
        EXPECT_EQ(request.CommandWord(), row.word) << row.line;
        EXPECT_EQ(request.SubWord(), row.subWord) << row.line;
        EXPECT_EQ(request.HasArgument(), row.hasArgument) << row.line;
        EXPECT_EQ(request.Argument(), row.argument) << row.line;
    }
}

TEST(SmtprRequestTest, BodyModes) {
    char data[] = "Subject: x\r\n\r\nhello\r\n.\r\n";
    CSmtprRequest request(data, sizeof data - 1);
    ASSERT_TRUE(request.Parse(CSmtprRequest::kDataBody));
    EXPECT_EQ(request.CommandWord(), "DATATRANS");
    // The body is cut where the terminator begins.
    EXPECT_EQ(request.Length(), 19u);  // the CR LF ending "hello" goes with the terminator
    // Data reads as a C string that ends where the body ends, without its terminator.
    EXPECT_STREQ(request.Data(), "Subject: x\r\n\r\nhello");

    char dotOnly[] = ".\r\n";
    // Init points the same object at a new buffer, so one request serves every mode.
    request.Init(dotOnly, 3);
    ASSERT_TRUE(request.Parse(CSmtprRequest::kDataBody));
    // A body made of the terminator alone has length 0.
    EXPECT_EQ(request.Length(), 0u);

    char response[] = "dXNlcg==\r\n";
    request.Init(response, sizeof response - 1);
    ASSERT_TRUE(request.Parse(CSmtprRequest::kAuthResponse));
    EXPECT_EQ(request.CommandWord(), "AUTHDATA");
    // The auth-response argument is the whole line without its CR LF.
    EXPECT_EQ(request.Argument(), "dXNlcg==");

    char binary[] = "a\0b";
    request.Init(binary, 3);
    // XDATA and PDATA bodies keep every byte, the NUL among them, so Length counts all three.
    ASSERT_TRUE(request.Parse(CSmtprRequest::kXdataBody));
    EXPECT_EQ(request.CommandWord(), "XDATATRANS");
    EXPECT_EQ(request.Length(), 3u);
    ASSERT_TRUE(request.Parse(CSmtprRequest::kPdataBody));
    EXPECT_EQ(request.CommandWord(), "PDATATRANS");
    // Mode values other than the defined ones make Parse fail.
    EXPECT_FALSE(request.Parse(6));
    EXPECT_FALSE(request.Parse(0));
}

TEST(SmtprReplyTest, WireFormat) {
    CSmtprReply reply;
    EXPECT_EQ(reply.Length(), 0);
    // Set returns the length on the wire: three digits, a space, 25 characters and CR LF make 31.
    EXPECT_EQ(reply.Set(235, "Authentication successful"), 31);
    EXPECT_EQ(reply.View(), "235 Authentication successful\r\n");
    // Without text, Set uses the code's standard text, which is empty for a code such as 299 that
    // has none.
    reply.Set(299);
    EXPECT_EQ(reply.View(), "299 \r\n");
    // With the third argument true, the code is followed by a hyphen instead of a space. The
    // text's own later lines, their codes included, stay as given.
    reply.Set(250, "first\r\n250 last", true);
    EXPECT_EQ(reply.View(), "250-first\r\n250 last\r\n");
    reply.Set(504);
    EXPECT_EQ(reply.View(), "504 Command parameter not implemented\r\n");
    EXPECT_STREQ(LookupReplyText(251), "User not local; will forward to ");
    EXPECT_STREQ(LookupReplyText(0), "");

    std::string longText(2000, 'x');
    // Long text is cut so the whole reply, CR LF included, is 1023 bytes. The line end is still
    // the last two bytes.
    EXPECT_EQ(reply.Set(250, longText.c_str()), 1023);
    EXPECT_EQ(reply.View().substr(1021), "\r\n");
}

TEST_F(SmtpSessionTest, HeloDomainLength) {
    // A domain of 255 characters is accepted and stored whole, 256 are refused, and so is EHLO
    // with no domain. The log shows a different line for each of the three results.
    EXPECT_EQ(Send("HELO " + std::string(255, 'd') + "\r\n").substr(0, 4), "250 ");
    EXPECT_EQ(session.clientDomain.size(), 255u);
    EXPECT_EQ(Send("HELO " + std::string(256, 'd') + "\r\n"), "501 Invalid Client domain\r\n");
    EXPECT_EQ(Send("EHLO\r\n"), "501 Invalid Client domain\r\n");
    EXPECT_EQ(NewLogLines(), std::string("3,1,") + smtptest::kSessionId +
                                 ",HELO command successful(" + std::string(255, 'd') +
                                 ").\r\n3,3," + smtptest::kSessionId +
                                 ",HELO command failed.\r\n3,4," + smtptest::kSessionId +
                                 ",EHLO command failed.\r\n");
}

// Only the AUTH line changes with AuthType: 1 offers none, 2 and 3 offer LOGIN, 4 offers CRAM-MD5
// and 7 offers both. The other lines are fixed.
TEST_F(SmtpSessionTest, EhloAdvertisesByAuthType) {
    const std::string head = "250-KOVA Mail Server. Hello c.example, pleased to meet you.\r\n";
    const std::string tail =
        "250-PIPELINING\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250-SIZE 33554432\r\n250 HELP\r\n";
    const struct {
        const char* authType;
        const char* auth;
    } rows[] = {
        {"1", ""},
        {"2", "250-AUTH LOGIN\r\n"},
        {"3", "250-AUTH LOGIN\r\n"},
        {"4", "250-AUTH CRAM-MD5\r\n"},
        {"7", "250-AUTH LOGIN CRAM-MD5\r\n"},
    };
    for (const auto& row : rows) {
        Configure({{"AuthType", row.authType}});
        EXPECT_EQ(Send("EHLO c.example\r\n"), head + row.auth + tail) << row.authType;
    }
}

TEST_F(SmtpSessionTest, MailParametersAndUtf8Addresses) {
    Greet();
    // The size limit is set after Greet; MAIL reads it at the time of the command.
    Configure({{"AuthType", "3"}, {"MaxMessageSize", "1000"}});
    const struct {
        const char* line;
        const char* reply;
    } rows[] = {
        {"MAIL FROM:<a@b.example> SIZE=1000 BODY=8BITMIME\r\n", "250 "},
        {"MAIL FROM:<a@b.example> size=1001\r\n",
         "552 5.3.4 Message size exceeds fixed maximum message size\r\n"},
        {"MAIL FROM:<a@b.example> SIZE=x\r\n", "501 5.5.4 Bad SIZE value\r\n"},
        {"MAIL FROM:<a@b.example> SIZE=99999999999999999999999\r\n",
         "501 5.5.4 Bad SIZE value\r\n"},
        {"MAIL FROM:<a@b.example> BODY=BINARYMIME\r\n", "501 5.5.4 Unrecognized BODY type\r\n"},
        {"MAIL FROM:<a@b.example> BODY=7BIT BODY=7BIT\r\n", "501 5.5.4 Parameter given twice\r\n"},
        {"MAIL FROM:<a@b.example> RET=HDRS\r\n",
         "555 5.5.4 MAIL FROM parameter not recognized or not implemented\r\n"},
        {"MAIL FROM:<a@b.example> AUTH=<>\r\n", "250 "},
        {"MAIL FROM:<j\xc3\xb6rg@b.example>\r\n",
         "553 5.6.7 Non-ASCII address requires SMTPUTF8\r\n"},
        {"MAIL FROM:<j\xc3\xb6rg@b.example> SMTPUTF8\r\n", "250 "},
    };
    for (const auto& row : rows) {
        const std::string reply = Send(row.line);
        EXPECT_EQ(reply.substr(0, std::string(row.reply).size()), row.reply) << row.line;
    }
    // SMTPUTF8 on MAIL lets UTF-8 recipients in; a transaction without it refuses them.
    EXPECT_TRUE(session.smtpUtf8);
    EXPECT_EQ(Send("RCPT TO:<z\xc3\xbc@b.example>\r\n").substr(0, 4), "250 ");
    // A new MAIL starts a new transaction, and smtpUtf8 is cleared when this line does not give
    // it.
    EXPECT_EQ(Send("MAIL FROM:<a@b.example>\r\n").substr(0, 4), "250 ");
    EXPECT_FALSE(session.smtpUtf8);
    EXPECT_EQ(Send("RCPT TO:<z\xc3\xbc@b.example>\r\n"),
              "553 5.6.7 Non-ASCII address requires SMTPUTF8\r\n");
    EXPECT_EQ(Send("RCPT TO:<plain@b.example>\r\n").substr(0, 4), "250 ");
}

TEST_F(SmtpSessionTest, MailTransactionAndItsLogLines) {
    Greet();
    NewLogLines();
    Dialogue({{"MAIL FROM:<sender@a.example> SIZE=100\r\n", "250"},
              {"RCPT TO:<one@b.example>\r\n", "250"},
              {"RCPT TO:two@b.example\r\n", "250"},
              {"DATA\r\n", "354"}});
    // Sender and recipients are stored without brackets, while the log lines below quote each
    // argument as given.
    EXPECT_EQ(session.envelopeSender, "sender@a.example");
    EXPECT_EQ(session.recipients, (std::vector<std::string>{"one@b.example", "two@b.example"}));
    // This body's header is refused with 554, yet the transaction still ends and sender and
    // recipients are cleared.
    EXPECT_EQ(Send("Subject: x\r\n\r\nhello\r\n.\r\n"),
              "554 Transaction failed: invalid header\r\n");
    // The 19 bytes are the body without the final CR LF, dot, CR LF, as in BodyModes.
    EXPECT_EQ(lastBodyLength, 19u);
    EXPECT_TRUE(session.envelopeSender.empty());
    EXPECT_TRUE(session.recipients.empty());
    const std::string id = smtptest::kSessionId;
    EXPECT_EQ(NewLogLines(), "3,1," + id +
                                 ",MAIL command successful(<sender@a.example> SIZE=100).\r\n"
                                 "3,1," +
                                 id +
                                 ",RCPT command successful(<one@b.example>).\r\n"
                                 "3,1," +
                                 id +
                                 ",RCPT command successful(two@b.example).\r\n"
                                 "3,1," +
                                 id +
                                 ",DATA command successful.\r\n"
                                 "3,19," +
                                 id + ",DATA receiving failed(invalid header).\r\n");
    // The transaction is over: DATA needs a new MAIL and RCPT.
    EXPECT_EQ(Send("DATA\r\n").substr(0, 4), "503 ");
}

TEST_F(SmtpSessionTest, SameMailboxTwiceIsOneRecipient) {
    Greet();
    Dialogue({{"MAIL FROM:<s@a.example>\r\n", "250"},
              {"RCPT TO:<one@b.example>\r\n", "250"},
              {"RCPT TO:<One@b.example>\r\n", "250"},  // another mailbox: the local part counts
              {"RCPT TO:<one@B.Example>\r\n", "250"},  // the same: the domain's case does not
              {"RCPT TO:one@b.example\r\n", "250"}});
    // The differently cased local part is kept as given. The repeats are not added again but still
    // get 250, and one is logged as a duplicate.
    EXPECT_EQ(session.recipients, (std::vector<std::string>{"one@b.example", "One@b.example"}));
    EXPECT_NE(NewLogLines().find(",RCPT command successful(one@b.example), a duplicate.\r\n"),
              std::string::npos);
}

TEST_F(SmtpSessionTest, EmptyDataBodyIsAnInvalidHeader) {
    Greet();
    Dialogue({{"MAIL FROM:<a@b>\r\n", "250"}, {"RCPT TO:<c@d>\r\n", "250"}, {"DATA\r\n", "354"}});
    NewLogLines();
    // A body of the terminator alone fails the header check as well and ends the transaction.
    EXPECT_EQ(Send(".\r\n"), "554 Transaction failed: invalid header\r\n");
    EXPECT_EQ(NewLogLines(), std::string("3,19,") + smtptest::kSessionId +
                                 ",DATA receiving failed(invalid header).\r\n");
    EXPECT_EQ(session.state, C | G | A);
}

TEST_F(SmtpSessionTest, DataBodyIsAnsweredOnlyOnceItsStoreIsDecided) {
    // The connection's way to answer later, here a list the test runs by hand.
    std::vector<CSmtprSession::ReplyFinisher> finishers;
    // When a body is queued, the session hands over a finisher instead of replying. The test keeps
    // it and runs it after deciding how the store went.
    session.finishLater = [&finishers](CSmtprSession::ReplyFinisher finisher) {
        finishers.push_back(std::move(finisher));
    };
    const std::string body = "From: a@b\r\nTo: c@d\r\nSubject: x\r\n\r\nbody\r\n.\r\n";
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<CMailRelay>&)> decide;
        const char* reply;
        const char* logLine;
    };
    const Case cases[] = {
        // The usual text, then the row identifier the client may quote to the operator.
        {"stored", [](auto& m) { m->Complete(true); },
         "250 Requested mail action okay, completed: queued as {", ",DATA received("},
        {"not stored", [](auto& m) { m->Complete(false); },
         "451 Requested action aborted: message not stored, try again later\r\n",
         ",DATA receiving failed(not stored).\r\n"},
        {"dropped undecided", [](auto& m) { m.reset(); },
         "451 Requested action aborted: message not stored, try again later\r\n",
         ",DATA receiving failed(not stored).\r\n"},
    };
    Greet();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Dialogue(
            {{"MAIL FROM:<a@b>\r\n", "250"}, {"RCPT TO:<c@d>\r\n", "250"}, {"DATA\r\n", "354"}});
        NewLogLines();
        // The reply is deferred, so Send sees nothing on the wire until the finisher runs.
        EXPECT_EQ(Send(body), "");
        EXPECT_TRUE(reply.IsDeferred());
        EXPECT_EQ(session.state, C | G | A);  // the transaction is over either way
        // Take hands the test the queued message. Its Complete call, or its destruction, decides
        // the reply.
        std::unique_ptr<CMailRelay> message = queue.Take();
        ASSERT_TRUE(message);
        EXPECT_TRUE(finishers.empty()) << "answered before the store was decided";
        c.decide(message);
        // There is exactly one finisher per body. Destroying the message without Complete counts
        // as not stored.
        ASSERT_EQ(finishers.size(), 1u);
        // The finisher writes the final reply into the same reply object the session uses.
        finishers[0](session, reply);
        finishers.clear();
        EXPECT_EQ(reply.View().substr(0, std::string_view(c.reply).size()), c.reply);
        EXPECT_NE(NewLogLines().find(c.logLine), std::string::npos);
    }
}

TEST_F(SmtpSessionTest, OversizedBodyGets552AndEndsTheTransaction) {
    // A limit of 10 bytes, set before the transaction, is what the unit scanner checks.
    Configure({{"MaxMessageSize", "10"}});
    Greet();
    Dialogue({{"MAIL FROM:<a@b>\r\n", "250"}, {"RCPT TO:<c@d>\r\n", "250"}, {"DATA\r\n", "354"}});
    NewLogLines();
    // The size limit is the unit scanner's: the body goes the way a connection reads it.
    EXPECT_EQ(Receive("Subject: too long\r\n.\r\nNOOP\r\n"),
              "552 Requested mail action aborted: exceeded storage allocation\r\n"
              "250 Requested mail action okay, completed\r\n");
    EXPECT_EQ(session.state, C | G | A);
    EXPECT_EQ(NewLogLines(),
              std::string("3,19,") + smtptest::kSessionId +
                  ",DATA receiving failed(message of 17 bytes exceeds the size limit).\r\n");
}

TEST_F(SmtpSessionTest, SecondMailClearsRecipients) {
    Greet();
    // A second MAIL starts over: recipients and RcptGiven are cleared, so DATA needs a new RCPT.
    Dialogue({{"MAIL FROM:<a@b>\r\n", "250"},
              {"RCPT TO:<c@d>\r\n", "250"},
              {"MAIL FROM:<e@f>\r\n", "250"}});
    EXPECT_TRUE(session.recipients.empty());
    EXPECT_FALSE(session.state & R);
    EXPECT_EQ(Send("DATA\r\n").substr(0, 4), "503 ");
}

TEST_F(SmtpSessionTest, CommandLineWithBareLineEndIsRefusedWhole) {
    Greet();
    NewLogLines();
    // A lone LF inside one command unit refuses the whole unit with 500, so neither MAIL nor RCPT
    // runs.
    EXPECT_EQ(Send("MAIL FROM:<a@b>\nRCPT TO:<c@d>\r\n"),
              "500 Bare CR or LF in a command line\r\n");
    EXPECT_EQ(session.state, C | G);  // no part of the line ran
    EXPECT_TRUE(session.envelopeSender.empty());
    EXPECT_EQ(NewLogLines(), std::string("3,19,") + smtptest::kSessionId +
                                 ",Command line with a bare CR or LF refused.\r\n");
    // A DATA body holds many lines and is no such case.
    Dialogue({{"MAIL FROM:<a@b>\r\n", "250"},
              {"RCPT TO:<c@d>\r\n", "250"},
              {"DATA\r\n", "354"},
              {"a\r\nb\r\n.\r\n", "554"}});
}

TEST_F(SmtpSessionTest, RsetKeepsAuthorizationAndPasswordSource) {
    LogIn();
    ASSERT_TRUE(session.passwordSource);
    // RSET keeps Authorized, authUser and the password source, and drops the mechanism.
    Dialogue({{"MAIL FROM:<a@b>\r\n", "250"}, {"RSET\r\n", "250"}});
    EXPECT_EQ(session.state, C | G | A);
    EXPECT_FALSE(session.mechanism);
    EXPECT_TRUE(session.passwordSource);
    EXPECT_EQ(session.authUser, "kova");
    // With the mechanism gone, a new exchange may start.
    EXPECT_EQ(Send("AUTH LOGIN\r\n"), "334 VXNlcm5hbWU6\r\n");
}

TEST_F(SmtpSessionTest, QuitAsksToClose) {
    // QUIT is accepted even from Connected alone. It leaves only Quit and asks the connection to
    // close.
    EXPECT_EQ(Send("QUIT\r\n"), "221 Service closing transmission channel\r\n");
    EXPECT_EQ(session.state, Quit);
    EXPECT_TRUE(session.IsCloseRequested());
    EXPECT_EQ(NewLogLines(),
              std::string("3,1,") + smtptest::kSessionId + ",QUIT command successful.\r\n");
}

// The argument after the colon, the expected three-digit code, and the address as it should be
// stored.
struct AddressRow {
    const char* argument;
    const char* reply;
    const char* joined;
};

TEST_F(SmtpSessionTest, MailAndRcptAddressForms) {
    const std::string l64(64, 'l'), l65(65, 'l'), d64(64, 'd');
    // 64 + 1 + 64 makes 129, one over the most a joined address may have.
    const std::string tooLongJoined = "<" + l64 + "@" + d64 + ">";  // 129 characters joined
    // 64 + 1 + 63 makes 128 characters joined, the longest accepted.
    const std::string fits = "<" + l64 + "@" + std::string(63, 'd') + ">";
    const std::string fitsJoined = l64 + "@" + std::string(63, 'd');
    const std::string l65arg = "<" + l65 + "@d>";
    const std::string d65arg = "<l@" + std::string(65, 'd') + ">";
    const std::string d64arg = "<l@" + d64 + ">", d64Joined = "l@" + d64;
    // Rows show several rules. A quoted local part loses its quotes but keeps its space. An empty
    // quoted local part, a missing domain and an empty argument are refused. Local parts of 65 and
    // domains of 65 fail, while a domain of 64 passes.
    const AddressRow rows[] = {
        {"<user@example.com>", "250", "user@example.com"},
        {"user@example.com", "250", "user@example.com"},
        {"<user@example.com> SIZE=1000 BODY=8BITMIME", "250", "user@example.com"},
        {" <user@example.com>", "250", "user@example.com"},
        {"<\"john smith\"@example.com>", "250", "john smith@example.com"},
        {"<>", "550", ""},
        {"", "550", ""},
        {"<user>", "550", ""},
        {"<\"\"@example.com>", "550", ""},
        {l65arg.c_str(), "550", ""},
        {d65arg.c_str(), "550", ""},
        {d64arg.c_str(), "250", d64Joined.c_str()},
        {tooLongJoined.c_str(), "550", ""},
        {fits.c_str(), "250", fitsJoined.c_str()},
    };
    for (const AddressRow& row : rows) {
        // Each row starts from a greeted, authorized session with an empty envelope, so MAIL runs
        // alone.
        session.state = C | G | A;
        session.ClearEnvelope();
        std::string answer = Send(std::string("MAIL FROM:") + row.argument + "\r\n");
        EXPECT_EQ(answer.substr(0, 3), row.reply) << row.argument;
        EXPECT_EQ(session.envelopeSender, row.joined) << row.argument;
        if (std::string(row.reply) == "550") {
            EXPECT_EQ(answer, "550 Invalid mail from address\r\n");
        }

        // RCPT runs from C | G | M. After a refused MAIL the envelope stays empty, so the
        // recipient count is that of this RCPT alone.
        session.state = C | G | M;
        answer = Send(std::string("RCPT TO:") + row.argument + "\r\n");
        EXPECT_EQ(answer.substr(0, 3), row.reply) << row.argument;
        if (std::string(row.reply) == "550") {
            EXPECT_EQ(answer, "550 Invalid Rcpt To Address\r\n");
            EXPECT_TRUE(session.recipients.empty());
        } else {
            ASSERT_EQ(session.recipients.size(), 1u);
            EXPECT_EQ(session.recipients[0], row.joined);
        }
    }
}

TEST(SplitAddressTest, PartsAreCountedInUtf16Units) {
    std::string local, domain;
    // 64 characters of two bytes each: 64 UTF-16 units, the most a part may have.
    std::string wide;
    for (int i = 0; i < 64; ++i) wide += "\xc3\xa9";
    EXPECT_TRUE(mime::SplitAddress("<" + wide + "@x>", local, domain));
    // One more character makes 65 units, over the limit of a part.
    EXPECT_FALSE(mime::SplitAddress("<" + wide + "\xc3\xa9@x>", local, domain));
    EXPECT_EQ(mime::Utf16Length("\xf0\x9f\x98\x80"), 2u);  // outside the BMP: a pair
    // An opening quote that is never closed is refused.
    EXPECT_TRUE(mime::SplitAddress("\"unterminated@x", local, domain) == false);
    // Only the first address in the text is taken: whatever follows the space is ignored.
    EXPECT_TRUE(mime::SplitAddress("a@b c@d", local, domain));
    EXPECT_EQ(local + "|" + domain, "a|b");
}

TEST(SplitAddressTest, BytesThatAreNotUtf8CountOneUnitEach) {
    const struct {
        std::string text;
        size_t units;
    } rows[] = {
        {"abc", 3},
        {"\xc3\xa9", 1},          // two-byte character
        {"\xe2\x82\xac", 1},      // three-byte character
        {"\xf0\x9f\x98\x80", 2},  // outside the BMP: a surrogate pair
        {"\x80\x80\x80", 3},      // stray continuation bytes
        {"\xc3", 1},              // a sequence cut off at the end
        {"\xc3x", 2},             // a lead byte without its continuation
        {"\xc0\xaf", 2},          // overlong form of "/"
        {"\xed\xa0\x80", 3},      // an encoded surrogate
        {"\xf4\x90\x80\x80", 4},  // beyond U+10FFFF
        {"\xff", 1},
    };
    for (const auto& row : rows) EXPECT_EQ(mime::Utf16Length(row.text), row.units) << row.text;
    std::string local, domain;
    // 300 stray bytes count 300 units, far over 64, while 64 of them fit exactly.
    EXPECT_FALSE(mime::SplitAddress("<" + std::string(300, '\x80') + "@b.c>", local, domain));
    EXPECT_TRUE(mime::SplitAddress("<" + std::string(64, '\x80') + "@b.c>", local, domain));
}

// An accepted address is stored whole: 60 two-byte characters and a domain of 12 are
// 72 characters (132 bytes), within the 128 characters of the fields.
TEST_F(SmtpSessionTest, WideAddressIsKeptWhole) {
    std::string wide;
    for (int i = 0; i < 60; ++i) wide += "\xc3\xa9";
    session.state = C | G | A;
    // The sender is non-ASCII, so MAIL needs SMTPUTF8.
    EXPECT_EQ(Send("MAIL FROM:<" + wide + "@example.com> SMTPUTF8\r\n").substr(0, 3), "250");
    EXPECT_EQ(session.envelopeSender, wide + "@example.com");
    // RCPT in the same transaction needs no SMTPUTF8 of its own: the flag from MAIL covers it.
    EXPECT_EQ(Send("RCPT TO:<" + wide + "@example.com>\r\n").substr(0, 3), "250");
    ASSERT_EQ(session.recipients.size(), 1u);
    EXPECT_EQ(session.recipients[0], wide + "@example.com");
}

TEST_F(SmtpSessionTest, MailWithoutAuthLogsTheArgument) {
    Configure({{"AuthType", "2"}});
    Greet();
    NewLogLines();
    // Without authorization, MAIL logs a line of its own kind that names the argument.
    Send("MAIL FROM:<a@b>\r\n");
    Send("RSET\r\n");
    // Authorized is set by hand to reach the address check. The empty sender "<>" is refused, and
    // its line names the argument too.
    session.state |= A;
    Send("MAIL FROM:<>\r\n");
    const std::string id = smtptest::kSessionId;
    EXPECT_EQ(NewLogLines(),
              "3,6," + id +
                  ",MAIL command failed because of authentication failure(<a@b>).\r\n"
                  "3,1," +
                  id +
                  ",RSET command successful.\r\n"
                  "3,6," +
                  id + ",MAIL command failed(<>).\r\n");
}

}  // namespace

// SMTP text has no NUL byte: a body that holds one is refused whole, not cut at the NUL.
TEST_F(SmtpSessionTest, DataBodyWithNulIsRefused) {
    // The state and envelope are set by hand, so the bytes arrive as a DATA body at once.
    session.state = C | G | A | M | R | DataTransfer;
    session.envelopeSender = "a@b";
    session.recipients = {"c@d"};
    NewLogLines();
    // The length 39 keeps the NUL and the bytes after it in the string; a C string would end at
    // the NUL.
    const std::string body("From: a@b\r\nTo: c@d\r\n\r\nhel\0lo world\r\n.\r\n", 39);
    // Receive goes through the unit scanner, so the NUL is met the way a connection would pass it
    // on.
    EXPECT_EQ(Receive(body), "554 Transaction failed: NUL byte in message\r\n");
    EXPECT_EQ(session.state, C | G | A);
    // The refusal ends the transaction like any other failed body: the recipients are cleared.
    EXPECT_TRUE(session.recipients.empty());
    EXPECT_EQ(NewLogLines(), std::string("3,19,") + smtptest::kSessionId +
                                 ",DATA receiving failed(NUL byte in message).\r\n");
}
