#include "relay/MailRelay.h"

#include <cstring>
#include <new>

#include "campaign/CampaignId.h"
#include "config/IntText.h"
#include "db/DbAccess.h"
#include "log/ServiceLogs.h"
#include "metrics/ServiceMetrics.h"
#include "mime/address/SplitAddress.h"
#include "mime/parser/MsgParserEx.h"
#include "platform/Guid.h"
#include "platform/InvalidParameter.h"
#include "relay/CampaignCache.h"
#include "relay/QueueBatch.h"
#include "relay/RelayLogContexts.h"

namespace {

void CloseQuietly(CDbAccess& db) {
    try {
        db.Close();
    } catch (const CDbError&) {
    }
}

std::string FieldValue(const CMsgParserEx& parser, const char* name) {
    const CMimeHeaderField* field = parser.FindField(name);
    return field ? field->value : std::string();
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

int DaysInMonth(int year, int month) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return kDays[month - 1];
}

}  // namespace

bool CMailRelay::FitsAddressField(const std::string& address) {
    // Counted as the receiver counts them when it accepts an address; an address is
    // stored whole or refused, never cut or emptied.
    if (mime::Utf16Length(address) <= kMaxAddress) return true;
    platform::ReportInvalidParameter();
    return false;
}

CMailRelay::CMailRelay(CServiceLogs& logs, platform::LocalClock clock)
    : m_logs(logs), m_clock(std::move(clock)), m_intakeKey(platform::NewBracedGuid()) {}

void CMailRelay::RemoveDotStuffing(const char* data, size_t length, std::string& out) {
    out.clear();
    out.reserve(length);
    size_t runStart = 0;
    for (size_t i = 0; i < length; ++i) {
        if (data[i] == '\0') {
            length = i;
            break;
        }
        // A dot that begins a line is the stuffing; the CR LF before it stays. The body's
        // first line begins a line too.
        if (data[i] == '.' && (i == 0 || (i >= 2 && data[i - 1] == '\n' && data[i - 2] == '\r'))) {
            out.append(data + runStart, i - runStart);
            runStart = i + 1;
        }
    }
    out.append(data + runStart, length - runStart);
}

bool CMailRelay::ParseSchedule(const std::string& value, double& oleDate) {
    static constexpr size_t kMaxLength[5] = {4, 2, 2, 2, 2};
    int numbers[5] = {};
    size_t pos = 0;
    for (int t = 0; t < 5; ++t) {
        while (pos < value.size() && (value[pos] == '-' || value[pos] == ':' || value[pos] == ' '))
            ++pos;
        size_t end = pos;
        while (end < value.size() && value[end] != '-' && value[end] != ':' && value[end] != ' ')
            ++end;
        if (end == pos || end - pos > kMaxLength[t]) return false;
        numbers[t] = ParseIntLikeWtoi(value.substr(pos, end - pos));
        pos = end;
    }
    const int year = numbers[0], month = numbers[1], day = numbers[2];
    const int hour = numbers[3], minute = numbers[4];
    // The range of dates the automation date conversion accepts.
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 ||
        day > DaysInMonth(year, month) || hour > 23 || minute > 59)
        return false;
    platform::LocalTime lt;
    lt.year = year;
    lt.month = month;
    lt.day = day;
    lt.hour = hour;
    lt.minute = minute;
    oleDate = platform::ToOleDate(lt);
    return true;
}

CMailRelay::Result CMailRelay::InitializeMessage(const CCampaignLookup& campaigns,
                                                 const std::string& sessionId,
                                                 const std::string& peer, const std::string& sender,
                                                 const std::vector<std::string>& recipients,
                                                 const char* data, size_t length) {
    platform::BoundedAssign(m_sessionId, sessionId, kMaxSessionId);
    m_peer = peer;
    if (!FitsAddressField(sender)) return kInvalidAddress;
    m_sender = sender;
    m_recipients.clear();
    for (const auto& recipient : recipients) {
        if (!FitsAddressField(recipient)) return kInvalidAddress;
        m_recipients.push_back(recipient);
    }
    return Prepare(campaigns, data, length, true);
}

