#pragma once

class CDbAccess;

namespace SmtpServer {

// Per-I/O-thread container: the thread's own database access object, which lives on
// that thread's stack for the thread's whole life. The container does not own it.
class CTlsContainer {
public:
    explicit CTlsContainer(CDbAccess* db) : m_db(db) {}
    CDbAccess* GetDb() const { return m_db; }

    // Installs the container of the calling thread (replacing a different one).
    static void Install(CTlsContainer* container);
    // The calling thread's container, or null on a thread that is not an I/O thread.
    static CTlsContainer* Current();

private:
    CDbAccess* m_db;
};

}  // namespace SmtpServer
