#include "dkim/DkimSigner.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ostream>

#include "dkim/DkimTestKeys.h"
#include "dkim/DkimVerifier.h"

namespace {

dkim::Key MakeKey(dkim::Algorithm algorithm) {
    dkim::Key key;
    key.domain = "example.com";
    key.selector = "sel";
    key.algorithm = algorithm;
    std::string error;
    key.privateKey =
        dkim::ParsePrivateKey(algorithm == dkim::Algorithm::RsaSha256 ? testsupport::Rsa2048Pem()
                                                                      : testsupport::Ed25519Pem(),
                              algorithm, error);
    EXPECT_NE(key.privateKey, nullptr) << error;
    return key;
}

// The key as a receiver gets it: through the record's p= value.
std::shared_ptr<evp_pkey_st> PublishedKey(const dkim::Key& key) {
    return dkim::PublicKeyFromRecord(dkim::PublicKeyRecordValue(key),
                                     key.algorithm == dkim::Algorithm::Ed25519Sha256);
}

const std::string kMessage =
    "Received: from x by y; Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    "From: \"S\xc3\xa9nder\" <News@Example.COM>\r\n"
    "To: a@example.org\r\n"
    "Subject: a long subject that is folded over\r\n"
    "\tthree lines   with  blank runs\r\n"
    "  and more\r\n"
    "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
    "List-Unsubscribe: <https://example.com/u?id=1>\r\n"
    "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n"
    "\r\n"
    "Body with 8-bit \xe4\xf6\xfc bytes  and blanks \t\r\n"
    "\r\n\r\n";

struct SignCase {
    dkim::Algorithm algorithm;
    const char* canon;
};

void PrintTo(const SignCase& c, std::ostream* out) {
    *out << dkim::AlgorithmName(c.algorithm) << " " << c.canon;
}

class DkimSignerRoundTrip : public ::testing::TestWithParam<SignCase> {};

TEST_P(DkimSignerRoundTrip, VerifiesWithThePublishedKeyAndFailsOnAnyChange) {
    const dkim::Key key = MakeKey(GetParam().algorithm);
    CDkimSigner::Options options;
    ASSERT_TRUE(dkim::ParseCanonicalization(GetParam().canon, options.canon));
    CDkimSigner signer(options);
    for (const std::string& original : {kMessage, std::string("From: a@example.com\r\n\r\n"),
                                        std::string("From: a@example.com\r\nTo: b@c\r\n")}) {
        std::string message = original, error;
        ASSERT_TRUE(signer.Sign(message, key, 1765706400, error)) << error;
        const auto published = PublishedKey(key);
        ASSERT_NE(published, nullptr);
        EXPECT_TRUE(dkim::Verify(message, published.get(), error)) << error << "\n" << message;
        // No line of the signature field is longer than a mail line should be.
        const std::string field = message.substr(0, message.size() - original.size());
        size_t start = 0;
        for (size_t end; (end = field.find("\r\n", start)) != std::string::npos; start = end + 2)
            EXPECT_LE(end - start, 78u) << field;

        // A changed byte in a signed header, and an added From, break it.
        for (const auto& [from, to] :
             {std::pair<std::string, std::string>{"a@example", "b@example"},
              {"\r\n\r\n", "\r\nFrom: x@evil.example\r\n\r\n"}}) {
            std::string altered = message;
            const size_t at = altered.find(from, field.size());
            if (at == std::string::npos) continue;
            altered.replace(at, from.size(), to);
            EXPECT_FALSE(dkim::Verify(altered, published.get(), error)) << altered;
        }
    }
    // A changed body byte fails on the body hash.
    std::string message = kMessage, error;
    ASSERT_TRUE(signer.Sign(message, key, 1765706400, error)) << error;
    message[message.find("Body")] = 'b';
    EXPECT_FALSE(dkim::Verify(message, PublishedKey(key).get(), error));
    EXPECT_EQ(error, "the body hash does not match");
}

INSTANTIATE_TEST_SUITE_P(
    AlgorithmsAndCanonicalizations, DkimSignerRoundTrip,
    ::testing::Values(SignCase{dkim::Algorithm::RsaSha256, "relaxed/relaxed"},
                      SignCase{dkim::Algorithm::Ed25519Sha256, "relaxed/relaxed"},
                      SignCase{dkim::Algorithm::RsaSha256, "simple/simple"},
                      SignCase{dkim::Algorithm::Ed25519Sha256, "simple/relaxed"},
                      SignCase{dkim::Algorithm::Ed25519Sha256, "relaxed/simple"}),
    [](const auto& info) {
        std::string name =
            std::string(dkim::AlgorithmName(info.param.algorithm)) + "_" + info.param.canon;
        for (char& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

std::string Tag(const std::string& message, const std::string& name) {
    std::string flat;
    const std::vector<std::string_view> fields = dkim::HeaderFields(message);
    for (char c : fields.front())
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t') flat += c;
    const size_t at = flat.find(";" + name + "=");
    if (at == std::string::npos) return {};
    const size_t value = at + name.size() + 2;
    return flat.substr(value, flat.find(';', value) - value);
}

TEST(DkimSigner, SignsThePresentHeadersOfTheListAndFromOnceMore) {
    const dkim::Key key = MakeKey(dkim::Algorithm::Ed25519Sha256);
    CDkimSigner signer(CDkimSigner::Options{});
    std::string message = kMessage + "", error;
    ASSERT_TRUE(signer.Sign(message, key, 1765706400, error)) << error;
    EXPECT_EQ(Tag(message, "h"),
              "From:From:To:Subject:Date:List-Unsubscribe:List-Unsubscribe-Post");
    EXPECT_EQ(Tag(message, "d"), "example.com");
    EXPECT_EQ(Tag(message, "s"), "sel");
    EXPECT_EQ(Tag(message, "t"), "1765706400");
    EXPECT_EQ(Tag(message, "a"), "ed25519-sha256");
    EXPECT_EQ(Tag(message, "c"), "relaxed/relaxed");

    CDkimSigner custom(CDkimSigner::Options{{}, {"from", "subject", "X-Missing"}});
    message = "From: a@example.com\r\nSubject: 1\r\nSubject: 2\r\n\r\nx\r\n";
    ASSERT_TRUE(custom.Sign(message, key, 0, error)) << error;
    EXPECT_EQ(Tag(message, "h"), "from:subject:subject");
    EXPECT_TRUE(dkim::Verify(message, PublishedKey(key).get(), error)) << error;
}

TEST(DkimSigner, FindsTheFromDomain) {
    const struct {
        std::string header;
        std::string domain;
    } cases[] = {
        {"From: a@Example.COM\r\n", "example.com"},
        {"From: \"Name, with <odd> @ chars\" <x@sub.example.org>\r\n", "sub.example.org"},
        {"from:\r\n <y@folded.example>\r\n", "folded.example"},
        {"Sender: s@other.example\r\nFrom: a@b.example (comment)\r\n", "b.example"},
        {"To: a@example.com\r\n", ""},
        {"From: undisclosed\r\n", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(dkim::FromDomain(c.header), c.domain) << c.header;
}

}  // namespace
