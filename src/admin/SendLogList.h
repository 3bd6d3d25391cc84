#pragma once
#include <ostream>

class CDbAccess;

// The admin tool's "sendlog CNO": the send-log rows of one campaign, oldest first.
class CSendLogList {
public:
    // One line per row, tab-separated: time, msgid, to, result, description. A campaign
    // without a send log prints nothing.
    static void Print(CDbAccess& db, int cno, std::ostream& out);
};
