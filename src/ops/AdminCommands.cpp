/*
 * Carries out administrative writes and reads on the service database. It upserts SMTP and global
 * settings, creates campaigns with their send-log tables and queues commands. It also prints the
 * send queue and the event log as tab-separated text. SMTP setting names are checked against a
 * fixed table, and a bad input throws std::invalid_argument before any statement runs. Printed
 * columns pass through Field or DateField, so a NULL column prints empty and each row stays on one
 * line.
 */
#include "ops/AdminCommands.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "ops/DbAccess.h"
#include "ops/DbConnection.h"
#include "platform/Guid.h"
#include "platform/LocalTime.h"

namespace admin {

namespace {

// One entry of the SMTP setting table: the exact, case-sensitive name and whether its value must
// pass IsInteger.
struct KnownSetting {
    const char* name;
    bool integer;
};

// The settings the receiver reads; integers must look like integers.
constexpr KnownSetting kSmtpSettings[] = {
    {"ServerIP", false},     {"ServerPort", true},   {"Listen", true},       {"ListenAllowIPs", false},
    {"ListenDenyIPs", false}, {"AuthType", true},    {"AuthLoginId", false}, {"AuthLoginPwd", false},
    {"KeepLogDay", true},    {"EventKeepLogDay", true}, {"MaxMessageSize", true},
};

// Accepts an optional sign followed by 1 to 10 digits, and the sign is not counted in the 10. For
// example "+123" starts at i = 1 and passes, while "", "-" and "12a" fail.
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

// A NULL column prints as an empty field so the tab positions of later columns stay fixed.
std::string Field(const std::optional<std::string>& value) { return value ? OneLine(*value) : ""; }

std::string DateField(const std::optional<std::string>& value) {
    // Date columns hold an OLE date as text. strtod reads it, and text that is not a number reads
    // as 0 before formatting.
    return value ? FormatOleDate(std::strtod(value->c_str(), nullptr)) : "";
}

}  // namespace

// Splits the OLE date into local time fields and prints them as YYYY-MM-DD hh:mm:ss. snprintf
// truncates rather than overflowing the 32-byte buffer.
std::string FormatOleDate(double oleDate) {
    platform::LocalTime lt = platform::FromOleDate(oleDate);
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour,
                  lt.minute, lt.second);
    return buffer;
}

// A known name must match exactly, and an integer setting must carry an integer value. anyName
// lets unknown names through but still checks known ones, so ServerPort with "25a" throws either
// way. ON CONFLICT replaces the value of an existing row, so repeated calls leave one row per
// name.
void SetSmtpSetting(CDbAccess& db, const std::string& name, const std::string& value, bool anyName) {
    const KnownSetting* known = nullptr;
    for (const auto& s : kSmtpSettings)
        if (name == s.name) known = &s;
    if (!known && !anyName) throw std::invalid_argument("unknown SMTP setting \"" + name + "\"");
    if (known && known->integer && !IsInteger(value))
        throw std::invalid_argument("the setting " + name + " takes an integer, not \"" + value + "\"");
    db.Connection().Execute(
        "INSERT INTO SmtpConfig (s_attr_name, s_attr_value) VALUES ($1, $2) "
        "ON CONFLICT (s_attr_name) DO UPDATE SET s_attr_value = excluded.s_attr_value",
        {name, value}, false);
}

void SetGlobalSetting(CDbAccess& db, const std::string& name, const std::string& value) {
    // Only an empty name is refused; any other name and value are stored as given.
    if (name.empty()) throw std::invalid_argument("the setting name is empty");
    db.Connection().Execute(
        "INSERT INTO GlobalConfig (gc_attr_name, gc_attr_value) VALUES ($1, $2) "
        "ON CONFLICT (gc_attr_name) DO UPDATE SET gc_attr_value = excluded.gc_attr_value",
        {name, value}, false);
}

int AddCampaign(CDbAccess& db, const std::string& id, int type, const std::string& name,
                const CampaignOptions& options) {
    std::string canonical;
    // NormalizeGuid both validates the id and yields the canonical text that is stored in c_id.
    if (!platform::NormalizeGuid(id, canonical))
        throw std::invalid_argument("\"" + id + "\" is not a campaign identifier ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX})");
    // A negative on means the default: type 2 campaigns start with 1, all other types with 0.
    int on = options.on >= 0 ? options.on : (type == 2 ? 1 : 0);
    DbResult r = db.Connection().Execute(
        "INSERT INTO Campaign (c_id, c_type, c_name, c_desc, so_flag, c_on, c_deleted, c_created) "
        "VALUES ($1, $2, $3, '', $4, $5, $6, $7) RETURNING c_no",
        {canonical, int64_t{type}, name, int64_t{options.soFlag}, int64_t{on}, int64_t{options.deleted ? 1 : 0},
         OleDateToDbText(platform::NowOleDate())},
        false);
    // c_no comes back as text from RETURNING; no row or a NULL yields 0.
    int cno = r.rows.empty() || !r.rows[0][0] ? 0 : std::atoi(r.rows[0][0]->c_str());
    db.CreateSendLogTable(cno);
    return cno;
}

void ListQueue(CDbAccess& db, std::ostream& out) {
    DbResult r = db.Connection().Execute(
        "SELECT sq_cno, sq_msgid, sq_fromaddr, sq_toaddr, sq_schedule, sq_flag, sq_position, sq_length, sq_msgsize "
        "FROM SendQueue ORDER BY sq_no",
        {}, false);
    for (const auto& row : r.rows)
        out << Field(row[0]) << '\t' << Field(row[1]) << '\t' << Field(row[2]) << '\t' << Field(row[3]) << '\t'
            << DateField(row[4]) << '\t' << Field(row[5]) << '\t' << Field(row[6]) << '\t' << Field(row[7]) << '\t'
            << Field(row[8]) << '\n';
}

void ListEvents(CDbAccess& db, std::ostream& out) {
    DbResult r = db.Connection().Execute(
        "SELECT el_time, el_source, el_category, el_type, el_desc FROM EventLog ORDER BY el_no", {}, false);
    for (const auto& row : r.rows)
        out << DateField(row[0]) << '\t' << Field(row[1]) << '\t' << Field(row[2]) << '\t' << Field(row[3]) << '\t'
            << Field(row[4]) << '\n';
}

int InsertCommand(CDbAccess& db, const std::string& name, const std::string& param1, const std::string& param2) {
    if (name.empty()) throw std::invalid_argument("the command name is empty");
    // Empty parameters are stored as NULL rather than as empty text.
    DbResult r = db.Connection().Execute(
        "INSERT INTO CommandQueue (cmd_name, cmd_param1, cmd_param2, cmd_time) VALUES ($1, $2, $3, $4) "
        "RETURNING cmd_id",
        {name, param1.empty() ? DbParam(nullptr) : DbParam(param1), param2.empty() ? DbParam(nullptr) : DbParam(param2),
         OleDateToDbText(platform::NowOleDate())},
        false);
    return r.rows.empty() || !r.rows[0][0] ? 0 : std::atoi(r.rows[0][0]->c_str());
}

}  // namespace admin
