/*
 * Carries out the admin tool's database work on a CDbAccess that is already open. Setting writes
 * are first checked against the known-setting table and a rule chosen by the setting's name, and
 * the write happens only when every check passes. Campaigns are inserted together with their
 * send-log table, and command-queue rows are added as given. The queue, event-log and
 * relay-campaign listings print one tab-separated line per row, mostly through Field and
 * DateField, which turn NULL into an empty field and flatten tabs and line ends.
 */
#include "admin/AdminCommands.h"

#include <cstdio>
#include <stdexcept>

#include "db/DbAccess.h"
#include "db/DbSettings.h"
#include "ipfilter/IpFilter.h"
#include "platform/Guid.h"
#include "platform/LocalTime.h"

namespace admin {

namespace {

// Accepts an optional sign followed by one to ten digits, so a value that passes always fits the
// std::stoll in SmtpSettingError. For example "+12345" passes, while "-", "" and "12a" fail, and
// so does "12345678901", which has eleven digits.
bool IsInteger(const std::string& text) {
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    if (i >= text.size() || text.size() - i > 10) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Tabs and line ends inside a value would break the one-row-per-line output.
std::string OneLine(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

}  // namespace

std::string Field(const CDbRecordset& rows, const char* column) {
    return rows.IsNull(column) ? "" : OneLine(rows.GetString(column));
}

std::string DateField(const CDbRecordset& rows, const char* column) {
    return rows.IsNull(column) ? "" : FormatOleDate(rows.GetDouble(column));
}

// The fixed-width pattern fits the 32-byte buffer for four-digit years; snprintf truncates rather
// than overruns if a field comes out wider.
std::string FormatOleDate(double oleDate) {
    platform::LocalTime lt = platform::FromOleDate(oleDate);
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d", lt.year, lt.month,
                  lt.day, lt.hour, lt.minute, lt.second);
    return buffer;
}

// What the filter's address reader gives for text that is no address.
constexpr uint32_t kUnreadableAddress = 0xFFFFFFFFu;

// The checks run in order: the name must be known, an integer setting must have integer form, and
// then a rule chosen by name applies. The first failing check returns its message, and a name
// without a rule passes once its form is right. Example: ServerPort "70000" is an integer, but
// 70000 > 65535, so the port message is returned.
std::string SmtpSettingError(const std::string& name, const std::string& value) {
    const SmtpSettingInfo* known = FindSmtpSetting(name);
    if (!known) return "unknown SMTP setting \"" + name + "\"";
    if (known->integer && !IsInteger(value))
        return "the setting " + name + " takes an integer, not \"" + value + "\"";
    // The value is parsed only for integer settings, and IsInteger has already limited it to ten
    // digits, so stoll neither throws nor overflows here.
    const long long number = known->integer ? std::stoll(value) : 0;
    // Returns an empty string when the number lies in the inclusive range [low, high], so each
    // rule below can return its result directly.
    auto outside = [&](long long low, long long high, const std::string& what) {
        return number < low || number > high
                   ? "the setting " + name + " must be " + what + ", not " + value
                   : std::string();
    };
    if (name == "ServerPort") return outside(0, 65535, "a port from 0 (any free port) to 65535");
    if (name == "Listen")
        return outside(0, 1, "1 (only the allow list connects) or 0 (all but the deny list)");
    if (name == "AuthType")
        return outside(0, 7, "a sum of 1 (mail without login), 2 (LOGIN) and 4 (CRAM-MD5), 0 to 7");
    if (name == "KeepLogDay" || name == "EventKeepLogDay")
        return outside(0, 36500, "a number of days, 0 or more");
    if (name == "MaxMessageSize" || name == "MaxXdataSize")
        return outside(1, 2147483647LL, "a size in bytes of 1 or more");
    // An empty ServerIP is accepted. Fifteen characters is the length of the longest dotted IPv4
    // text, so longer values are refused before any parsing.
    if (name == "ServerIP" && !value.empty() &&
        (value.size() > 15 || CIpFilter::ParseAddress(value) == kUnreadableAddress))
        return "the setting ServerIP must be an IPv4 address or empty (every address), not \"" +
               value + "\"";
    // ListError gives an empty string for a list the filter reads whole; otherwise its text is
    // added to the message.
    if (name == "ListenAllowIPs" || name == "ListenDenyIPs") {
        std::string error = CIpFilter::ListError(value);
        if (!error.empty()) return "the setting " + name + " is no address list: " + error;
    }
    if (name == "AuthLoginId" && value.size() > 64)
        return "the setting AuthLoginId takes at most 64 characters";
    if (name == "AuthLoginPwd" && value.size() > 128)
        return "the setting AuthLoginPwd takes at most 128 characters";
    return {};
}

// With anyName an unknown name skips every check and is written as given, but a known name is
// always checked. Without anyName every name is checked, so an unknown one is refused by the first
// rule of SmtpSettingError.
void SetSmtpSetting(CDbAccess& db, const std::string& name, const std::string& value,
                    bool anyName) {
    // Checked before anything is written: a bad value would lock clients out at the reload.
    if (FindSmtpSetting(name) || !anyName) {
        std::string error = SmtpSettingError(name, value);
        if (!error.empty()) throw std::invalid_argument(error);
    }
    db.SmtpConfigSet(name, value);
}

void SetGlobalSetting(CDbAccess& db, const std::string& name, const std::string& value) {
    if (name.empty()) throw std::invalid_argument("the setting name is empty");
    db.GlobalConfigSet(name, value);
}

// Refuses an identifier that NormalizeGuid cannot read, and stores the normalized form otherwise.
// options.on of 0 or more sets the flag, where any nonzero value means on; -1 leaves it on for
// type 2 only. The send-log table is created from the number CampaignInsert returns, so it must
// come after the insert.
int AddCampaign(CDbAccess& db, const std::string& id, int type, const std::string& name,
                const CampaignOptions& options) {
    CampaignRow row;
    if (!platform::NormalizeGuid(id, row.id))
        throw std::invalid_argument(
            "\"" + id + "\" is not a campaign identifier ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})");
    row.type = type;
    row.name = name;
    row.soFlag = options.soFlag;
    row.on = options.on >= 0 ? options.on != 0 : type == 2;
    row.deleted = options.deleted;
    int cno = db.CampaignInsert(row);
    db.CreateSendLogTable(cno);
    return cno;
}

void ListQueue(CDbAccess& db, std::ostream& out) { PrintQueueRows(db.SendQueueSelectAll(), out); }

// A null recordset prints nothing. Rows are read from the recordset's current position up to EOF,
// which moves the caller's recordset to its end.
void PrintQueueRows(const RecordsetPtr& rows, std::ostream& out) {
    for (; rows && !rows->IsEOF(); rows->MoveNext())
        out << Field(*rows, "sq_cno") << '\t' << Field(*rows, "sq_msgid") << '\t'
            << Field(*rows, "sq_fromaddr") << '\t' << Field(*rows, "sq_toaddr") << '\t'
            << DateField(*rows, "sq_schedule") << '\t' << Field(*rows, "sq_flag") << '\t'
            << Field(*rows, "sq_position") << '\t' << Field(*rows, "sq_length") << '\t'
            << Field(*rows, "sq_msgsize") << '\n';
}

// Walks the event log the same way as PrintQueueRows, with el_time formatted as a local date and
// time.
void ListEvents(CDbAccess& db, std::ostream& out) {
    RecordsetPtr rows = db.EventLogSelectAll();
    for (; rows && !rows->IsEOF(); rows->MoveNext())
        out << DateField(*rows, "el_time") << '\t' << Field(*rows, "el_source") << '\t'
            << Field(*rows, "el_category") << '\t' << Field(*rows, "el_type") << '\t'
            << Field(*rows, "el_desc") << '\n';
}

int InsertCommand(CDbAccess& db, const std::string& name, const std::string& param1,
                  const std::string& param2) {
    if (name.empty()) throw std::invalid_argument("the command name is empty");
    return db.CommandQueueInsert(name, param1, param2);
}

// Selects the campaigns of type 2, the type that AddCampaign switches on by default.
void ListRelayCampaigns(CDbAccess& db, std::ostream& out) {
    RecordsetPtr rows = db.CampaignSelectByType2(2);
    for (; rows && !rows->IsEOF(); rows->MoveNext())
        out << rows->GetString("c_id") << '\t' << rows->GetString("c_name") << '\n';
}

}  // namespace admin
