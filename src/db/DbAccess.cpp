// The stored procedures of the product database, each written once as SQL with
// bound parameters; db/DbConnection.h runs them on SQLite or PostgreSQL.
#include "db/DbAccess.h"

#include <cctype>
#include <mutex>

#include "db/CampaignSettings.h"
#include "db/DbConnection.h"
#include "db/DbErrorCodes.h"
#include "db/DbSettings.h"
#include "db/NodeRegistry.h"
#include "db/SendLogTable.h"
#include "platform/Guid.h"

namespace {

// ADO's defaults for a connection opened without time-outs.
constexpr int kDefaultConnectTimeout = 15;
// These two are the time-outs, in seconds, that the parameterless Open passes on: 15 to connect
// and 30 per command.
constexpr int kDefaultCommandTimeout = 30;
// The longest value, in UTF-8 characters, that GetGlobalConfig hands back; a longer stored value
// is cut at a character boundary.
constexpr size_t kMaxGlobalValue = 260;
// Rows of submitted mail per batch: each batch costs one flush of the stores and one commit,
// so a bigger batch lets a full table empty faster; 500 composed rows stay within tens of MB.
constexpr int kSendMessageBatch = 500;

// Number of UTF-8 characters; a string is cut only between characters.
std::string TruncateChars(const std::string& text, size_t maxChars) {
    // A byte starts a character unless its top two bits are 10, so the loop stops at the first
    // byte of character maxChars+1 and cuts there. Example: "héllo" with maxChars 2 counts 'h' and
    // the two-byte 'é', then meets 'l' at byte 3 with the count at 2, and returns the first 3
    // bytes, "hé". A text of at most maxChars characters comes back whole.
    size_t chars = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == maxChars) return text.substr(0, i);
            ++chars;
        }
    }
    return text;
}

size_t CountChars(const std::string& text) {
    size_t chars = 0;
    // Adds one for each byte that is not a 10xxxxxx continuation byte. This is the rule
    // TruncateChars uses, so a value CountChars finds within a limit is one TruncateChars would
    // leave whole.
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
    return chars;
}

RecordsetPtr ToRecordset(DbResult&& result) {
    // No rows: a null recordset, never an empty one.
    if (result.rows.empty()) return nullptr;
    return std::make_unique<CDbRecordset>(std::move(result.columns), std::move(result.rows));
}

int FirstInt(const DbResult& result) {
    // Gives 0 when there is no row, no column or a NULL first field, and also when strtoll cannot
    // read the text as a number. Callers use it for COUNT(*) results and for the ids that
    // RETURNING gives back.
    if (result.rows.empty() || result.rows[0].empty() || !result.rows[0][0]) return 0;
    return static_cast<int>(std::strtoll(result.rows[0][0]->c_str(), nullptr, 10));
}

}  // namespace

