/*
 * Tests two steps of sending. NeedsOf reads the envelope sender, the recipient and the message
 * bytes and reports whether an address or the header needs UTF-8 and whether any byte is 8-bit.
 * PlanMail then sets those needs against what the host offers. It either yields the MAIL
 * parameters, which MailCommand turns into the command line, or a refusal with a reply code. Both
 * tests are tables, and each failure message carries the case's description.
 */
#include "smtpclient/MessageNeeds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using smtpclient::Capabilities;
using smtpclient::MessageNeeds;

// The header here is all ASCII and ends with the empty line, so whatever a case appends after it
// is read as body.
const std::string kAsciiHead = "From: a@example.com\r\nSubject: hi\r\n\r\n";

// The cases show how the header's end is found. It is the first empty line, whether lines end in
// CRLF or in a bare LF. With no empty line at all, the whole message counts as header. A non-ASCII
// byte in the header sets both utf8Header and eightBit, while one in the body sets only eightBit.
// The empty sender and the empty message set nothing.
TEST(MessageNeeds, FoundFromTheEnvelopeAndTheBytes) {
    const struct {
        const char* what;
        std::string from, to, message;
        bool utf8Address, utf8Header, eightBit;
    } cases[] = {
        {"all ASCII", "a@example.com", "b@example.com", kAsciiHead + "body\r\n", false, false,
         false},
        {"UTF-8 recipient", "a@example.com", "j\xC3\xBCrgen@example.com", kAsciiHead + "body\r\n",
         true, false, false},
        {"UTF-8 recipient domain", "a@example.com", "b@\xE4\xBE\x8B\xE3\x81\x88.jp",
         kAsciiHead + "x\r\n", true, false, false},
        {"UTF-8 sender", "\xC3\xA9t\xC3\xA9@example.com", "b@example.com", kAsciiHead, true, false,
         false},
        {"the null sender", "", "b@example.com", kAsciiHead, false, false, false},
        {"UTF-8 subject", "a@example.com", "b@example.com",
         "Subject: gr\xC3\xBC\xC3\x9F"
         "e\r\n\r\nbody\r\n",
         false, true, true},
        {"UTF-8 in a folded header line", "a@example.com", "b@example.com",
         "Subject: x\r\n \xC3\xBC\r\n\r\nbody\r\n", false, true, true},
        {"8-bit body only", "a@example.com", "b@example.com",
         kAsciiHead + "gr\xC3\xBC\xC3\x9F"
                      "e\r\n",
         false, false, true},
        {"8-bit byte right after the empty line", "a@example.com", "b@example.com",
         "Subject: x\r\n\r\n\xFF", false, false, true},
        {"bare LF line ends", "a@example.com", "b@example.com", "Subject: x\n\n\xC3\xBC\n", false,
         false, true},
        {"bare LF, UTF-8 header", "a@example.com", "b@example.com", "Subject: \xC3\xBC\n\nx\n",
         false, true, true},
        {"no body: all of it is header", "a@example.com", "b@example.com", "Subject: \xC3\xBC",
         false, true, true},
        {"empty header section", "a@example.com", "b@example.com", "\r\n\xC3\xBC\r\n", false, false,
         true},
        {"empty message", "a@example.com", "b@example.com", "", false, false, false},
        {"everything", "\xC3\xA9@example.com", "\xC3\xBC@example.com",
         "Subject: \xC3\xBC\r\n\r\n\xC3\xBC\r\n", true, true, true},
    };
    for (const auto& c : cases) {
        const MessageNeeds needs = smtpclient::NeedsOf(c.from, c.to, c.message);
        EXPECT_EQ(needs.utf8Address, c.utf8Address) << c.what;
        EXPECT_EQ(needs.utf8Header, c.utf8Header) << c.what;
        EXPECT_EQ(needs.eightBit, c.eightBit) << c.what;
        // SmtpUtf8 depends only on the two UTF-8 flags, so a body that is merely 8-bit does not
        // ask for it.
        EXPECT_EQ(needs.SmtpUtf8(), c.utf8Address || c.utf8Header) << c.what;
    }
}

