/*
 * Wraps a POSIX named semaphore. Create and CreateExclusive use mode 0660 and record whether this
 * object made it, so RemoveIfCreated unlinks only what it created, while Open attaches to an
 * existing one. Waits run on the monotonic clock, and failures keep their errno in m_lastError.
 */
#include "platform/NamedSemaphore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace platform {

CNamedSemaphore::~CNamedSemaphore() { Close(); }

bool CNamedSemaphore::Create(const std::string& name, unsigned initialValue,
                             const std::string& ownerOf) {
    Close();
    // The umask must not widen or narrow the mode we ask for, so set it explicitly.
    mode_t old = umask(0);
    // Exclusive first, to know whether this object made it (and so removes it at the end).
    m_sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0660, initialValue);
    m_created = m_sem != SEM_FAILED;
    // When another process wins the exclusive creation, the existing semaphore is opened instead,
    // and initialValue has no effect because sem_open ignores it for an existing name.
    if (!m_created && errno == EEXIST) m_sem = sem_open(name.c_str(), O_CREAT, 0660, initialValue);
    umask(old);
    // The error is cleared on success, but a failed chown below may still set it while the call
    // returns true.
    m_lastError = m_sem == SEM_FAILED ? errno : 0;
    if (m_sem != SEM_FAILED) m_name = name;
    if (m_created) GiveToOwnerOf(ownerOf);
    return m_sem != SEM_FAILED;
}

bool CNamedSemaphore::CreateExclusive(const std::string& name, const std::string& ownerOf) {
    Close();
    mode_t old = umask(0);
    m_sem = sem_open(name.c_str(), O_CREAT | O_EXCL, 0660, 0u);
    m_lastError = m_sem == SEM_FAILED ? errno : 0;
    umask(old);
    m_created = m_sem != SEM_FAILED;
    if (m_created) m_name = name;
    if (m_created) GiveToOwnerOf(ownerOf);
    return m_created;
}

void CNamedSemaphore::GiveToOwnerOf(const std::string& ownerOf) {
    // Only root can change the owner, and a root-owned reference path leaves the semaphore as it
    // is.
    if (ownerOf.empty() || geteuid() != 0) return;
    struct stat owner {};
    if (stat(ownerOf.c_str(), &owner) != 0 || owner.st_uid == 0) return;
    // Linux keeps a named semaphore as a file of the shared-memory file system; its owner
    // decides who may open it.
    const std::string file = "/dev/shm/sem." + m_name.substr(m_name.front() == '/' ? 1 : 0);
    if (chown(file.c_str(), owner.st_uid, owner.st_gid) != 0) m_lastError = errno;
}

std::string CNamedSemaphore::ErrorText(const std::string& name, int error) {
    std::string text = "semaphore " + name + ": " + std::strerror(error);
    if (error == EACCES)
        text +=
            " (it exists and belongs to another account, left by a run as root or as "
            "another user: remove /dev/shm/sem." +
            name.substr(!name.empty() && name.front() == '/' ? 1 : 0) +
            " as that account, or run as it)";
    return text;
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
    m_created = false;
}

void CNamedSemaphore::RemoveIfCreated() {
    if (m_sem != SEM_FAILED && m_created) sem_unlink(m_name.c_str());
    Close();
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
    // On the monotonic clock: a wall clock stepped back must not stretch the wait.
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // The timeout is split into seconds and nanoseconds with the carry moved into tv_sec, e.g.
    // 1500 ms from tv_nsec 800000000 gives ns 1300000000, one extra second and tv_nsec 300000000.
    auto ns = deadline.tv_nsec + (timeout.count() % 1000) * 1000000L;
    deadline.tv_sec += timeout.count() / 1000 + ns / 1000000000L;
    deadline.tv_nsec = ns % 1000000000L;
    // Signals restart the wait with the same absolute deadline, so interruptions never extend it.
    while (sem_clockwait(m_sem, CLOCK_MONOTONIC, &deadline) != 0) {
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
        // After one successful wait, any further pending posts are consumed, so several posts made
        // before the wait wake the waiter only once.
        while (sem_trywait(m_sem) == 0) {
        }
    }
    return result;
}

bool CNamedSemaphore::Unlink(const std::string& name) { return sem_unlink(name.c_str()) == 0; }

}  // namespace platform
