#pragma once

class CDbAccess;

namespace SmtpServer {

// The database access object of one I/O thread of the server. Each I/O thread makes its
// own for its whole life and installs it while it runs the connections' handlers, which
// find it through Current(): a session uses the database of the thread that dispatches it.
// It does not own the database object.
class CIoThreadDb {
public:
    // Installs this object as the calling thread's for as long as it lives.
    explicit CIoThreadDb(CDbAccess& db);
    ~CIoThreadDb();
    CIoThreadDb(const CIoThreadDb&) = delete;
    CIoThreadDb& operator=(const CIoThreadDb&) = delete;

    CDbAccess* GetDb() const { return m_db; }

    // The calling thread's object, or null on a thread that is not an I/O thread.
    static CIoThreadDb* Current();

private:
    CDbAccess* m_db;
    CIoThreadDb* m_previous;
};

}  // namespace SmtpServer