CMailRelay::Result CMailRelay::InitializeMessage(const CCampaignLookup& campaigns,
                                                 const std::string& sender,
                                                 const std::string& recipient, const char* data,
                                                 size_t length) {
    m_sessionId = relay::kInternalSessionId;
    m_peer = relay::kInternalPeer;
    if (!FitsAddressField(sender) || !FitsAddressField(recipient)) return kInvalidAddress;
    m_sender = sender;
    m_recipients.assign(1, recipient);
    return Prepare(campaigns, data, length, false);
}

void CMailRelay::InitializeComposed(const std::string& sender, const std::string& recipient,
                                    const std::string& campaignId, int campaignNo,
                                    const std::string& messageId, double schedule,
                                    std::string data) {
    m_composed = true;
    m_sessionId = relay::kInternalSessionId;
    m_peer = relay::kInternalPeer;
    m_sender = sender;
    m_recipients.assign(1, recipient);
    m_campaignId = campaignId;
    m_campaignNo = campaignNo;
    m_messageId = messageId;
    m_schedule = schedule;
    m_data = std::move(data);
}

CMailRelay::Result CMailRelay::Prepare(const CCampaignLookup& campaigns, const char* data,
                                       size_t length, bool dotStuffed) {
    try {
        // The message as stored is the received text up to its first NUL, without stuffing;
        // the parser reads that same text. Room for the Date line is made at once: a body of
        // many megabytes is not copied a second time to put it in front.
        m_data.clear();
        m_data.reserve(length + kAddedHeaderRoom);
        if (dotStuffed) {
            RemoveDotStuffing(data, length, m_data);
            // The receiver cuts the CR LF that ends the last line together with the final
            // dot; it belongs to the message, or a body ending in empty lines would lose
            // one on the way to the recipient.
            if (length > 0 && std::memchr(data, '\0', length) == nullptr) m_data += "\r\n";
        } else {
            size_t n = 0;
            while (n < length && data[n] != '\0') ++n;
            m_data.assign(data, n);
        }
        // Only the top-level header is read: nothing of the service uses the parts.
        CMsgParserEx parser;
        if (!parser.ParseHeader(m_data.c_str()) || !parser.FindField("From:") ||
            !parser.FindField("To:")) {
            m_data.clear();
            return kInvalidHeader;
        }
        const platform::LocalTime now = m_clock();
        std::string added;
        if (!parser.FindField("Date:")) added = "Date: " + CMsgParserEx::FormatDate(now) + "\r\n";

        const std::string campaign = FieldValue(parser, "X-KOVA-Campaign:");
        if (campaign.empty()) {
            m_campaignId = campaign::kNoCampaignId;
            m_campaignNo = 0;
        } else {
            // A value too long for the identifier is no GUID either: it names no campaign.
            m_campaignId = campaign.size() > kMaxCampaignId
                               ? std::string()
                               : campaign::NormaliseCampaignId(Upper(campaign));
            int cno = 0, ctype = 0;
            if (!campaigns.Find(m_campaignId, cno, ctype)) {
                m_data.clear();
                return kUnknownCampaign;
            }
            if (ctype != kRelayCampaignType) {
                m_data.clear();
                return kWrongCampaignType;
            }
            m_campaignNo = cno;
        }

        const std::string msgId = FieldValue(parser, "X-KOVA-MsgID:");
        m_messageId = msgId.size() > kMaxMsgId ? std::string() : msgId;

        const std::string schedule = FieldValue(parser, "X-KOVA-Schedule:");
        if (schedule.empty() || !ParseSchedule(schedule, m_schedule))
            m_schedule = platform::ToOleDate(now);

        if (!added.empty()) m_data.insert(0, added);
        return kReady;
    } catch (const std::bad_alloc&) {
        m_data.clear();
        m_data.shrink_to_fit();
        m_logs.SysErr().WriteText(relaylog::kInitializeMessage, "Insufficient system memory.");
        return kNoMemory;
    }
}

int CMailRelay::WriteMessage(CMessageStore& store, int64_t& position, uint32_t& length) {
    return store.WriteMessage(m_campaignId, m_data.data(), m_data.size(), position, length);
}

