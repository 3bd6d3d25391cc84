#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "db/SenderQueue.h"

class CDbAccess;

// The admin tool's "sendlog CNO": the send-log rows of one campaign, oldest first, or how
// its results fell into reply classes.
class CSendLogList {
public:
    // One line per row, tab-separated: time, msgid, to, result, description, class ("-" for
    // a row of a version before classes). A campaign without a send log prints nothing.
    static void Print(CDbAccess& db, int cno, std::ostream& out);
    // One line per reply class with results: delivered and failed (send-log rows) and
    // deferred (queue rows waiting for another attempt), then the totals.
    static void PrintSummary(CDbAccess& db, int cno, std::ostream& out);

    // The counts in the summary's order: the classes as smtpclient/ReplyClass.h lists them,
    // then any other name alphabetically, then rows without a class.
    static std::vector<senderqueue::ClassCount> Ordered(
        std::vector<senderqueue::ClassCount> counts);
    static void WriteSummary(const std::vector<senderqueue::ClassCount>& counts, std::ostream& out);
};
