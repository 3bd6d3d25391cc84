/*
 * Manages the SenderLease rows that give one sender at a time a campaign's queue on one node, with
 * expiry kept on the database's clock. Acquire inserts the row, or takes it over through ON
 * CONFLICT, in one statement. Renew pushes the expiry forward while the owner matches, and Release
 * deletes the row. LiveHolder and LiveSenders read only rows whose expiry has not passed.
 * SchemaReady checks that the lease table exists, along with the claim and class columns of
 * SendQueue.
 */
#include "db/SenderLease.h"

#include <cstdlib>

#include "db/DbAccess.h"
#include "db/DbConnection.h"

namespace {

// Statements with "{NOW}" where the engine's clock expression goes; both are constants.
constexpr const char* kAcquire =
    "INSERT INTO SenderLease (ls_cno, ls_node, ls_owner, ls_expiry, ls_since) "
    "VALUES ($1, $5, $2, {NOW} + $3, $4) "
    "ON CONFLICT (ls_cno, ls_node) DO UPDATE SET ls_owner = excluded.ls_owner, "
    "ls_expiry = excluded.ls_expiry, ls_since = excluded.ls_since "
    "WHERE SenderLease.ls_expiry < {NOW} OR SenderLease.ls_owner = excluded.ls_owner";
// Matches on campaign and owner only; the caller counts the lease as renewed only when exactly one
// row changed.
constexpr const char* kRenew =
    "UPDATE SenderLease SET ls_expiry = {NOW} + $3 WHERE ls_cno = $1 AND ls_owner = $2";
constexpr const char* kRelease = "DELETE FROM SenderLease WHERE ls_cno = $1 AND ls_owner = $2";
// The second column is the number of seconds left; a lease whose expiry equals the clock still
// counts as live.
constexpr const char* kLiveHolder =
    "SELECT ls_owner, ls_expiry - {NOW} FROM SenderLease WHERE ls_cno = $1 AND ls_node = $2 "
    "AND ls_expiry >= {NOW}";
// There is no node condition, so the leases of every node are counted.
constexpr const char* kLiveSenders =
    "SELECT COUNT(*) FROM SenderLease WHERE ls_cno = $1 AND ls_expiry >= {NOW}";

}  // namespace

namespace senderlease {

bool Acquire(CDbAccess& access, int cno, const std::string& owner, int seconds) {
    CDbConnection& db = access.Connection();
    // The first acquisition's local time, for an operator who looks at the table.
    const std::string since = OleDateToDbText(platform::ToOleDate(platform::NowLocal()));
    // $5 is the node even though it fills the second VALUES slot. affectedRows is 1 for an insert
    // or an allowed takeover; when another owner's live lease blocks the update, nothing changes
    // and it is 0.
    return db.Execute(WithDbClock(kAcquire, db),
                      {int64_t{cno}, owner, int64_t{seconds}, since, access.Target().node})
               .affectedRows == 1;
}

bool Renew(CDbAccess& access, int cno, const std::string& owner, int seconds) {
    CDbConnection& db = access.Connection();
    return db.Execute(WithDbClock(kRenew, db), {int64_t{cno}, owner, int64_t{seconds}})
               .affectedRows == 1;
}

void Release(CDbAccess& access, int cno, const std::string& owner) {
    access.Connection().Execute(kRelease, {int64_t{cno}, owner});
}

Holder LiveHolder(CDbAccess& access, int cno) {
    CDbConnection& db = access.Connection();
    DbResult r = db.Execute(WithDbClock(kLiveHolder, db), {int64_t{cno}, access.Target().node});
    Holder holder;
    if (r.rows.empty()) return holder;
    holder.owner = r.rows[0][0].value_or("");
    // For example, an expiry 90 seconds ahead of the database clock gives 90; a NULL difference
    // gives 0.
    holder.secondsLeft = std::strtoll(r.rows[0][1].value_or("0").c_str(), nullptr, 10);
    return holder;
}

int LiveSenders(CDbAccess& access, int cno) {
    CDbConnection& db = access.Connection();
    DbResult r = db.Execute(WithDbClock(kLiveSenders, db), {int64_t{cno}});
    return r.rows.empty() ? 0 : static_cast<int>(FieldInt64(r.rows[0][0]));
}

bool SchemaReady(CDbAccess& access) {
    CDbConnection& db = access.Connection();
    return db.TableExists("SenderLease") && db.ColumnExists("SenderLease", "ls_node") &&
           db.ColumnExists("SendQueue", "sq_claim") && db.ColumnExists("SendQueue", "sq_claimed") &&
           db.ColumnExists("SendQueue", "sq_class") && db.ColumnExists("SendQueue", "sq_node");
}

}  // namespace senderlease
