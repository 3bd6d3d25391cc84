/*
 * Describes every settings-file name with its kind, shown default, description, and the bounds or
 * choices its value must meet. It checks settings-file text line by line, producing errors for
 * malformed lines and bad values, and warnings for unknown or repeated names. Unknown names get a
 * suggestion from a case-insensitive edit-distance search over the catalog. Findings carry the
 * line number and can be formatted one by one, or only the errors can be joined into a single
 * message.
 */
#include "config/SettingsCatalog.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "config/SettingNames.h"
#include "config/SettingsFile.h"

namespace {

using K = SettingKind;
namespace sn = settingname;
// Seconds in a day, used as the upper bound of the time settings; 7 * kDay allows up to 604800
// seconds.
constexpr long long kDay = 86400;

// The order is the README's: the service, the receiver, the secure-PDF jobs, the sender.
// One row per line, so that the table reads as one.
// clang-format off
const SettingInfo kCatalog[] = {
    {sn::kConnString, K::kSecret, "", "the database: a SQLite file or a PostgreSQL connection string (required)"},
    {sn::kProgramFolder, K::kPath, "(the programs' folder)", "the folder of the logs, stores and temporary files"},
    {sn::kSenderProgram, K::kPath, "(program folder)/veduvudaz", "the sender program the service starts per campaign"},
    {sn::kSenderOption, K::kText, "-send", "the options the sender program is started with"},
    {sn::kNodeName, K::kNodeName, "(the host name)", "this node's name among the nodes that share the database"},
    {sn::kSmtpListen, K::kSmtpListen, "(ServerIP:ServerPort of the database)", "this node's SMTP address:port, over the database's"},
    {sn::kCommandEvent, K::kObjectName, "(from the settings file's path)", "the semaphore kova-admin command wakes the service with"},
    {sn::kShareSendLimit, K::kObjectName, "(from the program folder)", "the semaphore the senders share their send limit by"},
    {sn::kSenderStopPrefix, K::kObjectName, "(from the program folder)", "the start of the senders' stop semaphore names"},
    {sn::kMetricsAddress, K::kListenAddress, "127.0.0.1:9467", "where /metrics and /healthz listen; empty: nowhere"},
    {sn::kLogTimeFormat, K::kChoice, "classic", "the time of log lines: classic, or iso8601 with date and UTC offset", 0, 0, "classic|iso8601"},
    {sn::kLogJson, K::kBoolean, "0", "1: each log also written as one JSON object per line"},
    {sn::kSmtpIdleTimeout, K::kInteger, "60", "seconds an idle SMTP connection is kept", 1, kDay},
    {sn::kIoThreads, K::kInteger, "0", "the receiver's I/O threads; 0: one per processor, 2 to 12", 0, 64},
    {sn::kDescriptorReserve, K::kInteger, "128", "file descriptors kept out of the connections' reach", 0, 1000000},
    {sn::kSmtpMemoryLimit, K::kInteger, "1024", "MiB of resident memory above which new connections hear 421", 1, 1048576},
    {sn::kSmtpAuthFreeFailures, K::kInteger, "3", "failed logins of an address answered without delay", 0, 1000000},
    {sn::kSmtpAuthMaxDelay, K::kInteger, "30", "seconds, the longest delay of an answer to a failed login", 0, 3600},
    {sn::kSmtpAuthFailuresPerConnection, K::kInteger, "5", "failed logins after which a connection is closed", 0, 1000000},
    {sn::kTlsCertificateFile, K::kPath, "", "the STARTTLS certificate chain (PEM); empty: no STARTTLS"},
    {sn::kTlsKeyFile, K::kPath, "", "the certificate's private key (PEM)"},
    {sn::kSmtpRequireTlsForAuth, K::kBoolean, "(1 with a certificate)", "1: AUTH only after STARTTLS"},
    {sn::kConverterProgram, K::kPath, "wkhtmltopdf", "the HTML to PDF converter of secure-PDF jobs"},
    {sn::kPdfToolProgram, K::kPath, "qpdf", "the PDF encrypter of secure-PDF jobs"},
    {sn::kPdfProgramTimeout, K::kInteger, "120", "seconds one converter or encrypter run may take", 1, kDay},
    {sn::kPdfJobTimeout, K::kInteger, "300", "seconds all program runs of one secure-PDF job may take", 1, kDay},
    {sn::kDelivery, K::kChoice, "outbox (smarthost with a Smart Host)", "where the sender delivers: outbox, smarthost or mx", 0, 0, "outbox|smarthost|mx"},
    {sn::kSmartHost, K::kHostPort, "", "the relay host:port of Delivery=smarthost"},
    {sn::kSmartHostUser, K::kText, "", "the smart host login; empty: no AUTH"},
    {sn::kSmartHostPassword, K::kSecret, "", "the smart host password"},
    {sn::kSmartHostTls, K::kChoice, "auto", "STARTTLS to the smart host: off, auto or required", 0, 0, "off|auto|required"},
    {sn::kSmartHostVerify, K::kBoolean, "1", "1: the smart host's certificate is verified"},
    {sn::kSmartHostCaFile, K::kPath, "", "the certificate authorities for the smart host; empty: the system's"},
    {sn::kSmartHostPlainAuth, K::kBoolean, "0", "1: AUTH without TLS allowed"},
    {sn::kDnsServer, K::kServerAddress, "", "the one DNS server of Delivery=mx; empty: the system's"},
    {sn::kSenderConnections, K::kInteger, "4", "connections of one sender", 1, 64},
    {sn::kSenderMaxAttempts, K::kInteger, "24", "attempts before a recipient fails", 1, 1000},
    {sn::kSenderRetrySeconds, K::kInteger, "60", "the first retry delay, doubled each time", 1, kDay},
    {sn::kSenderMaxRetrySeconds, K::kInteger, "3600", "the longest retry delay", 1, 7 * kDay},
    {sn::kSenderBatch, K::kInteger, "500", "due rows a sender reads at once", 1, 100000},
    {sn::kSenderTimeout, K::kInteger, "60", "seconds a sender waits for a reply", 1, 3600},
    {sn::kSenderLeaseSeconds, K::kInteger, "60", "seconds of a sender's campaign lease", 3, 3600},
    {sn::kMxPort, K::kInteger, "25", "the port of MX hosts", 1, 65535},
    {sn::kMxConnectionsPerDestination, K::kInteger, "10", "connections at once to one destination", 1, 1000},
    {sn::kMxMessagesPerConnection, K::kInteger, "100", "messages per connection to an MX host", 1, 1000000},
    {sn::kMxRatePerDestination, K::kRate, "0", "messages per second to one destination; 0: no limit", 0, 100000},
    {sn::kMxBackoffSeconds, K::kInteger, "300", "seconds a destination that said 421 is left alone", 0, 7 * kDay},
    {sn::kMxTls, K::kChoice, "may", "STARTTLS to MX hosts: may, off or verify", 0, 0, "may|off|verify"},
    {sn::kMxPolicyFile, K::kPath, "", "limits per destination, read over the MX settings"},
    {sn::kDkimKeyTable, K::kPath, "", "the DKIM key table; empty: nothing is signed"},
    {sn::kDkimFallbackDomain, K::kText, "", "the domain whose key signs mail of a From domain without one"},
    {sn::kDkimSignedHeaders, K::kText, "(the usual set)", "the header fields signed, separated by ':' or ','"},
    {sn::kDkimCanonicalization, K::kChoice, "relaxed/relaxed", "DKIM canonicalisation of header/body", 0, 0, "relaxed/relaxed|simple/simple|relaxed/simple|simple/relaxed"},
    {sn::kReplyClassFile, K::kPath, "", "the operator's reply class table, read before the shipped one"},
};
// clang-format on

std::string Lower(const std::string& text) {
    // Each byte goes through unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// Levenshtein distance computed with a single row. Before pass i, row[j] holds the distance
// between the first i-1 characters of a and the first j of b.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value at j-1, which the inner loop overwrites before it is
        // needed for the substitution step.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // The three candidates are deletion, insertion, and substitution costing 0 for equal
            // characters. For example, "smart hots" against "smart host" costs two substitutions,
            // so the result is 2.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::string Trim(const std::string& s) {
    // A line of only blanks yields an empty string instead of an npos-based substring.
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

bool ParseWhole(const std::string& text, long long& value) {
    // std::from_chars takes no leading blanks or '+' and fails on out-of-range values. Requiring
    // the whole text to be consumed rejects "12x" or "5 ".
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool IsPort(const std::string& text) {
    long long port = 0;
    // "0" is rejected, so a port is always 1 to 65535.
    return ParseWhole(text, port) && port >= 1 && port <= 65535;
}

// host:port, an IPv6 host in brackets.
bool IsHostPort(const std::string& text) {
    // Takes the last colon so a bracketed IPv6 host keeps its inner colons. A colon at position 0
    // means an empty host.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || !IsPort(text.substr(colon + 1))) return false;
    const std::string host = text.substr(0, colon);
    // The host is never empty here because colon > 0. "[::1]:25" passes because at least one
    // character sits between the brackets.
    if (host.front() == '[') return host.size() > 2 && host.back() == ']';
    // An unbracketed host containing a colon, as in "::1:25", is rejected along with any character
    // outside letters, digits, '.', '-' and '_'.
    return host.find(':') == std::string::npos &&
           std::all_of(host.begin(), host.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '.' || c == '-' || c == '_';
           });
}

// "a.b.c.d:port", each part of the address 0 to 255 in decimal.
bool IsIpv4Port(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || !IsPort(text.substr(colon + 1))) return false;
    // Splits the address on '.'. A part that is empty, longer than three characters, not wholly a
    // number, or above 255 fails at once.
    std::istringstream parts(text.substr(0, colon));
    std::string part;
    int count = 0;
    while (std::getline(parts, part, '.')) {
        int value = -1;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        if (part.empty() || part.size() > 3 || ec != std::errc() ||
            end != part.data() + part.size() || value > 255)
            return false;
        ++count;
    }
    // std::getline drops a trailing empty part, so "1.2.3.4.:25" yields four parts and is caught
    // only by the last-character check. When there are no parts, count == 4 fails first and
    // text[colon - 1] is never read.
    return count == 4 && text[colon - 1] != '.';
}

bool IsServerAddress(const std::string& text) {
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':' && c != '[' &&
            c != ']')
            return false;
    // Empty fails here; CheckSettingValue admits the empty value separately as "use the system's".
    return !text.empty();
}

