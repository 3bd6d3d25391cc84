// The MX resolver and its cache against a real DNS server (tests/e2e/dns_server.py) on
// 127.0.0.1, answering from a zone of this file.
#include "smtpclient/MxResolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "support/DnsTestServer.h"

using smtpclient::CMxResolver;
using smtpclient::CMxRouteCache;
using smtpclient::DnsSettings;
using smtpclient::MxCacheLimits;
using smtpclient::MxRoute;
using Status = smtpclient::MxRoute::Status;

namespace {

// Each name maps record types to lists. An MX entry is [preference, host] with an optional TTL,
// and an address may be [address, TTL]. Going by the expectations below, records default to 300
// seconds and negative answers to 60. "behaviour" makes the server fail or stay silent, for the
// whole name or for one record type. order.test lists its MX records out of preference order, and
// twice.test names one host twice, in different letter case and with a final dot.
const char* const kZone = R"({
  "order.test": {"mx": [[20, "mx-b.order.test"], [10, "mx-a.order.test"], [30, "mx-c.order.test"]]},
  "mx-a.order.test": {"a": ["127.0.0.2", "127.0.0.12"], "aaaa": ["::2"]},
  "mx-b.order.test": {"aaaa": ["::3"], "a": ["127.0.0.3"]},
  "mx-c.order.test": {"aaaa": ["::4"]},
  "twice.test": {"mx": [[10, "mx-b.order.test"], [5, "MX-B.order.test."]]},
  "implicit.test": {"a": ["127.0.0.5"], "aaaa": ["::5"]},
  "implicit-ttl.test": {"a": [["127.0.0.6", 20]], "negative_ttl": 100},
  "v6only.test": {"aaaa": ["::6"]},
  "nomail.test": {"behaviour": "nullmx", "a": ["127.0.0.7"]},
  "gone.test": {"behaviour": "nxdomain", "negative_ttl": 40},
  "broken.test": {"behaviour": "servfail"},
  "refusing.test": {"behaviour": "refused"},
  "slow.test": {"behaviour": "timeout"},
  "slow-aaaa.test": {"a": ["127.0.0.8"], "behaviour": {"aaaa": "timeout"}},
  "empty.test": {"negative_ttl": 50},
  "noaddress.test": {"a": ["127.0.0.9"], "behaviour": {"a": "servfail"}},
  "skip.test": {"mx": [[10, "missing.skip.test"], [20, "broken.test"], [30, "mx.skip.test"]]},
  "mx.skip.test": {"a": ["127.0.0.10"]},
  "dangling.test": {"mx": [[10, "missing.dangling.test"], [20, "broken.test"]]},
  "ttl.test": {"mx": [[10, "mx.ttl.test", 900]]},
  "mx.ttl.test": {"a": [["127.0.0.11", 120]], "aaaa": [["::11", 600]]},
  "mxttl.test": {"mx": [[10, "mx.mxttl.test", 90]]},
  "mx.mxttl.test": {"a": [["127.0.0.13", 3000]]},
  "equal.test": {"mx": [[10, "e1.test"], [10, "e2.test"], [10, "e3.test"], [10, "e4.test"], [5, "first.test"]]},
  "e1.test": {"a": ["127.0.1.1"]}, "e2.test": {"a": ["127.0.1.2"]},
  "e3.test": {"a": ["127.0.1.3"]}, "e4.test": {"a": ["127.0.1.4"]},
  "first.test": {"a": ["127.0.1.5"]}
})";

// A short time-out, so that the questions nobody answers end soon.
DnsSettings TestSettings(const std::string& server) {
    // One try of 400 ms means a question that gets no reply, such as one for slow.test, becomes
    // TryLater after about 0.4 s.
    DnsSettings settings;
    settings.server = server;
    // A question nobody answers ends after this single time-out.
    settings.timeoutMilliseconds = 400;
    settings.tries = 1;
    return settings;
}

// "host[address address] host[address]" in the route's order.
std::string HostsText(const MxRoute& route) {
    // A route without hosts gives "", which is what the cases expect for every status other than
    // Found.
    std::string text;
    for (const auto& host : route.hosts) {
        text += (text.empty() ? "" : " ") + host.name + "[";
        for (size_t i = 0; i < host.addresses.size(); ++i)
            text += (i ? " " : "") + host.addresses[i];
        text += "]";
    }
    return text;
}

