/*
 * Tests the per-destination MX policy. Its parser reads lines of a domain or .suffix followed by
 * key=value pairs and names file and line in every error. For picks the limits for a domain from
 * the domain's own line, then from a suffix line matched by its MX hosts, then from the defaults
 * passed to the constructor.
 */
#include "sender/MxPolicy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// These values are repeated by no policy line below, so each field shows where it came from. No
// line sets messages, so 100 is checked in every case.
DestinationLimits Defaults() {
    DestinationLimits d;
    d.connections = 10;
    d.messagesPerConnection = 100;
    d.ratePerSecond = 0;
    d.backoffSeconds = 300;
    d.tls = MxTls::May;
    return d;
}

}  // namespace

TEST(MxPolicy, RefusesBadLinesNamingFileAndLine) {
    struct Case {
        const char* text;
        const char* error;  // empty: accepted
    };
    const Case cases[] = {
        {"", ""},
        {"# only a comment\n\n   \n", ""},
        {"example.com connections=2 messages=5 rate=1.5 backoff=60 tls=verify # why\n", ""},
        {".mail.example.net rate=0\r\n", ""},
        {"example.com\n", "p.txt:1: \"example.com\" sets nothing (key=value expected)"},
        {"\nexample.com speed=3\n",
         "p.txt:2: \"speed=3\": the keys are connections, messages, rate, backoff and tls"},
        {"example.com connections=0\n",
         "p.txt:1: \"connections=0\": connections is a whole number from 1 to 1000"},
        {"example.com messages=x\n", "p.txt:1: \"messages=x\": messages is a whole number from 1"},
        {"example.com rate=-1\n",
         "p.txt:1: \"rate=-1\": rate is a number of messages per second, 0 for none"},
        {"example.com tls=yes\n", "p.txt:1: \"tls=yes\": tls is off, may or verify"},
        {"example.com backoff=\n", "p.txt:1: \"backoff=\": backoff is a whole number of seconds"},
        {"exa_mple.com tls=off\n", "p.txt:1: \"exa_mple.com\" is no domain or .suffix"},
        {"..example.com tls=off\n", "p.txt:1: \"..example.com\" is no domain or .suffix"},
        {"a.com tls=off\nA.COM rate=1\n", "p.txt:2: \"a.com\" is named twice"},
        {"a.com connections\n",
         "p.txt:1: \"connections\": the keys are connections, messages, rate, backoff and tls"},
    };
    for (const Case& c : cases) {
        CMxPolicy policy(Defaults());
        std::string error;
        const bool ok = policy.Parse(c.text, "p.txt", error);
        EXPECT_EQ(ok, std::string(c.error).empty()) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(MxPolicy, ExactDomainThenMostPreferredHostsLongestSuffixThenDefaults) {
    CMxPolicy policy(Defaults());
    std::string error;
    ASSERT_TRUE(
        policy.Parse("gmail.com connections=3 # the domain's own line\n"
                     ".google.com connections=5 rate=2\n"
                     ".l.google.com connections=6\n"
                     ".outlook.com tls=verify backoff=30\n",
                     "p", error))
        << error;
    struct Case {
        const char* domain;
        std::vector<std::string> hosts;
        int connections;
        double rate;
        MxTls tls;
        int backoff;
    };
    // For aspmx.l.google.com. the final dot is ignored, and .l.google.com (6) beats the shorter
    // .google.com (5). Rate still stays 0: a suffix line's unset keys fall back to the defaults,
    // not to a shorter suffix. mxnotgoogle.com matches no line, because a suffix must start at a
    // label.
    const Case cases[] = {
        // The domain's own line, whatever its hosts are; keys it does not set are defaults.
        {"GMail.com", {"gmail-smtp-in.l.google.com"}, 3, 0, MxTls::May, 300},
        // Hosted at the suffix: the longest suffix of the first host that matches.
        {"example.org", {"aspmx.l.google.com.", "alt1.aspmx.l.google.com"}, 6, 0, MxTls::May, 300},
        {"example.org", {"mx.google.com"}, 5, 2, MxTls::May, 300},
        // The first host matches no line, the second does.
        {"example.net", {"mx1.example.net", "x.protection.outlook.com"}, 10, 0, MxTls::Verify, 30},
        // A suffix matches whole labels only.
        {"example.biz", {"mxnotgoogle.com"}, 10, 0, MxTls::May, 300},
        {"example.biz", {}, 10, 0, MxTls::May, 300},
    };
    for (const Case& c : cases) {
        DestinationLimits limits = policy.For(c.domain, c.hosts);
        EXPECT_EQ(limits.connections, c.connections) << c.domain;
        EXPECT_EQ(limits.ratePerSecond, c.rate) << c.domain;
        EXPECT_EQ(limits.tls, c.tls) << c.domain;
        EXPECT_EQ(limits.backoffSeconds, c.backoff) << c.domain;
        EXPECT_EQ(limits.messagesPerConnection, 100) << c.domain;
    }
}

TEST(MxPolicy, AMissingFileIsAnError) {
    CMxPolicy policy;
    std::string error;
    EXPECT_FALSE(policy.LoadFile("/nonexistent/mx-policy", error));
    EXPECT_EQ(error, "cannot read the MX policy file /nonexistent/mx-policy");
}