namespace {

// The procedures. Each is one statement (or a short fixed sequence) over the schema
// that kova-admin creates; placeholders are $1, $2, ...
namespace sql {
constexpr const char* kGetGlobalConfig =
    "SELECT gc_attr_value FROM GlobalConfig WHERE gc_attr_name = $1";
// Ordered by s_seq, so the rows come back in stored order, and the settings loader applies them
// one by one.
constexpr const char* kSmtpConfigSelectAll =
    "SELECT s_attr_name, s_attr_value FROM SmtpConfig ORDER BY s_seq";
// A node's start-up clears its own rows, and the rows that name no node when no other node
// is live (this machine's front end wrote them while it ran alone); "{NOW}" is the engine's
// clock in whole UTC seconds, $2 the seconds a node stays live without renewing its row.
constexpr const char* kSendProcessDeleteOwn =
    "DELETE FROM SendProcess WHERE sp_node = $1 OR (sp_node IS NULL AND NOT EXISTS "
    "(SELECT 1 FROM NodeHeartbeat WHERE nh_node <> $1 AND nh_seen >= {NOW} - $2))";
// The same rule as for SendProcess above, applied to ConnectControl: this node's rows, and rows of
// no node while no other node is live.
constexpr const char* kConnectControlDeleteOwn =
    "DELETE FROM ConnectControl WHERE cc_node = $1 OR (cc_node IS NULL AND NOT EXISTS "
    "(SELECT 1 FROM NodeHeartbeat WHERE nh_node <> $1 AND nh_seen >= {NOW} - $2))";
// A row is stale when its second is missing or lies before the engine's current second, so the row
// of the current second survives.
constexpr const char* kShareSendLimitClearStale =
    "DELETE FROM ShareSendLimit WHERE ssl_second IS NULL OR ssl_second < {NOW}";
constexpr const char* kEventLogInsert =
    "INSERT INTO EventLog (el_time, el_source, el_category, el_type, el_desc, el_cid, el_node) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7)";
// $1 is a cutoff as database time text. Rows strictly older than it are deleted; rows exactly at
// the cutoff stay.
constexpr const char* kRemoveOldEventLog = "DELETE FROM EventLog WHERE el_time < $1";
// A command names its node in cmd_node, or none for every node. A node's command is removed
// once it is carried out; one for every node stays until every live node has carried it out,
// each recording that it has in CommandDone.
constexpr const char* kCommandQueueSelectPending =
    "SELECT cmd_id, cmd_name, cmd_param1, cmd_param2, cmd_node FROM CommandQueue "
    "WHERE cmd_node = $1 OR (cmd_node IS NULL AND NOT EXISTS (SELECT 1 FROM CommandDone "
    "WHERE cd_cmd = cmd_id AND cd_node = $1)) ORDER BY cmd_id";
constexpr const char* kCommandQueueDeleteOne = "DELETE FROM CommandQueue WHERE cmd_id = $1";
// A row that would conflict with an existing one is skipped instead of failing the statement.
constexpr const char* kCommandDoneInsert =
    "INSERT INTO CommandDone (cd_cmd, cd_node, cd_time) VALUES ($1, $2, $3) ON CONFLICT DO NOTHING";
// Records this node as done with every broadcast command present, all at once.
// CommandQueueForgetOld uses this so that none of those commands is pending for this node
// afterwards.
constexpr const char* kCommandDoneAllPending =
    "INSERT INTO CommandDone (cd_cmd, cd_node, cd_time) SELECT cmd_id, $1, $2 FROM CommandQueue "
    "WHERE cmd_node IS NULL ON CONFLICT DO NOTHING";
constexpr const char* kCommandQueueDeleteOwn = "DELETE FROM CommandQueue WHERE cmd_node = $1";
// A broadcast command is deleted when no node seen within $1 seconds of the engine clock still
// lacks a CommandDone row for it. With no live node at all, every broadcast command is deleted.
constexpr const char* kCommandQueueDeleteDoneByAll =
    "DELETE FROM CommandQueue WHERE cmd_node IS NULL AND NOT EXISTS (SELECT 1 FROM NodeHeartbeat "
    "WHERE nh_seen >= {NOW} - $1 AND NOT EXISTS (SELECT 1 FROM CommandDone WHERE cd_cmd = cmd_id "
    "AND cd_node = nh_node))";
// Done records whose command has been deleted are dropped, so CommandDone keeps no records of
// commands that are gone.
constexpr const char* kCommandDoneDeleteOrphans =
    "DELETE FROM CommandDone WHERE NOT EXISTS (SELECT 1 FROM CommandQueue WHERE cmd_id = cd_cmd)";
// The type comes back with the number. Type 2 is what the relay queries below select on and what
// CreateRelayCampaign stores.
constexpr const char* kGetCampaignNo =
    "SELECT c_no, c_type FROM Campaign WHERE c_id = $1 AND c_deleted = 0";
constexpr const char* kRelayCampaignOnSelectAll =
    "SELECT c_id, c_no FROM Campaign WHERE c_type = 2 AND c_on = 1 AND c_deleted = 0 ORDER BY c_no";
// Together with the relay query, this splits the campaigns that are switched on and not deleted
// into relay (type 2) and all others.
constexpr const char* kSendCampaignOnSelectAll =
    "SELECT c_id, c_no FROM Campaign WHERE c_type <> 2 AND c_on = 1 AND c_deleted = 0 ORDER BY "
    "c_no";
constexpr const char* kCampaignSelectByType =
    "SELECT c_id, c_no, so_flag FROM Campaign WHERE c_type = $1 AND c_deleted = 0 ORDER BY c_no";
constexpr const char* kCampaignSelectByType2 =
    "SELECT c_id, c_name FROM Campaign WHERE c_type = $1 AND c_deleted = 0 ORDER BY c_no";
// RETURNING hands back the new c_no, which CampaignInsert reads with FirstInt.
constexpr const char* kCampaignInsert =
    "INSERT INTO Campaign (c_id, c_type, c_name, c_desc, c_parent, c_copy_from, so_flag, c_on, "
    "c_deleted, "
    "c_created) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) RETURNING c_no";
constexpr const char* kCampaignGetId = "SELECT c_id FROM Campaign WHERE c_no = $1";
constexpr const char* kCampaignDeleteSelectAll =
    "SELECT c_id, c_no FROM Campaign WHERE c_deleted = 1 ORDER BY c_no";
// The EXISTS test limits the delete to a campaign marked deleted; for any other number it removes
// nothing.
constexpr const char* kCampaignDeleteQueue =
    "DELETE FROM SendQueue WHERE sq_cno = $1 AND EXISTS "
    "(SELECT 1 FROM Campaign WHERE c_no = $1 AND c_deleted = 1)";
// The campaign's header values (db/CampaignSettings.h) and its send rate go with it.
constexpr const char* kCampaignDeleteSettings =
    "DELETE FROM GlobalConfig WHERE gc_attr_name IN ($2, $3, $4, $5) AND EXISTS "
    "(SELECT 1 FROM Campaign WHERE c_no = $1 AND c_deleted = 1)";
// This statement also touches only a campaign marked deleted, so all three statements of
// CampaignDeleteDelete agree on which campaign they change.
constexpr const char* kCampaignDeleteDelete =
    "DELETE FROM Campaign WHERE c_no = $1 AND c_deleted = 1";
// Eleven columns, bound in this order by SendQueueInsert; sq_node is NULL when the target names no
// node.
constexpr const char* kSendQueueInsert =
    "INSERT INTO SendQueue (sq_cno, sq_msgid, sq_fromaddr, sq_toaddr, sq_schedule, sq_flag, "
    "sq_position, sq_length, sq_msgsize, sq_time, sq_node) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)";
constexpr const char* kQueueIntakeInsert =
    "INSERT INTO QueueIntake (qi_key, qi_time) VALUES ($1, $2)";
// Any row with the key makes QueueIntakeExists true.
constexpr const char* kQueueIntakeExists = "SELECT 1 FROM QueueIntake WHERE qi_key = $1";
constexpr const char* kQueueIntakeDeleteBefore = "DELETE FROM QueueIntake WHERE qi_time < $1";
constexpr const char* kXdataProgressGet = "SELECT xp_offset FROM XdataProgress WHERE xp_file = $1";
// Keeps one row per file: a second save for the same file overwrites its offset and time instead
// of adding a row.
constexpr const char* kXdataProgressSet =
    "INSERT INTO XdataProgress (xp_file, xp_offset, xp_time) VALUES ($1, $2, $3) "
    "ON CONFLICT (xp_file) DO UPDATE SET xp_offset = excluded.xp_offset, xp_time = "
    "excluded.xp_time";
constexpr const char* kXdataProgressDelete = "DELETE FROM XdataProgress WHERE xp_file = $1";
// The rows this node's sender would deliver: its own and those of no node.
constexpr const char* kSendQueueGetCount =
    "SELECT COUNT(*) AS cnt FROM SendQueue WHERE sq_cno = $1 AND (sq_node IS NULL OR sq_node = $2)";
// Only the rows of this node point into this node's store.
constexpr const char* kSendQueueReferencedEnd =
    "SELECT COALESCE(MAX(sq_position + sq_length), 0) FROM SendQueue JOIN Campaign "
    "ON c_no = sq_cno WHERE c_id = $1 AND (sq_node IS NULL OR sq_node = $2)";
// The text ends in LIMIT with no count, because SendMessageSelectTop appends the batch size.
constexpr const char* kSendMessageSelectTop =
    "SELECT sm_no, sm_cid, sm_msgid, sm_fromname, sm_fromaddr, sm_toname, sm_toaddr, sm_subject, "
    "sm_htmlbody, sm_textbody, sm_charset, sm_schedule, sm_attach1_name, sm_attach1_data, "
    "sm_attach2_name, sm_attach2_data, sm_addheader1, sm_addheader2 FROM SendMessage ORDER BY "
    "sm_no LIMIT ";
constexpr const char* kSendMessageDelete = "DELETE FROM SendMessage WHERE sm_no = $1";
constexpr const char* kSendQueueSelectAll =
    "SELECT sq_cno, sq_msgid, sq_fromaddr, sq_toaddr, sq_schedule, sq_flag, sq_position, "
    "sq_length, sq_msgsize "
    "FROM SendQueue ORDER BY sq_no";
constexpr const char* kEventLogSelectAll =
    "SELECT el_time, el_source, el_category, el_type, el_desc FROM EventLog ORDER BY el_no";
// A NULL cmd_node makes a command for every node; RETURNING gives back the new cmd_id.
constexpr const char* kCommandQueueInsert =
    "INSERT INTO CommandQueue (cmd_name, cmd_param1, cmd_param2, cmd_time, cmd_node) "
    "VALUES ($1, $2, $3, $4, $5) RETURNING cmd_id";
}  // namespace sql

// This node's name for the rows it writes; NULL when the target names no node.
DbParam NodeParamOf(const CDbTarget& target) {
    // Empty node text binds NULL, so rows written this way are rows of no node in the queries
    // above.
    if (target.node.empty()) return nullptr;
    return target.node;
}

}  // namespace