// Statuses are compared as names, so a failure prints the name and not the enum's number.
const char* StatusName(Status status) {
    switch (status) {
        case Status::Found:
            return "Found";
        case Status::NullMx:
            return "NullMx";
        case Status::NoSuchDomain:
            return "NoSuchDomain";
        case Status::NoAddress:
            return "NoAddress";
        case Status::TryLater:
            return "TryLater";
    }
    // Reached only by a value outside the enumerators.
    return "?";
}

// Each test gets its own server process answering from kZone, and a resolver pointed at it. Where
// python3 lacks dnslib, the tests are skipped, not failed.
class MxResolverTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsupport::DnslibAvailable())
            GTEST_SKIP() << "/usr/bin/python3 cannot import dnslib (Debian package "
                            "python3-dnslib), so the tests' DNS server cannot run";
        // If the server does not start, StartOutput holds what it printed, for the failure
        // message.
        m_server = std::make_unique<testsupport::DnsTestServer>(kZone);
        ASSERT_TRUE(m_server->Started()) << m_server->StartOutput();
        // The server's address comes in the form the DNS server setting accepts.
        m_resolver = std::make_unique<CMxResolver>(TestSettings(m_server->Address()));
        std::string error;
        // Ready reports a setting it cannot use through its out parameter.
        ASSERT_TRUE(m_resolver->Ready(error)) << error;
    }

    std::unique_ptr<testsupport::DnsTestServer> m_server;
    std::unique_ptr<CMxResolver> m_resolver;
};

struct RouteCase {
    const char* domain;
    Status status;
    const char* hosts;  // HostsText of the route
    bool implicitMx;
    // The temporary failures give -1, so their route TTL is left unchecked.
    int ttl;            // seconds; -1: not checked
    const char* error;  // a part of the error text; "" for none
};