// Fields that a designated initializer leaves out stay false, or zero. Each case gives the
// expected refusal code, which is 0 when the message is sent, and the expected MAIL line.
TEST(MessageNeeds, MailAsksForWhatTheMessageNeedsAndTheHostOffers) {
    const Capabilities plain{};
    const Capabilities eightBit{.eightBitMime = true};
    const Capabilities utf8{.eightBitMime = true, .smtpUtf8 = true};
    const Capabilities utf8Only{.smtpUtf8 = true};
    // The size passed below is 77, which is under this sizeLimit of 1000, so the MAIL line
    // declares SIZE=77. It comes before BODY, and SMTPUTF8 comes last.
    const Capabilities sized{.eightBitMime = true, .size = true, .sizeLimit = 1000};
    const MessageNeeds ascii{};
    const MessageNeeds body8{.eightBit = true};
    const MessageNeeds address{.utf8Address = true};
    // A UTF-8 header also sets eightBit, as NeedsOf reports it, so BODY=8BITMIME goes along with
    // SMTPUTF8 wherever the host offers 8BITMIME.
    const MessageNeeds header{.utf8Header = true, .eightBit = true};
    const struct {
        const char* what;
        MessageNeeds needs;
        Capabilities caps;
        int refusalCode;
        // A null entry means the plan must be a refusal. Only a UTF-8 address to a host without
        // SMTPUTF8 is refused, with 553. An 8-bit body or a UTF-8 header goes out unchanged,
        // without the parameter the host lacks.
        const char* mail;  // the MAIL line when the message is sent
    } cases[] = {
        {"ASCII to a plain host", ascii, plain, 0, "MAIL FROM:<a@b>\r\n"},
        {"ASCII asks for nothing", ascii, utf8, 0, "MAIL FROM:<a@b>\r\n"},
        {"8-bit to 8BITMIME", body8, eightBit, 0, "MAIL FROM:<a@b> BODY=8BITMIME\r\n"},
        {"8-bit unchanged to a host without 8BITMIME", body8, plain, 0, "MAIL FROM:<a@b>\r\n"},
        {"UTF-8 address to SMTPUTF8", address, utf8, 0, "MAIL FROM:<a@b> SMTPUTF8\r\n"},
        {"UTF-8 header to SMTPUTF8", header, utf8, 0, "MAIL FROM:<a@b> BODY=8BITMIME SMTPUTF8\r\n"},
        {"UTF-8 header to SMTPUTF8 without 8BITMIME", header, utf8Only, 0,
         "MAIL FROM:<a@b> SMTPUTF8\r\n"},
        {"SIZE declared", body8, sized, 0, "MAIL FROM:<a@b> SIZE=77 BODY=8BITMIME\r\n"},
        {"UTF-8 address, no SMTPUTF8", address, eightBit, 553, nullptr},
        {"UTF-8 address, plain host", address, plain, 553, nullptr},
        {"UTF-8 header unchanged to a host without SMTPUTF8", header, eightBit, 0,
         "MAIL FROM:<a@b> BODY=8BITMIME\r\n"},
    };
    for (const auto& c : cases) {
        // The 77 is the message size. It appears in the command only when the host offers SIZE.
        const smtpclient::MailPlan plan = smtpclient::PlanMail(c.needs, c.caps, 77);
        EXPECT_EQ(plan.refusalCode, c.refusalCode) << c.what;
        if (c.mail) {
            EXPECT_FALSE(plan.Refused()) << c.what;
            // The parameters follow the sender in angle brackets, and the line ends in CRLF.
            EXPECT_EQ(smtpclient::MailCommand("a@b", plan.parameters), c.mail) << c.what;
        } else {
            // Read as a host's reply: the code, an enhanced status and the reason.
            EXPECT_EQ(plan.refusal.substr(0, 4), std::to_string(c.refusalCode) + " ") << c.what;
            // It also carries an enhanced status code of the 5.6 class.
            EXPECT_NE(plan.refusal.find(" 5.6."), std::string::npos) << c.what;
            EXPECT_NE(plan.refusal.find("does not offer SMTPUTF8"), std::string::npos) << c.what;
        }
    }
}

}  // namespace