CDbAccess::CDbAccess(CDbTarget target) : m_target(std::move(target)) {}

CDbAccess::~CDbAccess() = default;

void CDbAccess::Open() { Open(kDefaultConnectTimeout, kDefaultCommandTimeout); }

// Each Open must be matched by one Close before the next, so the open count never goes above one.
// Inside a batch, Open only raises the count and sets the command time-out on the batch's
// connection. Otherwise it refuses after Cancel, drops a connection that is no longer usable, and
// connects when none is held. It counts the open only after the time-out has been set.
void CDbAccess::Open(int connectTimeoutSeconds, int commandTimeoutSeconds) {
    const char* source =
        CDbConnection::SourceName(CDbConnection::EngineOf(m_target.connectionString));
    // A second Open with no Close in between throws, inside a batch as well.
    if (m_openCount > 0)
        throw MakeDbError(0x800A0E79, source, "Operation is not allowed when the object is open.");
    if (m_inBatch) {
        // The batch's transaction lives on this connection: it is neither checked (which
        // would roll the transaction back) nor replaced.
        if (!m_connection)
            throw MakeDbError(dbcode::kObjectClosed, source,
                              "The connection of the batch was lost.");
        m_connection->SetCommandTimeout(commandTimeoutSeconds);
        ++m_openCount;
        return;
    }
    // The physical connection outlives Close, as a pooled connection does; one the
    // server has dropped meanwhile is replaced here.
    if (m_cancelled)
        throw MakeDbError(dbcode::kTimeout, source,
                          "The work was cancelled: the service is stopping.");
    if (m_connection && !m_connection->IsUsable()) ReplaceConnection(nullptr);
    if (!m_connection) ReplaceConnection(CDbConnection::Connect(m_target, connectTimeoutSeconds));
    try {
        m_connection->SetCommandTimeout(commandTimeoutSeconds);
    } catch (...) {
        // A connection that fails to take the time-out is dropped, so the next Open connects
        // afresh instead of reusing it.
        ReplaceConnection(nullptr);
        throw;
    }
    ++m_openCount;
}

