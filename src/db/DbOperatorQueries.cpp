/*
 * Answers the operator's questions about the database through the connection of a CDbAccess:
 * whether it is initialised, the event log, the command, send and config tables, and how many
 * senders run. Statements run with cache = false and $n placeholders, and FieldInt64 and
 * FieldOleDate turn the returned text into numbers and dates, so NULL reads as 0.
 */
#include "db/DbOperatorQueries.h"

#include <cstdlib>

#include "db/DbConnection.h"

namespace dbops {

namespace {

// ToEvents reads these columns by position (number, time, source, category, type, description), so
// a change here must be made there too.
constexpr const char* kEventColumns = "el_no, el_time, el_source, el_category, el_type, el_desc";

std::vector<EventRow> ToEvents(const DbResult& result) {
    std::vector<EventRow> events;
    for (const auto& row : result.rows) {
        EventRow e;
        e.no = FieldInt64(row[0]);
        e.time = FieldOleDate(row[1]);
        e.source = row[2].value_or("");
        e.category = row[3].value_or("");
        e.type = static_cast<int>(FieldInt64(row[4]));
        e.description = row[5].value_or("");
        events.push_back(std::move(e));
    }
    return events;
}

}  // namespace

// A database that lacks either table counts as not initialised.
bool DatabaseInitialised(CDbAccess& db) {
    CDbConnection& c = db.Connection();
    return c.TableExists("GlobalConfig") && c.TableExists("SmtpConfig");
}

// MAX over an empty table returns one row that holds NULL, and FieldInt64 reads it as 0, so an
// empty log gives 0.
int64_t LastEventNo(CDbAccess& db) {
    DbResult r = db.Connection().Execute("SELECT MAX(el_no) FROM EventLog", {}, false);
    return r.rows.empty() ? 0 : FieldInt64(r.rows[0][0]);
}

// Passing the last number already seen pages forward through the log, oldest first.
std::vector<EventRow> EventsAfter(CDbAccess& db, int64_t afterNo, int limit) {
    return ToEvents(
        db.Connection().Execute(std::string("SELECT ") + kEventColumns +
                                    " FROM EventLog WHERE el_no > $1 ORDER BY el_no LIMIT $2",
                                {afterNo, int64_t{limit}}, false));
}

std::vector<EventRow> LastEvents(CDbAccess& db, int count) {
    std::vector<EventRow> events = ToEvents(db.Connection().Execute(
        std::string("SELECT ") + kEventColumns + " FROM EventLog ORDER BY el_no DESC LIMIT $1",
        {int64_t{count}}, false));
    return {events.rbegin(), events.rend()};
}

bool CommandQueueHas(CDbAccess& db, int cmdId) {
    return !db.Connection()
                .Execute("SELECT 1 FROM CommandQueue WHERE cmd_id = $1", {int64_t{cmdId}}, false)
                .rows.empty();
}

bool CommandQueueDeleteOne(CDbAccess& db, int cmdId) {
    return db.Connection()
               .Execute("DELETE FROM CommandQueue WHERE cmd_id = $1", {int64_t{cmdId}}, false)
               .affectedRows > 0;
}

std::vector<QueueShape> QueueShapeByCampaign(CDbAccess& db, const std::vector<double>& bandStarts) {
    // The band is a CASE over bound times left untyped: PostgreSQL takes them as timestamps
    // from the column, SQLite compares the stored text, whose fixed "YYYY-MM-DD HH:MM:SS.mmm"
    // form sorts as the times do. (A CAST to TIMESTAMP would make a number of the text on
    // SQLite: its year.)
    std::string band = "CASE";
    std::vector<DbParam> params;
    // bandStarts[i] binds as $i+1 and maps to band i, and the first WHEN that matches wins: with
    // starts {A, B}, a row at or after A is band 0 and one at or after B but before A is band 1.
    for (size_t i = 0; i < bandStarts.size(); ++i) {
        params.emplace_back(OleDateToDbText(bandStarts[i]));
        band += " WHEN q.sq_time >= $" + std::to_string(i + 1) + " THEN " + std::to_string(i);
    }
    // A row that matches no start gets band bandStarts.size(), and with no starts every row gets
    // the constant 0.
    band = bandStarts.empty() ? "0" : band + " ELSE " + std::to_string(bandStarts.size()) + " END";
    // The 3 in GROUP BY and ORDER BY is the band's place in the select list. MAX(c.c_id) gives the
    // campaign id, which is empty when no Campaign row matches.
    DbResult r = db.Connection().Execute(
        "SELECT q.sq_cno, MAX(c.c_id), " + band +
            ", COUNT(*), SUM(q.sq_msgsize), MIN(q.sq_time) FROM SendQueue q "
            "LEFT JOIN Campaign c ON c.c_no = q.sq_cno GROUP BY q.sq_cno, 3 ORDER BY q.sq_cno, 3",
        params, false);
    std::vector<QueueShape> shape;
    for (const auto& row : r.rows) {
        QueueShape s;
        s.cno = static_cast<int>(FieldInt64(row[0]));
        s.campaignId = row[1].value_or("");
        s.band = static_cast<int>(FieldInt64(row[2]));
        s.rows = FieldInt64(row[3]);
        s.bytes = FieldInt64(row[4]);
        s.oldest = FieldOleDate(row[5]);
        shape.push_back(std::move(s));
    }
    return shape;
}

RecordsetPtr SendQueueSelect(CDbAccess& db, const QueueFilter& filter) {
    // Every value is bound; an absent filter is a NULL that matches every row.
    auto optional = [](const auto& value) -> DbParam {
        if (!value) return nullptr;
        // DbParam holds no int, so an int filter is widened to int64_t.
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, int>)
            return int64_t{*value};
        else
            return *value;
    };
    DbResult r = db.Connection().Execute(
        "SELECT sq_cno, sq_msgid, sq_fromaddr, sq_toaddr, sq_schedule, sq_flag, sq_position, "
        "sq_length, sq_msgsize FROM SendQueue "
        "WHERE (CAST($1 AS INTEGER) IS NULL OR sq_cno = CAST($1 AS INTEGER)) "
        "AND (CAST($2 AS TEXT) IS NULL OR sq_msgid = CAST($2 AS TEXT)) "
        "AND (CAST($3 AS TEXT) IS NULL OR LOWER(sq_toaddr) = LOWER(CAST($3 AS TEXT))) "
        "ORDER BY sq_no",
        {optional(filter.cno), optional(filter.msgId), optional(filter.recipient)}, false);
    // When no row matches, a null pointer comes back instead of an empty recordset.
    if (r.rows.empty()) return nullptr;
    return std::make_unique<CDbRecordset>(std::move(r.columns), std::move(r.rows));
}

