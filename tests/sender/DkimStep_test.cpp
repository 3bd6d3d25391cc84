/*
 * Tests the signing step that adds a DKIM signature to outgoing messages. The fixture writes one
 * Ed25519 key file and a key table naming it for two domains, loads that table once, and derives
 * the public key from example.com's record so the verifier can check what the step signs. Each
 * test builds a step over the same shared table, with a fixed signing time and a callback that
 * collects reports, then applies it to messages and reads tags back from the first header field. A
 * separate test checks the body-hash cache's capacity.
 */
#include "sender/DkimStep.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "dkim/DkimTestKeys.h"
#include "dkim/DkimVerifier.h"
#include "support/TestFiles.h"

namespace {

using testsupport::TempFolder;
using testsupport::WriteFileText;

class DkimStepTest : public ::testing::Test {
protected:
    DkimStepTest() : folder(testsupport::CurrentTestFolderName("dkimstep")) {
        WriteFileText(folder / "ed.pem", testsupport::Ed25519Pem());
        // Each key line is domain, selector, algorithm and key file, and both domains point at the
        // same ed.pem.
        WriteFileText(folder / "keys",
                      "example.com s1 ed25519-sha256 ed.pem\n"
                      "fallback.example s2 ed25519-sha256 ed.pem\n");
        std::string error;
        EXPECT_TRUE(keys->LoadFile(folder / "keys", error)) << error;
        publicKey =
            dkim::PublicKeyFromRecord(dkim::PublicKeyRecordValue(*keys->Find("example.com")), true);
    }
    // An empty fallback leaves mail of domains without a key unsigned. The report callback
    // captures this, so a step must not outlive its fixture. The time lambda returns one fixed
    // value for every signature.
    CDkimStep MakeStep(std::string fallback = "") {
        DkimSettings settings;
        settings.keyTableFile = folder / "keys";
        settings.fallbackDomain = std::move(fallback);
        return CDkimStep(
            keys, settings, [this](const std::string& text) { reports.push_back(text); },
            [] { return int64_t{1765706400}; });
    }
    static std::string Message(const std::string& from, const std::string& to,
                               const std::string& body) {
        return "From: <" + from + ">\r\nTo: <" + to + ">\r\nSubject: s\r\n\r\n" + body;
    }
    // Drops CR, LF, spaces and tabs from the first header field, where the signature is expected,
    // then cuts from ";name=" to the next semicolon. For "DKIM-Signature: v=1; d=example.com;
    // s=s1", Tag(..., "d") finds ";d=" and returns "example.com". A last tag runs to the end, a
    // tag right after the colon is not found, and a missing tag gives "".
    static std::string Tag(const std::string& message, const std::string& name) {
        std::string flat;
        const std::vector<std::string_view> fields = dkim::HeaderFields(message);
        for (char c : fields.front())
            if (c != '\r' && c != '\n' && c != ' ' && c != '\t') flat += c;
        const size_t at = flat.find(";" + name + "=");
        const size_t value = at + name.size() + 2;
        return at == std::string::npos ? "" : flat.substr(value, flat.find(';', value) - value);
    }

    TempFolder folder;
    std::shared_ptr<CDkimKeyTable> keys = std::make_shared<CDkimKeyTable>();
    std::shared_ptr<evp_pkey_st> publicKey;
    std::vector<std::string> reports;
};

// Sixteen threads share one step. Positions and bodies alternate, so threads with equal i % 2
// share a record and a body and must get the same bh tag, while the two bodies differ. The
// mixed-case From domain still signs as example.com. A failed Apply leaves an empty result, which
// then fails to verify.
TEST_F(DkimStepTest, EveryRecipientOfARecordGetsAVerifyingSignatureFromManyThreads) {
    CDkimStep step = MakeStep();
    std::vector<std::thread> threads;
    std::vector<std::string> results(16);
    for (size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] {
            DueQueueRow row;
            row.position = static_cast<int64_t>(i % 2) * 1000;
            const std::string to = "r" + std::to_string(i) + "@example.org";
            OutgoingMessage message{
                "bounce@example.com",
                {to},
                Message("News@Example.com", to, "body " + std::to_string(i % 2) + "\r\n")};
            std::string error;
            if (step.Apply(row, message, error)) results[i] = message.content;
        });
    for (auto& thread : threads) thread.join();
    for (size_t i = 0; i < results.size(); ++i) {
        std::string error;
        EXPECT_TRUE(dkim::Verify(results[i], publicKey.get(), error)) << error;
        EXPECT_EQ(Tag(results[i], "d"), "example.com");
        EXPECT_EQ(Tag(results[i], "bh"), Tag(results[i % 2], "bh"));
    }
    EXPECT_NE(Tag(results[0], "bh"), Tag(results[1], "bh"));
    EXPECT_EQ(step.Unsigned(), 0);
}

// Two of the three domains differ only in letter case. So three messages go unsigned, unchanged
// and with Apply still true, but only two reports come out.
TEST_F(DkimStepTest, WithoutAKeyTheMessageGoesUnsignedAndEachDomainIsReportedOnce) {
    CDkimStep step = MakeStep();
    for (const char* from : {"a@none.example", "b@NONE.example", "c@other.example"}) {
        OutgoingMessage message{from, {"x@example.org"}, Message(from, "x@example.org", "b\r\n")};
        const std::string before = message.content;
        std::string error;
        ASSERT_TRUE(step.Apply(DueQueueRow{}, message, error)) << error;
        EXPECT_EQ(message.content, before);
    }
    EXPECT_EQ(step.Unsigned(), 3);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find("none.example"), std::string::npos);
    EXPECT_NE(reports[1].find("other.example"), std::string::npos);
}

TEST_F(DkimStepTest, TheFallbackDomainSignsMailOfDomainsWithoutAKey) {
    CDkimStep step = MakeStep("fallback.example");
    OutgoingMessage message{
        "a@none.example", {"x@example.org"}, Message("a@none.example", "x@example.org", "")};
    std::string error;
    ASSERT_TRUE(step.Apply(DueQueueRow{}, message, error)) << error;
    EXPECT_EQ(Tag(message.content, "d"), "fallback.example");
    EXPECT_EQ(Tag(message.content, "s"), "s2");
    EXPECT_TRUE(reports.empty());
    // No From address: nothing to vouch for, not even with the fallback's key.
    OutgoingMessage noFrom{"", {"x@example.org"}, "To: x@example.org\r\nSubject: s\r\n\r\nb\r\n"};
    ASSERT_TRUE(step.Apply(DueQueueRow{}, noFrom, error)) << error;
    EXPECT_EQ(noFrom.content.find("DKIM-Signature"), std::string::npos);
    // Only the message without From counts as unsigned; the one signed with the fallback key does
    // not.
    EXPECT_EQ(step.Unsigned(), 1);
}

// With room for two, keeping a third drops the oldest. A lookup needs both numbers to match, and a
// miss gives an empty string.
TEST(BodyHashCache, KeepsTheNewestRecordsUpToItsCapacity) {
    CBodyHashCache cache(2);
    cache.Keep(1, 10, "one");
    cache.Keep(2, 20, "two");
    cache.Keep(3, 30, "three");
    EXPECT_EQ(cache.Find(1, 10), "");
    EXPECT_EQ(cache.Find(2, 20), "two");
    EXPECT_EQ(cache.Find(3, 30), "three");
    EXPECT_EQ(cache.Find(3, 31), "") << "a body of another size is another body";
}

}  // namespace