void CDbAccess::ReplaceConnection(std::unique_ptr<CDbConnection> connection) {
    // The swap happens under m_cancelLock, the same lock Cancel takes, so a Cancel sees either the
    // old connection or the new one. A connection set after Cancel is cancelled at once, so no new
    // work starts on it.
    std::lock_guard<std::mutex> lock(m_cancelLock);
    m_connection = std::move(connection);
    if (m_connection && m_cancelled) m_connection->Cancel();
}

void CDbAccess::Cancel() {
    std::lock_guard<std::mutex> lock(m_cancelLock);
    // The flag makes every later Open outside a batch throw. The connection held now, if there is
    // one, is cancelled under the same lock that ReplaceConnection takes.
    m_cancelled = true;
    if (m_connection) m_connection->Cancel();
}

void CDbAccess::Close() {
    // Only the count falls; the connection stays held for the next Open. A Close with nothing open
    // is ignored.
    if (m_openCount > 0) --m_openCount;
}

void CDbAccess::BeginBatch(int connectTimeoutSeconds, int commandTimeoutSeconds) {
    // Cleared first, so doubt left by an earlier batch's commit never carries over.
    m_commitOutcomeUnknown = false;
    Open(connectTimeoutSeconds, commandTimeoutSeconds);
    try {
        m_connection->Begin();
    } catch (...) {
        // If Begin fails, the open is undone and m_inBatch stays false, so no batch exists.
        Close();
        throw;
    }
    m_inBatch = true;
    // The batch holds no open count of its own. Each step inside it opens and closes around its
    // own work on the transaction's connection.
    Close();
}

void CDbAccess::CommitBatch() {
    if (!m_inBatch) return;
    // Cleared before the commit, so the batch ends whether Commit succeeds or throws.
    m_inBatch = false;
    if (!m_connection)
        throw MakeDbError(
            dbcode::kObjectClosed,
            CDbConnection::SourceName(CDbConnection::EngineOf(m_target.connectionString)),
            "The connection of the batch was lost.");
    m_commitOutcomeUnknown = false;
    try {
        m_connection->Commit();
    } catch (...) {
        // A server that answered has rolled back; one that went silent may have committed.
        m_commitOutcomeUnknown = !m_connection->IsUsable();
        m_connection->Rollback();
        throw;
    }
}

void CDbAccess::RollbackBatch() noexcept {
    // Does nothing outside a batch. With no connection it only ends the batch.
    if (!m_inBatch) return;
    m_inBatch = false;
    if (m_connection) m_connection->Rollback();
}

CDbConnection& CDbAccess::Connection() {
    // Every work method reaches the engine through here, so each needs an Open in effect. After
    // Close this throws, even though the connection is still held.
    if (m_openCount < 1 || !m_connection)
        throw MakeDbError(
            dbcode::kObjectClosed,
            CDbConnection::SourceName(CDbConnection::EngineOf(m_target.connectionString)),
            "Operation is not allowed when the object is closed.");
    return *m_connection;
}

namespace {

struct Binder {
    // The engine's source name, used as the source of the errors these conversions throw.
    const char* source;

