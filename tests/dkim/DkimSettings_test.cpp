#include "dkim/DkimSettings.h"

#include <gtest/gtest.h>

#include "config/SettingsFile.h"

namespace {

bool Load(const std::string& text, DkimSettings& settings, std::string& error) {
    CSettingsFile file;
    EXPECT_TRUE(file.LoadText(text));
    return settings.Load(file, "/srv/kova", error);
}

TEST(DkimSettings, ReadsTheSigningSettings) {
    DkimSettings settings;
    std::string error;
    ASSERT_TRUE(Load("", settings, error)) << error;
    EXPECT_FALSE(settings.Enabled());
    EXPECT_EQ(settings.signer.signedHeaders, CDkimSigner::DefaultSignedHeaders());
    EXPECT_EQ(dkim::CanonicalizationName(settings.signer.canon), "relaxed/relaxed");

    ASSERT_TRUE(
        Load("DKIM Key Table=dkim/keys\nDKIM Fallback Domain=Mail.Example\n"
             "DKIM Canonicalization=simple/relaxed\n"
             "DKIM Signed Headers= From : from, Subject,,List-Unsubscribe \n",
             settings, error))
        << error;
    EXPECT_EQ(settings.keyTableFile, "/srv/kova/dkim/keys");
    EXPECT_EQ(settings.fallbackDomain, "mail.example");
    EXPECT_EQ(dkim::CanonicalizationName(settings.signer.canon), "simple/relaxed");
    EXPECT_EQ(settings.signer.signedHeaders,
              (std::vector<std::string>{"From", "from", "Subject", "List-Unsubscribe"}));
}

TEST(DkimSettings, RefusesValuesItCannotUse) {
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {"DKIM Canonicalization=relaxed\n", "\"DKIM Canonicalization\" must be"},
        {"DKIM Key Table=/k\nDKIM Signed Headers=To, Subject\n", "must list From"},
        {"DKIM Key Table=/k\nDKIM Signed Headers=From, X Bad\n", "\"X Bad\", which is no header"},
        {"DKIM Fallback Domain=example.com\n", "no \"DKIM Key Table\""},
    };
    for (const auto& c : cases) {
        DkimSettings settings;
        std::string error;
        EXPECT_FALSE(Load(c.text, settings, error)) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << ": " << error;
    }
}

}  // namespace
