/*
 * Validates and applies an admin's changes to a campaign's header values. Each entry point first
 * resolves the campaign to an existing number, then reads and writes its settings through
 * campaignsettings. Setting checks each given value alone, merges it into the stored settings,
 * checks the whole and writes only the changed values. Clearing writes a null for each value
 * named. Printing lists all three values and returns what the sender would refuse, without
 * throwing.
 */
#include "admin/CampaignHeaderAdmin.h"

#include <stdexcept>
#include <vector>

#include "campaign/CampaignHeaders.h"
#include "db/CampaignSettings.h"
#include "db/DbAccess.h"

namespace admin {

namespace {

using campaignsettings::Change;
using campaignsettings::Value;

// Replaces tab, newline and carriage return with spaces, so a value echoed in an error or printed
// in the tab-separated listing stays on one line and in its own column.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

// Checks only the values present, in the order URL, mailto, feedback ID, and returns the first
// error found; with no value given the result is empty.
std::string CampaignHeaderOptionsError(const CampaignHeaderOptions& options) {
    if (options.unsubscribeUrl)
        if (std::string e = campaign::UnsubscribeUrlError(*options.unsubscribeUrl); !e.empty())
            return e;
    if (options.unsubscribeMailto)
        if (std::string e = campaign::UnsubscribeMailtoError(*options.unsubscribeMailto);
            !e.empty())
            return e;
    if (options.feedbackId)
        if (std::string e = campaign::FeedbackIdError(*options.feedbackId); !e.empty()) return e;
    return {};
}

// Up to nine digits are read as a number, which cannot overflow int (at most 999999999). A
// campaign whose identifier is "123" is therefore taken as number 123. Ten or more digits, or any
// other character, go to the identifier lookup instead.
int ExistingCampaignNumber(CDbAccess& db, const std::string& campaign) {
    if (!campaign.empty() && campaign.size() <= 9 &&
        campaign.find_first_not_of("0123456789") == std::string::npos) {
        const int cno = std::stoi(campaign);
        if (db.CampaignGetId(cno).empty())
            throw std::invalid_argument("no campaign has the number " + campaign);
        return cno;
    }
    // GetCampaignNo leaves cno at -1 for an unknown identifier, and that becomes the error below.
    int cno = -1, type = 0;
    db.GetCampaignNo(campaign, cno, type);
    if (cno < 0) throw std::invalid_argument("no campaign \"" + OneLine(campaign) + "\"");
    return cno;
}

void SetCampaignHeaders(CDbAccess& db, const std::string& campaign,
                        const CampaignHeaderOptions& options) {
    if (std::string error = CampaignHeaderOptionsError(options); !error.empty())
        throw std::invalid_argument(error);
    // The options are checked before the campaign is looked up, so an invalid value is reported
    // even for an unknown campaign.
    const int cno = ExistingCampaignNumber(db, campaign);
    campaign::HeaderSettings settings = campaignsettings::Read(db, cno);
    std::vector<Change> changes;
    if (options.unsubscribeUrl) {
        settings.unsubscribeUrl = *options.unsubscribeUrl;
        changes.emplace_back(Value::UnsubscribeUrl, *options.unsubscribeUrl);
    }
    if (options.unsubscribeMailto) {
        settings.unsubscribeMailto = *options.unsubscribeMailto;
        changes.emplace_back(Value::UnsubscribeMailto, *options.unsubscribeMailto);
    }
    if (options.feedbackId) {
        settings.feedbackId = *options.feedbackId;
        changes.emplace_back(Value::FeedbackId, *options.feedbackId);
    }
    // A value stored before that the sender would refuse is reported too: nothing is
    // written, and the sender would not send the campaign as it is.
    if (std::string error = campaign::HeaderSettingsError(settings); !error.empty())
        throw std::invalid_argument(error);
    // Only the changes are written, not the merged settings, so values that were not given keep
    // what is stored.
    campaignsettings::Write(db, cno, changes);
}

void ClearCampaignHeaders(CDbAccess& db, const std::string& campaign,
                          const CampaignHeaderOptions& options) {
    const int cno = ExistingCampaignNumber(db, campaign);
    // No flag set means clear everything: an empty options object gives three null changes.
    const bool all = !options.clearUnsubscribe && !options.clearMailto && !options.clearFeedbackId;
    std::vector<Change> changes;
    if (all || options.clearUnsubscribe) changes.emplace_back(Value::UnsubscribeUrl, std::nullopt);
    // Clearing the URL also clears the mailto address, so it never leaves a mailto address without
    // a URL, which HeaderSettingsError would refuse.
    if (all || options.clearUnsubscribe || options.clearMailto)
        changes.emplace_back(Value::UnsubscribeMailto, std::nullopt);
    if (all || options.clearFeedbackId) changes.emplace_back(Value::FeedbackId, std::nullopt);
    campaignsettings::Write(db, cno, changes);
}

std::string PrintCampaignHeaders(CDbAccess& db, const std::string& campaign, std::ostream& out) {
    const int cno = ExistingCampaignNumber(db, campaign);
    const campaign::HeaderSettings settings = campaignsettings::Read(db, cno);
    out << campaignsettings::KeyOf(Value::UnsubscribeUrl, cno) << '\t'
        << OneLine(settings.unsubscribeUrl) << '\n'
        << campaignsettings::KeyOf(Value::UnsubscribeMailto, cno) << '\t'
        << OneLine(settings.unsubscribeMailto) << '\n'
        << campaignsettings::KeyOf(Value::FeedbackId, cno) << '\t' << OneLine(settings.feedbackId)
        << '\n';
    // The problem is returned rather than thrown, so stored values the sender would refuse are
    // still shown.
    return campaign::HeaderSettingsError(settings);
}

}  // namespace admin