    DbParam Int(int64_t value) const { return value; }
    // Turns an OLE date into the database's time text.
    DbParam Time(double oleDate) const { return OleDateToDbText(oleDate); }
    // Descriptive text longer than its parameter is cut to the parameter's size.
    DbParam Text(const std::string& value, size_t maxChars) const {
        // Cuts by UTF-8 characters: a description of 300 characters bound with maxChars 200 keeps
        // its first 200.
        return TruncateChars(value, maxChars);
    }
    // Addresses are never cut: a shortened address would reach somebody else.
    DbParam Address(const std::string& value, size_t maxChars, const char* name) const {
        // Counted in characters, not bytes, so an address of 128 multibyte characters still
        // passes.
        if (CountChars(value) > maxChars)
            throw MakeDbError(dbcode::kInvalidArg, source,
                              std::string("The value of ") + name + " is longer than " +
                                  std::to_string(maxChars) + " characters.");
        return value;
    }
    // Empty text is NULL; anything else must be GUID text.
    DbParam Guid(const std::string& value, const char* name) const {
        // An empty value binds NULL. Callers that need an id test for that themselves, as
        // CampaignInsert and SendQueueInsert do.
        if (value.empty()) return nullptr;
        std::string canonical;
        if (!platform::NormalizeGuid(value, canonical))
            throw MakeDbError(dbcode::kTypeMismatch, source,
                              std::string("The value of ") + name + " is not GUID text: \"" +
                                  TruncateChars(value, 64) + "\".");
        // The text that NormalizeGuid produced is bound, not the caller's text.
        return canonical;
    }
};

}  // namespace

namespace {
Binder BinderFor(const CDbConnection& db) { return Binder{CDbConnection::SourceName(db.Engine())}; }
}  // namespace

bool CDbAccess::GetGlobalConfig(const std::string& attributeName, std::string& outValue) {
    // Cleared first, so a false return always leaves an empty value.
    outValue.clear();
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // The name is a bound parameter: a name with quotes cannot change the query.
    DbResult r = db.Execute(sql::kGetGlobalConfig, {attributeName});
    // False only when no row has the name; a NULL stored value returns true with an empty value.
    if (r.rows.empty()) return false;
    // The value is bounded like the caller's 260-character buffer.
    outValue = TruncateChars(r.rows[0][0].value_or(""), kMaxGlobalValue);
    return true;
}

RecordsetPtr CDbAccess::SmtpConfigSelectAll() {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    return ToRecordset(db.Execute(sql::kSmtpConfigSelectAll, {}));
}

void CDbAccess::SendProcessDeleteOwn() {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // Binds this node's name and noderegistry::kLiveSeconds as the live period. The engine's
    // clock, not this machine's, decides which nodes count as live.
    db.Execute(WithDbClock(sql::kSendProcessDeleteOwn, db),
               {m_target.node, int64_t{noderegistry::kLiveSeconds}});
}

void CDbAccess::EventLogInsert(const std::string& source, const std::string& category, int type,
                               const std::string& desc, const std::string& cid) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // Source, category and description are cut to 30, 100 and 200 characters. A cid that is not
    // GUID text throws before anything is written; an empty cid is stored as NULL.
    db.Execute(
        sql::kEventLogInsert,
        {bind.Time(platform::ToOleDate(m_clock())), bind.Text(source, 30), bind.Text(category, 100),
         bind.Int(type), bind.Text(desc, 200), bind.Guid(cid, "@Cid"), NodeParamOf(m_target)});
}

void CDbAccess::RemoveOldEventLog(int keepDays) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // OLE dates count days, so keepDays is subtracted directly: keepDays 30 at 45000.5 gives a
    // cutoff of 44970.5, and rows timed before it are deleted.
    double cutoff = platform::ToOleDate(m_clock()) - keepDays;
    db.Execute(sql::kRemoveOldEventLog, {bind.Time(cutoff)});
}

RecordsetPtr CDbAccess::CommandQueueSelectPending() {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    return ToRecordset(db.Execute(sql::kCommandQueueSelectPending, {m_target.node}));
}

void CDbAccess::CommandQueueFinish(int cmdId, bool forEveryNode) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // A command for this node alone is deleted outright. A command for every node is recorded as
    // done by this node, and ForgetCommandsDoneByAll then drops it once every live node has
    // recorded it.
    if (!forEveryNode) {
        db.Execute(sql::kCommandQueueDeleteOne, {bind.Int(cmdId)});
        return;
    }
    db.Execute(sql::kCommandDoneInsert,
               {bind.Int(cmdId), m_target.node, bind.Time(platform::ToOleDate(m_clock()))});
    ForgetCommandsDoneByAll(db);
}

void CDbAccess::CommandQueueForgetOld() {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // This node's own commands are dropped and every broadcast command is marked done by it, so no
    // command already queued is still pending for this node afterwards.
    db.Execute(sql::kCommandQueueDeleteOwn, {m_target.node});
    db.Execute(sql::kCommandDoneAllPending,
               {m_target.node, bind.Time(platform::ToOleDate(m_clock()))});
    ForgetCommandsDoneByAll(db);
}