std::string ChoicesText(const char* choices) {
    std::string text = choices;
    // Turns "off|auto|required" into "off,auto,required" for the error message.
    std::replace(text.begin(), text.end(), '|', ',');
    return text;
}

bool IsChoice(const char* choices, const std::string& value) {
    std::istringstream in(choices);
    std::string word;
    // Matches whole words, case-sensitively, so "Auto" is not one of "off|auto|required".
    while (std::getline(in, word, '|'))
        if (word == value) return true;
    return false;
}

}  // namespace

// A view over the static table, valid for the whole run, in the catalog's order.
std::span<const SettingInfo> SettingsCatalog() { return kCatalog; }

const SettingInfo* FindSetting(const std::string& name) {
    // Exact, case-sensitive match: "smart host" is not found, and a near miss goes to
    // NearestSettingName.
    for (const SettingInfo& info : kCatalog)
        if (name == info.name) return &info;
    return nullptr;
}

std::string NearestSettingName(const std::string& name) {
    const std::string lower = Lower(name);
    std::string best;
    size_t bestDistance = std::string::npos;
    // The strict < keeps the first of equally close names in catalog order.
    for (const SettingInfo& info : kCatalog) {
        const size_t distance = EditDistance(lower, Lower(info.name));
        if (distance < bestDistance) {
            bestDistance = distance;
            best = info.name;
        }
    }
    // A third of the name may differ: "Smart Hots" is "Smart Host", "Colour" is nothing.
    const size_t allowed = std::max<size_t>(2, name.size() / 3);
    return bestDistance <= allowed ? best : std::string();
}

