/*
 * Moves rejected input into RejectedInput, then lists or prunes it. RejectSendMessage copies a
 * SendMessage row by number with the rejection's time, source and reason, then deletes the
 * original. RejectXdataRecord records only the file and offset of a bad record. SelectRejects
 * lists rejects by rj_no, optionally from a time on. RemoveRejectsBefore drops rejects older than
 * a cutoff. Times are local-time OLE dates, stored as the database's date text.
 */
#include "db/RejectedMail.h"

#include "db/DbConnection.h"
#include "platform/LocalTime.h"

namespace {

// The row moves as the database holds it: its schedule as text (whatever an application
// wrote there, a date or not), its attachments byte for byte.
constexpr const char* kMoveSendMessage =
    "INSERT INTO RejectedInput (rj_time, rj_source, rj_reason, rj_sm_no, rj_cid, rj_msgid, "
    "rj_fromname, rj_fromaddr, rj_toname, rj_toaddr, rj_subject, rj_htmlbody, rj_textbody, "
    "rj_charset, rj_schedule, rj_attach1_name, rj_attach1_data, rj_attach2_name, "
    "rj_attach2_data, rj_addheader1, rj_addheader2, rj_sm_time) "
    "SELECT $1, $2, $3, sm_no, sm_cid, sm_msgid, sm_fromname, sm_fromaddr, sm_toname, sm_toaddr, "
    "sm_subject, sm_htmlbody, sm_textbody, sm_charset, CAST(sm_schedule AS TEXT), "
    "sm_attach1_name, sm_attach1_data, sm_attach2_name, sm_attach2_data, sm_addheader1, "
    "sm_addheader2, sm_time FROM SendMessage WHERE sm_no = $4";
constexpr const char* kDeleteSendMessage = "DELETE FROM SendMessage WHERE sm_no = $1";
constexpr const char* kInsertXdata =
    "INSERT INTO RejectedInput (rj_time, rj_source, rj_reason, rj_file, rj_offset) "
    "VALUES ($1, $2, $3, $4, $5)";
// Attachments come back as their LENGTH rather than their bytes, so a listing never loads the
// binary data.
constexpr const char* kSelectColumns =
    "SELECT rj_no, rj_time, rj_source, rj_reason, rj_file, rj_offset, rj_sm_no, rj_cid, "
    "rj_msgid, rj_fromname, rj_fromaddr, rj_toname, rj_toaddr, rj_subject, rj_charset, "
    "rj_schedule, rj_attach1_name, LENGTH(rj_attach1_data) AS rj_attach1_size, rj_attach2_name, "
    "LENGTH(rj_attach2_data) AS rj_attach2_size, rj_addheader1, rj_addheader2 "
    "FROM RejectedInput";

// Strictly less than: a reject stamped exactly at the cutoff stays.
constexpr const char* kRemoveBefore = "DELETE FROM RejectedInput WHERE rj_time < $1";

DbParam Now() { return OleDateToDbText(platform::ToOleDate(platform::NowLocal())); }

}  // namespace

void RejectSendMessage(CDbAccess& db, int64_t no, const std::string& reason) {
    CDbConnection& connection = db.Connection();
    // The copy runs before the delete, so a CDbError from the insert stops the delete from being
    // reached. An sm_no with no row copies nothing and deletes nothing.
    connection.Execute(kMoveSendMessage,
                       {Now(), std::string(kRejectSourceSendMessage), reason, no});
    connection.Execute(kDeleteSendMessage, {no});
}

void RejectXdataRecord(CDbAccess& db, const std::string& file, int64_t offset,
                       const std::string& reason) {
    db.Connection().Execute(kInsertXdata,
                            {Now(), std::string(kRejectSourceXdata), reason, file, offset});
}

RecordsetPtr SelectRejects(CDbAccess& db, std::optional<double> since) {
    CDbConnection& connection = db.Connection();
    DbResult result =
        since ? connection.Execute(
                    std::string(kSelectColumns) + " WHERE rj_time >= $1 ORDER BY rj_no",
                    {OleDateToDbText(*since)}, false)
              : connection.Execute(std::string(kSelectColumns) + " ORDER BY rj_no", {}, false);
    // No matching reject yields nullptr instead of an empty recordset, so callers must test the
    // pointer.
    if (result.rows.empty()) return nullptr;
    return std::make_unique<CDbRecordset>(std::move(result.columns), std::move(result.rows));
}

void RemoveRejectsBefore(CDbAccess& db, double cutoff) {
    db.Connection().Execute(kRemoveBefore, {OleDateToDbText(cutoff)});
}
