#include "db/DeliveryFigures.h"

#include <cstdlib>
#include <map>
#include <optional>

#include "db/DbConnection.h"
#include "db/SenderQueue.h"

namespace dbops {

namespace {

// The schedule is compared with a bound text time, as the sender's claim does, so that both
// engines compare timestamps and neither casts text to a number.
constexpr const char* kQueueByCampaign =
    "SELECT q.sq_cno, MAX(c.c_id), COUNT(*), "
    "SUM(CASE WHEN q.sq_schedule <= $1 THEN 1 ELSE 0 END), "
    "MIN(CASE WHEN q.sq_schedule <= $1 THEN q.sq_schedule END) "
    "FROM SendQueue q LEFT JOIN Campaign c ON c.c_no = q.sq_cno GROUP BY q.sq_cno "
    "ORDER BY q.sq_cno";

}  // namespace

DeliveryFigures ReadDeliveryFigures(CDbAccess& db, double now) {
    DeliveryFigures figures;
    CDbConnection& connection = db.Connection();
    DbResult queue = connection.Execute(kQueueByCampaign, {OleDateToDbText(now)}, false);
    for (const auto& row : queue.rows) {
        CampaignQueueFigures q;
        q.cno = static_cast<int>(FieldInt64(row[0]));
        q.campaignId = row[1].value_or("");
        q.rows = FieldInt64(row[2]);
        q.dueRows = FieldInt64(row[3]);
        q.oldestDue = FieldOleDate(row[4]);
        figures.queue.push_back(std::move(q));
    }
    // Every campaign's send log, added up by campaign type and reply class.
    std::map<std::pair<int, std::string>, DeliveryClassFigures> sums;
    DbResult campaigns =
        connection.Execute("SELECT c_no, c_type FROM Campaign ORDER BY c_no", {}, false);
    std::vector<std::pair<int, int>> numbers;
    for (const auto& row : campaigns.rows)
        numbers.emplace_back(static_cast<int>(FieldInt64(row[0])),
                             static_cast<int>(FieldInt64(row[1])));
    for (const auto& [cno, type] : numbers) {
        for (const senderqueue::ClassCount& count : senderqueue::CountByClass(db, cno)) {
            DeliveryClassFigures& sum = sums[{type, count.replyClass}];
            sum.campaignType = type;
            sum.replyClass = count.replyClass;
            sum.delivered += count.delivered;
            sum.failed += count.failed;
            sum.deferred += count.deferred;
        }
    }
    for (auto& [key, sum] : sums) figures.classes.push_back(std::move(sum));
    return figures;
}

}  // namespace dbops
