// AUTH exchanges through the dispatcher, the mechanisms and base64.
#include <gtest/gtest.h>
#include <openssl/hmac.h>

#include <cstring>
#include <string>

#include "SmtpTestSupport.h"
#include "smtp/auth/AuthPasswd.h"
#include "smtp/auth/Base64.h"
#include "smtp/auth/ServerAuth.h"

namespace {

using namespace SmtprState;
using smtptest::SmtpSessionTest;

constexpr uint32_t C = Connected, G = Greeted, A = Authorized;

std::string Encode(const std::string& text) {
    char out[1024];
    EXPECT_TRUE(Base64Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out,
                             sizeof out));
    return out;
}

std::string Decode(const std::string& text) {
    unsigned char out[1024];
    size_t count = 0;
    EXPECT_TRUE(Base64Decode(text.data(), text.size(), out, sizeof out, &count));
    return std::string(reinterpret_cast<char*>(out), count);
}

TEST_F(SmtpSessionTest, LoginExchangeStepByStep) {
    Greet();
    NewLogLines();
    // A bare AUTH LOGIN answers with the first prompt, which the Base64 rows below show is the
    // encoding of "Username:". The session stays Connected and Greeted and adds AuthInProgress.
    EXPECT_EQ(Send("AUTH LOGIN\r\n"), "334 VXNlcm5hbWU6\r\n");
    EXPECT_EQ(session.state, C | G | AuthInProgress);
    // While AuthInProgress is set, the line is taken as the answer to the prompt rather than as a
    // command. The second prompt is the encoded "Password:".
    EXPECT_EQ(Send("a292YQ==\r\n"), "334 UGFzc3dvcmQ6\r\n");
    EXPECT_EQ(Send("UzNjcmV0IQ==\r\n"), "235 Authentication successful\r\n");
    EXPECT_EQ(session.state, C | G | A);
    // A success writes one log line that names the accepted user in parentheses.
    EXPECT_EQ(NewLogLines(),
              std::string("3,1,") + smtptest::kSessionId + ",Authentication successful(kova).\r\n");
    // With AuthType 2, MAIL requires authorization, as the state table shows. The 250 proves that
    // the 235 really set Authorized.
    Configure({{"AuthType", "2"}});
    EXPECT_EQ(Send("MAIL FROM:<a@b>\r\n").substr(0, 4), "250 ");
}

// The mechanism name is matched without regard to case. A response after the name answers the
// first prompt, so the server goes straight to the password prompt.
TEST_F(SmtpSessionTest, LoginWithInitialResponseAndLowerCaseName) {
    Greet();
    EXPECT_EQ(Send("AUTH login a292YQ==\r\n"), "334 UGFzc3dvcmQ6\r\n");
    EXPECT_EQ(Send("UzNjcmV0IQ==\r\n"), "235 Authentication successful\r\n");
}

// Each row runs a whole exchange on the same session. After every failure the state must be back
// to Connected and Greeted, and both the mechanism and the password source must be gone, so the
// next row's Greet and AUTH start afresh.
TEST_F(SmtpSessionTest, FailedExchangesEndAndAreLogged) {
    const struct {
        const char* name;
        const char* user;
        const char* password;
        const char* loggedUser;  // the name of the last password lookup of the session
    } rows[] = {
        {"user differs in case", "S292YQ==", "UzNjcmV0IQ==", "Kova"},
        {"wrong password", "a292YQ==", "d3Jvbmc=", "kova"},
        {"password not base64", "a292YQ==", "not-base64!", ""},
        {"second word is the response", "a292YQ==", "UzNjcmV0IQ== d3Jvbmc=", "kova"},
        // Responses that are no login name never reach the log.
        {"password at the user prompt", "UzNjcmV0IQ==", "d3Jvbmc=", "(not shown)"},
        {"control bytes in the name", "AWtvdmE=", "d3Jvbmc=", "(not shown)"},
        {"name longer than the login field",
         "dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXU=",
         "d3Jvbmc=", "(not shown)"},
    };
    for (const auto& row : rows) {
        Greet();
        // Reading the log here drops the EHLO line, so the comparison below sees only the failure
        // line of this row.
        NewLogLines();
        ASSERT_EQ(Send("AUTH LOGIN\r\n").substr(0, 3), "334") << row.name;
        ASSERT_EQ(Send(std::string(row.user) + "\r\n").substr(0, 3), "334") << row.name;
        // Every kind of failure gets the same 535 text, so the reply never tells a wrong name from
        // a wrong password.
        EXPECT_EQ(Send(std::string(row.password) + "\r\n"),
                  "535 Authentication exchange failed\r\n")
            << row.name;
        EXPECT_EQ(session.state, C | G) << row.name;
        EXPECT_FALSE(session.mechanism);
        EXPECT_FALSE(session.passwordSource);
        // The row's loggedUser goes between the parentheses. An empty one gives empty parentheses,
        // and "(not shown)" stands where the response was no acceptable login name.
        EXPECT_EQ(NewLogLines(), std::string("3,5,") + smtptest::kSessionId +
                                     ",Authentication exchange failed(" + row.loggedUser + ").\r\n")
            << row.name;
    }
}

