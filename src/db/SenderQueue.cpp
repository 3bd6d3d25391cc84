#include "db/SenderQueue.h"

#include <algorithm>
#include <cstdlib>

#include "db/DbConnection.h"
#include "db/SendLogTable.h"

namespace {

// A row is free for owner $2 when nobody claims it or its claimant holds no live lease, and
// only the rows of the sender's node $6 (or of no node) are its to take: their records are in
// that node's message store. The
// outer condition repeats the test, so that a row another transaction claimed or an operator
// held meanwhile is skipped (PostgreSQL checks it again on the row's newest version); "{NOW}"
// is the engine's clock. Held rows and the rows of a campaign switched off (paused) are never
// taken; a campaign without a row in Campaign counts as switched on.
constexpr const char* kClaimDue =
    "UPDATE SendQueue SET sq_claim = $2, sq_claimed = $3 WHERE sq_no IN ("
    "SELECT q.sq_no FROM SendQueue q WHERE q.sq_cno = $1 AND q.sq_schedule <= $4 AND "
    "q.sq_hold = 0 AND (q.sq_node IS NULL OR q.sq_node = $6) AND NOT EXISTS (SELECT 1 FROM "
    "Campaign c WHERE c.c_no = $1 AND c.c_on = 0) AND "
    "(q.sq_claim IS NULL OR (q.sq_claim <> $2 AND NOT EXISTS (SELECT 1 FROM SenderLease l "
    "WHERE l.ls_owner = q.sq_claim AND l.ls_expiry >= {NOW}))) ORDER BY q.sq_no LIMIT $5) "
    "AND sq_hold = 0 "
    "AND (sq_claim IS NULL OR (sq_claim <> $2 AND NOT EXISTS (SELECT 1 FROM SenderLease o "
    "WHERE o.ls_owner = SendQueue.sq_claim AND o.ls_expiry >= {NOW}))) "
    "AND EXISTS (SELECT 1 FROM SenderLease m WHERE m.ls_cno = $1 AND m.ls_owner = $2 AND "
    "m.ls_expiry >= {NOW}) "
    "RETURNING sq_no, sq_msgid, sq_fromaddr, sq_toaddr, sq_flag, sq_position, sq_length, "
    "sq_msgsize";
constexpr const char* kReleaseClaims =
    "UPDATE SendQueue SET sq_claim = NULL, sq_claimed = NULL WHERE sq_cno = $1 AND sq_claim = $2";
constexpr const char* kSelectFirst =
    "SELECT sq_no, sq_msgid, sq_fromaddr, sq_toaddr, sq_flag, sq_position, sq_length, sq_msgsize "
    "FROM SendQueue WHERE sq_cno = $1 ORDER BY sq_no LIMIT 1";
constexpr const char* kDeleteRow = "DELETE FROM SendQueue WHERE sq_no = $1";
constexpr const char* kRescheduleRow =
    "UPDATE SendQueue SET sq_schedule = $1, sq_flag = $2, sq_claim = NULL, sq_claimed = NULL, "
    "sq_class = $4 WHERE sq_no = $3";
constexpr const char* kDeferredByClass =
    "SELECT sq_class, COUNT(*) FROM SendQueue WHERE sq_cno = $1 AND sq_flag > 0 GROUP BY sq_class";
// One statement takes one message of the domain's count for the current second of the
// database's clock ({NOW}), or nothing when that count is at the limit $3: senders of every
// node count alike, and two that ask at once never both get the last one.
constexpr const char* kShareTake =
    "INSERT INTO ShareSendLimit (ssl_domain, ssl_count, ssl_time, ssl_second) "
    "VALUES ($1, 1, $2, {NOW}) ON CONFLICT (ssl_domain) DO UPDATE SET "
    "ssl_count = CASE WHEN ShareSendLimit.ssl_second = excluded.ssl_second "
    "THEN ShareSendLimit.ssl_count + 1 ELSE 1 END, "
    "ssl_time = excluded.ssl_time, ssl_second = excluded.ssl_second "
    "WHERE ShareSendLimit.ssl_second IS NULL OR ShareSendLimit.ssl_second <> excluded.ssl_second "
    "OR ShareSendLimit.ssl_count < $3";

int64_t ToInt64(const std::optional<std::string>& field) {
    return field ? std::strtoll(field->c_str(), nullptr, 10) : 0;
}

// No class is stored as NULL, so that rows of earlier versions and unclassed ones count alike.
DbParam ClassParam(const std::string& replyClass) {
    if (replyClass.empty()) return nullptr;
    return replyClass;
}

DueQueueRow ToDueRow(const std::vector<std::optional<std::string>>& r) {
    DueQueueRow row;
    row.no = ToInt64(r[0]);
    row.msgId = r[1].value_or("");
    row.fromAddr = r[2].value_or("");
    row.toAddr = r[3].value_or("");
    row.flag = static_cast<int>(ToInt64(r[4]));
    row.position = ToInt64(r[5]);
    row.length = static_cast<uint32_t>(ToInt64(r[6]));
    row.msgSize = static_cast<uint32_t>(ToInt64(r[7]));
    return row;
}

}  // namespace

