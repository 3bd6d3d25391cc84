/*
 * Builds a campaign's send-log table name from its number and refuses negative numbers with
 * CDbError.
 */
#include "db/SendLogTable.h"

#include "db/DbErrorCodes.h"

std::string SendLogTableName(const char* source, int cno) {
    if (cno < 0)
        throw MakeDbError(dbcode::kInvalidArg, source, "A campaign number cannot be negative.");
    return "SendLog_" + std::to_string(cno);
}
