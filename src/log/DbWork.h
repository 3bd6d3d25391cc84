#pragma once
#include "db/DbOpenScope.h"
#include "log/LogFile.h"

// Runs work with db open and closes it however the work ends. A database failure is written
// to sysErr under context and reported as false: the caller goes on without the result, as
// every periodic pass of the service does. Other exceptions pass through.
template <class Work>
bool RunDbWork(CDbAccess& db, CLogFile& sysErr, const char* context, Work&& work) {
    try {
        CDbOpenScope open(db);
        work();
        return true;
    } catch (const CDbError& error) {
        sysErr.LogComError(context, error);
        return false;
    }
}
