#pragma once
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace SmtpServer {

// Counts the connections being served, in all and per client address, so that one client
// (or a crowd) cannot take every descriptor of the process. Shared by all I/O threads.
class CConnectionCount {
public:
    enum class Verdict { Admitted, TooMany, TooManyFromAddress };

    // Held by an admitted connection; the count drops when it is destroyed.
    class Ticket {
    public:
        Ticket(CConnectionCount& count, std::string address)
            : m_count(count), m_address(std::move(address)) {}
        ~Ticket() { m_count.Release(m_address); }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        CConnectionCount& m_count;
        std::string m_address;
    };

    // Admits one more connection from address when fewer than maxTotal are served in all and
    // fewer than maxPerAddress from that address (a limit of 0 or less is no limit); the
    // ticket is set only when admitted.
    Verdict Admit(const std::string& address, int maxTotal, int maxPerAddress,
                  std::unique_ptr<Ticket>& ticket);

    std::size_t Total() const;

private:
    void Release(const std::string& address);

    mutable std::mutex m_lock;
    std::size_t m_total = 0;
    std::map<std::string, std::size_t> m_perAddress;
};

}  // namespace SmtpServer