// Returns an empty string when the value is acceptable. Otherwise it returns the tail of a
// sentence that the caller prefixes with the quoted setting name.
std::string CheckSettingValue(const SettingInfo& info, const std::string& value) {
    const std::string quoted = "\"" + value + "\"";
    switch (info.kind) {
        case K::kText:
        case K::kSecret:
        case K::kPath:
            // These kinds accept any text, empty included.
            return {};
        case K::kInteger: {
            long long number = 0;
            // Bounds are inclusive and come from the table. For example, SMTP Idle Timeout "0"
            // fails because its minimum is 1.
            if (ParseWhole(value, number) && number >= info.min && number <= info.max) return {};
            return "must be a whole number from " + std::to_string(info.min) + " to " +
                   std::to_string(info.max) + ", not " + quoted;
        }
        case K::kBoolean:
            // Only the exact strings count; "true" or "yes" are errors.
            if (value == "0" || value == "1") return {};
            return "must be 0 or 1, not " + quoted;
        case K::kRate: {
            double number = 0;
            // A rate may be fractional, as in "0.5", and is compared against the integer bounds
            // converted to double.
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
            if (ec == std::errc() && end == value.data() + value.size() && !value.empty() &&
                number >= static_cast<double>(info.min) && number <= static_cast<double>(info.max))
                return {};
            return "must be a number from " + std::to_string(info.min) + " to " +
                   std::to_string(info.max) + ", not " + quoted;
        }
        case K::kHostPort:
            // Unlike the listen address, an empty host:port is an error here.
            if (IsHostPort(value)) return {};
            return "must be host:port, not " + quoted;
        case K::kServerAddress:
            // Empty means the system's resolver, so it is accepted.
            if (value.empty() || IsServerAddress(value)) return {};
            return "must be an address or address:port, not " + quoted;
        case K::kListenAddress:
            // Empty turns the listener off, so it is accepted.
            if (value.empty() || IsHostPort(value)) return {};
            return "must be host:port (empty: off), not " + quoted;
        case K::kChoice:
            if (IsChoice(info.choices, value)) return {};
            return "must be one of " + ChoicesText(info.choices) + ", not " + quoted;
        case K::kObjectName:
            // Exactly one leading '/', with at least one character after it: "/KM4_X" passes,
            // while "/" and "/a/b" fail.
            if (value.size() > 1 && value.size() <= 250 && value[0] == '/' &&
                value.find('/', 1) == std::string::npos)
                return {};
            return "must be a name starting with '/' and holding no other '/', not " + quoted;
        case K::kSmtpListen:
            // Host names and IPv6 are refused; only a dotted IPv4 address with a port passes.
            if (IsIpv4Port(value)) return {};
            return "must be an IPv4 address and a port (127.0.0.1:2525), not " + quoted;
        case K::kNodeName:
            if (IsNodeName(value)) return {};
            return "must be 1 to 64 letters, digits, '.', '-' or '_', not " + quoted;
    }
    // Reached only by a kind the switch does not name, which is accepted.
    return {};
}