void CDbAccess::ForgetCommandsDoneByAll(CDbConnection& db) {
    // Runs the broadcast cleanup, then drops done records left without a command. It works on the
    // caller's connection and opens nothing of its own.
    db.Execute(WithDbClock(sql::kCommandQueueDeleteDoneByAll, db),
               {int64_t{noderegistry::kLiveSeconds}});
    db.Execute(sql::kCommandDoneDeleteOrphans, {});
}

void CDbAccess::ConnectControlDeleteOwn() {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    db.Execute(WithDbClock(sql::kConnectControlDeleteOwn, db),
               {m_target.node, int64_t{noderegistry::kLiveSeconds}});
}

void CDbAccess::ShareSendLimitClearStale() {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // The cutoff is the engine's current second, which WithDbClock puts in.
    db.Execute(WithDbClock(sql::kShareSendLimitClearStale, db), {});
}

void CDbAccess::GetCampaignNo(const std::string& cid, int& cno, int& ctype) {
    // -1 (all bits set) is the one answer for "no such campaign": number 0 is the fixed
    // campaign of mail without a campaign, a relay campaign like any other.
    cno = -1;
    ctype = 0;
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // Text that is not a GUID names no campaign.
    std::string canonical;
    if (!platform::NormalizeGuid(cid, canonical)) return;
    DbResult r = db.Execute(sql::kGetCampaignNo, {canonical});
    if (r.rows.empty()) return;
    // A NULL number reads as -1 and a NULL type as 0.
    cno = static_cast<int>(std::strtoll(r.rows[0][0].value_or("-1").c_str(), nullptr, 10));
    ctype = static_cast<int>(std::strtoll(r.rows[0][1].value_or("0").c_str(), nullptr, 10));
}

RecordsetPtr CDbAccess::RelayCampaignOnSelectAll() {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    return ToRecordset(db.Execute(sql::kRelayCampaignOnSelectAll, {}));
}

RecordsetPtr CDbAccess::SendCampaignOnSelectAll() {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    return ToRecordset(db.Execute(sql::kSendCampaignOnSelectAll, {}));
}

RecordsetPtr CDbAccess::CampaignSelectByType(int type) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    return ToRecordset(db.Execute(sql::kCampaignSelectByType, {bind.Int(type)}));
}

RecordsetPtr CDbAccess::CampaignSelectByType2(int type) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    return ToRecordset(db.Execute(sql::kCampaignSelectByType2, {bind.Int(type)}));
}

void CDbAccess::CreateRelayCampaign(const std::string& campaignId, const std::string& parentId,
                                    const std::string& name, const std::string& desc,
                                    int& campaignNo) {
    // campaignNo stays 0 when CampaignInsert throws.
    campaignNo = 0;
    // Relay campaigns are switched on from the start: their sender runs whenever they have mail.
    CampaignRow row;
    row.id = campaignId;
    row.type = 2;
    row.name = name;
    row.desc = desc;
    row.parentId = parentId;
    row.on = true;
    // Type 2 marks a relay campaign. It is stored with this parent and no copy source.
    campaignNo = CampaignInsert(row);
}

int CDbAccess::CampaignInsert(const CampaignRow& campaign) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    DbParam id = bind.Guid(campaign.id, "@CampaignId");
    // Guid turns empty text into NULL, so an empty id is refused here. Text that is not a GUID has
    // already thrown.
    if (std::holds_alternative<std::nullptr_t>(id))
        throw MakeDbError(dbcode::kInvalidArg, bind.source, "The value of @CampaignId is empty.");
    // The name is cut to 60 characters and the description to 250, and an empty parent id binds
    // NULL. The result is the new c_no, or 0 if no row came back.
    DbResult r = db.Execute(
        sql::kCampaignInsert,
        {id, bind.Int(campaign.type), bind.Text(campaign.name, 60), bind.Text(campaign.desc, 250),
         bind.Guid(campaign.parentId, "@ParentId"), nullptr /* @CopyCampaignId */,
         bind.Int(campaign.soFlag), bind.Int(campaign.on ? 1 : 0),
         bind.Int(campaign.deleted ? 1 : 0), bind.Time(platform::ToOleDate(m_clock()))},
        false);
    return FirstInt(r);
}

std::string CDbAccess::CampaignGetId(int cno) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    DbResult r = db.Execute(sql::kCampaignGetId, {bind.Int(cno)}, false);
    // Empty when no campaign has this number or its id is NULL.
    if (r.rows.empty() || !r.rows[0][0]) return {};
    return *r.rows[0][0];
}

