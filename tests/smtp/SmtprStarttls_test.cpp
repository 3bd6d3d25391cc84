// STARTTLS in the protocol layer: when the command is permitted, what EHLO offers before and
// after TLS, AUTH that waits for TLS, and what the session forgets after the handshake. The
// handshake itself belongs to the connection; here a connection that can speak TLS is one
// that installed its hook.
#include <gtest/gtest.h>

#include <string>

#include "SmtpTestSupport.h"

namespace {

using namespace SmtprState;
using smtptest::SmtpSessionTest;

// Short names for the session state bits, so each table row below can state with | how far the
// session got, e.g. C | G | A is connected, greeted and logged in.
constexpr uint32_t C = Connected, G = Greeted, A = Authorized, M = MailGiven, R = RcptGiven;

class StarttlsTest : public SmtpSessionTest {
protected:
    // A connection with a certificate: the hook counts the upgrades asked for.
    void OfferTls() {
        // Installing the hook is what makes TLS available. Without it STARTTLS is answered 454 and
        // EHLO leaves it out. Each accepted STARTTLS should call the hook once, which the counter
        // lets the tests check.
        session.upgradeToTlsAfterReply = [this] { ++upgrades; };
    }
    int upgrades = 0;
};

// One STARTTLS case: the starting state, whether the hook is installed (tlsOffered), whether the
// session already runs under TLS, the raw bytes sent, and the exact reply expected.
struct PermissionRow {
    const char* name;
    uint32_t state;
    bool tlsOffered;
    bool tlsActive;
    const char* unit;
    const char* reply;
};

class StarttlsPermissionTest : public StarttlsTest,
                               public ::testing::WithParamInterface<PermissionRow> {};

TEST_P(StarttlsPermissionTest, RepliesAsTheTableSays) {
    const PermissionRow& row = GetParam();
    if (row.tlsOffered) OfferTls();
    session.state = row.state;
    session.tlsActive = row.tlsActive;
    const std::string answer = Send(row.unit);
    EXPECT_EQ(answer, row.reply);
    // rfind from position 0 is a prefix test for "220 ". Only that reply may call the hook, and
    // every other reply must leave the state bits as the row set them.
    const bool accepted = answer.rfind("220 ", 0) == 0;
    EXPECT_EQ(upgrades, accepted ? 1 : 0);
    // A refused STARTTLS changes nothing.
    if (!accepted) {
        EXPECT_EQ(session.state, row.state);
    }
}

const PermissionRow kPermissionRows[] = {
    {"AfterEhlo", C | G, true, false, "STARTTLS\r\n", "220 Ready to start TLS\r\n"},
    {"LowerCase", C | G, true, false, "starttls\r\n", "220 Ready to start TLS\r\n"},
    {"AfterAuth", C | G | A, true, false, "STARTTLS\r\n", "220 Ready to start TLS\r\n"},
    {"BeforeEhlo", C, true, false, "STARTTLS\r\n", "503 Bad sequence of commands\r\n"},
    {"WithArgument", C | G, true, false, "STARTTLS now\r\n",
     "501 Syntax error (no parameters allowed)\r\n"},
    {"AfterMail", C | G | A | M, true, false, "STARTTLS\r\n",
     "503 STARTTLS not permitted inside a mail transaction\r\n"},
    {"AfterRcpt", C | G | A | M | R, true, false, "STARTTLS\r\n",
     "503 STARTTLS not permitted inside a mail transaction\r\n"},
    {"Twice", C | G, true, true, "STARTTLS\r\n", "503 TLS already active\r\n"},
    {"NoCertificate", C | G, false, false, "STARTTLS\r\n", "454 TLS not available\r\n"},
};

// Gives gtest the row name to print instead of the struct's bytes; the instantiation lambda uses
// the same name as the test suffix, e.g. Rows/StarttlsPermissionTest.RepliesAsTheTableSays/Twice.
void PrintTo(const PermissionRow& row, std::ostream* os) { *os << row.name; }

INSTANTIATE_TEST_SUITE_P(Rows, StarttlsPermissionTest, ::testing::ValuesIn(kPermissionRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct EhloRow {
    const char* name;
    bool tlsOffered;
    bool tlsActive;
    bool required;
    bool starttls;  // STARTTLS in the list
    bool auth;      // AUTH in the list
};

class EhloOfferTest : public StarttlsTest, public ::testing::WithParamInterface<EhloRow> {};

TEST_P(EhloOfferTest, ListsStarttlsAndAuthAsTheTableSays) {
    const EhloRow& row = GetParam();
    if (row.tlsOffered) OfferTls();
    session.tlsActive = row.tlsActive;
    session.tlsRequiredForAuth = row.required;
    const std::string answer = Send("EHLO client.example\r\n");
    // The search includes the line end before and the "250-" prefix, so each keyword must be a
    // whole continuation line. The final check keeps "250 HELP" as the last line.
    EXPECT_EQ(answer.find("\r\n250-STARTTLS\r\n") != std::string::npos, row.starttls) << answer;
    EXPECT_EQ(answer.find("\r\n250-AUTH LOGIN\r\n") != std::string::npos, row.auth) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n250 HELP\r\n")) << answer;
}

// Per these rows, STARTTLS is listed only when the hook exists and TLS is not yet active. AUTH
// LOGIN is hidden only when TLS is required for AUTH and not yet active.
const EhloRow kEhloRows[] = {
    {"NoCertificate", false, false, false, false, true},
    {"NoCertificateAuthRequired", false, false, true, false, false},
    {"BeforeTls", true, false, false, true, true},
    {"BeforeTlsAuthRequired", true, false, true, true, false},
    {"UnderTls", true, true, false, false, true},
    {"UnderTlsAuthRequired", true, true, true, false, true},
};

void PrintTo(const EhloRow& row, std::ostream* os) { *os << row.name; }

INSTANTIATE_TEST_SUITE_P(Rows, EhloOfferTest, ::testing::ValuesIn(kEhloRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StarttlsTest, AuthWaitsForTlsWhenRequired) {
    OfferTls();
    session.tlsRequiredForAuth = true;
    Greet();
    // Refused before TLS, AUTH leaves the state at C | G, chooses no mechanism and writes a log
    // line; once tlsActive is set, the same login succeeds.
    EXPECT_EQ(Send("AUTH LOGIN a292YQ==\r\n"), "530 Must issue a STARTTLS command first\r\n");
    EXPECT_EQ(session.state, C | G);
    EXPECT_EQ(session.mechanism, nullptr);
    EXPECT_NE(NewLogLines().find("AUTH refused before STARTTLS."), std::string::npos);
    session.tlsActive = true;
    LogIn();
    EXPECT_TRUE(session.Has(A));
}

TEST_F(StarttlsTest, HandshakeMakesTheSessionForgetWhatWasSaidInTheClear) {
    OfferTls();
    LogIn();
    ASSERT_EQ(Send("STARTTLS\r\n"), "220 Ready to start TLS\r\n");
    // Called by hand here, because only the connection knows when the handshake ends.
    session.ResetAfterTlsHandshake();  // as the connection does once the handshake ended
    // Only Connected survives, so MAIL gets 503 until a new greeting.
    EXPECT_EQ(session.state, C);
    EXPECT_TRUE(session.tlsActive);
    EXPECT_EQ(session.clientDomain, "");
    EXPECT_EQ(session.authUser, "");
    EXPECT_EQ(session.mechanism, nullptr);
    EXPECT_EQ(session.passwordSource, nullptr);
    // The client greets again and logs in again before a transaction.
    EXPECT_EQ(Send("MAIL FROM:<a@b.example>\r\n"), "503 Bad sequence of commands\r\n");
    // With AuthType set to 2, MAIL after the new greeting gets 530 until LogIn runs again.
    Configure({{"AuthType", "2"}});
    Greet();
    EXPECT_EQ(Send("MAIL FROM:<a@b.example>\r\n").substr(0, 4), "530 ");
    // tlsActive survived the reset, so a second upgrade is refused.
    EXPECT_EQ(Send("STARTTLS\r\n"), "503 TLS already active\r\n");
    LogIn();
    EXPECT_EQ(Send("MAIL FROM:<a@b.example>\r\n").substr(0, 4), "250 ");
}

}  // namespace
