#pragma once
#include <map>
#include <memory>
#include <mutex>

namespace SmtpServer {

class CAsioSmtprConnection;

// The connections whose client waits for a deferred reply (a DATA body waiting to be
// stored). The server owns it and hands it to each of its connections, which come and go
// from their I/O threads; a stopping server lets those clients have their answer first,
// and refuses the ones still waiting at its bound.
class CAwaitingReplies {
public:
    void Add(const std::shared_ptr<CAsioSmtprConnection>& connection);
    void Remove(const CAsioSmtprConnection* connection);
    // Connections waiting now.
    int Count() const;
    // Answers every connection still waiting 421 and closes it after the write. What those
    // clients sent does not count as accepted.
    void RefuseAll() const;

private:
    mutable std::mutex m_lock;
    std::map<const CAsioSmtprConnection*, std::weak_ptr<CAsioSmtprConnection>> m_waiting;
};

}  // namespace SmtpServer
