#include "dkim/DkimKeyTable.h"

#include <gtest/gtest.h>

#include "dkim/DkimTestKeys.h"
#include "support/TestFiles.h"

namespace {

using testsupport::TempFolder;
using testsupport::WriteFileText;

class DkimKeyTableTest : public ::testing::Test {
protected:
    DkimKeyTableTest() : folder(testsupport::CurrentTestFolderName("dkimkeys")) {
        WriteFileText(folder / "rsa.pem", testsupport::Rsa2048Pem());
        WriteFileText(folder / "small.pem", testsupport::Rsa1024Pem());
        WriteFileText(folder / "ed.pem", testsupport::Ed25519Pem());
        WriteFileText(folder / "junk.pem", "-----BEGIN PRIVATE KEY-----\nnot a key\n");
    }
    bool Load(const std::string& text, std::string& error) {
        WriteFileText(folder / "keys.table", text);
        return table.LoadFile(folder / "keys.table", error);
    }
    TempFolder folder;
    CDkimKeyTable table;
};

TEST_F(DkimKeyTableTest, ReadsKeysCommentsAndBlankLinesAndFindsDomainsInAnyCase) {
    std::string error;
    ASSERT_TRUE(
        Load("# signing keys\n\nExample.COM  s1 rsa-sha256 rsa.pem  # main\r\n"
             "example.com s2 ed25519-sha256 " +
                 (folder / "ed.pem") +
                 "\n"
                 "other.org s1 ed25519-sha256 ed.pem\n",
             error))
        << error;
    const dkim::Key* key = table.Find("EXAMPLE.com");
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->domain, "example.com");
    EXPECT_EQ(key->selector, "s1");
    EXPECT_EQ(key->algorithm, dkim::Algorithm::RsaSha256);
    ASSERT_NE(table.Find("example.com", "s2"), nullptr);
    EXPECT_EQ(table.Find("example.com", "s2")->algorithm, dkim::Algorithm::Ed25519Sha256);
    EXPECT_EQ(table.Find("sub.example.com"), nullptr);
    EXPECT_EQ(table.Find("example.co"), nullptr);
}

TEST_F(DkimKeyTableTest, RefusesEachBadLineNamingIt) {
    const struct {
        std::string line;
        std::string says;
    } cases[] = {
        {"example.com s1 rsa-sha256", "expected DOMAIN SELECTOR ALGORITHM KEYFILE"},
        {"example.com s1 rsa-sha256 rsa.pem extra", "expected DOMAIN SELECTOR"},
        {"exa/mple.com s1 rsa-sha256 rsa.pem", "is no domain name"},
        {"example..com s1 rsa-sha256 rsa.pem", "is no domain name"},
        {"example.com s;1 rsa-sha256 rsa.pem", "is no selector"},
        {"example.com s1 rsa-sha1 rsa.pem", "the algorithm must be"},
        {"example.com s1 rsa-sha256 missing.pem", "cannot be read"},
        {"example.com s1 rsa-sha256 .", "cannot be read"},
        {"example.com s1 rsa-sha256 junk.pem", "no PEM private key"},
        {"example.com s1 rsa-sha256 small.pem", "1024 bits; at least 2048"},
        {"example.com s1 rsa-sha256 ed.pem", "no RSA key"},
        {"example.com s1 ed25519-sha256 rsa.pem", "no Ed25519 key"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(Load("# first\nok.org s1 ed25519-sha256 ed.pem\n" + c.line + "\n", error))
            << c.line;
        EXPECT_NE(error.find("keys.table line 3: "), std::string::npos) << error;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.line << ": " << error;
    }
    std::string error;
    EXPECT_FALSE(Load("a.org s1 ed25519-sha256 ed.pem\nA.org S1 ed25519-sha256 ed.pem\n", error));
    EXPECT_NE(error.find("line 2: the domain and selector are listed twice"), std::string::npos)
        << error;
}

TEST_F(DkimKeyTableTest, AMissingTableIsAnError) {
    std::string error;
    EXPECT_FALSE(table.LoadFile(folder / "none.table", error));
    EXPECT_NE(error.find("none.table cannot be read"), std::string::npos) << error;
}

}  // namespace
