#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "metrics/RelayStageTimes.h"
#include "platform/LocalTime.h"
#include "relay/MessageStore.h"

namespace relay {
// Session identifier and peer address of mail made inside the service.
inline constexpr const char* kInternalSessionId = "15447dc8-72d2-473c-a2d6-f733a829dc67";
inline constexpr const char* kInternalPeer = "127.0.0.1";
}  // namespace relay

class CDbAccess;
class CServiceLogs;
struct CCampaignLookup;

// One accepted message on its way into the queue: envelope, campaign, schedule and the
// complete message as it is stored (added header lines, then the received text).
class CMailRelay {
public:
    // Results of InitializeMessage (and of handing a received message over, see
    // SubmitReceived); the DATA handler turns them into its replies.
    enum Result {
        kReady = 0,
        kInvalidHeader = 1,
        kNoMemory = 2,
        kUnknownCampaign = 3,
        kWrongCampaignType = 4,
        // The sender or a recipient is longer than 128 UTF-16 units; nothing is queued.
        kInvalidAddress = 5,
        // A ready message that nobody could be told the outcome of: not handed over.
        kNotAvailable = -1,
    };
    static constexpr int kRelayCampaignType = 2;
    static constexpr size_t kMaxAddress = 128;
    static constexpr size_t kMaxCampaignId = 259;
    static constexpr size_t kMaxMsgId = 40;
    static constexpr size_t kMaxSessionId = 40;
    // The added Date line ("Date: " + 31 characters + CR LF) fits with room to spare.
    static constexpr size_t kAddedHeaderRoom = 64;

    // logs: where the message's queue lines and failures go.
    explicit CMailRelay(CServiceLogs& logs, platform::LocalClock clock = platform::NowLocal);
    // A message dropped before its outcome was known tells its waiter it was not stored.
    ~CMailRelay();
    CMailRelay(const CMailRelay&) = delete;
    CMailRelay& operator=(const CMailRelay&) = delete;

    // Who waits for the outcome (a session that owes its client the reply): called once,
    // on the thread that stored the message, with true only when the record is on disk and
    // every queue row is committed; false when nothing of the message is left that a row
    // points to. Set before the message is handed to the relay queue.
    using Completion = std::function<void(bool stored)>;
    void SetCompletion(Completion completion) { m_completion = std::move(completion); }
    void Complete(bool stored);

    // When the message entered the relay queue, for the stage times.
    void MarkQueued();
    CRelayStageTimes::Clock::time_point QueuedAt() const { return m_queuedAt; }

    // Session form: a DATA body as the dispatcher hands it over (dot-stuffed, without the
    // final CR LF "." CR LF). The campaign of its header is looked up with campaigns.
    Result InitializeMessage(const CCampaignLookup& campaigns, const std::string& sessionId,
                             const std::string& peer, const std::string& sender,
                             const std::vector<std::string>& recipients, const char* data,
                             size_t length);
    // Internal form: a complete message made or unpacked inside the service, one recipient.
    Result InitializeMessage(const CCampaignLookup& campaigns, const std::string& sender,
                             const std::string& recipient, const char* data, size_t length);
    // A message composed inside the service from a submitted row: stored exactly as given, to
    // one recipient, its campaign already resolved. Its log lines name no session.
    void InitializeComposed(const std::string& sender, const std::string& recipient,
                            const std::string& campaignId, int campaignNo,
                            const std::string& messageId, double schedule, std::string data);

    // Appends the message's record to its campaign's store.
    int WriteMessage(CMessageStore& store, int64_t& position, uint32_t& length);

    // Stores the message in the stores of campaignsFolder and commits its queue rows
    // (StoreAndQueue for this message alone); failures are logged. True when stored.
    bool Relay(CDbAccess& db, const std::string& campaignsFolder);
    // The rows of a message already stored: one open/insert/close per recipient, inside the
    // caller's transaction. A database error leaves as CDbError with the connection's open
    // count as it was before the call.
    void InsertRowsOrThrow(CDbAccess& db, const CQueueLocator& locator);
    void LogAdded() const;
    void LogFailed() const;

    // What makes the message one in the queue: its rows commit with this key, and a second
    // insert of it fails. A new UUID per relay message unless its source names a stable one
    // (an uploaded batch's record, a job's copy), so that queueing it again cannot duplicate it.
    const std::string& IntakeKey() const { return m_intakeKey; }
    void SetIntakeKey(std::string key) { m_intakeKey = std::move(key); }

    // The message identifier each row gets: the given UUID in braces (letter case kept),
    // else a new UUID per row.
    std::string RowMessageId() const;
    // The identifiers of this message's rows, one per recipient in recipient order: made
    // once, so that a retried insert, the activity log and the client's 250 all name the
    // same rows.
    const std::vector<std::string>& RowIds();
    // What the 250 after DATA names: the row identifier, or the first one and how many
    // more when every recipient has a row identifier of its own.
    std::string QueueIdText();

    const std::string& GetSessionId() const { return m_sessionId; }
    const std::string& GetPeer() const { return m_peer; }
    const std::string& GetSender() const { return m_sender; }
    const std::string& GetCampaignId() const { return m_campaignId; }
    int GetCampaignNo() const { return m_campaignNo; }
    const std::vector<std::string>& GetRecipients() const { return m_recipients; }
    const std::string& GetData() const { return m_data; }
    uint32_t GetDataLength() const { return static_cast<uint32_t>(m_data.size()); }
    double GetSchedule() const { return m_schedule; }
    const std::string& GetMessageId() const { return m_messageId; }

    // True when the address fits the 128 UTF-16 units of the address fields; an overflow
    // is reported like any bounded copy.
    static bool FitsAddressField(const std::string& address);

    // Parses an X-KOVA-Schedule value "YYYY-MM-DD HH:MM" (seconds ignored); false when invalid.
    static bool ParseSchedule(const std::string& value, double& oleDate);
    // Drops every dot that directly follows CR LF; stops at the first NUL.
    static void RemoveDotStuffing(const char* data, size_t length, std::string& out);

private:
    Result Prepare(const CCampaignLookup& campaigns, const char* data, size_t length,
                   bool dotStuffed);

    CServiceLogs& m_logs;
    platform::LocalClock m_clock;
    std::string m_sessionId;
    std::string m_peer;
    std::string m_sender;
    std::string m_campaignId;
    int m_campaignNo = 0;
    std::vector<std::string> m_recipients;
    std::string m_data;
    double m_schedule = 0.0;
    std::string m_messageId;
    std::vector<std::string> m_rowIds;
    std::string m_intakeKey;
    Completion m_completion;
    bool m_composed = false;
    CRelayStageTimes::Clock::time_point m_createdAt = CRelayStageTimes::Clock::now();
    CRelayStageTimes::Clock::time_point m_queuedAt;
};
