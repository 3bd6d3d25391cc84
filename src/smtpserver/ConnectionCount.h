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
    enum class Verdict { Admitted, TooMany, TooManyFromAddress, TooManyFromNetwork };

    struct Limits {
        int total = 0;
        int perAddress = 0;
        // Per network of the address (/24 for IPv4, /64 for IPv6): many addresses of one
        // range could otherwise take every connection from everyone else.
        int perNetwork = 0;
    };

    // Held by an admitted connection; the count drops when it is destroyed.
    class Ticket {
    public:
        Ticket(CConnectionCount& count, std::string address, std::string network)
            : m_count(count), m_address(std::move(address)), m_network(std::move(network)) {}
        ~Ticket() { m_count.Release(m_address, m_network); }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

    private:
        CConnectionCount& m_count;
        std::string m_address;
        std::string m_network;
    };

    // Admits one more connection from address when fewer than the limits are served in all,
    // from that address and from its network (a limit of 0 or less is no limit); the ticket
    // is set only when admitted.
    Verdict Admit(const std::string& address, const Limits& limits,
                  std::unique_ptr<Ticket>& ticket);

    std::size_t Total() const;

    // "192.0.2" for 192.0.2.7, the first four groups of an IPv6 address; an address that is
    // neither is its own network.
    static std::string NetworkOf(const std::string& address);

private:
    void Release(const std::string& address, const std::string& network);

    mutable std::mutex m_lock;
    std::size_t m_total = 0;
    std::map<std::string, std::size_t> m_perAddress;
    std::map<std::string, std::size_t> m_perNetwork;
};

}  // namespace SmtpServer
