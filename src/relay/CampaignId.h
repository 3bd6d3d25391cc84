#pragma once
#include <string>
#include <string_view>

// Campaign and message identifiers: GUIDs written as text in braces.
namespace relay {

// The campaign of mail that names none, kept in exactly this letter case.
inline constexpr const char* kNoCampaignId = "{63E3F849-267F-4b6b-BC6E-496295D789B3}";
// Session identifier and peer address of mail made inside the service.
inline constexpr const char* kInternalSessionId = "15447dc8-72d2-473c-a2d6-f733a829dc67";
inline constexpr const char* kInternalPeer = "127.0.0.1";

// The 36-character form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" of hexadecimal digits,
// the only form the GUID text conversion accepts.
bool IsUuidText(std::string_view text);
// "{" + a UUID text + "}".
bool IsBracedUuid(std::string_view text);
// A fresh random UUID as "{...}" with lower-case digits.
std::string NewBracedUuid();
// Drops every "{" and "}".
std::string StripBraces(std::string_view text);
// Campaign header value -> campaign identifier: upper case, braces removed, a UUID
// braced again; anything else becomes empty (which no campaign lookup finds).
std::string NormaliseCampaignId(std::string_view headerValue);
// The name a campaign folder may have: the fixed identifier or an upper-case braced UUID.
bool IsCampaignFolderName(std::string_view id);

}  // namespace relay
