#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "db/DbAccess.h"

// Input the service refused, kept with the reason so that the application that wrote it can
// learn what became of it: submitted rows move here whole in the transaction that deletes
// them from the submission table, refused records of uploaded batch files are noted with
// their file and offset.
inline constexpr const char* kRejectSourceSendMessage = "SendMessage";
inline constexpr const char* kRejectSourceXdata = "XDATA";

// Moves the submitted row into the reject table with the reason and deletes it from the
// submission table, on the open connection and inside the caller's transaction. A row that
// is gone meanwhile (another receiver handled it) moves nothing. Throws CDbError.
void RejectSendMessage(CDbAccess& db, int64_t no, const std::string& reason);

// Notes a refused record of an uploaded batch file. Throws CDbError.
void RejectXdataRecord(CDbAccess& db, const std::string& file, int64_t offset,
                       const std::string& reason);

// The refused input, oldest first, from since on (an automation date, local time) or all of
// it: rj_no, rj_time, rj_source, rj_reason, rj_file, rj_offset and the columns of the
// submitted row (rj_sm_no, rj_cid, ... rj_addheader2, without the attachments' bytes but with
// their sizes rj_attach1_size and rj_attach2_size). Null when there is none. Throws CDbError.
RecordsetPtr SelectRejects(CDbAccess& db, std::optional<double> since);

// Removes the refused input noted before cutoff (an automation date, local time), as old
// event rows are removed. Throws CDbError.
void RemoveRejectsBefore(CDbAccess& db, double cutoff);
