#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Where mail for a domain goes: its MX hosts in the order to try them, each with its
// addresses, or why there is no such place.
namespace smtpclient {

struct MxHost {
    std::string name;  // the exchange's host name: the TLS server name and the log's
    int preference = 0;
    std::vector<std::string> addresses;  // IPv4 first, then IPv6, as text
};

struct MxRoute {
    enum class Status {
        Found,         // hosts holds at least one host with an address
        NullMx,        // the domain takes no mail (a single MX "." of preference 0)
        NoSuchDomain,  // NXDOMAIN: permanent
        NoAddress,     // the domain exists but names no MX host and has no address: permanent
        TryLater,      // SERVFAIL, time-out, refused, no MX host with an address: temporary
    };
    Status status = Status::TryLater;
    // By preference, lowest first; hosts of equal preference in random order. Without MX
    // records, the domain itself as the one host of preference 0 (the implicit MX).
    std::vector<MxHost> hosts;
    bool implicitMx = false;
    // How long this answer may be used again: the smallest TTL among the records it came from.
    std::chrono::seconds ttl{0};
    std::string error;  // why, when status is not Found: for the log and the send-log row
};

struct DnsSettings {
    // "address" or "address:port" of the one server to ask ("DNS Server"); empty: the
    // system's resolver configuration.
    std::string server;
    int timeoutMilliseconds = 5000;
    int tries = 2;
};

// Looks domains up through c-ares. Thread-safe; each lookup is bounded by the settings'
// time-out and tries.
class CMxResolver {
public:
    explicit CMxResolver(DnsSettings settings);
    ~CMxResolver();
    CMxResolver(const CMxResolver&) = delete;
    CMxResolver& operator=(const CMxResolver&) = delete;

    // False with error set when the library could not start (a malformed server, say).
    bool Ready(std::string& error) const;
    MxRoute Resolve(const std::string& domain);

private:
    struct Channel;
    std::unique_ptr<Channel> m_channel;
    std::mutex m_lock;
};

// The routes of recently resolved domains, kept for their TTL (a failure for a short while),
// shared by every delivery thread of a campaign.
class CMxRouteCache {
public:
    using Clock = std::chrono::steady_clock;
    explicit CMxRouteCache(CMxResolver& resolver);
    MxRoute Lookup(const std::string& domain);

private:
    struct Entry {
        MxRoute route;
        Clock::time_point expires;
    };
    CMxResolver& m_resolver;
    std::mutex m_lock;
    std::unordered_map<std::string, Entry> m_entries;
};

}  // namespace smtpclient