std::vector<std::pair<std::string, std::string>> GlobalSettings(CDbAccess& db) {
    DbResult r = db.Connection().Execute(
        "SELECT gc_attr_name, gc_attr_value FROM GlobalConfig ORDER BY gc_attr_name", {}, false);
    std::vector<std::pair<std::string, std::string>> settings;
    for (const auto& row : r.rows) settings.emplace_back(row[0].value_or(""), row[1].value_or(""));
    return settings;
}

int64_t QueuedRows(CDbAccess& db) {
    DbResult r = db.Connection().Execute("SELECT COUNT(*) FROM SendQueue", {}, false);
    return r.rows.empty() ? 0 : FieldInt64(r.rows[0][0]);
}

int64_t RunningSenders(CDbAccess& db) {
    CDbConnection& c = db.Connection();
    // A sender counts once it holds its campaign's live lease: one that ended at its start
    // (bad settings, say) never took it, and one that died lets it expire. The senders of
    // every machine sharing the database count.
    if (c.TableExists("SenderLease")) {
        // The expiry is compared with the server's clock, not with this machine's clock.
        DbResult r =
            c.Execute("SELECT COUNT(*) FROM SenderLease WHERE ls_expiry >= " + c.EpochSecondsNow(),
                      {}, false);
        return r.rows.empty() ? 0 : FieldInt64(r.rows[0][0]);
    }
    // When there is no SenderLease table, each SendProcess row counts as a running sender.
    DbResult r = c.Execute("SELECT COUNT(*) FROM SendProcess", {}, false);
    return r.rows.empty() ? 0 : FieldInt64(r.rows[0][0]);
}

}  // namespace dbops
