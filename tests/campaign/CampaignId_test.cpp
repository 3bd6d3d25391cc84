#include "campaign/CampaignId.h"

#include <gtest/gtest.h>

namespace {

// Every writer and reader of a store, the launcher's -cid and the remover name a
// campaign's folder through StoreFolderName, so one spelling per campaign is all there is.
TEST(CampaignIdTest, StoreFolderNameIsOneSpellingPerCampaign) {
    struct Case {
        const char* id;
        const char* folder;
    };
    const Case cases[] = {
        // The fixed campaign keeps its mixed case, whatever case the database returns.
        {"{63E3F849-267F-4b6b-BC6E-496295D789B3}", "{63E3F849-267F-4b6b-BC6E-496295D789B3}"},
        {"{63E3F849-267F-4B6B-BC6E-496295D789B3}", "{63E3F849-267F-4b6b-BC6E-496295D789B3}"},
        {"{63e3f849-267f-4b6b-bc6e-496295d789b3}", "{63E3F849-267F-4b6b-BC6E-496295D789B3}"},
        // Any other campaign: canonical upper case.
        {"{0f8fad5b-d9cb-469f-a165-70867728950e}", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"},
        {"{0F8FAD5B-D9CB-469F-A165-70867728950E}", "{0F8FAD5B-D9CB-469F-A165-70867728950E}"},
        // Nothing else ever becomes a path component.
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", ""},
        {"{0F8FAD5B-D9CB-469F-A165-70867728950E}/..", ""},
        {"../LogFiles", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(campaign::StoreFolderName(c.id), c.folder) << c.id;
        EXPECT_EQ(campaign::StoreFolder("/data/Campaign", c.id),
                  *c.folder ? std::string("/data/Campaign/") + c.folder : std::string())
            << c.id;
    }
}

TEST(CampaignIdTest, HeaderValuesAreNormalised) {
    EXPECT_EQ(campaign::NormaliseCampaignId("{0f8fad5b-d9cb-469f-a165-70867728950e}"),
              "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
    EXPECT_EQ(campaign::NormaliseCampaignId("0f8fad5b-d9cb-469f-a165-70867728950e"),
              "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
    EXPECT_EQ(campaign::NormaliseCampaignId("{{0f8fad5b-d9cb-469f-a165-70867728950e}}"),
              "{0F8FAD5B-D9CB-469F-A165-70867728950E}");
    EXPECT_EQ(campaign::NormaliseCampaignId("not a guid"), "");
}

}  // namespace
