#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/DbError.h"
#include "db/DbTarget.h"
#include "platform/LocalTime.h"

// Rows returned by a procedure. A procedure with no rows returns a null pointer,
// never an empty recordset. Columns are read by name; values are text (UTF-8),
// NULL is reported by IsNull and reads as "" / 0.
class CDbRecordset {
public:
    CDbRecordset(std::vector<std::string> columns,
                 std::vector<std::vector<std::optional<std::string>>> rows);
    bool IsEOF() const { return m_row >= m_rows.size(); }
    void MoveNext() { ++m_row; }
    void Close() { m_row = m_rows.size(); }
    size_t RowCount() const { return m_rows.size(); }
    bool IsNull(const std::string& column) const;
    std::string GetString(const std::string& column) const;
    int GetInt(const std::string& column) const;
    int64_t GetInt64(const std::string& column) const;
    double GetDouble(const std::string& column) const;
    // A date column read strictly: an automation date within 1899-12-30 .. 9999-12-31, as
    // the engine's conversion gives it or as a number stored in the column; false for
    // anything else (text that is no date, infinity, 1e308). A NULL column is not a date.
    bool GetOleDate(const std::string& column, double& oleDate) const;

private:
    const std::optional<std::string>& Field(const std::string& column) const;
    std::vector<std::string> m_columns;
    std::vector<std::vector<std::optional<std::string>>> m_rows;
    size_t m_row = 0;
};
using RecordsetPtr = std::unique_ptr<CDbRecordset>;

class CDbConnection;  // engine connection (SQLite or PostgreSQL), db/DbConnection.h

// The columns of a new campaign row.
struct CampaignRow {
    std::string id;  // GUID text
    int type = 0;    // 2: relay campaign
    std::string name;
    std::string desc;
    std::string parentId;  // GUID text or empty
    int soFlag = 0;
    bool on = false;
    bool deleted = false;
};

// The schema version this build creates and supports (GlobalConfig "Version").
constexpr int kDbSchemaVersion = 470;

// One thread's access to the product database: Open, procedures, Close.
// Every failure is thrown as CDbError; nothing here logs or retries.
// Identifiers are braced GUID text; times are OLE automation dates (local time).
class CDbAccess {
public:
    explicit CDbAccess(CDbTarget target);
    ~CDbAccess();
    CDbAccess(const CDbAccess&) = delete;
    CDbAccess& operator=(const CDbAccess&) = delete;

    void Open();
    void Open(int connectTimeoutSeconds, int commandTimeoutSeconds);
    void Close();
    int GetOpenCount() const { return m_openCount; }
    // From any thread: what this object waits for in the database now ends with CDbError,
    // and so does every later Open and wait (a rollback still runs). A stopping service
    // uses it to keep its stop within a bound.
    void Cancel();
    bool Cancelled() const { return m_cancelled.load(); }
    // Whether the last failed CommitBatch may have committed all the same: the connection
    // was lost after COMMIT was sent, so only a look at the database can tell.
    bool CommitOutcomeUnknown() const { return m_commitOutcomeUnknown; }

    // A batch groups the statements of several Open ... Close rounds into one transaction
    // (the relay worker commits the queue rows of many messages at once). Begin it while
    // closed; inside it Open keeps the connection as it is (a connection lost meanwhile
    // fails the Open instead of being replaced, so no row ever escapes the transaction).
    // Commit or roll back while closed; a failed commit leaves the batch rolled back.
    // Inside a batch SendQueueInsert may report a row's error only at a later call or at
    // CommitBatch (PostgreSQL sends the batch's rows without waiting for each answer).
    void BeginBatch(int connectTimeoutSeconds, int commandTimeoutSeconds);
    void CommitBatch();
    void RollbackBatch() noexcept;
    bool InBatch() const { return m_inBatch; }
    const std::string& GetConnectionString() const { return m_target.connectionString; }
    const CDbTarget& Target() const { return m_target; }

    // Clock for the times the layer stamps itself (event rows, retention cut-offs).
    void SetClock(platform::LocalClock clock) { m_clock = std::move(clock); }
    // The engine connection of an open object, for the admin tool and the schema;
    // throws when the object is not open.
    CDbConnection& Connection();

    bool GetGlobalConfig(const std::string& attributeName, std::string& outValue);

