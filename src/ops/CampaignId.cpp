/*
 * Validates the braced GUID form of campaign ids and compares ids without regard to letter case.
 */
#include "ops/CampaignId.h"

#include <cctype>

bool IsBracedGuid(const std::string& text) {
    // 38 characters: braces around 36, with hyphens at 9, 14, 19 and 24 and hex digits at every
    // other position.
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (size_t i = 1; i < 37; ++i) {
        const bool hyphen = i == 9 || i == 14 || i == 19 || i == 24;
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (hyphen ? c != '-' : !std::isxdigit(c)) return false;
    }
    return true;
}

bool SameCampaignId(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}
