#include "db/DbSchema.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "campaign/CampaignId.h"
#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbSettings.h"
#include "db/SendLogTable.h"
#include "platform/Guid.h"

namespace {

// Table definitions with the engine's spellings filled in: {ID} 32-bit and {BIGID}
// 64-bit auto-numbered keys, {BLOB} binary data, {KEYED} a table stored by its primary key. Times are TIMESTAMP (local time).
const char* const kTables[] = {
    // SMTP receiver settings; rows are returned in the order they were first added.
    "CREATE TABLE IF NOT EXISTS SmtpConfig (s_seq {ID}, s_attr_name TEXT NOT NULL UNIQUE, "
    "s_attr_value TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS GlobalConfig (gc_attr_name TEXT PRIMARY KEY, gc_attr_value TEXT)",
    "CREATE TABLE IF NOT EXISTS EventLog (el_no {BIGID}, el_time TIMESTAMP NOT NULL, el_source TEXT NOT NULL, "
    "el_category TEXT NOT NULL, el_type INTEGER NOT NULL, el_desc TEXT NOT NULL, el_cid TEXT)",
    "CREATE INDEX IF NOT EXISTS EventLog_time ON EventLog (el_time)",
    "CREATE TABLE IF NOT EXISTS CommandQueue (cmd_id {ID}, cmd_name TEXT NOT NULL, cmd_param1 TEXT, "
    "cmd_param2 TEXT, cmd_time TIMESTAMP)",
    "CREATE TABLE IF NOT EXISTS ConnectControl (cc_no {ID}, cc_cid TEXT, cc_host TEXT, "
    "cc_count INTEGER NOT NULL DEFAULT 0, cc_time TIMESTAMP)",
    "CREATE TABLE IF NOT EXISTS ShareSendLimit (ssl_no {ID}, ssl_domain TEXT NOT NULL, "
    "ssl_count INTEGER NOT NULL DEFAULT 0, ssl_time TIMESTAMP)",
    "CREATE TABLE IF NOT EXISTS SendProcess (sp_no {ID}, sp_cid TEXT NOT NULL, sp_pid INTEGER, sp_host TEXT, "
    "sp_time TIMESTAMP)",
    // c_id is canonical upper-case GUID text, so equality ignores the caller's letter case.
    "CREATE TABLE IF NOT EXISTS Campaign (c_no {ID}, c_id TEXT NOT NULL UNIQUE, c_type INTEGER NOT NULL, "
    "c_name TEXT NOT NULL DEFAULT '', c_desc TEXT NOT NULL DEFAULT '', c_parent TEXT, c_copy_from TEXT, "
    "so_flag INTEGER NOT NULL DEFAULT 0, c_on INTEGER NOT NULL DEFAULT 0, c_deleted INTEGER NOT NULL DEFAULT 0, "
    "c_created TIMESTAMP)",
    "CREATE TABLE IF NOT EXISTS SendQueue (sq_no {BIGID}, sq_cno INTEGER NOT NULL, sq_msgid TEXT NOT NULL, "
    "sq_fromaddr TEXT NOT NULL, sq_toaddr TEXT NOT NULL, sq_schedule TIMESTAMP NOT NULL, sq_flag INTEGER NOT NULL, "
    "sq_position BIGINT NOT NULL, sq_length INTEGER NOT NULL, sq_msgsize INTEGER NOT NULL, sq_time TIMESTAMP)",
    "CREATE INDEX IF NOT EXISTS SendQueue_cno ON SendQueue (sq_cno)",
    // One row for every message whose queue rows are committed, in their transaction: a
    // second insert of the same message (a commit retried after its answer was lost, an
    // interrupted batch queued again) fails on the key instead of queueing it twice.
    // One key insert per message is all it costs: no second index (the cut-off of a
    // housekeeping pass every few hours scans the table), no row number beside the key.
    "CREATE TABLE IF NOT EXISTS QueueIntake (qi_key TEXT PRIMARY KEY, qi_time TIMESTAMP NOT NULL){KEYED}",
    // One sender per campaign: the row of a campaign names the sender that may deliver its
    // queue until ls_expiry, whole UTC seconds of the database's own clock, so the senders
    // of several machines compare one clock. A sender renews it while it runs.
    // Several nodes deliver their own rows of one campaign, so the lease is per campaign and
    // node (ls_node '' for a sender that names no node).
    "CREATE TABLE IF NOT EXISTS SenderLease (ls_cno INTEGER NOT NULL, "
    "ls_node TEXT NOT NULL DEFAULT '', ls_owner TEXT NOT NULL, ls_expiry BIGINT NOT NULL, "
    "ls_since TIMESTAMP, PRIMARY KEY (ls_cno, ls_node))",
    // One row per node sharing the database, renewed every few seconds by its service:
    // nh_seen in whole UTC seconds of the database's clock, nh_utc_offset the node's offset
    // from UTC in minutes at that moment (queue schedules are local times, so every node must
    // keep one zone).
    "CREATE TABLE IF NOT EXISTS NodeHeartbeat (nh_node TEXT PRIMARY KEY, nh_seen BIGINT NOT NULL, "
    "nh_utc_offset INTEGER NOT NULL, nh_pid INTEGER, nh_host TEXT, nh_started TIMESTAMP)",
    // The nodes that have carried out a command addressed to every node (cmd_node NULL).
    "CREATE TABLE IF NOT EXISTS CommandDone (cd_cmd INTEGER NOT NULL, cd_node TEXT NOT NULL, "
    "cd_time TIMESTAMP, PRIMARY KEY (cd_cmd, cd_node))",
    // How far each uploaded XDATA batch file is queued: the offset after its last queued
    // record, committed in the transaction of those records' rows.
    "CREATE TABLE IF NOT EXISTS XdataProgress (xp_file TEXT PRIMARY KEY, xp_offset BIGINT NOT NULL, "
    "xp_time TIMESTAMP)",
    // Mail submitted by applications, composed and queued by the service.
    // Its numbers are 64-bit: applications may number rows as they like.
    "CREATE TABLE IF NOT EXISTS SendMessage (sm_no {BIGID}, sm_cid TEXT, sm_msgid TEXT, sm_fromname TEXT, "
    "sm_fromaddr TEXT, sm_toname TEXT, sm_toaddr TEXT, sm_subject TEXT, sm_htmlbody TEXT, sm_textbody TEXT, "
    "sm_charset TEXT, sm_schedule TIMESTAMP, sm_attach1_name TEXT, sm_attach1_data {BLOB}, sm_attach2_name TEXT, "
    "sm_attach2_data {BLOB}, sm_addheader1 TEXT, sm_addheader2 TEXT, sm_time TIMESTAMP)",
    // Input the service refused, with the reason: a submitted row moves here whole (rj_sm_no
    // and the columns after it; the schedule as the text it held) in the transaction that
    // deletes it; a refused record of an uploaded batch file is named by rj_file and
    // rj_offset.
    "CREATE TABLE IF NOT EXISTS RejectedInput (rj_no {BIGID}, rj_time TIMESTAMP NOT NULL, "
    "rj_source TEXT NOT NULL, rj_reason TEXT NOT NULL, rj_file TEXT, rj_offset BIGINT, rj_sm_no BIGINT, "
    "rj_cid TEXT, rj_msgid TEXT, rj_fromname TEXT, rj_fromaddr TEXT, rj_toname TEXT, rj_toaddr TEXT, "
    "rj_subject TEXT, rj_htmlbody TEXT, rj_textbody TEXT, rj_charset TEXT, rj_schedule TEXT, "
    "rj_attach1_name TEXT, rj_attach1_data {BLOB}, rj_attach2_name TEXT, rj_attach2_data {BLOB}, "
    "rj_addheader1 TEXT, rj_addheader2 TEXT, rj_sm_time TIMESTAMP)",
    "CREATE INDEX IF NOT EXISTS RejectedInput_time ON RejectedInput (rj_time)",
};

// Columns added to tables of earlier versions: an upgrade adds each one that is missing.
struct AddedColumn {
    const char* table;
    const char* column;
    const char* definition;
};
const AddedColumn kAddedColumns[] = {
    // The sender that has taken a row to deliver it (its lease owner) and when; NULL while
    // the row waits. A row is handed to nobody else while its claimant's lease lives.
    {"SendQueue", "sq_claim", "TEXT"},
    {"SendQueue", "sq_claimed", "TIMESTAMP"},
    // The reply class of a row's last attempt while it waits for the next one.
    {"SendQueue", "sq_class", "TEXT"},
    // 1 while an operator holds the row: no sender takes it until it is released.
    {"SendQueue", "sq_hold", "INTEGER NOT NULL DEFAULT 0"},
    // The node whose message store holds the row's record: only its sender delivers the row.
    // NULL: a row of a writer that names no node, which any sender may take.
    {"SendQueue", "sq_node", "TEXT"},
    // The node a row belongs to; start-up clears only its own node's rows.
    {"SendProcess", "sp_node", "TEXT"},
    {"ConnectControl", "cc_node", "TEXT"},
    {"EventLog", "el_node", "TEXT"},
    // The node a command is for; NULL: every node.
    {"CommandQueue", "cmd_node", "TEXT"},
    // The second of the database's clock (UTC epoch seconds) the count belongs to, so that
    // the senders of every node count one second alike.
    {"ShareSendLimit", "ssl_second", "BIGINT"},
};

// Leases of a version before nodes were keyed by the campaign alone. The table is rebuilt
// with its live rows (they keep node '' and run out as their senders end).
void KeyLeasesByNode(CDbConnection& db) {
    if (db.ColumnExists("SenderLease", "ls_node")) return;
    db.Execute("CREATE TABLE SenderLease_nodes (ls_cno INTEGER NOT NULL, "
               "ls_node TEXT NOT NULL DEFAULT '', ls_owner TEXT NOT NULL, ls_expiry BIGINT NOT NULL, "
               "ls_since TIMESTAMP, PRIMARY KEY (ls_cno, ls_node))",
               {}, false);
    db.Execute("INSERT INTO SenderLease_nodes (ls_cno, ls_node, ls_owner, ls_expiry, ls_since) "
               "SELECT ls_cno, '', ls_owner, ls_expiry, ls_since FROM SenderLease",
               {}, false);
    db.Execute("DROP TABLE SenderLease", {}, false);
    db.Execute("ALTER TABLE SenderLease_nodes RENAME TO SenderLease", {}, false);
}

// One count row per domain, so that a count is taken in one statement by whichever node asks;
// rows a race of earlier versions doubled are merged first.
void KeyShareLimitByDomain(CDbConnection& db) {
    db.Execute("DELETE FROM ShareSendLimit WHERE ssl_no NOT IN "
               "(SELECT MIN(ssl_no) FROM ShareSendLimit GROUP BY ssl_domain)",
               {}, false);
    db.Execute("CREATE UNIQUE INDEX IF NOT EXISTS ShareSendLimit_domain "
               "ON ShareSendLimit (ssl_domain)",
               {}, false);
}

std::string Expand(std::string text, const CDbConnection& db) {
    const std::pair<const char*, std::string> tokens[] = {
        {"{ID}", db.AutoIdType()},
        {"{BIGID}", db.BigAutoIdType()},
        {"{BLOB}", db.BlobType()},
        {"{KEYED}", db.KeyedTableOption()}};
    for (const auto& [token, value] : tokens)
        for (size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, std::string(token).size(), value);
    return text;
}

// Submission tables of earlier versions on PostgreSQL numbered their rows with 32 bits
// (SQLite's row numbers always had 64); their key and its sequence are widened once.
void WidenSendMessageNumbers(CDbConnection& db) {
    if (db.Engine() != DbEngine::PostgreSQL) return;
    const DbResult type = db.Execute(
        "SELECT data_type FROM information_schema.columns WHERE table_schema = current_schema() "
        "AND table_name = 'sendmessage' AND column_name = 'sm_no'",
        {}, false);
    if (type.rows.empty() || !type.rows[0][0] || *type.rows[0][0] != "integer") return;
    db.Execute("ALTER TABLE SendMessage ALTER COLUMN sm_no TYPE BIGINT", {}, false);
    db.Execute("ALTER SEQUENCE IF EXISTS sendmessage_sm_no_seq AS BIGINT", {}, false);
}

std::vector<int> CampaignNumbers(CDbConnection& db) {
    std::vector<int> numbers;
    for (const auto& row : db.Execute("SELECT c_no FROM Campaign", {}, false).rows)
        if (row[0]) numbers.push_back(std::atoi(row[0]->c_str()));
    return numbers;
}

}  // namespace

