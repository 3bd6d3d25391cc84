#pragma once
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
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
    // How long this answer may be used again: the smallest TTL among the records it came from
    // (for an implicit MX, also the negative TTL of the missing MX records; for a permanent
    // failure, the negative TTL of the SOA record); 0 for TryLater.
    std::chrono::seconds ttl{0};
    std::string error;  // why, when status is not Found: for the log and the send-log row
};

struct DnsSettings {
    // "address" or "address:port" of the one server to ask ("DNS Server"): 127.0.0.1,
    // 127.0.0.1:5353, ::1 or [::1]:5353; empty: the system's resolver configuration.
    std::string server;
    int timeoutMilliseconds = 5000;
    int tries = 2;
};

// Looks domains up through c-ares. Thread-safe: lookups run at once, each on a channel of its
// own. Each of a lookup's two steps (the MX records, then the hosts' addresses) is bounded by
// the settings' time-out times its tries (times the servers, when the system's configuration
// names several).
//
// A domain is looked up as an absolute name (no search list). One that cannot be a mail
// domain (an empty label, a space, a control byte, punctuation) is answered NoSuchDomain
// without asking; so is one with bytes beyond ASCII, as no IDNA conversion is done.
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
    void OrderHosts(std::vector<MxHost>& hosts);
    std::unique_ptr<Channel> m_channel;  // the template each lookup copies its channel from
    std::mutex m_lock;                   // over m_channel's copying and m_random
    std::mt19937 m_random;
};

// How long the cache keeps an answer.
struct MxCacheLimits {
    std::chrono::seconds shortest{5};    // a found or permanent answer, at least
    std::chrono::seconds longest{3600};  // ... and at most, whatever its TTL
    std::chrono::seconds tryLater{30};   // a temporary failure, so a domain is not asked for
                                         // every message while its server is in trouble
};

// The routes of recently resolved domains, kept for their TTL (a failure for a short while),
// shared by every delivery thread of a campaign.
// Threads that ask for a domain while it is being looked up wait for that one lookup.
class CMxRouteCache {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    explicit CMxRouteCache(CMxResolver& resolver, MxCacheLimits limits = {}, Now now = &Clock::now);
    // The route of the domain (letter case does not matter), from the cache or asked now.
    MxRoute Lookup(const std::string& domain);

private:
    struct Entry {
        std::shared_future<MxRoute> route;
        Clock::time_point expires;  // max() while the lookup runs
    };
    std::chrono::seconds KeepFor(const MxRoute& route) const;
    void ForgetExpired(Clock::time_point now);

    CMxResolver& m_resolver;
    const MxCacheLimits m_limits;
    const Now m_now;
    std::mutex m_lock;
    std::unordered_map<std::string, Entry> m_entries;
    size_t m_addedSinceSweep = 0;
};

}  // namespace smtpclient
