#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "campaign/CampaignHeaders.h"

class CDbAccess;

// The header values of each campaign (campaign/CampaignHeaders.h), kept in GlobalConfig
// under one name per value and campaign number, "<value>_<cno>", as the campaign's send
// rate is kept (SendRate_<cno>): the front end that writes those writes these, and a
// database of an earlier version takes them without an upgrade. On an open CDbAccess;
// failures are CDbError.
namespace campaignsettings {

enum class Value { UnsubscribeUrl, UnsubscribeMailto, FeedbackId };

// "UnsubscribeUrl", "UnsubscribeMailto", "FeedbackId".
const char* NameOf(Value value);
// The GlobalConfig name of a campaign's value: "UnsubscribeUrl_12".
std::string KeyOf(Value value, int cno);

// The campaign's values, whole (a long value is never cut short, so that a check sees what
// is stored); an empty or missing row is a value not set.
campaign::HeaderSettings Read(CDbAccess& db, int cno);

// Stores each change (a value, or none to remove the row) in one transaction.
using Change = std::pair<Value, std::optional<std::string>>;
void Write(CDbAccess& db, int cno, const std::vector<Change>& changes);

}  // namespace campaignsettings
