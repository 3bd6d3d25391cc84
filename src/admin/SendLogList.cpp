#include "admin/SendLogList.h"

#include "admin/AdminCommands.h"
#include "db/SenderQueue.h"

void CSendLogList::Print(CDbAccess& db, int cno, std::ostream& out) {
    RecordsetPtr rows = senderqueue::SendLogSelectAll(db, cno);
    for (; rows && !rows->IsEOF(); rows->MoveNext())
        out << admin::DateField(*rows, "sl_time") << '\t' << admin::Field(*rows, "sl_msgid") << '\t'
            << admin::Field(*rows, "sl_toaddr") << '\t' << admin::Field(*rows, "sl_result") << '\t'
            << admin::Field(*rows, "sl_desc") << '\n';
}
