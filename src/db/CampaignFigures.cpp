/*
 * Reads operator figures with aggregate queries over the send queue and over each campaign's own
 * send-log table. Campaigns makes one grouped pass over Campaign joined to SendQueue. It then runs
 * one query per campaign against its send log, which is found by number and skipped when the table
 * does not exist. CampaignQueue counts the queue states of one campaign at a given moment, and
 * puts the engine's own clock into the lease test. ResultsSince counts send-log rows from a given
 * time.
 */
#include "db/CampaignFigures.h"

#include <algorithm>
#include <cstdlib>

#include "db/DbConnection.h"
#include "db/SendLogTable.h"

namespace campaignfigures {

namespace {

// The LEFT JOIN keeps campaigns with nothing queued. Their COUNT(q.sq_no) is 0 because it counts
// only non-null queue numbers, while their SUMs and MAX come back NULL.
constexpr const char* kCampaigns =
    "SELECT c.c_no, c.c_id, c.c_name, c.c_type, c.c_on, COUNT(q.sq_no), "
    "SUM(CASE WHEN q.sq_flag > 0 THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN q.sq_hold <> 0 THEN 1 ELSE 0 END), MAX(q.sq_time) FROM Campaign c "
    "LEFT JOIN SendQueue q ON q.sq_cno = c.c_no WHERE c.c_deleted = 0 "
    "GROUP BY c.c_no, c.c_id, c.c_name, c.c_type, c.c_on ORDER BY c.c_no";

// Times are bound untyped: PostgreSQL types them from the column, SQLite compares the stored
// text, which sorts as the times do.
constexpr const char* kQueue =
    "SELECT COUNT(*), SUM(CASE WHEN sq_hold = 0 AND sq_schedule <= $2 THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN sq_hold <> 0 THEN 1 ELSE 0 END), SUM(CASE WHEN sq_flag > 0 THEN 1 ELSE 0 END), "
    "SUM(CASE WHEN sq_claim IS NOT NULL AND EXISTS (SELECT 1 FROM SenderLease l WHERE "
    "l.ls_owner = SendQueue.sq_claim AND l.ls_expiry >= {NOW}) THEN 1 ELSE 0 END), "
    "MIN(CASE WHEN sq_hold = 0 THEN sq_schedule END) FROM SendQueue WHERE sq_cno = $1";

// The campaign's send-log table, or empty when it has none.
std::string SendLogOf(CDbConnection& db, int cno) {
    // The engine's source name goes into the table name, so this looks for the same table that
    // CreateSendLogTable makes on that engine.
    const std::string table = SendLogTableName(CDbConnection::SourceName(db.Engine()), cno);
    return db.TableExists(table) ? table : std::string();
}

}  // namespace

std::vector<CampaignLine> Campaigns(CDbAccess& access) {
    CDbConnection& db = access.Connection();
    std::vector<CampaignLine> lines;
    for (const auto& row : db.Execute(kCampaigns, {}, false).rows) {
        CampaignLine line;
        line.cno = static_cast<int>(FieldInt64(row[0]));
        line.id = row[1].value_or("");
        line.name = row[2].value_or("");
        line.type = static_cast<int>(FieldInt64(row[3]));
        line.on = FieldInt64(row[4]) != 0;
        line.queued = FieldInt64(row[5]);
        line.deferred = FieldInt64(row[6]);
        line.held = FieldInt64(row[7]);
        line.lastActivity = FieldOleDate(row[8]);
        lines.push_back(std::move(line));
    }
    // One send log per campaign; the table name is made from the number, never from data.
    for (CampaignLine& line : lines) {
        const std::string table = SendLogOf(db, line.cno);
        if (table.empty()) continue;
        // A reply from 200 to 299 counts as delivered. Every other result counts as failed,
        // including 0, which is the column's default.
        const DbResult r = db.Execute(
            "SELECT SUM(CASE WHEN sl_result >= 200 AND sl_result < 300 THEN 1 ELSE 0 END), "
            "SUM(CASE WHEN sl_result >= 200 AND sl_result < 300 THEN 0 ELSE 1 END), MAX(sl_time) "
            "FROM " +
                table,
            {}, false);
        if (r.rows.empty()) continue;
        line.delivered = FieldInt64(r.rows[0][0]);
        line.failed = FieldInt64(r.rows[0][1]);
        // OLE dates grow with time, so max keeps the later of the newest queued row and the newest
        // send-log row.
        line.lastActivity = std::max(line.lastActivity, FieldOleDate(r.rows[0][2]));
    }
    return lines;
}

QueueState CampaignQueue(CDbAccess& access, int cno, double now) {
    CDbConnection& db = access.Connection();
    std::string sql = kQueue;
    const std::string clock = db.EpochSecondsNow();
    // Every {NOW} becomes the engine's clock before the statement runs, so a lease is judged live
    // by the database's time. now is bound as $2 and only decides which rows are due; due and
    // nextAttempt both leave held rows out.
    for (size_t at; (at = sql.find("{NOW}")) != std::string::npos;) sql.replace(at, 5, clock);
    const DbResult r = db.Execute(sql, {int64_t{cno}, OleDateToDbText(now)}, false);
    QueueState state;
    if (r.rows.empty()) return state;
    const auto& row = r.rows[0];
    state.queued = FieldInt64(row[0]);
    state.due = FieldInt64(row[1]);
    state.held = FieldInt64(row[2]);
    state.deferred = FieldInt64(row[3]);
    state.inFlight = FieldInt64(row[4]);
    state.nextAttempt = FieldOleDate(row[5]);
    return state;
}

Results ResultsSince(CDbAccess& access, int cno, double since) {
    CDbConnection& db = access.Connection();
    const std::string table = SendLogOf(db, cno);
    Results results;
    // A campaign without a send log has no results, so both counts stay 0.
    if (table.empty()) return results;
    const DbResult r = db.Execute(
        "SELECT COUNT(*), SUM(CASE WHEN sl_result >= 200 AND sl_result < 300 THEN 1 ELSE 0 END) "
        "FROM " +
            table + " WHERE sl_time >= $1",
        {OleDateToDbText(since)}, false);
    if (r.rows.empty()) return results;
    results.all = FieldInt64(r.rows[0][0]);
    results.delivered = FieldInt64(r.rows[0][1]);
    return results;
}

}  // namespace campaignfigures
