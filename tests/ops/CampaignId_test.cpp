/*
 * Checks the campaign-id helpers and option splitting. IsBracedGuid accepts only a GUID wrapped in
 * braces, in either letter case. SameCampaignId compares ids without regard to case.
 * SenderLauncherOptions::SplitWords breaks an option string on whitespace.
 */
#include "ops/CampaignId.h"

#include <gtest/gtest.h>

#include "ops/SenderLauncher.h"

TEST(CampaignId, OnlyBracedGuidsPass) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"{63E3F849-267F-4b6b-BC6E-496295D789B3}", true},
        {"{63e3f849-267f-4b6b-bc6e-496295d789b3}", true},
        {"63E3F849-267F-4b6b-BC6E-496295D789B3", false},    // no braces
        {"{63E3F849-267F-4b6b-BC6E-496295D789B}", false},   // one digit short
        {"{63E3F849-267F-4b6b-BC6E-496295D789BG}", false},  // not hexadecimal
        {"{63E3F849-267F-4b6b-BC6E_496295D789B3}", false},
        {"{../../../../etc/passwd-xxxxxxxxxxxxx}", false},
        {"{63E3F849-267F-4b6b-BC6E-496295D789B3} -x", false},
        {"", false},
    };
    // Each case is checked on its own, and the streamed text names the input that failed.
    for (const auto& c : cases) EXPECT_EQ(c.ok, IsBracedGuid(c.text)) << c.text;
}

TEST(CampaignId, LetterCaseDoesNotMatter) {
    EXPECT_TRUE(SameCampaignId("{63E3F849-267F-4b6b-BC6E-496295D789B3}",
                               "{63e3f849-267f-4B6B-bc6e-496295D789B3}"));
    EXPECT_FALSE(SameCampaignId("{63E3F849-267F-4b6b-BC6E-496295D789B3}",
                                "{63E3F849-267F-4b6b-BC6E-496295D789B4}"));
    // Ids of different length never match.
    EXPECT_FALSE(SameCampaignId("{A}", "{AB}"));
}

TEST(SenderLauncherOptions, SenderOptionIsSplitIntoWords) {
    EXPECT_EQ((std::vector<std::string>{"-send"}), SenderLauncherOptions::SplitWords("-send"));
    // Leading, trailing and repeated spaces and tabs yield no empty words.
    EXPECT_EQ((std::vector<std::string>{"-a", "b"}),
              SenderLauncherOptions::SplitWords("  -a \tb "));
    EXPECT_TRUE(SenderLauncherOptions::SplitWords("  ").empty());
}
