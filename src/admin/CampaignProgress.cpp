/*
 * Builds the admin tool's campaign reports and state changes from database figures: the campaign
 * list, pause and resume, and a progress report. Progress combines the queue state at the current
 * local time, per-reply-class counts and result rates over two windows. Times are OLE dates
 * counted in days, so minutes are converted through kMinute. Pausing and resuming write an event
 * row under the ADMIN source.
 */
#include "admin/CampaignProgress.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "admin/AdminCommands.h"
#include "admin/CampaignHeaderAdmin.h"
#include "admin/QueueReport.h"
#include "admin/SendLogList.h"
#include "admin/ToolCommand.h"
#include "db/CampaignFigures.h"
#include "db/DbAccess.h"
#include "db/QueueControl.h"
#include "db/SenderQueue.h"
#include "log/EventLog.h"
#include "platform/LocalTime.h"

namespace admin {

namespace {

constexpr const char* kEventSourceAdmin = "ADMIN";
// One minute as a fraction of a day, the OLE date unit: ten minutes ago is now - 10 * kMinute,
// about now - 0.00694.
constexpr double kMinute = 1.0 / 1440;
// How many reply classes of deferred rows progress names.
constexpr size_t kDeferralReasons = 5;

// Results per minute with one decimal: 25 results over 10 minutes gives "2.5". PrintRates only
// passes 10 or 60, never zero.
std::string PerMinute(int64_t results, double minutes) {
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", static_cast<double>(results) / minutes);
    return text;
}

// Each window counts the results since now minus its length. The rate limit line appears only when
// the SendRate_<cno> setting exists and is not empty.
void PrintRates(CDbAccess& db, int cno, double now, std::ostream& out) {
    for (const auto& [minutes, label] :
         {std::pair{10.0, "last 10 minutes"}, std::pair{60.0, "last hour"}}) {
        const campaignfigures::Results r =
            campaignfigures::ResultsSince(db, cno, now - minutes * kMinute);
        out << "rate (" << label << "):\t" << PerMinute(r.delivered, minutes) << " delivered/min, "
            << PerMinute(r.all, minutes) << " results/min\n";
    }
    std::string limit;
    if (db.GetGlobalConfig("SendRate_" + std::to_string(cno), limit) && !limit.empty())
        out << "rate limit (SendRate_" << cno << "):\t" << OneLine(limit) << "\n";
}

void PrintClasses(const std::vector<senderqueue::ClassCount>& counts, std::ostream& out) {
    // The deferred rows' classes, most frequent first: why the campaign waits.
    std::vector<senderqueue::ClassCount> deferred;
    for (const auto& c : counts)
        if (c.deferred > 0) deferred.push_back(c);
    // stable_sort keeps the order that CountByClass gave to classes with equal deferred counts, so
    // ties always print in the same order.
    std::stable_sort(deferred.begin(), deferred.end(),
                     [](const auto& a, const auto& b) { return a.deferred > b.deferred; });
    // Only the five largest classes are named here; the summary below still covers every class.
    if (deferred.size() > kDeferralReasons) deferred.resize(kDeferralReasons);
    // A class with an empty reply class prints as "-".
    for (const auto& c : deferred)
        out << "  deferred by\t" << (c.replyClass.empty() ? "-" : c.replyClass) << "\t"
            << c.deferred << "\n";
    out << "results by reply class:\n";
    CSendLogList::WriteSummary(counts, out);
}

}  // namespace

// Unlike ExistingCampaignNumber, digits are not checked against the campaign table, so a number
// whose campaign row is gone still resolves. Only identifiers must exist.
int CampaignNumberOf(CDbAccess& db, const std::string& campaign) {
    if (!campaign.empty() && campaign.size() <= 9 &&
        campaign.find_first_not_of("0123456789") == std::string::npos)
        return std::stoi(campaign);
    return ExistingCampaignNumber(db, campaign);
}

void ListCampaigns(CDbAccess& db, std::ostream& out) {
    out << "cno\tcampaign\tname\ttype\tstate\tqueued\tdeferred\theld\tdelivered\tfailed\t"
           "last activity\n";
    // A last activity of zero or less means none and prints "-".
    for (const campaignfigures::CampaignLine& c : campaignfigures::Campaigns(db))
        out << c.cno << '\t' << c.id << '\t' << OneLine(c.name) << '\t' << c.type << '\t'
            << (c.on ? "on" : "off") << '\t' << c.queued << '\t' << c.deferred << '\t' << c.held
            << '\t' << c.delivered << '\t' << c.failed << '\t'
            << (c.lastActivity > 0 ? FormatOleDate(c.lastActivity) : "-") << '\n';
}

void SetCampaignState(CDbAccess& db, const std::string& campaign, bool on, std::ostream& out) {
    const int cno = ExistingCampaignNumber(db, campaign);
    const char* state = on ? "resumed" : "paused";
    // CampaignOn yields an optional, and comparing it with on is true only when a state is present
    // and equal. An unreadable state therefore falls through to SetCampaignOn.
    if (queuecontrol::CampaignOn(db, cno) == on) {
        out << "Campaign " << cno << " is " << (on ? "on" : "paused") << " already.\n";
        return;
    }
    // A false return is reported as no campaign with that number.
    if (!queuecontrol::SetCampaignOn(db, cno, on))
        throw std::invalid_argument("no campaign has the number " + std::to_string(cno));
    std::string detail;
    if (!on) {
        // The sender takes no row of a paused campaign; rows it took before finish.
        const campaignfigures::QueueState queue =
            campaignfigures::CampaignQueue(db, cno, platform::ToOleDate(platform::NowLocal()));
        // Rows already claimed are counted so the operator knows that sending does not stop at
        // once.
        if (queue.inFlight > 0)
            detail = "; " + std::to_string(queue.inFlight) +
                     " rows a sender had taken before are still finished";
    }
    out << "Campaign " << cno << " " << state << detail << ".\n";
    WriteEventLog(db, kEventSourceAdmin, "Campaign", kEventTypeInformation,
                  "kova-admin: campaign " + std::to_string(cno) + " " + state + detail);
}

void PrintProgress(CDbAccess& db, const std::string& campaign, std::ostream& out) {
    const int cno = ExistingCampaignNumber(db, campaign);
    const double now = platform::ToOleDate(platform::NowLocal());
    const campaignfigures::QueueState q = campaignfigures::CampaignQueue(db, cno, now);
    const std::vector<senderqueue::ClassCount> counts = senderqueue::CountByClass(db, cno);
    // Delivered and failed totals are summed from the per-class counts, so they agree with the
    // class summary printed before them.
    int64_t delivered = 0, failed = 0;
    for (const auto& c : counts) {
        delivered += c.delivered;
        failed += c.failed;
    }
    // A campaign whose state cannot be read is shown as paused.
    const bool on = queuecontrol::CampaignOn(db, cno).value_or(false);
    out << "campaign:\t" << cno << " " << db.CampaignGetId(cno) << (on ? "" : " (paused)") << "\n"
        << "queued:\t" << q.queued << "\n"
        << "due:\t" << q.due << "\n"
        << "held:\t" << q.held << "\n"
        << "in flight:\t" << q.inFlight << "\n"
        << "deferred:\t" << q.deferred << "\n";
    PrintClasses(counts, out);
    out << "delivered:\t" << delivered << "\n"
        << "failed:\t" << failed << "\n";
    PrintRates(db, cno, now, out);
    out << "next attempt:\t";
    // Zero or less means nothing is scheduled, and a time already past prints "now". Otherwise the
    // date and the time left are printed: now + 0.5 is twelve hours ahead.
    if (q.nextAttempt <= 0)
        out << "-";
    else if (q.nextAttempt <= now)
        out << "now";
    else
        out << FormatOleDate(q.nextAttempt) << " (in "
            << CQueueReport::FormatAge(q.nextAttempt - now) << ")";
    // For a paused campaign with a scheduled attempt, the suffix tells that the attempt waits for
    // a resume.
    out << (on || q.nextAttempt <= 0 ? "" : ", once resumed") << "\n";
}

}  // namespace admin
