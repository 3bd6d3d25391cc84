/*
 * Tests the SMTP client pieces. CReplyReader takes raw bytes split in any way and hands out only
 * whole replies through Next, failing on malformed or unbounded input. The free functions read
 * capabilities from an EHLO reply, build DATA content and envelope and AUTH commands, check
 * addresses and judge reply codes.
 */
#include "sender/SmtpClientProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using smtpclient::CReplyReader;
using smtpclient::Outcome;
using smtpclient::Reply;

// Drains every reply the reader has ready; Next gives an empty result once no complete reply is
// buffered.
std::vector<Reply> ReadAll(CReplyReader& reader) {
    std::vector<Reply> out;
    while (auto reply = reader.Next()) out.push_back(*reply);
    return out;
}

TEST(SmtpReplyReader, GathersWholeRepliesFromPiecesAndPipelinedBursts) {
    CReplyReader reader;
    const std::string bytes =
        "250-host greets you\r\n250-PIPELINING\r\n250 AUTH LOGIN PLAIN\r\n250 2.1.0 Ok\r\n354 go "
        "on\r\n";
    // Byte by byte: a reply is complete only with its last line.
    std::vector<Reply> replies;
    for (char c : bytes) {
        reader.Feed(&c, 1);
        for (Reply& r : ReadAll(reader)) replies.push_back(r);
    }
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(replies[0].code, 250);
    // Each line keeps only the text after the code and its separator, without the CR LF.
    EXPECT_EQ(replies[0].lines,
              (std::vector<std::string>{"host greets you", "PIPELINING", "AUTH LOGIN PLAIN"}));
    EXPECT_EQ(replies[1].Summary(), "250 2.1.0 Ok");
    EXPECT_EQ(replies[2].code, 354);
    EXPECT_FALSE(reader.Failed());
    // No partial line is left buffered once the last CR LF is fed.
    EXPECT_FALSE(reader.HasPending());
}

TEST(SmtpReplyReader, RefusesWhatIsNoReplyAndBoundsItsMemory) {
    // Each case is fed to a fresh reader and must leave it Failed, with no reply handed out.
    const std::string cases[] = {
        "hello\r\n",                                    // no code
        "25 short\r\n",                                 // two digits
        "250x\r\n",                                     // no separator
        "250-first\r\n354 other code\r\n",              // a continuation with another code
        std::string(CReplyReader::kMaxLine + 10, '2'),  // a line without end
    };
    for (const std::string& bytes : cases) {
        CReplyReader reader;
        reader.Feed(bytes.data(), bytes.size());
        EXPECT_TRUE(ReadAll(reader).empty()) << bytes.substr(0, 40);
        EXPECT_TRUE(reader.Failed()) << bytes.substr(0, 40);
    }
    CReplyReader endless;
    // Feeds up to kMaxLines + 1 continuation lines, none of which ends a reply; the reader must
    // fail by then rather than keep growing.
    for (size_t i = 0; i <= CReplyReader::kMaxLines && !endless.Failed(); ++i) {
        endless.Feed("250-more\r\n", 10);
        EXPECT_FALSE(endless.Next());
    }
    EXPECT_TRUE(endless.Failed());
}

TEST(SmtpClientProtocol, EhloCapabilities) {
    Reply reply{250,
                {"host", "pipelining", "STARTTLS", "AUTH=LOGIN", "AUTH CRAM-MD5 LOGIN", "8BITMIME",
                 "SIZE 100"}};
    // Extension names match in any case: "pipelining" counts, and both AUTH forms list LOGIN but
    // neither lists PLAIN.
    smtpclient::Capabilities caps = smtpclient::ParseEhlo(reply);
    EXPECT_TRUE(caps.pipelining);
    EXPECT_TRUE(caps.startTls);
    EXPECT_TRUE(caps.authLogin);
    EXPECT_FALSE(caps.authPlain);
    EXPECT_TRUE(caps.eightBitMime);
    // The greeting line names no extension.
    EXPECT_FALSE(smtpclient::ParseEhlo(Reply{250, {"PIPELINING"}}).pipelining);
}

TEST(SmtpClientProtocol, DataContentStuffsDotsAndEndsTheMessage) {
    // DataContent doubles a dot that starts a line, adds a CR LF if the message lacks a final one,
    // and appends ".\r\n"; an empty message becomes the terminator alone.
    const std::pair<std::string, std::string> cases[] = {
        {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
        {".x\r\n..y\r\nz.\r\n", "..x\r\n...y\r\nz.\r\n.\r\n"},
        {"no final line end", "no final line end\r\n.\r\n"},
        {"a\r\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
        {"", ".\r\n"},
    };
    for (const auto& [message, wire] : cases)
        EXPECT_EQ(smtpclient::DataContent(message), wire) << message;
}

TEST(SmtpClientProtocol, EnvelopeAddressesThatCouldChangeTheCommandAreRefused) {
    // Addresses with CR LF, angle brackets, blanks or 300 characters are refused because they
    // could end or change the MAIL or RCPT command; the empty null sender is allowed.
    const std::pair<std::string, bool> cases[] = {
        {"user@example.com", true},      {"", true},  // the null sender
        {"a@b\r\nRCPT TO:<x@y>", false}, {"a@b>", false}, {"<a@b", false}, {"a b@c", false},
        {std::string(300, 'a'), false},
    };
    for (const auto& [address, safe] : cases)
        EXPECT_EQ(smtpclient::IsSafeAddress(address), safe) << address;
    // With the second argument true the MAIL command carries BODY=8BITMIME.
    EXPECT_EQ(smtpclient::MailCommand("a@b", true), "MAIL FROM:<a@b> BODY=8BITMIME\r\n");
    EXPECT_EQ(smtpclient::RcptCommand("c@d"), "RCPT TO:<c@d>\r\n");
}

TEST(SmtpClientProtocol, LoginsAndJudgements) {
    // The PLAIN line carries user and password base64-encoded in one response; Base64Line encodes
    // a single value and ends it with CR LF.
    EXPECT_EQ(smtpclient::AuthPlainCommand("user", "pass"), "AUTH PLAIN AHVzZXIAcGFzcw==\r\n");
    EXPECT_EQ(smtpclient::Base64Line("user"), "dXNlcg==\r\n");
    // 2xx counts as delivered, 4xx as try later and 5xx as failed; code 0 and the intermediate 354
    // are also try later, never a final failure.
    const std::pair<int, Outcome> cases[] = {{250, Outcome::Delivered}, {251, Outcome::Delivered},
                                             {451, Outcome::TryLater},  {421, Outcome::TryLater},
                                             {550, Outcome::Failed},    {554, Outcome::Failed},
                                             {0, Outcome::TryLater},    {354, Outcome::TryLater}};
    for (const auto& [code, outcome] : cases)
        EXPECT_EQ(smtpclient::Judge(Reply{code, {}}), outcome) << code;
}

}  // namespace
