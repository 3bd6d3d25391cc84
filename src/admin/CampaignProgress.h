#pragma once
#include <iosfwd>
#include <string>

class CDbAccess;

// kova-admin campaigns, pause, resume and progress: the campaigns with their totals, a
// campaign switched off and on, and how far one campaign has got.
namespace admin {

// One line per campaign not marked deleted, after a header line, tab-separated: number,
// identifier, name, type, on/off, queued, deferred, held, delivered, failed, last activity.
void ListCampaigns(CDbAccess& db, std::ostream& out);

// Switches the campaign (number or identifier) off or on, writes an event row and says what
// changed; a campaign already in that state is left as it is and says so.
void SetCampaignState(CDbAccess& db, const std::string& campaign, bool on, std::ostream& out);

// The queue and results of the campaign (number or identifier): queued, due, held,
// deferred with the most common reply classes of their last attempts, delivered and failed
// by reply class, the rates of the last 10 minutes and the last hour, the next attempt.
void PrintProgress(CDbAccess& db, const std::string& campaign, std::ostream& out);

// A campaign number: digits as they are (a send log may outlive its campaign row), an
// identifier looked up. An unknown identifier is std::invalid_argument.
int CampaignNumberOf(CDbAccess& db, const std::string& campaign);

}  // namespace admin
