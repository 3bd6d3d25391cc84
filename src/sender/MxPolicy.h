#pragma once
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// How mail to one destination is shaped: the defaults from the settings, overridden per
// recipient domain or per MX host suffix by the policy file.
enum class MxTls {
    Off,     // never STARTTLS
    May,     // STARTTLS when offered, the certificate looked at but not required to verify
    Verify,  // TLS required and the certificate verified against the MX host's name
};

struct DestinationLimits {
    int connections = 10;             // open at once to the destination
    int messagesPerConnection = 100;  // then the connection is closed and another opened
    double ratePerSecond = 0;         // messages started per second; 0: no limit
    int backoffSeconds = 300;         // how long a destination that said 421 is left alone
    MxTls tls = MxTls::May;
};

// "off", "may", "verify"; false for anything else.
bool ParseMxTls(std::string_view text, MxTls& tls);
const char* MxTlsName(MxTls tls);

// The per-destination overrides of the "MX Policy File": one line per domain,
//   DOMAIN key=value ...
// with keys connections, messages, rate, backoff and tls, '#' starting a comment. DOMAIN is a
// recipient domain ("example.com") or, with a leading dot, an MX host suffix
// (".mail.example.net") shared by every domain whose mail goes to hosts under it. A line
// sets only the keys it names; the rest come from the settings.
//
// Which line applies to a recipient domain: the line naming that domain exactly; otherwise
// the line whose suffix matches the domain's most preferred MX host that any line matches
// (the longest suffix when several match that host); otherwise none: the defaults.
class CMxPolicy {
public:
    explicit CMxPolicy(DestinationLimits defaults = {}) : m_defaults(defaults) {}

    // The lines of a policy file; false with error ("FILE:LINE: why") at the first bad line.
    bool Parse(std::string_view text, const std::string& fileName, std::string& error);
    bool LoadFile(const std::string& path, std::string& error);

    // The limits for mail to domain, whose MX host names (most preferred first) are mxHosts.
    DestinationLimits For(const std::string& domain, const std::vector<std::string>& mxHosts) const;
    const DestinationLimits& Defaults() const { return m_defaults; }
    size_t Size() const { return m_domains.size() + m_suffixes.size(); }

private:
    struct Override {
        int connections = -1;
        int messagesPerConnection = -1;
        double ratePerSecond = -1;
        int backoffSeconds = -1;
        int tls = -1;  // an MxTls, or -1
    };
    bool ParseLine(std::string_view line, std::string& error);
    DestinationLimits Apply(const Override& o) const;

    DestinationLimits m_defaults;
    std::unordered_map<std::string, Override> m_domains;   // "example.com"
    std::unordered_map<std::string, Override> m_suffixes;  // ".example.net"
};
