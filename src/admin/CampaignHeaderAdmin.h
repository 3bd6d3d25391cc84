#pragma once
#include <optional>
#include <ostream>
#include <string>

class CDbAccess;

// kova-admin's work on a campaign's header values (db/CampaignSettings.h): set, clear and
// show them. A campaign is named by its number or its identifier.
namespace admin {

struct CampaignHeaderOptions {
    // set-campaign-headers: the values to store.
    std::optional<std::string> unsubscribeUrl, unsubscribeMailto, feedbackId;
    // clear-campaign-headers: the values to remove (none named: all of them).
    bool clearUnsubscribe = false, clearMailto = false, clearFeedbackId = false;

    bool SetsAny() const { return unsubscribeUrl || unsubscribeMailto || feedbackId; }
};

// Empty when each value given may be stored, else what is wrong with the first that may not.
std::string CampaignHeaderOptionsError(const CampaignHeaderOptions& options);

// The number of a campaign that exists; std::invalid_argument when there is none.
int ExistingCampaignNumber(CDbAccess& db, const std::string& campaign);

// Stores the values given, after checking them together with those the campaign keeps
// (std::invalid_argument when they do not go together: a mailto address without a URL).
void SetCampaignHeaders(CDbAccess& db, const std::string& campaign,
                        const CampaignHeaderOptions& options);
// Removes the values named; clearing the URL removes the mailto address beside it too.
void ClearCampaignHeaders(CDbAccess& db, const std::string& campaign,
                          const CampaignHeaderOptions& options);
// One line per value, tab-separated: its GlobalConfig name, the value (empty when not set).
// Returns what the sender would refuse in them; empty when nothing.
std::string PrintCampaignHeaders(CDbAccess& db, const std::string& campaign, std::ostream& out);

}  // namespace admin