// Worked TTLs: ttl.test has an MX of 900, an A of 120 and an AAAA of 600, so its route TTL is 120.
// implicit.test has no MX, so the SOA's 60 is below its addresses' 300 and gives 60.
// implicit-ttl.test has an A of 20 under a negative TTL of 100, so it gives 20.
TEST_F(MxResolverTest, RoutesFollowTheRecords) {
    const RouteCase cases[] = {
        // MX hosts by preference, each with its IPv4 addresses first; a host with only
        // IPv6 addresses is still a host.
        {"order.test", Status::Found,
         "mx-a.order.test[127.0.0.2 127.0.0.12 ::2] mx-b.order.test[127.0.0.3 ::3] "
         "mx-c.order.test[::4]",
         false, 300, ""},
        // Letter case and the final dot do not matter; a host named twice is tried once.
        {"ORDER.Test.", Status::Found,
         "mx-a.order.test[127.0.0.2 127.0.0.12 ::2] mx-b.order.test[127.0.0.3 ::3] "
         "mx-c.order.test[::4]",
         false, 300, ""},
        {"twice.test", Status::Found, "mx-b.order.test[127.0.0.3 ::3]", false, 300, ""},
        // No MX record: the domain itself is the host, for as long as the negative answer
        // about MX records holds (the SOA's 60 s) or its address, whichever is shorter.
        {"implicit.test", Status::Found, "implicit.test[127.0.0.5 ::5]", true, 60, ""},
        {"implicit-ttl.test", Status::Found, "implicit-ttl.test[127.0.0.6]", true, 20, ""},
        {"v6only.test", Status::Found, "v6only.test[::6]", true, 60, ""},
        // One family's question unanswered: the other family's addresses serve.
        {"slow-aaaa.test", Status::Found, "slow-aaaa.test[127.0.0.8]", true, 60, ""},
        // Hosts without an address are left out, whatever the reason.
        {"skip.test", Status::Found, "mx.skip.test[127.0.0.10]", false, 300, ""},
        // The TTL is the smallest of the records used: an address's, or the MX record's.
        {"ttl.test", Status::Found, "mx.ttl.test[127.0.0.11 ::11]", false, 120, ""},
        {"mxttl.test", Status::Found, "mx.mxttl.test[127.0.0.13]", false, 90, ""},
        // Permanent answers, kept for the negative TTL of the SOA record.
        {"nomail.test", Status::NullMx, "", false, 300, "null MX"},
        {"gone.test", Status::NoSuchDomain, "", false, 40, "NXDOMAIN"},
        {"not-in-zone.test", Status::NoSuchDomain, "", false, 60, "does not exist"},
        {"empty.test", Status::NoAddress, "", false, 50, "no MX record and no address"},
        // Temporary trouble.
        {"broken.test", Status::TryLater, "", false, -1, "SERVFAIL"},
        {"refusing.test", Status::TryLater, "", false, -1, "REFUSED"},
        {"slow.test", Status::TryLater, "", false, -1, "no answer in time"},
        {"noaddress.test", Status::TryLater, "", false, -1, "SERVFAIL"},
        {"dangling.test", Status::TryLater, "", false, -1,
         "no MX host of dangling.test has an address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.domain);
        // Resolve blocks until the route is known or the time-out has passed, and it returns a
        // route even on failure.
        MxRoute route = m_resolver->Resolve(c.domain);
        EXPECT_STREQ(StatusName(route.status), StatusName(c.status)) << route.error;
        EXPECT_EQ(HostsText(route), c.hosts);
        EXPECT_EQ(route.implicitMx, c.implicitMx);
        if (c.ttl >= 0) {
            EXPECT_EQ(route.ttl.count(), c.ttl);
        }
        // An empty fragment means the route's error text must itself be empty.
        if (*c.error) {
            EXPECT_NE(route.error.find(c.error), std::string::npos) << route.error;
        } else {
            EXPECT_EQ(route.error, "");
        }
    }
}

// first.test has preference 5, so it always leads. The four hosts of preference 10 follow in an
// order that is allowed to change from one lookup to the next.
TEST_F(MxResolverTest, HostsOfEqualPreferenceComeInVaryingOrder) {
    std::set<std::string> orders;
    // The loop stops as soon as two different orders have been seen, or after 100 lookups.
    for (int i = 0; i < 100 && orders.size() < 2; ++i) {
        MxRoute route = m_resolver->Resolve("equal.test");
        ASSERT_EQ(route.status, Status::Found) << route.error;
        ASSERT_EQ(route.hosts.size(), 5u);
        EXPECT_EQ(route.hosts[0].name, "first.test");
        std::set<std::string> rest;
        std::string order;
        for (size_t h = 1; h < route.hosts.size(); ++h) {
            rest.insert(route.hosts[h].name);
            order += route.hosts[h].name + " ";
        }
        EXPECT_EQ(rest, (std::set<std::string>{"e1.test", "e2.test", "e3.test", "e4.test"}));
        orders.insert(order);
    }
    EXPECT_EQ(orders.size(), 2u) << "100 lookups gave the four hosts of preference 10 in one order";
}

// The zone gets 30 MX hosts of preference 30 down to 1, each with one IPv4 address. The route is
// expected to hold only the ten most preferred hosts, in the order of their preference.
TEST_F(MxResolverTest, ALongListOfMxHostsComesOverTcpAndOnlyItsFirstHostsAreLookedUp) {
    // Thirty records of long names do not fit into a UDP answer: the server says it is cut
    // short, and the question is asked again over TCP.
    std::string zone = R"({"many.test": {"mx": [)";
    std::string expected;
    for (int i = 30; i >= 1; --i) {
        std::string host = "mx-" + std::to_string(i) + "-with-a-rather-long-name.many.test";
        zone += "[" + std::to_string(i) + ", \"" + host + "\"]" + (i > 1 ? ", " : "]}");
        // Since i falls, prepending each host leaves expected ordered from preference 1 up to
        // preference 10.
        if (i <= 10)
            expected = host + "[127.0.2." + std::to_string(i) + "]" +
                       (expected.empty() ? "" : " ") + expected;
    }
    // Each of the 30 hosts gets the A record 127.0.2.i, so any host left out is dropped by count
    // and not for lack of an address.
    for (int i = 1; i <= 30; ++i)
        zone += ", \"mx-" + std::to_string(i) +
                "-with-a-rather-long-name.many.test\": {\"a\": [\"127.0.2." + std::to_string(i) +
                "\"]}";
    zone += "}";
    // Update replaces the running server's zone, so the resolver asks the same server again.
    m_server->Update(zone);
    MxRoute route = m_resolver->Resolve("many.test");
    ASSERT_EQ(route.status, Status::Found) << route.error;
    EXPECT_EQ(HostsText(route), expected);
}

// Names that cannot be mail domains are refused before any question is sent. The status is
// NoSuchDomain, and the error says why.
TEST_F(MxResolverTest, DomainsThatCannotBeMailDomainsAreNotAsked) {
    // This label has 64 characters, one more than the 63 a label may have.
    const std::string longLabel = std::string(64, 'a') + ".test";
    // Each pair is a domain and a fragment its error must contain. The last domain has 200 + 1 +
    // 60 = 261 characters, which is over 253. Raw non-ASCII bytes are refused and point to IDNA.
    const std::pair<std::string, const char*> cases[] = {
        {"", "empty"},
        {".", "empty"},
        {"a..test", "empty label"},
        {".test", "empty label"},
        {"has space.test", "character"},
        {"ctl\x01.test", "character"},
        {"bad,comma.test", "character"},
        {"[127.0.0.1]", "character"},
        {"b\xC3\xBC"
         "cher.test",
         "IDNA"},
        {longLabel, "63"},
        {std::string(200, 'a') + "." + std::string(60, 'b'), "253"},
    };
    for (const auto& [domain, why] : cases) {
        SCOPED_TRACE(domain);
        MxRoute route = m_resolver->Resolve(domain);
        EXPECT_EQ(route.status, Status::NoSuchDomain);
        EXPECT_NE(route.error.find("is not looked up"), std::string::npos) << route.error;
        EXPECT_NE(route.error.find(why), std::string::npos) << route.error;
        // The error quotes the domain, but the control byte must not be copied into it.
        EXPECT_EQ(route.error.find('\x01'), std::string::npos) << "control byte in the error";
    }
}

// 16 threads share one resolver and do 5 lookups each. Thread t starts at domain t % 4, so
// different domains are in flight at once. Wrong statuses are counted in an atomic and checked
// once every thread has been joined.
TEST_F(MxResolverTest, ManyThreadsResolveAtOnce) {
    const char* const domains[] = {"order.test", "implicit.test", "gone.test", "broken.test"};
    const Status expected[] = {Status::Found, Status::Found, Status::NoSuchDomain,
                               Status::TryLater};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i)
                if (m_resolver->Resolve(domains[(t + i) % 4]).status != expected[(t + i) % 4])
                    ++wrong;
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The cache on a clock of the test's own, so that an answer's age is exact.
class MxRouteCacheTest : public MxResolverTest {
protected:
    // The clock starts an hour after its epoch and moves only when a test assigns m_now.
    CMxRouteCache::Clock::time_point m_now{std::chrono::hours(1)};
    // The callable reads m_now at each call and holds this, so a cache using it must not outlive
    // the fixture.
    CMxRouteCache::Now Clock() {
        return [this] { return m_now; };
    }
};

// Each case looks up an answer and then changes the zone. 1 ms before keptSeconds the cached
// answer must still come back; at keptSeconds exactly, a fresh one must. With the default
// MxCacheLimits, a TTL of 86400 is kept for 3600 seconds, a TTL of 1 for 5, and a SERVFAIL for 30.
TEST_F(MxRouteCacheTest, AnswersAreKeptForTheirTtlWithinTheLimits) {
    struct Case {
        const char* zoneBefore;
        const char* zoneAfter;
        Status before;
        Status after;
        int keptSeconds;
    };
    const Case cases[] = {
        // The smallest TTL of the records used.
        {R"({"k.test": {"a": [["127.0.0.20", 60]], "negative_ttl": 600}})",
         R"({"k.test": {"a": ["127.0.0.21"]}})", Status::Found, Status::Found, 60},
        // Longer TTLs are cut to the longest, very short ones raised to the shortest.
        {R"({"k.test": {"a": [["127.0.0.20", 86400]], "negative_ttl": 86400}})",
         R"({"k.test": {"a": ["127.0.0.21"]}})", Status::Found, Status::Found, 3600},
        {R"({"k.test": {"a": [["127.0.0.20", 1]]}})", R"({"k.test": {"a": ["127.0.0.21"]}})",
         Status::Found, Status::Found, 5},
        // A permanent answer for its negative TTL.
        {R"({"k.test": {"behaviour": "nxdomain", "negative_ttl": 120}})",
         R"({"k.test": {"a": ["127.0.0.21"]}})", Status::NoSuchDomain, Status::Found, 120},
        // Temporary trouble for a short while, whatever the records say.
        {R"({"k.test": {"behaviour": "servfail"}})", R"({"k.test": {"a": ["127.0.0.21"]}})",
         Status::TryLater, Status::Found, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zoneBefore);
        // Each case gets a new cache, so no answer from an earlier case is still held.
        CMxRouteCache cache(*m_resolver, MxCacheLimits{}, Clock());
        m_server->Update(c.zoneBefore);
        EXPECT_EQ(cache.Lookup("k.test").status, c.before);
        m_server->Update(c.zoneAfter);
        auto start = m_now;
        m_now = start + std::chrono::seconds(c.keptSeconds) - std::chrono::milliseconds(1);
        // A different letter case still finds the entry stored for "k.test".
        MxRoute kept = cache.Lookup("K.test");
        EXPECT_EQ(kept.status, c.before) << kept.error;
        if (c.before == Status::Found) {
            EXPECT_EQ(HostsText(kept), "k.test[127.0.0.20]");
        }
        // At exactly the kept time, the entry no longer serves.
        m_now = start + std::chrono::seconds(c.keptSeconds);
        MxRoute fresh = cache.Lookup("k.test");
        EXPECT_EQ(fresh.status, c.after) << fresh.error;
        EXPECT_EQ(HostsText(fresh), "k.test[127.0.0.21]");
    }
}

// 16 threads ask for the same three domains at once through one cache. Each must get the status of
// its domain, including the TryLater of the slow domain.
TEST_F(MxRouteCacheTest, ThreadsAskingAtOnceShareOneAnswer) {
    CMxRouteCache cache(*m_resolver, MxCacheLimits{}, Clock());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
        threads.emplace_back([&] {
            for (const char* domain : {"order.test", "gone.test", "slow.test"}) {
                MxRoute route = cache.Lookup(domain);
                // The expected status is chosen by the domain's first letter.
                Status want = domain[0] == 'o'   ? Status::Found
                              : domain[0] == 'g' ? Status::NoSuchDomain
                                                 : Status::TryLater;
                if (route.status != want) ++wrong;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// An empty setting is accepted. So is an IPv4 or IPv6 address, with an optional port. An IPv6
// address with a port must be in brackets.
TEST(MxResolverSettings, TheDnsServerSettingIsAnAddressWithAnOptionalPort) {
    for (const char* good : {"", "127.0.0.1", "127.0.0.1:5353", "::1", "[::1]", "[::1]:5353"}) {
        SCOPED_TRACE(good);
        CMxResolver resolver(TestSettings(good));
        std::string error;
        EXPECT_TRUE(resolver.Ready(error)) << error;
    }
    // These are refused: host names, ports that are empty, 0, over 65535 or not numeric, brackets
    // that are unclosed or around IPv4, a leading space, and lists of servers.
    for (const char* bad : {"localhost", "dns.example:53", "127.0.0.1:", "127.0.0.1:0",
                            "127.0.0.1:65536", "127.0.0.1:53x", "1.2.3", "[::1", "[::1]53",
                            "[127.0.0.1]:53", " 127.0.0.1", "127.0.0.1,127.0.0.2"}) {
        SCOPED_TRACE(bad);
        CMxResolver resolver(TestSettings(bad));
        std::string error;
        EXPECT_FALSE(resolver.Ready(error));
        // The error names the setting in quotes and repeats the refused value.
        EXPECT_NE(error.find("\"DNS Server\""), std::string::npos) << error;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
        // A resolver that could not start answers every lookup with a temporary failure.
        MxRoute route = resolver.Resolve("example.test");
        EXPECT_EQ(route.status, Status::TryLater);
        EXPECT_NE(route.error.find("DNS Server"), std::string::npos) << route.error;
    }
}

TEST(MxResolverSettings, AServerThatDoesNotAnswerIsTemporaryTrouble) {
    // The discard port: nobody answers there, or nobody listens.
    CMxResolver resolver(TestSettings("127.0.0.1:9"));
    // The address is valid, so the resolver starts even though no server answers.
    std::string error;
    ASSERT_TRUE(resolver.Ready(error)) << error;
    MxRoute route = resolver.Resolve("example.test");
    EXPECT_EQ(route.status, Status::TryLater);
    // The failure names the domain that was asked for.
    EXPECT_NE(route.error.find("example.test"), std::string::npos) << route.error;
}

}  // namespace
