/*
 * Turns campaign header text into the canonical campaign identifier and checks whether a name may
 * be a campaign folder.
 */
#include "relay/CampaignId.h"

#include <cctype>

#include "platform/Guid.h"

namespace relay {

std::string StripBraces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '{' && c != '}') out += c;
    return out;
}

std::string NormaliseCampaignId(std::string_view headerValue) {
    std::string canonical;
    // Braces are stripped first, so "{x}" and "x" give one result.
    if (!platform::NormalizeGuid(StripBraces(headerValue), canonical)) return {};
    return canonical;
}

bool IsCampaignFolderName(std::string_view id) {
    // Checked before the case test, since the fixed identifier holds lower-case letters.
    if (id == kNoCampaignId) return true;
    if (!platform::IsBracedGuid(id)) return false;
    for (char c : id)
        if (std::islower(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace relay
