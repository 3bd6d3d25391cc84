#pragma once
#include <string>
#include <string_view>

// Campaign identifiers and the message-store folder each one names; the GUID text itself
// is platform/Guid.h. Every writer and reader of a store, the sender launcher and the
// campaign remover name a campaign's folder through StoreFolderName, so the sender's -cid
// and the folder the relay wrote always agree, whatever letter case a caller holds.
namespace campaign {

// The campaign of mail that names none (campaign number 0), kept in exactly this letter case.
inline constexpr const char* kNoCampaignId = "{63E3F849-267F-4b6b-BC6E-496295D789B3}";

// Drops every "{" and "}".
std::string StripBraces(std::string_view text);
// Campaign header value -> campaign identifier: upper case, braces removed, a GUID
// braced again; anything else becomes empty (which no campaign lookup finds).
std::string NormaliseCampaignId(std::string_view headerValue);

// The folder name of a campaign's message store: the fixed identifier in its own letter
// case, any other braced GUID as canonical upper-case text; empty for anything else, so
// that only a validated identifier ever becomes a path component.
std::string StoreFolderName(std::string_view campaignId);
// campaignsFolder + "/" + StoreFolderName(campaignId); empty when the identifier is not valid.
std::string StoreFolder(const std::string& campaignsFolder, std::string_view campaignId);

}  // namespace campaign
