#pragma once
#include <semaphore.h>

#include <chrono>
#include <string>

namespace platform {

// A POSIX named semaphore standing in for a named kernel event shared with other
// processes ("/KM4_COMMAND_EVENT", "/KM4_SMTPS_STOP_{GUID}", "/ShareSendLimit").
// Created with mode 0660 so that only the service's account and group can signal it. A
// process running as root hands what it makes to the owner of the service's program folder
// (ownerOf), so that a run as root never leaves a name the service's account cannot open.
class CNamedSemaphore {
public:
    enum class WaitResult { Signalled, TimedOut, Failed };

    CNamedSemaphore() = default;
    ~CNamedSemaphore();
    CNamedSemaphore(const CNamedSemaphore&) = delete;
    CNamedSemaphore& operator=(const CNamedSemaphore&) = delete;

    // Opens the semaphore, creating it (value 0) when it does not exist. ownerOf: see above;
    // empty keeps the creator as owner.
    bool Create(const std::string& name, unsigned initialValue = 0,
                const std::string& ownerOf = std::string());
    // Creates a semaphore that must not exist yet (value 0): false with LastError() EEXIST
    // when one of that name exists. What one process signals on it then reaches only the
    // object that made it.
    bool CreateExclusive(const std::string& name, const std::string& ownerOf = std::string());
    // Opens an existing semaphore; false when there is none.
    bool Open(const std::string& name);
    void Close();
    // Closes it and, when this object made it, removes its name from the system: what the
    // service makes it removes when it stops; what it found it leaves.
    void RemoveIfCreated();
    bool Created() const { return m_created; }
    bool IsOpen() const { return m_sem != SEM_FAILED; }
    const std::string& Name() const { return m_name; }

    bool Post();
    // Time-outs are measured on the monotonic clock.
    // Auto-reset wait: one timed wait, then every further pending signal is drained,
    // so several signals before a wait give one wake-up.
    WaitResult WaitAndDrain(std::chrono::milliseconds timeout);
    // Mutex use: wait for the count, release with Post.
    WaitResult Wait(std::chrono::milliseconds timeout);
    int LastError() const { return m_lastError; }

    // Removes the name from the system (the object lives on while it is open).
    static bool Unlink(const std::string& name);
    // What went wrong with the semaphore of that name, for the operator: a name that exists
    // but belongs to another account says so and how to clear it.
    static std::string ErrorText(const std::string& name, int error);

private:
    // As root: the semaphore made just now goes to the owner of ownerOf (its group too).
    void GiveToOwnerOf(const std::string& ownerOf);

    sem_t* m_sem = SEM_FAILED;
    std::string m_name;
    int m_lastError = 0;
    bool m_created = false;
};

}  // namespace platform
