#include "db/QueueControl.h"

#include <cstdlib>
#include <stdexcept>

#include "db/DbConnection.h"

namespace queuecontrol {

namespace {

// Every selector is bound; one not given is a NULL that matches every row. The domain is
// compared with the end of the address after its '@', so that "example.org" matches
// "a@Example.ORG" but neither "a@sub.example.org" nor "a@badexample.org"; no pattern
// characters of the operator's text are ever interpreted.
constexpr const char* kSelected =
    "(CAST($1 AS INTEGER) IS NULL OR sq_cno = CAST($1 AS INTEGER)) "
    "AND (CAST($2 AS TEXT) IS NULL OR sq_msgid = CAST($2 AS TEXT)) "
    "AND (CAST($3 AS TEXT) IS NULL OR LOWER(sq_toaddr) = LOWER(CAST($3 AS TEXT))) "
    "AND (CAST($4 AS TEXT) IS NULL OR LOWER(SUBSTR(sq_toaddr, LENGTH(sq_toaddr) - "
    "LENGTH(CAST($4 AS TEXT)))) = '@' || LOWER(CAST($4 AS TEXT))) "
    "AND (CAST($5 AS TEXT) IS NULL OR sq_node = CAST($5 AS TEXT))";

// Claimed by a sender whose lease lives: "{NOW}" is the engine's clock, as the sender's
// claim compares it.
constexpr const char* kInFlight =
    "(sq_claim IS NOT NULL AND EXISTS (SELECT 1 FROM SenderLease l WHERE l.ls_owner = "
    "SendQueue.sq_claim AND l.ls_expiry >= {NOW}))";

// The rows an action changes besides the selection.
const char* ActionCondition(Action action) {
    switch (action) {
        case Action::Hold:
            return " AND sq_hold = 0";
        case Action::Release:
            return " AND sq_hold <> 0";
        case Action::Delete:
        case Action::Retry:
            break;
    }
    return "";
}

std::vector<DbParam> SelectionParams(const Selection& s) {
    if (s.Empty()) throw std::invalid_argument("no selection: every queue row would match");
    std::vector<DbParam> params(5, nullptr);
    if (s.cno) params[0] = int64_t{*s.cno};
    if (s.msgId) params[1] = *s.msgId;
    if (s.recipient) params[2] = *s.recipient;
    if (s.domain) params[3] = *s.domain;
    if (s.node) params[4] = *s.node;
    return params;
}

int64_t ToInt64(const std::optional<std::string>& value) {
    return value ? std::strtoll(value->c_str(), nullptr, 10) : 0;
}

}  // namespace

const char* ActionName(Action action) {
    switch (action) {
        case Action::Delete:
            return "delete";
        case Action::Hold:
            return "hold";
        case Action::Release:
            return "release";
        case Action::Retry:
            return "retry";
    }
    return "";
}

Counts Count(CDbAccess& access, Action action, const Selection& selection) {
    CDbConnection& db = access.Connection();
    const std::string inFlight = kInFlight;
    const DbResult r =
        db.Execute(WithDbClock("SELECT COALESCE(SUM(CASE WHEN " + inFlight +
                                   " THEN 0 ELSE 1 END), 0), COALESCE(SUM(CASE WHEN " + inFlight +
                                   " THEN 1 ELSE 0 END), 0) FROM SendQueue WHERE " + kSelected +
                                   ActionCondition(action),
                               db),
                   SelectionParams(selection), false);
    Counts counts;
    if (!r.rows.empty()) {
        counts.matched = ToInt64(r.rows[0][0]);
        counts.inFlight = ToInt64(r.rows[0][1]);
    }
    return counts;
}

int64_t Apply(CDbAccess& access, Action action, const Selection& selection, double now) {
    CDbConnection& db = access.Connection();
    std::vector<DbParam> params = SelectionParams(selection);
    std::string change;
    switch (action) {
        case Action::Delete:
            change = "DELETE FROM SendQueue";
            break;
        case Action::Hold:
            change = "UPDATE SendQueue SET sq_hold = 1";
            break;
        case Action::Release:
            change = "UPDATE SendQueue SET sq_hold = 0";
            break;
        case Action::Retry:
            // The selection's parameters come first ($1 to $5).
            change = "UPDATE SendQueue SET sq_schedule = $6";
            params.push_back(OleDateToDbText(now));
            break;
    }
    // The in-flight test is part of the statement: a row a sender claims meanwhile is left
    // as well (PostgreSQL tests it again on the row's newest version).
    const std::string sql =
        change + " WHERE " + kSelected + ActionCondition(action) + " AND NOT " + kInFlight;
    return db.Execute(WithDbClock(sql, db), params, false).affectedRows;
}

bool SetCampaignOn(CDbAccess& access, int cno, bool on) {
    return access.Connection()
               .Execute("UPDATE Campaign SET c_on = $1 WHERE c_no = $2",
                        {int64_t{on ? 1 : 0}, int64_t{cno}}, false)
               .affectedRows > 0;
}

std::optional<bool> CampaignOn(CDbAccess& access, int cno) {
    const DbResult r = access.Connection().Execute("SELECT c_on FROM Campaign WHERE c_no = $1",
                                                   {int64_t{cno}}, false);
    if (r.rows.empty()) return std::nullopt;
    return ToInt64(r.rows[0][0]) != 0;
}

}  // namespace queuecontrol