// An empty configured password must refuse both an empty response and the usual test password. An
// empty secret matches nothing.
TEST_F(SmtpSessionTest, EmptyConfiguredPasswordNeverAuthenticates) {
    Configure({{"AuthLoginPwd", ""}});
    Greet();
    Dialogue({{"AUTH LOGIN a292YQ==\r\n", "334"}, {"\r\n", "535"}});
    Dialogue({{"AUTH LOGIN a292YQ==\r\n", "334"}, {"UzNjcmV0IQ==\r\n", "535"}});
}

// With no login configured, even an empty user name is refused, although it would equal the empty
// setting.
TEST_F(SmtpSessionTest, EmptyConfiguredLoginAdmitsNobody) {
    Configure({{"AuthLoginId", ""}});
    Greet();
    // "AA==" decodes to a NUL byte: an empty user name.
    Dialogue({{"AUTH LOGIN AA==\r\n", "334"}, {"UzNjcmV0IQ==\r\n", "535"}});
}

TEST_F(SmtpSessionTest, CancelEndsTheExchangeWithoutALogLine) {
    Greet();
    Send("AUTH LOGIN\r\n");
    NewLogLines();
    // A lone asterisk cancels the exchange. The reply is 501 rather than 535, and unlike a failure
    // it writes no log line.
    EXPECT_EQ(Send("*\r\n"), "501 Authentication exchange canceled\r\n");
    EXPECT_EQ(session.state, C | G);
    EXPECT_FALSE(session.mechanism);
    EXPECT_FALSE(session.passwordSource);
    EXPECT_EQ(NewLogLines(), "");
    EXPECT_EQ(Send("NOOP\r\n").substr(0, 4), "250 ");  // an ordinary command again
}

TEST_F(SmtpSessionTest, SecondAuthAfterSuccessIs503AndKeepsAuthorization) {
    LogIn();
    NewLogLines();
    // Once authorized, a second AUTH is refused with 503 but is logged as a failed exchange under
    // the user already logged in. The authorization itself stays.
    EXPECT_EQ(Send("AUTH LOGIN\r\n"), "503 Bad sequence of commands\r\n");
    EXPECT_EQ(session.state, C | G | A);
    EXPECT_FALSE(session.mechanism);
    EXPECT_EQ(NewLogLines(), std::string("3,5,") + smtptest::kSessionId +
                                 ",Authentication exchange failed(kova).\r\n");
    Configure({{"AuthType", "2"}});
    EXPECT_EQ(Send("MAIL FROM:<a@b>\r\n").substr(0, 4), "250 ");
    // The failure end dropped the objects: a new exchange may start.
    EXPECT_EQ(Send("AUTH LOGIN\r\n"), "334 VXNlcm5hbWU6\r\n");
}

// HELO repeats the greeting: Authorized and authUser are cleared, so with AuthType 2 the following
// MAIL gets 530.
TEST_F(SmtpSessionTest, HeloAfterAuthDropsAuthorization) {
    Configure({{"AuthType", "2"}});
    LogIn();
    EXPECT_EQ(Send("HELO again\r\n").substr(0, 4), "250 ");
    EXPECT_EQ(session.state, C | G);
    EXPECT_TRUE(session.authUser.empty());
    EXPECT_EQ(Send("MAIL FROM:<a@b>\r\n").substr(0, 4), "530 ");
}

TEST_F(SmtpSessionTest, RefusedAuthCommands) {
    Greet();
    NewLogLines();
    const std::string id = smtptest::kSessionId;
    // AUTH without a mechanism and AUTH with a 256-character name both give 501 and log the same
    // line without a name. A well-formed name that is not offered gives 504, and its line names
    // the mechanism.
    EXPECT_EQ(Send("AUTH\r\n"), "501 Syntax error in parameters or arguments\r\n");
    EXPECT_EQ(Send("AUTH " + std::string(256, 'X') + "\r\n"),
              "501 Syntax error in parameters or arguments\r\n");
    EXPECT_EQ(Send("AUTH PLAIN\r\n"), "504 Command parameter not implemented\r\n");
    EXPECT_TRUE(session.passwordSource);  // the source stays after a refused mechanism
    EXPECT_FALSE(session.mechanism);
    EXPECT_EQ(session.state, C | G);
    EXPECT_EQ(NewLogLines(), "3,5," + id +
                                 ",Not exist auth mechanism.\r\n"
                                 "3,5," +
                                 id +
                                 ",Not exist auth mechanism.\r\n"
                                 "3,5," +
                                 id + ",Not exist auth mechanism:PLAIN.\r\n");
}

