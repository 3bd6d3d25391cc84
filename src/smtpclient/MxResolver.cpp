/*
 * Resolves a mail domain to the hosts that take its mail, through c-ares. The constructor builds
 * one prototype channel from the DNS settings. Any startup problem is kept as an error string for
 * Ready and Resolve rather than thrown. Resolve checks and normalizes the domain, then copies the
 * prototype under m_lock into a channel of its own. It asks for the MX records, orders the named
 * hosts, asks every A and AAAA question at once, and builds an MxRoute. The route's TTL is the
 * smallest of the records it rests on. The prototype and the random generator are the only state
 * that lookups share.
 */
#include "smtpclient/MxResolver.h"

#include <ares.h>

#include <algorithm>
#include <optional>

#include "config/SettingNames.h"
#include "platform/SocketWait.h"
#include "smtpclient/DnsMessage.h"

namespace smtpclient {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A domain with a hundred MX records must not cost two hundred address lookups; the hosts
// past these are never tried anyway.
constexpr size_t kMaxMxHosts = 10;
// Capacity of the fixed arrays that ReadFamily hands to the A and AAAA parsers; addresses past it
// in one answer are not read.
constexpr int kMaxAddressesPerFamily = 16;
constexpr size_t kMaxDomainLength = 253;
constexpr size_t kMaxLabelLength = 63;
constexpr int kDefaultDnsPort = 53;
// A negative answer without the SOA record that says how long it holds.
constexpr std::chrono::seconds kNegativeTtlWithoutSoa{300};

// ------------------------------------------------------------------------------------
// The domain asked for

std::string Printable(const std::string& text) {
    // Shows control bytes as hex escapes so a domain or setting can go into a log line; byte 0x0A
    // becomes "\x0A" (0 from c >> 4, 'A' from c & 0xF).
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string text) {
    for (char& c : text) c = LowerAscii(c);
    return text;
}

// Only lower case is accepted, because callers check names only after Normalized has lowered them;
// the underscore is let through as well.
bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Why text cannot be a mail domain to look up; empty when it can.
std::string DomainProblem(const std::string& domain) {
    // Runs on the normalized name, so one final dot is already gone: "example.com." passes, but
    // "example.com.." keeps a dot and fails with an empty last label.
    if (domain.empty()) return "it is empty";
    if (std::any_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) != 0; }))
        return "it is not ASCII, and internationalized domains are not converted (IDNA)";
    if (domain.size() > kMaxDomainLength) return "it is longer than 253 characters";
    size_t labelStart = 0;
    // The loop runs to i == size so the last label is checked like the others; "a..b" fails at i
    // == 2, where labelStart is also 2.
    for (size_t i = 0; i <= domain.size(); ++i) {
        if (i == domain.size() || domain[i] == '.') {
            if (i == labelStart) return "it has an empty label";
            if (i - labelStart > kMaxLabelLength) return "a label is longer than 63 characters";
            labelStart = i + 1;
        } else if (!IsNameCharacter(domain[i])) {
            return "it holds a character that a host name cannot have";
        }
    }
    return {};
}

