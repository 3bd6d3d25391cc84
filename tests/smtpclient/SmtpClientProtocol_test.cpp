#include "smtpclient/SmtpClientProtocol.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using smtpclient::Outcome;
using smtpclient::Reply;

TEST(SmtpClientProtocol, EhloCapabilities) {
    Reply reply{250,
                {"host", "pipelining", "STARTTLS", "AUTH=LOGIN", "AUTH CRAM-MD5 LOGIN", "8BITMIME",
                 "SIZE 100"}};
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
    const std::pair<std::string, bool> cases[] = {
        {"user@example.com", true},      {"", true},  // the null sender
        {"a@b\r\nRCPT TO:<x@y>", false}, {"a@b>", false}, {"<a@b", false}, {"a b@c", false},
        {std::string(300, 'a'), false},
    };
    for (const auto& [address, safe] : cases)
        EXPECT_EQ(smtpclient::IsSafeAddress(address), safe) << address;
    EXPECT_EQ(smtpclient::MailCommand("a@b", true), "MAIL FROM:<a@b> BODY=8BITMIME\r\n");
    EXPECT_EQ(smtpclient::RcptCommand("c@d"), "RCPT TO:<c@d>\r\n");
}

TEST(SmtpClientProtocol, LoginsAndJudgements) {
    EXPECT_EQ(smtpclient::AuthPlainCommand("user", "pass"), "AUTH PLAIN AHVzZXIAcGFzcw==\r\n");
    EXPECT_EQ(smtpclient::Base64Line("user"), "dXNlcg==\r\n");
    const std::pair<int, Outcome> cases[] = {{250, Outcome::Delivered}, {251, Outcome::Delivered},
                                             {451, Outcome::TryLater},  {421, Outcome::TryLater},
                                             {550, Outcome::Failed},    {554, Outcome::Failed},
                                             {0, Outcome::TryLater},    {354, Outcome::TryLater}};
    for (const auto& [code, outcome] : cases)
        EXPECT_EQ(smtpclient::Judge(Reply{code, {}}), outcome) << code;
}

}  // namespace