void CreateOrUpgradeSchema(CDbAccess& access) {
    CDbConnection& db = access.Connection();
    db.Begin();
    try {
        for (const char* table : kTables) db.Execute(Expand(table, db), {}, false);
        // Names and types are the constants above, never data.
        const bool rowsHadNodes = db.ColumnExists("SendQueue", "sq_node");
        for (const AddedColumn& added : kAddedColumns)
            if (!db.ColumnExists(added.table, added.column))
                db.Execute(std::string("ALTER TABLE ") + added.table + " ADD COLUMN " +
                               added.column + " " + added.definition,
                           {}, false);
        // Rows queued before nodes were named belong to the one machine there was: the one
        // that upgrades the database.
        if (!rowsHadNodes && !access.Target().node.empty())
            db.Execute("UPDATE SendQueue SET sq_node = $1 WHERE sq_node IS NULL",
                       {access.Target().node}, false);
        KeyLeasesByNode(db);
        KeyShareLimitByDomain(db);
        WidenSendMessageNumbers(db);
        for (const SmtpSettingInfo& setting : KnownSmtpSettings())
            if (setting.seed)
                WriteSetting(db, SettingTable::Smtp, setting.name, setting.seed, SettingWrite::KeepExisting);
        const std::pair<std::string, std::string> globals[] = {{"Version", std::to_string(kDbSchemaVersion)},
                                                               {"RelayCampaignKeepLogDay", "30"}};
        for (const auto& [name, value] : globals)
            WriteSetting(db, SettingTable::Global, name, value, SettingWrite::KeepExisting);
        // Campaign number 0 collects relayed mail that names no relay campaign; it is
        // a switched-on relay campaign so that a sender delivers its queue.
        std::string defaultId;
        platform::NormalizeGuid(campaign::kNoCampaignId, defaultId);
        db.Execute("INSERT INTO Campaign (c_no, c_id, c_type, c_name, c_desc, so_flag, c_on, c_deleted) "
                   "VALUES (0, $1, 2, 'Default relay campaign', '', 0, 1, 0) ON CONFLICT DO NOTHING",
                   {defaultId}, false);
        db.Commit();
    } catch (...) {
        db.Rollback();
        throw;
    }
    access.CreateSendLogTable(0);
    // The send logs of campaigns made by earlier versions get the columns added since.
    for (int cno : CampaignNumbers(db))
        if (db.TableExists(SendLogTableName(CDbConnection::SourceName(db.Engine()), cno)))
            access.CreateSendLogTable(cno);
}
