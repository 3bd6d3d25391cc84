#include "platform/NamedSemaphore.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

namespace platform {

CNamedSemaphore::~CNamedSemaphore() { Close(); }

bool CNamedSemaphore::Create(const std::string& name, unsigned initialValue) {
    Close();
    // The umask must not widen or narrow the mode we ask for, so set it explicitly.
    mode_t old = umask(0);
    m_sem = sem_open(name.c_str(), O_CREAT, 0660, initialValue);
    umask(old);
    m_lastError = m_sem == SEM_FAILED ? errno : 0;
    if (m_sem != SEM_FAILED) m_name = name;
    return m_sem != SEM_FAILED;
}

bool CNamedSemaphore::Open(const std::string& name) {
    Close();
    m_sem = sem_open(name.c_str(), 0);
    m_lastError = m_sem == SEM_FAILED ? errno : 0;
    if (m_sem != SEM_FAILED) m_name = name;
    return m_sem != SEM_FAILED;
}

void CNamedSemaphore::Close() {
    if (m_sem != SEM_FAILED) sem_close(m_sem);
    m_sem = SEM_FAILED;
    m_name.clear();
}

bool CNamedSemaphore::Post() {
    if (m_sem == SEM_FAILED) return false;
    if (sem_post(m_sem) == 0) return true;
    m_lastError = errno;
    return false;
}

CNamedSemaphore::WaitResult CNamedSemaphore::Wait(std::chrono::milliseconds timeout) {
    if (m_sem == SEM_FAILED) {
        m_lastError = EBADF;
        return WaitResult::Failed;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    auto ns = deadline.tv_nsec + (timeout.count() % 1000) * 1000000L;
    deadline.tv_sec += timeout.count() / 1000 + ns / 1000000000L;
    deadline.tv_nsec = ns % 1000000000L;
    while (sem_timedwait(m_sem, &deadline) != 0) {
        if (errno == EINTR) continue;
        if (errno == ETIMEDOUT) return WaitResult::TimedOut;
        m_lastError = errno;
        return WaitResult::Failed;
    }
    return WaitResult::Signalled;
}

CNamedSemaphore::WaitResult CNamedSemaphore::WaitAndDrain(std::chrono::milliseconds timeout) {
    WaitResult result = Wait(timeout);
    if (result == WaitResult::Signalled) {
        while (sem_trywait(m_sem) == 0) {
        }
    }
    return result;
}

bool CNamedSemaphore::Unlink(const std::string& name) { return sem_unlink(name.c_str()) == 0; }

}  // namespace platform