void CDbAccess::CreateSendLogTable(int cno) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // The name comes from the engine and the number alone, so joining it into the statements
    // carries no caller text. IF NOT EXISTS lets this call be repeated.
    std::string table = SendLogTableName(bind.source, cno);
    // sl_no takes the engine's own auto-id type, so one statement serves both engines. sl_result
    // defaults to 0, which the campaign figures count as failed.
    db.Execute("CREATE TABLE IF NOT EXISTS " + table + " (sl_no " + db.BigAutoIdType() +
                   ", sl_time TIMESTAMP NOT NULL, sl_msgid TEXT, sl_toaddr TEXT, sl_result INTEGER "
                   "NOT NULL DEFAULT 0,"
                   " sl_desc TEXT, sl_class TEXT)",
               {}, false);
    // The sl_time index serves the range deletes and the first-date query, which filter and sort
    // on that column.
    db.Execute("CREATE INDEX IF NOT EXISTS " + table + "_time ON " + table + " (sl_time)", {},
               false);
    // A send log made by an earlier version gets the columns added since.
    if (!db.ColumnExists(table, "sl_class"))
        db.Execute("ALTER TABLE " + table + " ADD COLUMN sl_class TEXT", {}, false);
}

RecordsetPtr CDbAccess::CampaignDeleteSelectAll() {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    return ToRecordset(db.Execute(sql::kCampaignDeleteSelectAll, {}));
}

void CDbAccess::CampaignDeleteDelete(int cno) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // The campaign goes with its queue rows, both or neither.
    db.Begin();
    try {
        db.Execute(sql::kCampaignDeleteQueue, {bind.Int(cno)});
        using campaignsettings::KeyOf, campaignsettings::Value;
        // Parameters $2 to $5 are the three header keys and SendRate_<cno>. Every statement checks
        // c_deleted = 1, so for a campaign not marked deleted the transaction commits with nothing
        // changed.
        db.Execute(
            sql::kCampaignDeleteSettings,
            {bind.Int(cno), KeyOf(Value::UnsubscribeUrl, cno), KeyOf(Value::UnsubscribeMailto, cno),
             KeyOf(Value::FeedbackId, cno), "SendRate_" + std::to_string(cno)});
        db.Execute(sql::kCampaignDeleteDelete, {bind.Int(cno)});
        db.Commit();
    } catch (...) {
        // Any failure undoes the statements already run, so the queue rows never go without the
        // campaign row.
        db.Rollback();
        throw;
    }
}

void CDbAccess::DropSendLogTable(int cno) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // IF EXISTS makes dropping a log that was never made, or is already gone, a no-op.
    db.Execute("DROP TABLE IF EXISTS " + SendLogTableName(bind.source, cno), {}, false);
}

double CDbAccess::SendLogGetFirstDate(int cno) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    std::string table = SendLogTableName(bind.source, cno);
    // A campaign whose send log was never made has no first date.
    if (!db.TableExists(table)) return 0.0;
    DbResult r =
        db.Execute("SELECT sl_time FROM " + table + " ORDER BY sl_time LIMIT 1", {}, false);
    // An empty log, or a NULL earliest time, also gives 0.0.
    if (r.rows.empty() || !r.rows[0][0]) return 0.0;
    return std::strtod(r.rows[0][0]->c_str(), nullptr);
}

void CDbAccess::SendLogDelete(int cno, double delTime) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    std::string table = SendLogTableName(bind.source, cno);
    if (!db.TableExists(table)) return;
    // Rows strictly older than delTime are deleted. A campaign without a send log has nothing to
    // delete.
    db.Execute("DELETE FROM " + table + " WHERE sl_time < $1", {bind.Time(delTime)}, false);
}

void CDbAccess::SendQueueInsert(int cno, const std::string& msgId, const std::string& fromAddr,
                                const std::string& toAddr, double schedule, int flag,
                                int64_t position, int length, int msgSize) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // msgId must be non-empty GUID text, and both addresses must be at most 128 characters. Either
    // check throws before any statement is sent.
    DbParam id = bind.Guid(msgId, "@MsgId");
    if (std::holds_alternative<std::nullptr_t>(id))
        throw MakeDbError(dbcode::kInvalidArg, bind.source, "The value of @MsgId is empty.");
    std::vector<DbParam> params{bind.Int(cno),
                                id,
                                bind.Address(fromAddr, 128, "@FromAddr"),
                                bind.Address(toAddr, 128, "@ToAddr"),
                                bind.Time(schedule),
                                bind.Int(flag),
                                bind.Int(position),
                                bind.Int(length),
                                bind.Int(msgSize),
                                bind.Time(platform::ToOleDate(m_clock())),
                                NodeParamOf(m_target)};
    // Inside a batch no row is visible before the commit anyway, so the insert need not
    // wait for its answer: the engine may send the rows of the batch together. A failed
    // row then fails a later insert or CommitBatch, which rolls the whole batch back.
    if (m_inBatch)
        db.ExecuteDeferred(sql::kSendQueueInsert, params);
    else
        db.Execute(sql::kSendQueueInsert, params);
}

