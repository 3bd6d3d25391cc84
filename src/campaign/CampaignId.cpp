/*
 * Turns campaign header values and stored identifiers into canonical GUID text and into a
 * message-store folder path. StoreFolder builds on StoreFolderName, which in turn relies on the
 * GUID tests of platform/Guid.h.
 */
#include "campaign/CampaignId.h"

#include "platform/Guid.h"

namespace campaign {

std::string StripBraces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '{' && c != '}') out += c;
    return out;
}

std::string NormaliseCampaignId(std::string_view headerValue) {
    std::string canonical;
    if (!platform::NormalizeGuid(StripBraces(headerValue), canonical)) return {};
    return canonical;
}

std::string StoreFolderName(std::string_view campaignId) {
    if (!platform::IsBracedGuid(campaignId)) return {};
    // Matched in any letter case, the no-campaign identifier comes back as kNoCampaignId itself
    // rather than upper-cased.
    if (platform::SameGuid(campaignId, kNoCampaignId)) return kNoCampaignId;
    std::string canonical;
    platform::NormalizeGuid(campaignId, canonical);
    return canonical;
}

std::string StoreFolder(const std::string& campaignsFolder, std::string_view campaignId) {
    std::string name = StoreFolderName(campaignId);
    // An identifier that is not valid gives an empty path, never a bare campaignsFolder + "/".
    if (name.empty()) return {};
    return campaignsFolder + "/" + name;
}

}  // namespace campaign
