#pragma once
#include "db/DbAccess.h"

// Keeps a CDbAccess open for one unit of work and closes it however the work ends, so that
// an exception never leaves the object open for the next user.
class CDbOpenScope {
public:
    explicit CDbOpenScope(CDbAccess& db) : m_db(db) { m_db.Open(); }
    CDbOpenScope(CDbAccess& db, int connectTimeoutSeconds, int commandTimeoutSeconds) : m_db(db) {
        m_db.Open(connectTimeoutSeconds, commandTimeoutSeconds);
    }
    ~CDbOpenScope() { m_db.Close(); }
    CDbOpenScope(const CDbOpenScope&) = delete;
    CDbOpenScope& operator=(const CDbOpenScope&) = delete;

private:
    CDbAccess& m_db;
};
