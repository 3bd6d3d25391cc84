#include "db/SenderLease.h"

#include <cstdlib>

#include "db/DbAccess.h"
#include "db/DbConnection.h"

namespace {

// Statements with "{NOW}" where the engine's clock expression goes; both are constants.
constexpr const char* kAcquire =
    "INSERT INTO SenderLease (ls_cno, ls_owner, ls_expiry, ls_since) VALUES ($1, $2, {NOW} + $3, "
    "$4) "
    "ON CONFLICT (ls_cno) DO UPDATE SET ls_owner = excluded.ls_owner, "
    "ls_expiry = excluded.ls_expiry, ls_since = excluded.ls_since "
    "WHERE SenderLease.ls_expiry < {NOW} OR SenderLease.ls_owner = excluded.ls_owner";
constexpr const char* kRenew =
    "UPDATE SenderLease SET ls_expiry = {NOW} + $3 WHERE ls_cno = $1 AND ls_owner = $2";
constexpr const char* kRelease = "DELETE FROM SenderLease WHERE ls_cno = $1 AND ls_owner = $2";
constexpr const char* kLiveHolder =
    "SELECT ls_owner, ls_expiry - {NOW} FROM SenderLease WHERE ls_cno = $1 AND ls_expiry >= {NOW}";

std::string WithClock(const char* sql, const CDbConnection& db) {
    std::string text = sql;
    const std::string now = db.EpochSecondsNow();
    for (size_t at; (at = text.find("{NOW}")) != std::string::npos;) text.replace(at, 5, now);
    return text;
}

}  // namespace

namespace senderlease {

bool Acquire(CDbAccess& access, int cno, const std::string& owner, int seconds) {
    CDbConnection& db = access.Connection();
    // The first acquisition's local time, for an operator who looks at the table.
    const std::string since = OleDateToDbText(platform::ToOleDate(platform::NowLocal()));
    return db.Execute(WithClock(kAcquire, db), {int64_t{cno}, owner, int64_t{seconds}, since})
               .affectedRows == 1;
}

bool Renew(CDbAccess& access, int cno, const std::string& owner, int seconds) {
    CDbConnection& db = access.Connection();
    return db.Execute(WithClock(kRenew, db), {int64_t{cno}, owner, int64_t{seconds}})
               .affectedRows == 1;
}

void Release(CDbAccess& access, int cno, const std::string& owner) {
    access.Connection().Execute(kRelease, {int64_t{cno}, owner});
}

Holder LiveHolder(CDbAccess& access, int cno) {
    CDbConnection& db = access.Connection();
    DbResult r = db.Execute(WithClock(kLiveHolder, db), {int64_t{cno}});
    Holder holder;
    if (r.rows.empty()) return holder;
    holder.owner = r.rows[0][0].value_or("");
    holder.secondsLeft = std::strtoll(r.rows[0][1].value_or("0").c_str(), nullptr, 10);
    return holder;
}

bool SchemaReady(CDbAccess& access) {
    CDbConnection& db = access.Connection();
    return db.TableExists("SenderLease") && db.ColumnExists("SendQueue", "sq_claim") &&
           db.ColumnExists("SendQueue", "sq_claimed") && db.ColumnExists("SendQueue", "sq_class");
}

}  // namespace senderlease
