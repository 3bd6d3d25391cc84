/*
 * Checks the client side of SMTP as pure functions with no socket: EHLO parsing, the MAIL and RCPT
 * lines, preparing a body for DATA, screening envelope addresses and sorting reply codes into
 * outcomes. Each test is a table of inputs with the exact result expected, so any change to the
 * wire format shows up as a string mismatch.
 */
#include "smtpclient/SmtpClientProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using smtpclient::Outcome;
using smtpclient::Reply;

TEST(SmtpClientProtocol, EhloCapabilities) {
    // The first line is the server's greeting and is skipped. Keywords match in any case, and
    // LOGIN counts whether it comes as AUTH=LOGIN or inside a space-separated AUTH list.
    Reply reply{250,
                {"host", "pipelining", "STARTTLS", "AUTH=LOGIN", "AUTH CRAM-MD5 LOGIN", "8BITMIME",
                 "SIZE 100"}};
    smtpclient::Capabilities caps = smtpclient::ParseEhlo(reply);
    EXPECT_TRUE(caps.pipelining);
    EXPECT_TRUE(caps.startTls);
    EXPECT_TRUE(caps.authLogin);
    EXPECT_FALSE(caps.authPlain);
    EXPECT_TRUE(caps.eightBitMime);
    EXPECT_FALSE(caps.smtpUtf8);
    EXPECT_TRUE(caps.size);
    EXPECT_EQ(caps.sizeLimit, 100u);
    // The greeting line names no extension.
    EXPECT_FALSE(smtpclient::ParseEhlo(Reply{250, {"PIPELINING"}}).pipelining);
}

TEST(SmtpClientProtocol, EhloExtensionsForEightBitUtf8AndSize) {
    // Each row gives EHLO lines and every capability expected from them. A SIZE keyword without a
    // usable number still sets size but leaves sizeLimit at 0, and a keyword with extra characters
    // such as SMTPUTF8X matches nothing.
    const struct {
        std::vector<std::string> lines;
        bool smtpUtf8, eightBitMime, size;
        unsigned long long sizeLimit;
    } cases[] = {
        {{"host", "SMTPUTF8", "8BITMIME", "SIZE 35882577"}, true, true, true, 35882577},
        {{"host", "smtputf8", "size"}, true, false, true, 0},
        {{"host", "SIZE 0"}, false, false, true, 0},
        // A limit that is no number, or too long to be one, names no limit.
        {{"host", "SIZE ten"}, false, false, true, 0},
        {{"host", "SIZE 123456789012345678901234"}, false, false, true, 0},
        {{"host", "SMTPUTF8X", "8BITMIMEY"}, false, false, false, 0},
        {{"SMTPUTF8"}, false, false, false, 0},
    };
    for (const auto& c : cases) {
        const smtpclient::Capabilities caps = smtpclient::ParseEhlo(Reply{250, c.lines});
        EXPECT_EQ(caps.smtpUtf8, c.smtpUtf8) << c.lines.back();
        EXPECT_EQ(caps.eightBitMime, c.eightBitMime) << c.lines.back();
        EXPECT_EQ(caps.size, c.size) << c.lines.back();
        EXPECT_EQ(caps.sizeLimit, c.sizeLimit) << c.lines.back();
    }
}

TEST(SmtpClientProtocol, MailCommandParameters) {
    using smtpclient::MailParameters;
    // Parameters come out in a fixed order, SIZE then BODY then SMTPUTF8, each only when its flag
    // is set; the size is written only when declareSize is true.
    const std::pair<MailParameters, std::string> cases[] = {
        {MailParameters{}, "MAIL FROM:<a@b>\r\n"},
        {MailParameters{.eightBitMime = true}, "MAIL FROM:<a@b> BODY=8BITMIME\r\n"},
        {MailParameters{.smtpUtf8 = true}, "MAIL FROM:<a@b> SMTPUTF8\r\n"},
        {MailParameters{.eightBitMime = true, .smtpUtf8 = true, .declareSize = true, .size = 42},
         "MAIL FROM:<a@b> SIZE=42 BODY=8BITMIME SMTPUTF8\r\n"},
    };
    for (const auto& [parameters, line] : cases)
        EXPECT_EQ(smtpclient::MailCommand("a@b", parameters), line);
    // The null sender keeps its parameters too.
    EXPECT_EQ(smtpclient::MailCommand("", MailParameters{.smtpUtf8 = true}),
              "MAIL FROM:<> SMTPUTF8\r\n");
}

TEST(SmtpClientProtocol, ContentSizeCountsTheLineEndDataAdds) {
    // The size is the body as DATA sends it, before dot stuffing. A missing final CRLF adds 2, so
    // "a" is 3; "a\n" gets a CRLF after its bare LF, so it is 4; and the dot of ".x" is not
    // doubled, so it stays 4.
    const std::pair<std::string, unsigned long long> cases[] = {
        {"", 0}, {"a\r\n", 3}, {"a", 3}, {"a\n", 4}, {".x\r\n", 4}};
    for (const auto& [message, size] : cases)
        EXPECT_EQ(smtpclient::ContentSize(message), size) << message;
}

TEST(SmtpClientProtocol, DataContentStuffsDotsAndEndsTheMessage) {
    // A dot that starts a line gains another dot, while a dot elsewhere (z.) stays. A body without
    // a final CRLF gets one, and the terminating dot line always follows, so an empty body is the
    // terminator alone.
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
    // Refused are a CR LF that would start a second command, angle brackets or a space that would
    // end the path early, and an address of 300 characters; the empty null sender passes.
    const std::pair<std::string, bool> cases[] = {
        {"user@example.com", true},      {"", true},  // the null sender
        {"a@b\r\nRCPT TO:<x@y>", false}, {"a@b>", false}, {"<a@b", false}, {"a b@c", false},
        {std::string(300, 'a'), false},
    };
    for (const auto& [address, safe] : cases)
        EXPECT_EQ(smtpclient::IsSafeAddress(address), safe) << address;
    EXPECT_EQ(smtpclient::MailCommand("a@b"), "MAIL FROM:<a@b>\r\n");
    EXPECT_EQ(smtpclient::RcptCommand("c@d"), "RCPT TO:<c@d>\r\n");
}

TEST(SmtpClientProtocol, LoginsAndJudgements) {
    EXPECT_EQ(smtpclient::AuthPlainCommand("user", "pass"), "AUTH PLAIN AHVzZXIAcGFzcw==\r\n");
    EXPECT_EQ(smtpclient::Base64Line("user"), "dXNlcg==\r\n");
    // 2xx is delivered and 5xx failed; 4xx, a code of 0 and the intermediate 354 are all TryLater,
    // so only a definite answer ends the attempt.
    const std::pair<int, Outcome> cases[] = {{250, Outcome::Delivered}, {251, Outcome::Delivered},
                                             {451, Outcome::TryLater},  {421, Outcome::TryLater},
                                             {550, Outcome::Failed},    {554, Outcome::Failed},
                                             {0, Outcome::TryLater},    {354, Outcome::TryLater}};
    for (const auto& [code, outcome] : cases)
        EXPECT_EQ(smtpclient::Judge(Reply{code, {}}), outcome) << code;
}

}  // namespace