namespace senderqueue {

std::vector<DueQueueRow> ClaimDue(CDbAccess& access, int cno, const std::string& owner, double now,
                                  int limit) {
    CDbConnection& db = access.Connection();
    const std::string sql = WithDbClock(kClaimDue, db);
    const std::string nowText = OleDateToDbText(now);
    DbResult r = db.Execute(
        sql, {int64_t{cno}, owner, nowText, nowText, int64_t{limit}, access.Target().node});
    std::vector<DueQueueRow> rows;
    rows.reserve(r.rows.size());
    for (const auto& fields : r.rows) rows.push_back(ToDueRow(fields));
    // RETURNING gives the rows in no particular order.
    std::sort(rows.begin(), rows.end(),
              [](const DueQueueRow& a, const DueQueueRow& b) { return a.no < b.no; });
    return rows;
}

void ReleaseClaims(CDbAccess& access, int cno, const std::string& owner) {
    access.Connection().Execute(kReleaseClaims, {int64_t{cno}, owner});
}

bool SelectFirst(CDbAccess& access, int cno, DueQueueRow& row) {
    DbResult r = access.Connection().Execute(kSelectFirst, {int64_t{cno}});
    if (r.rows.empty()) return false;
    row = ToDueRow(r.rows[0]);
    return true;
}

void CommitResults(CDbAccess& access, int cno, const std::vector<SendAttemptResult>& results) {
    CDbConnection& db = access.Connection();
    // The log row only while its queue row is there; the delete that follows in the same
    // transaction makes a second commit of the result write nothing.
    const std::string insertLog =
        "INSERT INTO " + SendLogTableName(CDbConnection::SourceName(db.Engine()), cno) +
        " (sl_time, sl_msgid, sl_toaddr, sl_result, sl_desc, sl_class) SELECT $1, $2, $3, $4, $5, "
        "$7 WHERE EXISTS (SELECT 1 FROM SendQueue WHERE sq_no = $6)";
    db.Begin();
    try {
        for (const SendAttemptResult& r : results) {
            if (r.kind == SendAttemptResult::Kind::Done) {
                db.ExecuteDeferred(insertLog,
                                   {OleDateToDbText(r.time), r.msgId, r.toAddr, int64_t{r.result},
                                    r.description, r.queueNo, ClassParam(r.replyClass)});
                db.ExecuteDeferred(kDeleteRow, {r.queueNo});
            } else {
                db.ExecuteDeferred(kRescheduleRow,
                                   {OleDateToDbText(r.nextSchedule), int64_t{r.attempts}, r.queueNo,
                                    ClassParam(r.replyClass)});
            }
        }
        db.Commit();
    } catch (...) {
        db.Rollback();
        throw;
    }
}

RecordsetPtr SendLogSelectAll(CDbAccess& access, int cno) {
    if (cno < 0) return nullptr;
    CDbConnection& db = access.Connection();
    const std::string table = SendLogTableName(CDbConnection::SourceName(db.Engine()), cno);
    if (!db.TableExists(table)) return nullptr;
    // A table of an earlier version that no sender has touched since has no class column.
    const char* replyClass = db.ColumnExists(table, "sl_class") ? "sl_class" : "NULL AS sl_class";
    DbResult r = db.Execute("SELECT sl_time, sl_msgid, sl_toaddr, sl_result, sl_desc, " +
                                std::string(replyClass) + " FROM " + table + " ORDER BY sl_no",
                            {}, false);
    if (r.rows.empty()) return nullptr;
    return std::make_unique<CDbRecordset>(std::move(r.columns), std::move(r.rows));
}

std::vector<ClassCount> CountByClass(CDbAccess& access, int cno) {
    std::vector<ClassCount> counts;
    if (cno < 0) return counts;
    CDbConnection& db = access.Connection();
    auto entry = [&counts](const std::optional<std::string>& name) -> ClassCount& {
        const std::string replyClass = name.value_or("");
        for (ClassCount& count : counts)
            if (count.replyClass == replyClass) return count;
        counts.push_back(ClassCount{replyClass});
        return counts.back();
    };
    const std::string table = SendLogTableName(CDbConnection::SourceName(db.Engine()), cno);
    if (db.TableExists(table)) {
        const bool classed = db.ColumnExists(table, "sl_class");
        DbResult r = db.Execute(
            std::string("SELECT ") + (classed ? "sl_class" : "NULL") +
                ", SUM(CASE WHEN sl_result >= 200 AND sl_result < 300 THEN 1 ELSE 0 END), "
                "SUM(CASE WHEN sl_result >= 200 AND sl_result < 300 THEN 0 ELSE 1 END) FROM " +
                table + (classed ? " GROUP BY sl_class" : ""),
            {}, false);
        for (const auto& row : r.rows) {
            ClassCount& count = entry(row[0]);
            count.delivered += ToInt64(row[1]);
            count.failed += ToInt64(row[2]);
        }
    }
    if (db.ColumnExists("SendQueue", "sq_class")) {
        DbResult r = db.Execute(kDeferredByClass, {int64_t{cno}});
        for (const auto& row : r.rows) entry(row[0]).deferred += ToInt64(row[1]);
    }
    // An empty table of an earlier version still answers with one row of nothing.
    std::erase_if(counts, [](const ClassCount& c) {
        return c.delivered == 0 && c.failed == 0 && c.deferred == 0;
    });
    return counts;
}

bool ShareSendLimitTake(CDbAccess& access, const std::string& domain, int limit, double now) {
    CDbConnection& db = access.Connection();
    const std::string sql = WithDbClock(kShareTake, db);
    // ssl_time keeps the local time of the last take, for an operator who looks at the table.
    return db.Execute(sql, {domain, OleDateToDbText(now), int64_t{limit}}).affectedRows == 1;
}

}  // namespace senderqueue
