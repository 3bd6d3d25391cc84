#pragma once
#include <optional>
#include <ostream>
#include <string>

class CDbAccess;

// The admin tool's "rejects": the input the service refused, with the reasons.
namespace admin {

// "YYYY-MM-DD" (midnight) or "YYYY-MM-DD HH:MM[:SS]", local time (or with a zone, as the
// database's dates may be written), as an automation date; UsageError for anything else.
double ParseSince(const std::string& text);

// One line per refused row or record, oldest first, tab-separated: time, source, reason,
// sm_no, file, offset, cid, msgid, from, to, subject, schedule (empty where the source has
// none). Control characters of the stored text are shown escaped (\r, \n, \t, \xHH), so a
// line never breaks where the refused text did.
void PrintRejects(CDbAccess& db, std::optional<double> since, std::ostream& out);

}  // namespace admin
