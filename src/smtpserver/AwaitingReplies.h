#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace SmtpServer {

class CAsioSmtprConnection;

// A set of connections that come and go from their I/O threads; the server walks it at stop.
class CConnectionSet {
public:
    void Add(const std::shared_ptr<CAsioSmtprConnection>& connection);
    void Remove(const CAsioSmtprConnection* connection);
    int Count() const;
    // Calls action for every connection in the set now, outside the set's lock.
    void ForEach(const std::function<void(CAsioSmtprConnection&)>& action) const;

private:
    mutable std::mutex m_lock;
    std::map<const CAsioSmtprConnection*, std::weak_ptr<CAsioSmtprConnection>> m_members;
};

// The connections whose client waits for a deferred reply (a DATA body waiting to be
// stored). The server owns it and hands it to each of its connections; a stopping server
// lets those clients have their answer first, and refuses the ones still waiting at its bound.
class CAwaitingReplies : public CConnectionSet {
public:
    // Answers every connection still waiting 421 and closes it after the write. What those
    // clients sent does not count as accepted.
    void RefuseAll() const;
};

}  // namespace SmtpServer