int CDbAccess::SendQueueGetCount(int cno) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // Binds the campaign number and this node's name. The result is 0 when the count cannot be
    // read.
    return FirstInt(db.Execute(sql::kSendQueueGetCount, {bind.Int(cno), m_target.node}));
}

void CDbAccess::QueueIntakeInsert(const std::string& key) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    const std::vector<DbParam> params{key, bind.Time(platform::ToOleDate(m_clock()))};
    // As in SendQueueInsert, inside a batch the insert is sent without waiting, so its failure
    // shows up at a later statement or at CommitBatch.
    if (m_inBatch)
        db.ExecuteDeferred(sql::kQueueIntakeInsert, params);
    else
        db.Execute(sql::kQueueIntakeInsert, params);
}

bool CDbAccess::QueueIntakeExists(const std::string& key) {
    return !Connection().Execute(sql::kQueueIntakeExists, {key}).rows.empty();
}

void CDbAccess::QueueIntakeDeleteBefore(double cutoff) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // Rows timed strictly before cutoff are deleted.
    db.Execute(sql::kQueueIntakeDeleteBefore, {bind.Time(cutoff)});
}

int64_t CDbAccess::SendQueueReferencedEnd(const std::string& campaignId) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // Text that is not a GUID names no campaign, and so no rows.
    std::string canonical;
    // Also 0 when no row of this node, or of no node, points into the store.
    if (!platform::NormalizeGuid(campaignId, canonical)) return 0;
    DbResult r = db.Execute(sql::kSendQueueReferencedEnd, {canonical, m_target.node});
    if (r.rows.empty() || !r.rows[0][0]) return 0;
    return std::strtoll(r.rows[0][0]->c_str(), nullptr, 10);
}

int64_t CDbAccess::XdataProgressGet(const std::string& file) {
    CDbConnection& db = Connection();
    DbResult r = db.Execute(sql::kXdataProgressGet, {file});
    // 0 when the file has no recorded progress or its offset is NULL.
    if (r.rows.empty() || r.rows[0].empty() || !r.rows[0][0]) return 0;
    return std::strtoll(r.rows[0][0]->c_str(), nullptr, 10);
}

void CDbAccess::XdataProgressSet(const std::string& file, int64_t offset) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // An upsert keyed by file name, stamped with the current time.
    db.Execute(sql::kXdataProgressSet,
               {file, bind.Int(offset), bind.Time(platform::ToOleDate(m_clock()))});
}

void CDbAccess::XdataProgressDelete(const std::string& file) {
    CDbConnection& db = Connection();
    db.Execute(sql::kXdataProgressDelete, {file});
}

RecordsetPtr CDbAccess::SendMessageSelectTop() {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // A bounded batch per pass, oldest first; the rest waits for the next pass.
    static const std::string text =
        std::string(sql::kSendMessageSelectTop) + std::to_string(kSendMessageBatch);
    // The statement text is a function-local static, built once with the batch size of 500
    // appended after LIMIT. Rows come back in sm_no order.
    return ToRecordset(db.Execute(text, {}));
}

void CDbAccess::SendMessageDelete(int64_t no) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    db.Execute(sql::kSendMessageDelete, {bind.Int(no)});
}

void CDbAccess::SmtpConfigSet(const std::string& name, const std::string& value) {
    WriteSetting(Connection(), SettingTable::Smtp, name, value, SettingWrite::Replace);
}

void CDbAccess::GlobalConfigSet(const std::string& name, const std::string& value) {
    WriteSetting(Connection(), SettingTable::Global, name, value, SettingWrite::Replace);
}

RecordsetPtr CDbAccess::SendQueueSelectAll() {
    CDbConnection& db = Connection();
    return ToRecordset(db.Execute(sql::kSendQueueSelectAll, {}, false));
}

RecordsetPtr CDbAccess::EventLogSelectAll() {
    CDbConnection& db = Connection();
    return ToRecordset(db.Execute(sql::kEventLogSelectAll, {}, false));
}

int CDbAccess::CommandQueueInsert(const std::string& name, const std::string& param1,
                                  const std::string& param2, const std::string& node) {
    CDbConnection& db = Connection();
    [[maybe_unused]] Binder bind = BinderFor(db);
    // Empty text binds NULL. An empty node therefore makes a command for every node, which each
    // node picks up as a broadcast.
    auto textOrNull = [](const std::string& text) {
        return text.empty() ? DbParam(nullptr) : DbParam(text);
    };
    DbResult r = db.Execute(sql::kCommandQueueInsert,
                            {name, textOrNull(param1), textOrNull(param2),
                             bind.Time(platform::ToOleDate(m_clock())), textOrNull(node)},
                            false);
    // The new cmd_id, or 0 when no row came back.
    return FirstInt(r);
}
