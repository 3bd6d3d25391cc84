#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

// Where the listener was opened: settings that name another address or port take effect only
// at the next start, and a reload says so. Written by the server, read by the reload.
class CListeningOn {
public:
    // Told of every change (the start-up writes it into the pid file for the admin tool).
    explicit CListeningOn(
        std::function<void(const std::string& address, uint16_t port)> changed = {})
        : m_changed(std::move(changed)) {}

    void Set(const std::string& address, uint16_t port) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_address = address;
            m_port = port;
        }
        if (m_changed) m_changed(address, port);
    }
    // Port 0 while nothing listens.
    std::pair<std::string, uint16_t> Get() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return {m_address, m_port};
    }

private:
    std::function<void(const std::string&, uint16_t)> m_changed;
    mutable std::mutex m_lock;
    std::string m_address;
    uint16_t m_port = 0;
};
