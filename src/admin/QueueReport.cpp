/*
 * Prints the send queue for the admin tool. PrintRows turns the options into a queue filter,
 * resolving a campaign identifier to its number, and hands the selected rows to the shared row
 * printer. PrintSummary asks the database for the queue's shape per campaign and age band and
 * folds it into one line per campaign plus a total. Times are automation dates, days held as
 * doubles, so ages are differences in days that FormatAge turns into days and clock time.
 */
#include "admin/QueueReport.h"

#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

#include "admin/AdminCommands.h"
#include "db/DbAccess.h"
#include "db/DbOperatorQueries.h"
#include "platform/LocalTime.h"

namespace {

// Fractions of a day, because automation dates count days: 1/1440 is one minute and 1/24 one hour.
constexpr double kMinute = 1.0 / 1440;
constexpr double kHour = 1.0 / 24;

// A number, or a campaign identifier looked up in the database.
int CampaignNumber(CDbAccess& db, const std::string& campaign) {
    // Only an all-digit text counts as a number, and nine digits always fit an int, so stoi cannot
    // overflow here: "0042" gives 42, while "3a" or an empty text goes to the database lookup.
    if (!campaign.empty() && campaign.find_first_not_of("0123456789") == std::string::npos)
        return std::stoi(campaign.substr(0, 9));
    // cno starts at -1, so a lookup that leaves it negative ends in the throw below.
    int cno = -1, type = 0;
    db.GetCampaignNo(campaign, cno, type);
    if (cno < 0) throw std::invalid_argument("no campaign \"" + campaign + "\"");
    return cno;
}

}  // namespace

void CQueueReport::PrintRows(CDbAccess& db, const Options& options, std::ostream& out) {
    if (options.header) out << "cno\tmsgid\tfrom\tto\tschedule\tflag\tposition\tlength\tmsgsize\n";
    dbops::QueueFilter filter;
    if (options.campaign) filter.cno = CampaignNumber(db, *options.campaign);
    filter.msgId = options.msgId;
    filter.recipient = options.recipient;
    admin::PrintQueueRows(dbops::SendQueueSelect(db, filter), out);
}

std::string CQueueReport::FormatAge(double days) {
    if (days < 0) days = 0;
    // Rounded to the nearest second: 1.5 days is 129600 s and prints "1d 12:00:00"; a negative age
    // was clamped above and prints "00:00:00".
    const long long seconds = static_cast<long long>(days * 86400 + 0.5);
    char text[48];
    if (seconds >= 86400)
        std::snprintf(text, sizeof(text), "%lldd %02lld:%02lld:%02lld", seconds / 86400,
                      seconds % 86400 / 3600, seconds % 3600 / 60, seconds % 60);
    else
        std::snprintf(text, sizeof(text), "%02lld:%02lld:%02lld", seconds / 3600,
                      seconds % 3600 / 60, seconds % 60);
    return text;
}

void CQueueReport::PrintSummary(CDbAccess& db, std::ostream& out) {
    const double now = platform::ToOleDate(platform::NowLocal());
    const std::vector<dbops::QueueShape> shape =
        dbops::QueueShapeByCampaign(db, {now - kMinute, now - kHour, now - 1.0});
    struct Line {
        std::string campaignId;
        int64_t rows[4] = {};
        int64_t bytes = 0;
        double oldest = 0;
    };
    std::map<int, Line> lines;
    Line total;
    for (const auto& part : shape) {
        // The map keeps campaigns in ascending cno order for the output, and parts of one campaign
        // in several bands add up in one line.
        Line& line = lines[part.cno];
        line.campaignId = part.campaignId;
        for (Line* l : {&line, &total}) {
            l->rows[part.band] += part.rows;
            l->bytes += part.bytes;
            // Zero means no oldest time is known, so the minimum is taken over nonzero times only.
            if (part.oldest > 0 && (l->oldest == 0 || part.oldest < l->oldest))
                l->oldest = part.oldest;
        }
    }
    out << "cno\tcampaign\trows\tbytes";
    for (const char* band : kBandNames) out << '\t' << band;
    out << "\toldest\n";
    auto print = [&](const std::string& cno, const std::string& id, const Line& line) {
        int64_t rows = 0;
        for (int64_t n : line.rows) rows += n;
        out << cno << '\t' << (id.empty() ? "-" : id) << '\t' << rows << '\t' << line.bytes;
        for (int64_t n : line.rows) out << '\t' << n;
        out << '\t' << (line.oldest > 0 ? FormatAge(now - line.oldest) : "-") << '\n';
    };
    for (const auto& [cno, line] : lines) print(std::to_string(cno), line.campaignId, line);
    print("total", "", total);
}