std::string ShownSettingValue(const SettingInfo& info, const std::string& value) {
    // An empty secret is shown as empty, so an unset password stays visible as unset.
    if (info.kind == K::kSecret && !value.empty()) return "(set)";
    return value;
}

std::vector<SettingsFinding> CheckSettingsText(const std::string& text) {
    std::vector<SettingsFinding> findings;
    std::map<std::string, int> seen;
    std::istringstream in(text);
    std::string raw;
    using Level = SettingsFinding::Level;
    // Lines are counted from 1, blank and comment lines included, so numbers match an editor's.
    // Trim also removes the '\r' of CRLF files.
    for (int number = 1; std::getline(in, raw); ++number) {
        const std::string line = Trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        const size_t eq = line.find('=');
        // The name ends at the first '=', so "A=b=c" sets A to "b=c". A line without '=', or like
        // "=5", has no name and is an error.
        const std::string name = eq == std::string::npos ? std::string() : Trim(line.substr(0, eq));
        if (name.empty()) {
            findings.push_back(
                {Level::kError, number,
                 "not a setting (Name=Value) nor a comment ('#' or ';'): \"" + line + "\""});
            continue;
        }
        const std::string value = Trim(line.substr(eq + 1));
        const SettingInfo* info = FindSetting(name);
        // An unknown name is only a warning, so it never appears in SettingsFileErrors and does
        // not stop a start.
        if (!info) {
            const std::string nearest = NearestSettingName(name);
            findings.push_back(
                {Level::kWarning, number,
                 "unknown setting \"" + name + "\", ignored" +
                     (nearest.empty() ? std::string() : " (did you mean \"" + nearest + "\"?)")});
            continue;
        }
        if (auto [it, fresh] = seen.emplace(name, number); !fresh) {
            findings.push_back({Level::kWarning, number,
                                "\"" + name + "\" is set again (first on line " +
                                    std::to_string(it->second) + "); the last one counts"});
            it->second = number;
        }
        if (std::string why = CheckSettingValue(*info, value); !why.empty())
            findings.push_back({Level::kError, number, "\"" + name + "\" " + why});
    }
    return findings;
}

std::vector<SettingsFinding> CheckSettingsFileAt(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {{SettingsFinding::Level::kError, 0,
                 std::string("cannot read the settings file: ") + std::strerror(errno)}};
    std::stringstream text;
    text << in.rdbuf();
    return CheckSettingsText(text.str());
}

bool HasSettingsError(const std::vector<SettingsFinding>& findings) {
    // Warnings alone never count as an error.
    return std::any_of(findings.begin(), findings.end(), [](const SettingsFinding& finding) {
        return finding.level == SettingsFinding::Level::kError;
    });
}

std::string FormatSettingsFinding(const std::string& path, const SettingsFinding& finding) {
    std::string text = path;
    // Gives "path:12: error: ..." for a line finding, and "path: error: ..." when the line is 0.
    if (finding.line > 0) text += ":" + std::to_string(finding.line);
    text += finding.level == SettingsFinding::Level::kError ? ": error: " : ": warning: ";
    return text + finding.text;
}

// Warnings are left out and errors are joined with "; ". The empty string means the file was
// readable and had no errors.
std::string SettingsFileErrors(const std::string& path) {
    std::string errors;
    for (const SettingsFinding& finding : CheckSettingsFileAt(path)) {
        if (finding.level != SettingsFinding::Level::kError) continue;
        if (!errors.empty()) errors += "; ";
        errors += FormatSettingsFinding(path, finding);
    }
    return errors;
}
