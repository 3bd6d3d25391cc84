#include "smtpserver/AwaitingReplies.h"

#include <vector>

#include "smtpserver/AsioSmtprConnection.h"

namespace SmtpServer {

void CAwaitingReplies::Add(const std::shared_ptr<CAsioSmtprConnection>& connection) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_waiting.emplace(connection.get(), connection);
}

void CAwaitingReplies::Remove(const CAsioSmtprConnection* connection) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_waiting.erase(connection);
}

int CAwaitingReplies::Count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_waiting.size());
}

void CAwaitingReplies::RefuseAll() const {
    // Held past the lock: the last reference to a connection dropped here destroys it, and a
    // connection removes itself.
    std::vector<std::shared_ptr<CAsioSmtprConnection>> waiting;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const auto& [raw, weak] : m_waiting)
            if (auto connection = weak.lock()) waiting.push_back(std::move(connection));
    }
    for (const auto& connection : waiting) connection->RefuseDeferredReply();
}

}  // namespace SmtpServer