// With AuthType 1 no mechanism is offered, and with 3 LOGIN is offered but not CRAM-MD5, so each
// refusal is 504, as the EHLO rows agree.
TEST_F(SmtpSessionTest, LoginRefusedWhenNotEnabled) {
    Configure({{"AuthType", "1"}});
    Greet();
    EXPECT_EQ(Send("AUTH LOGIN\r\n"), "504 Command parameter not implemented\r\n");
    Configure({{"AuthType", "3"}});
    EXPECT_EQ(Send("AUTH CRAM-MD5\r\n"), "504 Command parameter not implemented\r\n");
}

// Builds a CRAM-MD5 answer: the HMAC-MD5 of the challenge keyed by the secret, written as 32
// lowercase hex digits after the user and a space, all base64-encoded. Each snprintf of size 3
// writes two digits and a NUL; the last NUL lands in hex[32].
std::string CramResponse(const std::string& user, const std::string& secret,
                         const std::string& challenge) {
    unsigned char mac[16];
    unsigned int length = 0;
    HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac, &length);
    char hex[33];
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", mac[i]);
    return Encode(user + " " + hex);
}

TEST_F(SmtpSessionTest, CramMd5WhenEnabled) {
    Configure({{"AuthType", "5"}});
    Greet();
    std::string answer = Send("AUTH CRAM-MD5\r\n");
    ASSERT_EQ(answer.substr(0, 4), "334 ");
    // The reply is "334 ", the base64 challenge and CR LF. The substr drops the 4-byte head and
    // the 2-byte line end before decoding.
    const std::string challenge = Decode(answer.substr(4, answer.size() - 6));
    EXPECT_EQ(challenge.front(), '<');
    EXPECT_EQ(challenge.back(), '>');
    EXPECT_EQ(Send(CramResponse("kova", "S3cret!", challenge) + "\r\n"),
              "235 Authentication successful\r\n");
    EXPECT_TRUE(session.state & A);
}

// With AuthType 4 the CRAM-MD5 exchange starts. A digest made with the wrong secret fails with 535
// and clears both Authorized and AuthInProgress.
TEST_F(SmtpSessionTest, CramMd5WrongSecretFails) {
    Configure({{"AuthType", "4"}});
    Greet();
    std::string answer = Send("AUTH CRAM-MD5\r\n");
    const std::string challenge = Decode(answer.substr(4, answer.size() - 6));
    EXPECT_EQ(Send(CramResponse("kova", "guess", challenge) + "\r\n"),
              "535 Authentication exchange failed\r\n");
    EXPECT_FALSE(session.state & (A | AuthInProgress));
}

TEST(CramMd5Test, Rfc2195Example) {
    // The exchange of RFC 2195: user tim, secret tanstaaftanstaaf.
    struct Source : ServerAuth::CServerAuthPasswd {
        // The source knows one user only. It copies the 16-character secret, the explicit NUL and
        // the literal's own NUL, 18 bytes in all, and refuses any buffer smaller than that.
        bool GetPassword(const char* user, char* out, size_t outSize) override {
            if (std::strcmp(user, "tim") != 0 || outSize < 18) return false;
            std::memcpy(out, "tanstaaftanstaaf\0", 18);
            return true;
        }
    } source;
    ServerAuth::CServerAuthCramMd5 mechanism(&source);
    // A fixed challenge makes Start's base64 output known in advance. Start returns 0 when it has
    // written the challenge.
    mechanism.SetChallenge("<1896.697170952@postoffice.reston.mci.net>");
    char out[993];
    ASSERT_EQ(mechanism.Start(out, sizeof out), 0);
    EXPECT_STREQ(out, "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+");
    bool complete = false;
    // Step takes the client's base64 answer. A return of 0 with complete set means the digest was
    // accepted.
    EXPECT_EQ(mechanism.Step("dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw", out, sizeof out,
                             complete),
              0);
    EXPECT_TRUE(complete);
}

// Comparison is exact: a difference in case, a missing last character and an empty first operand
// all fail.
TEST(SecretsEqualTest, ExactAndCaseSensitive) {
    EXPECT_TRUE(ServerAuth::SecretsEqual("S3cret!", "S3cret!"));
    EXPECT_FALSE(ServerAuth::SecretsEqual("S3cret!", "s3cret!"));
    EXPECT_FALSE(ServerAuth::SecretsEqual("S3cret!", "S3cret"));
    EXPECT_FALSE(ServerAuth::SecretsEqual("", "x"));
}

