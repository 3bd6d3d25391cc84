/*
 * Keeps a mutex-guarded map from a raw connection pointer to a weak_ptr, so the set never keeps a
 * connection alive. Connections add and remove themselves. ForEach snapshots the still-live
 * members under the lock and calls the action outside it. RefuseAll applies RefuseDeferredReply
 * through ForEach.
 */
#include "smtpserver/AwaitingReplies.h"

#include <vector>

#include "smtpserver/AsioSmtprConnection.h"

namespace SmtpServer {

void CConnectionSet::Add(const std::shared_ptr<CAsioSmtprConnection>& connection) {
    std::lock_guard<std::mutex> lock(m_lock);
    // emplace leaves an existing entry alone, so adding the same connection twice has no effect.
    m_members.emplace(connection.get(), connection);
}

void CConnectionSet::Remove(const CAsioSmtprConnection* connection) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_members.erase(connection);
}

int CConnectionSet::Count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<int>(m_members.size());
}

void CConnectionSet::ForEach(const std::function<void(CAsioSmtprConnection&)>& action) const {
    // Held past the lock: the last reference to a connection dropped here destroys it, and a
    // connection removes itself.
    std::vector<std::shared_ptr<CAsioSmtprConnection>> members;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Expired entries are skipped here but left in the map.
        for (const auto& [raw, weak] : m_members)
            if (auto connection = weak.lock()) members.push_back(std::move(connection));
    }
    for (const auto& connection : members) action(*connection);
}

void CAwaitingReplies::RefuseAll() const {
    ForEach([](CAsioSmtprConnection& connection) { connection.RefuseDeferredReply(); });
}

}  // namespace SmtpServer
