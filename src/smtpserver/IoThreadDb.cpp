#include "smtpserver/IoThreadDb.h"

namespace SmtpServer {

namespace {
// The receiver's one per-thread registry: set only by the server's own I/O threads, for the
// time each runs its handlers; every other thread sees null.
thread_local CIoThreadDb* t_current = nullptr;
}  // namespace

CIoThreadDb::CIoThreadDb(CDbAccess& db) : m_db(&db), m_previous(t_current) { t_current = this; }

CIoThreadDb::~CIoThreadDb() { t_current = m_previous; }

CIoThreadDb* CIoThreadDb::Current() { return t_current; }

}  // namespace SmtpServer