// The domain in lower case without its final dot.
std::string Normalized(const std::string& domain) {
    std::string name = LowerAscii(domain);
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

// ------------------------------------------------------------------------------------
// The DNS Server setting

bool ParsePort(const std::string& text, int& port) {
    // Five digits at most keeps std::stoi from overflowing; "0" and "65536" parse but fall outside
    // 1..65535.
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    port = std::stoi(text);
    return port >= 1 && port <= 65535;
}

// Four decimal numbers and three dots: the address parser also takes the short forms
// ("1.2.3"), which are more likely a typing error here.
bool IsDottedQuad(const std::string& host) {
    return std::count(host.begin(), host.end(), '.') == 3 &&
           std::all_of(host.begin(), host.end(),
                       [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

// "127.0.0.1", "127.0.0.1:5353", "::1", "[::1]" or "[::1]:5353" as c-ares's server node.
bool ParseServer(const std::string& text, ares_addr_port_node& node) {
    // A bracketed host must be IPv6. An unbracketed text with exactly one colon is host:port, and
    // with several it is a bare IPv6 address on port 53, so "::1" is not split.
    std::string host = text;
    int port = kDefaultDnsPort;
    bool bracketed = false;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos) return false;
        host = text.substr(1, close - 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty() && (rest.front() != ':' || !ParsePort(rest.substr(1), port)))
            return false;
        bracketed = true;
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        size_t colon = text.find(':');
        host = text.substr(0, colon);
        if (!ParsePort(text.substr(colon + 1), port)) return false;
    }
    // Zeroing the node also leaves its next pointer null, so c-ares is handed a list of exactly
    // one server.
    node = ares_addr_port_node{};
    if (!bracketed && IsDottedQuad(host) &&
        ares_inet_pton(AF_INET, host.c_str(), &node.addr.addr4) == 1) {
        node.family = AF_INET;
    } else if (ares_inet_pton(AF_INET6, host.c_str(), &node.addr.addr6) == 1) {
        node.family = AF_INET6;
    } else {
        return false;
    }
    // The same port serves both UDP and TCP, so a reply that falls back to TCP reaches the same
    // server.
    node.udp_port = node.tcp_port = port;
    return true;
}

std::string ServerError(const std::string& text) {
    return std::string("\"") + settingname::kDnsServer +
           "\" must be an IP address with an optional port (127.0.0.1, 127.0.0.1:5353, "
           "[::1]:5353), not \"" +
           Printable(text) + "\"";
}

// ------------------------------------------------------------------------------------
// Questions and their answers on one channel

struct Answer {
    // An answer starts as cancelled, so a question that is never answered reads as "no answer in
    // time" when Describe is called.
    bool done = false;
    int status = ARES_ECANCELLED;
    std::vector<unsigned char> message;
};

// Copies the reply bytes into the Answer, so they can be parsed after the callback returns and the
// channel is gone.
void StoreAnswer(void* arg, int status, int /*timeouts*/, unsigned char* message, int length) {
    auto* answer = static_cast<Answer*>(arg);
    answer->status = status;
    if (message != nullptr && length > 0) answer->message.assign(message, message + length);
    answer->done = true;
}

// A channel of one lookup: its questions are asked together and waited for together.
class LookupChannel {
public:
    explicit LookupChannel(ares_channel channel) : m_channel(channel) {}
    ~LookupChannel() {
        if (m_channel) ares_destroy(m_channel);
    }
    LookupChannel(const LookupChannel&) = delete;
    LookupChannel& operator=(const LookupChannel&) = delete;

    // answer must stay where it is until WaitAll returns.
    void Ask(const std::string& name, uint16_t type, Answer& answer) {
        // Only a pointer is kept; the caller's Answer must not move until WaitAll has returned.
        m_asked.push_back(&answer);
        ares_query(m_channel, name.c_str(), dns::kClassIn, type, &StoreAnswer, &answer);
    }

    // Runs the channel until every question has its answer; those still open at the
    // deadline end as cancelled.
    void WaitAll(SteadyClock::time_point deadline) {
        while (!AllDone()) {
            auto now = SteadyClock::now();
            if (now >= deadline) break;
            std::vector<platform::SocketWait> sockets = SocketsToWatch();
            // A nonzero result from WaitForSockets ends the wait; the questions still open are
            // then cancelled below.
            if (platform::WaitForSockets(sockets, WaitTime(deadline - now)) != 0) break;
            for (const auto& s : sockets)
                ares_process_fd(m_channel, s.wantRead && s.readable ? s.fd : ARES_SOCKET_BAD,
                                s.wantWrite && s.writable ? s.fd : ARES_SOCKET_BAD);
            // Called with no socket so c-ares can handle retries and expired tries even when no
            // socket became ready.
            ares_process_fd(m_channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
        }
        // ares_cancel completes each open question through StoreAnswer with ARES_ECANCELLED.
        // Clearing m_asked lets the same channel serve the next step.
        if (!AllDone()) ares_cancel(m_channel);
        m_asked.clear();
    }

private:
    bool AllDone() const {
        return std::all_of(m_asked.begin(), m_asked.end(), [](const Answer* a) { return a->done; });
    }

    std::vector<platform::SocketWait> SocketsToWatch() {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        int bits = ares_getsock(m_channel, sockets, ARES_GETSOCK_MAXNUM);
        std::vector<platform::SocketWait> watch;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            bool read = ARES_GETSOCK_READABLE(bits, i) != 0;
            bool write = ARES_GETSOCK_WRITABLE(bits, i) != 0;
            if (read || write) watch.push_back(platform::SocketWait{sockets[i], read, write});
        }
        return watch;
    }

    // Until the channel's next time-out, or the deadline when that comes first.
    std::chrono::milliseconds WaitTime(SteadyClock::duration left) {
        auto leftUs = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
        timeval longest{static_cast<time_t>(leftUs / 1000000),
                        static_cast<suseconds_t>(leftUs % 1000000)};
        timeval next{};
        timeval* wait = ares_timeout(m_channel, &longest, &next);
        // Microseconds are rounded up, so 1500 µs waits 2 ms instead of 1 ms and the loop does not
        // wake just before the time-out and spin.
        return std::chrono::milliseconds(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000);
    }

    ares_channel m_channel;
    std::vector<Answer*> m_asked;
};

// ------------------------------------------------------------------------------------
// What the answers say

enum class Outcome { Records, NoRecords, NoDomain, Trouble };

Outcome OutcomeOf(int status) {
    switch (status) {
        case ARES_SUCCESS:
            return Outcome::Records;
        case ARES_ENODATA:
            return Outcome::NoRecords;
        case ARES_ENOTFOUND:
            return Outcome::NoDomain;
        default:
            return Outcome::Trouble;
    }
}

std::string Describe(int status) {
    switch (status) {
        case ARES_ENODATA:
            return "no such record";
        case ARES_ENOTFOUND:
            return "no such domain (NXDOMAIN)";
        case ARES_ESERVFAIL:
            return "server failure (SERVFAIL)";
        case ARES_EREFUSED:
            return "query refused (REFUSED)";
        case ARES_ETIMEOUT:
        // A cancelled question is one the deadline cut off, so it reads the same as a time-out.
        case ARES_ECANCELLED:
            return "no answer in time";
        case ARES_ECONNREFUSED:
            return "no DNS server answered (each failed, refused or cannot be reached)";
        default:
            return ares_strerror(status);
    }
}

std::chrono::seconds Seconds(uint32_t ttl) { return std::chrono::seconds(ttl); }

// Uses the SOA-derived negative TTL when the answer carries one; otherwise 300 seconds.
std::chrono::seconds NegativeTtl(const Answer& answer) {
    auto ttl = dns::NegativeTtl(answer.message.data(), answer.message.size());
    return ttl ? Seconds(*ttl) : kNegativeTtlWithoutSoa;
}

struct MxRecords {
    Outcome outcome = Outcome::Trouble;
    std::vector<MxHost> hosts;  // without the "." of a null MX
    bool nullMx = false;        // the one record was "."
    std::chrono::seconds ttl{0};
    std::string trouble;
};

// A status other than success keeps its outcome and wording. Only a successful reply is parsed and
// can still turn into NoRecords or Trouble.
MxRecords ReadMxRecords(const Answer& answer) {
    MxRecords records;
    records.outcome = OutcomeOf(answer.status);
    if (records.outcome != Outcome::Records) {
        records.trouble = Describe(answer.status);
        return records;
    }
    ares_mx_reply* reply = nullptr;
    int status =
        ares_parse_mx_reply(answer.message.data(), static_cast<int>(answer.message.size()), &reply);
    if (status != ARES_SUCCESS) {
        // An answer without MX records (a CNAME alone, say) is the same as none.
        records.outcome = status == ARES_ENODATA ? Outcome::NoRecords : Outcome::Trouble;
        records.trouble = Describe(status);
        return records;
    }
    size_t count = 0;
    // count includes records whose host is "." (normalized to empty and left out of hosts). A lone
    // "." gives count 1 and no hosts, which is a null MX; "." beside "mx.example" gives count 2
    // and one host.
    for (ares_mx_reply* mx = reply; mx != nullptr; mx = mx->next, ++count) {
        std::string name = Normalized(mx->host ? mx->host : "");
        if (!name.empty()) records.hosts.push_back(MxHost{name, mx->priority, {}});
    }
    ares_free_data(reply);
    records.nullMx = count == 1 && records.hosts.empty();
    // The smallest TTL among the answer's MX records, or 0 when none can be read.
    auto ttl = dns::SmallestAnswerTtl(answer.message.data(), answer.message.size(), dns::kTypeMx);
    records.ttl = Seconds(ttl.value_or(0));
    return records;
}

// Removes the later mentions of a host named twice (its lowest preference stays) and the
// hosts past the ones that are looked up.
void KeepFirstMentions(std::vector<MxHost>& hosts) {
    // Runs after sorting, so a name's first mention has its lowest preference. Only the first
    // kMaxMxHosts distinct names are kept.
    std::vector<MxHost> kept;
    for (auto& host : hosts) {
        bool seen = std::any_of(kept.begin(), kept.end(),
                                [&](const MxHost& k) { return k.name == host.name; });
        if (!seen && kept.size() < kMaxMxHosts) kept.push_back(std::move(host));
    }
    hosts = std::move(kept);
}

struct HostAnswers {
    Answer a;
    Answer aaaa;
};

struct HostAddresses {
    std::vector<std::string> addresses;
    std::optional<std::chrono::seconds> ttl;  // the smallest of the addresses found
    bool trouble = false;                     // a question got no usable answer
    std::string why;                          // why there is no address
};

// trouble only ever turns on. why keeps the first reason, but a Trouble outcome overwrites it: A
// with no data and AAAA with SERVFAIL ends with "server failure (SERVFAIL)".
void ReadFamily(const Answer& answer, bool v6, HostAddresses& host) {
    Outcome outcome = OutcomeOf(answer.status);
    if (outcome != Outcome::Records) {
        host.trouble = host.trouble || outcome == Outcome::Trouble;
        if (host.why.empty() || outcome == Outcome::Trouble) host.why = Describe(answer.status);
        return;
    }
    const auto* data = answer.message.data();
    int length = static_cast<int>(answer.message.size());
    // count goes in as the array's capacity, and the parser sets it to the number of addresses it
    // filled.
    int count = kMaxAddressesPerFamily;
    // 64 bytes holds the longest text form of an IPv6 address.
    char text[64];
    std::vector<std::pair<std::string, int>> found;
    int status;
    if (!v6) {
        ares_addrttl ttls[kMaxAddressesPerFamily];
        status = ares_parse_a_reply(data, length, nullptr, ttls, &count);
        for (int i = 0; status == ARES_SUCCESS && i < count; ++i)
            if (ares_inet_ntop(AF_INET, &ttls[i].ipaddr, text, sizeof(text)))
                found.emplace_back(text, ttls[i].ttl);
    } else {
        ares_addr6ttl ttls[kMaxAddressesPerFamily];
        status = ares_parse_aaaa_reply(data, length, nullptr, ttls, &count);
        for (int i = 0; status == ARES_SUCCESS && i < count; ++i)
            if (ares_inet_ntop(AF_INET6, &ttls[i].ip6addr, text, sizeof(text)))
                found.emplace_back(text, ttls[i].ttl);
    }
    // A parse result of ENODATA means no usable record, not a failure, so it does not set trouble.
    if (status != ARES_SUCCESS && status != ARES_ENODATA) {
        host.trouble = true;
        host.why = Describe(status);
    }
    for (auto& [address, ttl] : found) {
        host.addresses.push_back(address);
        // A negative TTL counts as 0; the host's TTL is the smallest over both families.
        auto seconds = std::chrono::seconds(std::max(ttl, 0));
        host.ttl = host.ttl ? std::min(*host.ttl, seconds) : seconds;
    }
    if (host.addresses.empty() && host.why.empty()) host.why = Describe(ARES_ENODATA);
}

// A is read before AAAA, which puts IPv4 addresses first in the list.
HostAddresses ReadAddresses(const HostAnswers& answers) {
    HostAddresses host;
    ReadFamily(answers.a, false, host);
    ReadFamily(answers.aaaa, true, host);
    return host;
}

MxRoute Failure(MxRoute::Status status, std::string error, std::chrono::seconds ttl = {}) {
    MxRoute route;
    route.status = status;
    route.error = std::move(error);
    route.ttl = ttl;
    return route;
}

}  // namespace

// ------------------------------------------------------------------------------------

struct CMxResolver::Channel {
    // The prototype is created once and then only copied with ares_dup by each Resolve.
    ares_channel prototype = nullptr;
    bool libraryStarted = false;
    std::string error;
    // The longest one step of a lookup may take: every try of every server.
    std::chrono::milliseconds stepLimit{0};

    ~Channel() {
        if (prototype) ares_destroy(prototype);
        if (libraryStarted) ares_library_cleanup();
    }

    // The server setting is checked before the library starts, so a malformed setting leaves only
    // error set and nothing for the destructor to clean up.
    void Start(const DnsSettings& settings) {
        ares_addr_port_node server{};
        if (!settings.server.empty() && !ParseServer(settings.server, server)) {
            error = ServerError(settings.server);
            return;
        }
        // Reference-counted by the library; resolvers are made where the program starts.
        int status = ares_library_init(ARES_LIB_INIT_ALL);
        if (status != ARES_SUCCESS) {
            error = std::string("the DNS library cannot start: ") + ares_strerror(status);
            return;
        }
        libraryStarted = true;
        ares_options options{};
        // Values below 1 are raised to 1, so the time-out and the try count are both always
        // positive.
        options.timeout = std::max(settings.timeoutMilliseconds, 1);
        options.tries = std::max(settings.tries, 1);
        // NOSEARCH makes every name absolute; NOALIASES ignores HOSTALIASES.
        options.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
        ares_addr_port_node* named = settings.server.empty() ? nullptr : &server;
        if (!Create(options, named)) return;
        int servers = ServerCount();
        // The library takes a SERVFAIL or REFUSED as a cue to ask the next server, and
        // once none is left reports only that no server answered. With one server there
        // is no next one, so the answer itself is passed on and the error can name it.
        if (servers == 1) {
            ares_destroy(prototype);
            prototype = nullptr;
            options.flags |= ARES_FLAG_NOCHECKRESP;
            if (!Create(options, named)) return;
        }
        // With 5000 ms, two tries and one server the step limit is 10 s; three configured servers
        // make it 30 s. The int64_t product cannot overflow int.
        stepLimit = std::chrono::milliseconds(int64_t{options.timeout} * options.tries *
                                              std::max(servers, 1));
    }

    // When setting the server fails, prototype stays set and the destructor frees it.
    bool Create(ares_options& options, ares_addr_port_node* server) {
        int status = ares_init_options(&prototype, &options,
                                       ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS);
        if (status != ARES_SUCCESS) {
            prototype = nullptr;
            error = std::string("the DNS resolver cannot start: ") + ares_strerror(status);
            return false;
        }
        if (server) status = ares_set_servers_ports(prototype, server);
        if (status != ARES_SUCCESS) {
            error = std::string("the DNS resolver cannot use its server: ") + ares_strerror(status);
            return false;
        }
        return true;
    }

    // If the server list cannot be read, it counts as one server, which takes the NOCHECKRESP
    // path.
    int ServerCount() const {
        ares_addr_port_node* servers = nullptr;
        if (ares_get_servers_ports(prototype, &servers) != ARES_SUCCESS) return 1;
        int count = 0;
        for (auto* s = servers; s != nullptr; s = s->next) ++count;
        ares_free_data(servers);
        return count;
    }
};

// The generator is seeded once from random_device and afterwards used only under m_lock.
CMxResolver::CMxResolver(DnsSettings settings)
    : m_channel(std::make_unique<Channel>()), m_random(std::random_device{}()) {
    m_channel->Start(settings);
}

CMxResolver::~CMxResolver() = default;

bool CMxResolver::Ready(std::string& error) const {
    error = m_channel->error;
    return error.empty();
}

// Shuffling first and then sorting stably by preference leaves hosts of equal preference in random
// order. For example, preferences 10, 5, 10 become 5 followed by the two 10s in either order.
void CMxResolver::OrderHosts(std::vector<MxHost>& hosts) {
    {
        std::lock_guard lock(m_lock);
        std::shuffle(hosts.begin(), hosts.end(), m_random);
    }
    std::stable_sort(hosts.begin(), hosts.end(),
                     [](const MxHost& a, const MxHost& b) { return a.preference < b.preference; });
    KeepFirstMentions(hosts);
}

// The unchanged text appears only in the invalid-domain message; every lookup and later message
// uses the normalized name.
MxRoute CMxResolver::Resolve(const std::string& domainText) {
    std::string domain = Normalized(domainText);
    if (std::string problem = DomainProblem(domain); !problem.empty())
        return Failure(MxRoute::Status::NoSuchDomain,
                       "DNS: \"" + Printable(domainText) + "\" is not looked up: " + problem);
    // A resolver that failed to start answers TryLater, so mail waits rather than failing for
    // good.
    if (!m_channel->error.empty())
        return Failure(MxRoute::Status::TryLater, "DNS: " + m_channel->error);

    ares_channel copy = nullptr;
    int status;
    {
        std::lock_guard lock(m_lock);
        // ares_dup reads the shared prototype, so the copy is made under m_lock.
        status = ares_dup(&copy, m_channel->prototype);
    }
    if (status != ARES_SUCCESS)
        return Failure(MxRoute::Status::TryLater,
                       std::string("DNS: cannot start a lookup: ") + ares_strerror(status));
    // From here the copy is destroyed on every return path.
    LookupChannel channel(copy);

    Answer mxAnswer;
    channel.Ask(domain, dns::kTypeMx, mxAnswer);
    channel.WaitAll(SteadyClock::now() + m_channel->stepLimit);
    MxRecords mx = ReadMxRecords(mxAnswer);

    switch (mx.outcome) {
        case Outcome::NoDomain:
            return Failure(MxRoute::Status::NoSuchDomain,
                           "DNS: the domain " + domain + " does not exist (NXDOMAIN)",
                           NegativeTtl(mxAnswer));
        case Outcome::Trouble:
            return Failure(MxRoute::Status::TryLater,
                           "DNS: the MX lookup of " + domain + " failed: " + mx.trouble);
        case Outcome::NoRecords:
            break;
        case Outcome::Records:
            if (mx.nullMx)
                return Failure(MxRoute::Status::NullMx,
                               "DNS: the domain " + domain + " accepts no mail (null MX)", mx.ttl);
            // Several "." records and nothing else: count above 1, so it was not marked null MX,
            // but no host remains.
            if (mx.hosts.empty())  // only "." among other records: nothing to deliver to
                return Failure(MxRoute::Status::NullMx,
                               "DNS: the domain " + domain + " names no usable MX host", mx.ttl);
            break;
    }

    bool implicitMx = mx.outcome == Outcome::NoRecords;
    // With no MX records the domain itself is the only host, at preference 0, and there is nothing
    // to order.
    std::vector<MxHost> hosts = implicitMx ? std::vector<MxHost>{MxHost{domain, 0, {}}} : mx.hosts;
    if (!implicitMx) OrderHosts(hosts);

    // The vector is sized before any Ask, so the Answer addresses held by the channel stay valid
    // while the questions run.
    std::vector<HostAnswers> answers(hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i) {
        channel.Ask(hosts[i].name, dns::kTypeA, answers[i].a);
        channel.Ask(hosts[i].name, dns::kTypeAaaa, answers[i].aaaa);
    }
    // All address questions share one deadline, so the second step is bounded as a whole, however
    // many hosts there are.
    channel.WaitAll(SteadyClock::now() + m_channel->stepLimit);

    MxRoute route;
    route.implicitMx = implicitMx;
    // Without MX records, their absence is part of the answer: it holds as long as that.
    route.ttl = implicitMx ? NegativeTtl(mxAnswer) : mx.ttl;
    std::string whyNot;
    bool trouble = false;
    for (size_t i = 0; i < hosts.size(); ++i) {
        HostAddresses found = ReadAddresses(answers[i]);
        if (found.addresses.empty()) {
            trouble = trouble || found.trouble;
            whyNot += (whyNot.empty() ? "" : "; ") + hosts[i].name + ": " + found.why;
            continue;
        }
        hosts[i].addresses = std::move(found.addresses);
        // Every host kept has at least one address, so found.ttl is set here.
        route.ttl = std::min(route.ttl, *found.ttl);
        route.hosts.push_back(std::move(hosts[i]));
    }
    if (!route.hosts.empty()) {
        route.status = MxRoute::Status::Found;
        return route;
    }
    // Without MX records, a clean "no address" is permanent. Its TTL is the smallest negative TTL
    // of the MX, A and AAAA answers; answers[0] exists because the implicit MX has one host.
    if (implicitMx && !trouble) {
        auto ttl = std::min(
            {NegativeTtl(mxAnswer), NegativeTtl(answers[0].a), NegativeTtl(answers[0].aaaa)});
        return Failure(MxRoute::Status::NoAddress,
                       "DNS: the domain " + domain + " has no MX record and no address", ttl);
    }
    // Temporary failures carry ttl 0; the cache then keeps them for its own tryLater time.
    if (implicitMx)
        return Failure(MxRoute::Status::TryLater, "DNS: the domain " + domain +
                                                      " has no MX record, and its address "
                                                      "lookup failed: " +
                                                      whyNot);
    return Failure(MxRoute::Status::TryLater,
                   "DNS: no MX host of " + domain + " has an address (" + whyNot + ")");
}

}  // namespace smtpclient