    RecordsetPtr SmtpConfigSelectAll();
    // Rows of this node (the target's), and rows of no node while no other node is live.
    void SendProcessDeleteOwn();
    // An empty cid is stored as NULL; the row names this node.
    void EventLogInsert(const std::string& source, const std::string& category, int type,
                        const std::string& desc, const std::string& cid);
    void RemoveOldEventLog(int keepDays);
    // The commands this node has yet to carry out, oldest first: cmd_id, cmd_name, cmd_param1,
    // cmd_param2, cmd_node (NULL: a command for every node).
    RecordsetPtr CommandQueueSelectPending();
    // Records that this node carried the command out: a command of its own is removed; one
    // for every node is removed once every live node has carried it out.
    void CommandQueueFinish(int cmdId, bool forEveryNode);
    // At start: the commands of this node that wait are dropped, and those for every node
    // count as carried out by it (they were meant for the run that ended).
    void CommandQueueForgetOld();
    void ConnectControlDeleteOwn();
    // The counts of the shared send limit of seconds before the current one.
    void ShareSendLimitClearStale();
    // The number and type of a campaign that is not deleted; cno -1 when there is none.
    void GetCampaignNo(const std::string& cid, int& cno, int& ctype);
    RecordsetPtr RelayCampaignOnSelectAll();
    RecordsetPtr SendCampaignOnSelectAll();
    RecordsetPtr CampaignSelectByType(int type);
    RecordsetPtr CampaignSelectByType2(int type);
    void CreateRelayCampaign(const std::string& campaignId, const std::string& parentId,
                             const std::string& name, const std::string& desc, int& campaignNo);
    void CreateSendLogTable(int cno);
    RecordsetPtr CampaignDeleteSelectAll();
    void CampaignDeleteDelete(int cno);
    void DropSendLogTable(int cno);
    double SendLogGetFirstDate(int cno);
    void SendLogDelete(int cno, double delTime);
    void SendQueueInsert(int cno, const std::string& msgId, const std::string& fromAddr,
                         const std::string& toAddr, double schedule, int flag, int64_t position,
                         int length, int msgSize);
    // The campaign's queue rows of this node (and of no node).
    int SendQueueGetCount(int cno);
    // The intake key of a message whose rows are inserted in the same transaction; a key
    // that is there already fails (CDbError), and with it the transaction.
    void QueueIntakeInsert(const std::string& key);
    // Whether the rows of the message with this key are committed.
    bool QueueIntakeExists(const std::string& key);
    // Forgets the keys of messages queued before the cut-off (OLE date).
    void QueueIntakeDeleteBefore(double cutoff);
    // The end (position + length) of the furthest store record that a queue row of this
    // node (or of no node) of the campaign (GUID text, deleted or not) points at; 0 when no
    // row does.
    int64_t SendQueueReferencedEnd(const std::string& campaignId);
    // The queued part of an uploaded XDATA batch file (its name): 0 when nothing is queued.
    int64_t XdataProgressGet(const std::string& file);
    // Inside the batch of the rows it counts, so that rows and progress commit together.
    void XdataProgressSet(const std::string& file, int64_t offset);
    void XdataProgressDelete(const std::string& file);
    RecordsetPtr SendMessageSelectTop();
    void SendMessageDelete(int64_t no);

    // Work of the admin tool and the schema, beside the procedures above.
    // Insert or replace a settings row; a replaced SmtpConfig row keeps its place in the
    // order SmtpConfigSelectAll returns.
    void SmtpConfigSet(const std::string& name, const std::string& value);
    void GlobalConfigSet(const std::string& name, const std::string& value);
    // Creates a campaign row (campaignId is GUID text, stored canonical); returns its number.
    int CampaignInsert(const CampaignRow& campaign);
    // The identifier of a campaign number; empty when there is no such campaign.
    std::string CampaignGetId(int cno);
    // Every queue row, oldest first: sq_cno, sq_msgid, sq_fromaddr, sq_toaddr, sq_schedule,
    // sq_flag, sq_position, sq_length, sq_msgsize.
    RecordsetPtr SendQueueSelectAll();
    // Every event row, oldest first: el_time, el_source, el_category, el_type, el_desc.
    RecordsetPtr EventLogSelectAll();
    // Adds a command-queue row (empty parameters are NULL) for one node, or for every node
    // when node is empty; returns its cmd_id.
    int CommandQueueInsert(const std::string& name, const std::string& param1,
                           const std::string& param2, const std::string& node = {});

private:
    void ReplaceConnection(std::unique_ptr<CDbConnection> connection);
    void ForgetCommandsDoneByAll(CDbConnection& db);

    CDbTarget m_target;
    std::unique_ptr<CDbConnection> m_connection;
    int m_openCount = 0;
    bool m_inBatch = false;
    bool m_commitOutcomeUnknown = false;
    // Guards m_connection against a Cancel from another thread while it is replaced.
    std::mutex m_cancelLock;
    std::atomic<bool> m_cancelled{false};
    platform::LocalClock m_clock = platform::NowLocal;
};