std::string CMailRelay::RowMessageId() const {
    if (m_messageId.size() < 36) return platform::NewBracedGuid();
    std::string stripped = campaign::StripBraces(m_messageId);
    // A value that is no GUID cannot be stored as a row's identifier (the column holds
    // GUIDs); rather than lose the message, each row gets a new one.
    if (!platform::IsGuidText(stripped)) return platform::NewBracedGuid();
    return "{" + stripped + "}";
}

const std::vector<std::string>& CMailRelay::RowIds() {
    if (m_rowIds.size() != m_recipients.size()) {
        m_rowIds.clear();
        // In the form the database stores (upper case, braced), so that the 250, the logs and
        // the row all show the same text.
        for (size_t i = 0; i < m_recipients.size(); ++i) {
            std::string id = RowMessageId(), canonical;
            m_rowIds.push_back(platform::NormalizeGuid(id, canonical) ? canonical : id);
        }
    }
    return m_rowIds;
}

std::string CMailRelay::QueueIdText() {
    const std::vector<std::string>& ids = RowIds();
    if (ids.empty()) return std::string();
    size_t others = 0;
    for (const auto& id : ids)
        if (id != ids.front()) ++others;
    if (others == 0) return ids.front();
    return ids.front() + " and " + std::to_string(ids.size() - 1) + " more";
}

namespace {
// Lines of mail composed from a submitted row name no session.
std::string SessionPrefix(bool composed, const std::string& sessionId) {
    return composed ? std::string() : sessionId + ",";
}
}  // namespace

void CMailRelay::LogAdded() const {
    const std::string session = SessionPrefix(m_composed, m_sessionId);
    // The line starts as it always did, so that readers matching it still do; the row's
    // identifier after it is what the 250 and the sender's lines name.
    for (size_t i = 0; i < m_recipients.size(); ++i)
        m_logs.Activity().Write(LogSource::kSession, LogCode::kInfo,
                                "%sAdded into the queue(%s). Message %s.\r\n", session.c_str(),
                                m_recipients[i].c_str(),
                                i < m_rowIds.size() ? m_rowIds[i].c_str() : "-");
}

void CMailRelay::LogFailed() const {
    m_logs.Activity().Write(LogSource::kSession, LogCode::kFailure, "%s%s\r\n",
                            SessionPrefix(m_composed, m_sessionId).c_str(),
                            "Failed adding into the queue.");
}

void CMailRelay::InsertRowsOrThrow(CDbAccess& db, const CQueueLocator& locator) {
    const std::vector<std::string>& ids = RowIds();
    for (size_t i = 0; i < m_recipients.size(); ++i) {
        const std::string& recipient = m_recipients[i];
        db.Open(60, 300);
        try {
            db.SendQueueInsert(m_campaignNo, ids[i], m_sender, recipient, m_schedule, 0,
                               locator.position, static_cast<int>(locator.length),
                               static_cast<int>(locator.size));
        } catch (...) {
            CloseQuietly(db);
            throw;
        }
        db.Close();
    }
    db.Open(60, 300);
    try {
        db.QueueIntakeInsert(m_intakeKey);
    } catch (...) {
        CloseQuietly(db);
        throw;
    }
    db.Close();
}

bool CMailRelay::Relay(CDbAccess& db, const std::string& campaignsFolder) {
    CMessageStore store(m_logs, campaignsFolder, relaylog::kWriteMessage,
                        QueueReferencedEnd(db.Target()));
    return StoreAndQueue(m_logs, db, store, {this}) == 1;
}

CMailRelay::~CMailRelay() { Complete(false); }

void CMailRelay::MarkQueued() {
    m_queuedAt = CRelayStageTimes::Clock::now();
    CServiceMetrics::Instance().relayStages.Add(CRelayStageTimes::kCheck, m_queuedAt - m_createdAt);
}

void CMailRelay::Complete(bool stored) {
    // Once only: the waiter's answer must not change.
    Completion completion = std::move(m_completion);
    m_completion = nullptr;
    if (completion) completion(stored);
}
