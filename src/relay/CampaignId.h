#pragma once
#include <string>
#include <string_view>

// Campaign and message identifiers of relayed mail; the GUID text itself is platform/Guid.h.
namespace relay {

// The campaign of mail that names none, kept in exactly this letter case.
inline constexpr const char* kNoCampaignId = "{63E3F849-267F-4b6b-BC6E-496295D789B3}";
// Session identifier and peer address of mail made inside the service.
inline constexpr const char* kInternalSessionId = "15447dc8-72d2-473c-a2d6-f733a829dc67";
inline constexpr const char* kInternalPeer = "127.0.0.1";

// Drops every "{" and "}".
std::string StripBraces(std::string_view text);
// Campaign header value -> campaign identifier: upper case, braces removed, a GUID
// braced again; anything else becomes empty (which no campaign lookup finds).
std::string NormaliseCampaignId(std::string_view headerValue);
// The name a campaign folder may have: the fixed identifier or an upper-case braced GUID.
bool IsCampaignFolderName(std::string_view id);

}  // namespace relay