TEST(Base64Test, EncodeLengthsAndTerminator) {
    const struct {
        const char* in;
        const char* out;
    } rows[] = {{"", ""},
                {"f", "Zg=="},
                {"fo", "Zm8="},
                {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="},
                {"Username:", "VXNlcm5hbWU6"},
                {"Password:", "UGFzc3dvcmQ6"}};
    // The rows cover the three padding cases: one leftover byte gets two '=', two get one and
    // three get none. The empty input gives an empty string.
    for (const auto& row : rows) EXPECT_EQ(Encode(row.in), row.out);

    char out[8];
    // Filling with '#' shows any byte the encoder did not write.
    std::memset(out, '#', sizeof out);
    size_t length = 0;
    // Output exactly as long as the encoding: no terminating NUL.
    ASSERT_TRUE(Base64Encode(reinterpret_cast<const unsigned char*>("foo"), 3, out, 4, &length));
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(out[4], '#');
    // One more place lets the encoder put the NUL right after the four characters.
    ASSERT_TRUE(Base64Encode(reinterpret_cast<const unsigned char*>("foo"), 3, out, 5, &length));
    EXPECT_EQ(out[4], '\0');
    // Too small: fails, writes nothing, but tells the length.
    std::memset(out, '#', sizeof out);
    length = 0;
    // "foob" needs eight characters, so seven places are too few. The length still reports 8, and
    // out[0] keeps its '#'.
    EXPECT_FALSE(Base64Encode(reinterpret_cast<const unsigned char*>("foob"), 4, out, 7, &length));
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(out[0], '#');
}

TEST(Base64Test, DecodeEdgeRules) {
    unsigned char out[64];
    // Starting at 99 shows whether each call really sets the count.
    size_t count = 99;
    // A trailing incomplete group is ignored: unpadded four bytes give their first three.
    ASSERT_TRUE(Base64Decode("Zm9vYg", 6, out, sizeof out, &count));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), count), "foo");
    // Decoding goes on after a padded group.
    ASSERT_TRUE(Base64Decode("Zg==Zm8=", 8, out, sizeof out, &count));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), count), "ffo");
    // A leading "+ " is skipped.
    ASSERT_TRUE(Base64Decode("+ Zm9v", 6, out, sizeof out, &count));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), count), "foo");
    // "=" in the third place drops the second and third bytes, whatever the fourth is.
    ASSERT_TRUE(Base64Decode("Zm=v", 4, out, sizeof out, &count));
    EXPECT_EQ(count, 1u);
    // Empty input: nothing but the NUL.
    ASSERT_TRUE(Base64Decode("", 0, out, sizeof out, &count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(out[0], 0);

    // Each bad input fails: a space inside, CR LF inside, a leading CR, '=' in the first or second
    // place, a byte above 127, and a character outside the alphabet.
    for (const char* bad : {"Zm 9v", "Zm9v\r\nZm9v", "\rZm9v", "=m9v", "Z=9v", "Zm9\x80", "Zm9-"})
        EXPECT_FALSE(Base64Decode(bad, std::strlen(bad), out, sizeof out, &count)) << bad;
    // A null output buffer is refused whatever size is given.
    EXPECT_FALSE(Base64Decode("Zm9v", 4, nullptr, 10, &count));
    // The output must keep room for the NUL: three bytes need four places.
    EXPECT_FALSE(Base64Decode("Zm9v", 4, out, 3, &count));
    // Four places hold the three decoded bytes and the NUL.
    EXPECT_TRUE(Base64Decode("Zm9v", 4, out, 4, &count));
}

}  // namespace

// A client out of step after AUTH may send its password as a command line: the unknown
// word right after the exchange is logged by its length only; later ones as they are.
TEST_F(SmtpSessionTest, UnknownWordRightAfterAuthIsNotLogged) {
    Greet();
    // The wrong password ends the exchange with 535, so the next line is read as a command again.
    Dialogue({{"AUTH LOGIN a292YQ==\r\n", "334"}, {"d3Jvbmc=\r\n", "535"}});
    NewLogLines();
    // The base64 password sent out of step is parsed as an unknown command word and gets 504.
    EXPECT_EQ(Send("UzNjcmV0IQ==\r\n"), "504 Command parameter not implemented\r\n");
    EXPECT_EQ(Send("FOO\r\n").substr(0, 4), "504 ");
    const std::string id = smtptest::kSessionId;
    const std::string lines = NewLogLines();
    // Only the first unknown word after the exchange is logged by its length: 12 bytes for the
    // 12-character word. The second one, FOO, appears as written.
    EXPECT_EQ(lines, "3,19," + id +
                         ",(word of 12 bytes, not shown) command fail(Command parameter not "
                         "implemented).\r\n3,19," +
                         id + ",FOO command fail(Command parameter not implemented).\r\n");
    // The parser upper-cases command words, as the NoOp rows show, so the search looks for the
    // upper-cased form to prove that the word never reached the log.
    EXPECT_EQ(LogText().find("UZNJCMV0IQ"), std::string::npos);
}
