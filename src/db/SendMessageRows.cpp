/*
 * Writes rows of the SendMessage submission table and deletes them once they are queued, on the
 * connection that CDbAccess holds. InsertSendMessages turns the row into one bound parameter list
 * and runs the same insert count times between Begin and Commit, rolling back and rethrowing on
 * any exception. DeleteQueuedSendMessage opens no transaction of its own and throws when the
 * delete changes any number of rows other than one.
 */
#include "db/SendMessageRows.h"

#include <cstdlib>

#include "db/DbAccess.h"
#include "db/DbConnection.h"
#include "db/DbErrorCodes.h"
#include "platform/LocalTime.h"

namespace {

constexpr const char* kSendMessageInsert =
    "INSERT INTO SendMessage (sm_cid, sm_msgid, sm_fromname, sm_fromaddr, sm_toname, sm_toaddr, "
    "sm_subject, sm_htmlbody, sm_textbody, sm_charset, sm_schedule, sm_attach1_name, "
    "sm_attach1_data, sm_attach2_name, sm_attach2_data, sm_addheader1, sm_addheader2, sm_time) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18) "
    "RETURNING sm_no";

constexpr const char* kDeleteQueued = "DELETE FROM SendMessage WHERE sm_no = $1";

// Empty text becomes NULL, so a column left blank is stored the same as one that was never set.
DbParam TextOrNull(const std::string& text) {
    return text.empty() ? DbParam(nullptr) : DbParam(text);
}

// An absent attachment becomes NULL; data that is present, even empty, is bound as a blob.
DbParam BlobOrNull(const std::optional<std::string>& data) {
    return data ? DbParam(DbBlob{*data}) : DbParam(nullptr);
}

// The list follows the $1..$18 order of kSendMessageInsert and ends with the current local time as
// sm_time.
std::vector<DbParam> Params(const SendMessageRow& row) {
    const auto& a = row.attachments;
    return {TextOrNull(row.campaignId),
            TextOrNull(row.messageId),
            TextOrNull(row.fromName),
            TextOrNull(row.fromAddr),
            TextOrNull(row.toName),
            TextOrNull(row.toAddr),
            TextOrNull(row.subject),
            TextOrNull(row.htmlBody),
            TextOrNull(row.textBody),
            TextOrNull(row.charset),
            row.schedule ? DbParam(OleDateToDbText(*row.schedule)) : DbParam(nullptr),
            TextOrNull(a[0].name),
            BlobOrNull(a[0].data),
            TextOrNull(a[1].name),
            BlobOrNull(a[1].data),
            TextOrNull(row.addHeaders[0]),
            TextOrNull(row.addHeaders[1]),
            OleDateToDbText(platform::ToOleDate(platform::NowLocal()))};
}

}  // namespace

void DeleteQueuedSendMessage(CDbAccess& db, int64_t no) {
    CDbConnection& connection = db.Connection();
    if (connection.Execute(kDeleteQueued, {no}).affectedRows != 1)
        throw MakeDbError(
            dbcode::kFail, CDbConnection::SourceName(connection.Engine()),
            "The submitted row " + std::to_string(no) + " was queued by another receiver.");
}

std::vector<int64_t> InsertSendMessages(CDbAccess& db, const SendMessageRow& row, int count) {
    CDbConnection& connection = db.Connection();
    // Built once, so every copy gets the same sm_time.
    const std::vector<DbParam> params = Params(row);
    std::vector<int64_t> numbers;
    connection.Begin();
    try {
        for (int i = 0; i < count; ++i) {
            DbResult r = connection.Execute(kSendMessageInsert, params);
            // A missing or NULL sm_no is recorded as 0, so the result still has one entry per
            // copy.
            numbers.push_back(
                r.rows.empty() || !r.rows[0][0]
                    ? 0
                    : static_cast<int64_t>(std::strtoll(r.rows[0][0]->c_str(), nullptr, 10)));
        }
        connection.Commit();
    } catch (...) {
        connection.Rollback();
        throw;
    }
    return numbers;
}
