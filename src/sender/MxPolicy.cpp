/*
 * Reads the MX policy file into two tables, exact recipient domains and MX host suffixes (kept
 * with their leading dot), both lowercased, and answers For queries from them. Parse cuts the text
 * into lines and ParseLine checks each line as a whole, stopping at the first error; lines
 * accepted before it stay in the tables. An entry records only the keys its line names, with -1
 * for the rest, and Apply lays it over the defaults when For picks it.
 */
#include "sender/MxPolicy.h"

#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

namespace {

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Splits on spaces and tabs only; runs of them give no empty words.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

// Letters, digits, '-' and '.', no empty label: a domain as DNS names it, in ASCII.
bool IsDomainName(std::string_view name) {
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.')
        return false;
    // Starting from '.', a dot right after another dot is refused, so no label is empty; leading
    // and trailing dots are refused above.
    char previous = '.';
    for (char c : name) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
        if (!ok || (c == '.' && previous == '.')) return false;
        previous = c;
    }
    return true;
}

bool ParseWhole(std::string_view text, int min, int max, int& value) {
    int parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The whole text must be the number, so "12x" and "" fail, as does any value outside min to
    // max.
    if (ec != std::errc() || end != text.data() + text.size() || parsed < min || parsed > max)
        return false;
    value = parsed;
    return true;
}

bool ParseRate(std::string_view text, double& value) {
    double parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // !(parsed >= 0) refuses NaN as well as negatives, and the upper bound refuses infinity.
    if (ec != std::errc() || end != text.data() + text.size() || !(parsed >= 0) || parsed > 100000)
        return false;
    value = parsed;
    return true;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

bool ParseMxTls(std::string_view text, MxTls& tls) {
    if (text == "off")
        tls = MxTls::Off;
    else if (text == "may")
        tls = MxTls::May;
    else if (text == "verify")
        tls = MxTls::Verify;
    else
        return false;
    return true;
}

const char* MxTlsName(MxTls tls) {
    switch (tls) {
        case MxTls::Off:
            return "off";
        case MxTls::Verify:
            return "verify";
        // May, and any value outside the enumeration, leave the switch and give "may".
        case MxTls::May:
            break;
    }
    return "may";
}

bool CMxPolicy::ParseLine(std::string_view line, std::string& error) {
    // The comment is cut before the carriage return is looked for, so a CRLF line with a trailing
    // comment still parses.
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> words = Words(line);
    if (words.empty()) return true;
    const std::string name = Lower(words.front());
    // The name is lowercased before it is checked and stored, so "Example.COM" and "example.com"
    // are one entry and count as a repeat.
    const bool suffix = name.front() == '.';
    if (!IsDomainName(suffix ? std::string_view(name).substr(1) : std::string_view(name))) {
        error = "\"" + name + "\" is no domain or .suffix";
        return false;
    }
    auto& table = suffix ? m_suffixes : m_domains;
    // Each table is checked on its own: "example.net" and ".example.net" may both be named.
    if (table.count(name) != 0) {
        error = "\"" + name + "\" is named twice";
        return false;
    }
    if (words.size() == 1) {
        error = "\"" + name + "\" sets nothing (key=value expected)";
        return false;
    }
    Override o;
    // A key named twice on one line keeps its last value.
    for (size_t i = 1; i < words.size(); ++i) {
        std::string_view word = words[i];
        size_t equals = word.find('=');
        std::string_view key = word.substr(0, equals);
        std::string_view value =
            equals == std::string_view::npos ? std::string_view() : word.substr(equals + 1);
        // A word without '=' fails every key branch and ends in the key-list error below.
        bool ok = equals != std::string_view::npos;
        if (ok && key == "connections") {
            ok = ParseWhole(value, 1, 1000, o.connections);
        } else if (ok && key == "messages") {
            ok = ParseWhole(value, 1, 1000000, o.messagesPerConnection);
        } else if (ok && key == "rate") {
            ok = ParseRate(value, o.ratePerSecond);
        } else if (ok && key == "backoff") {
            ok = ParseWhole(value, 0, 7 * 86400, o.backoffSeconds);
        } else if (ok && key == "tls") {
            MxTls tls;
            ok = ParseMxTls(value, tls);
            if (ok) o.tls = static_cast<int>(tls);
        } else {
            error = "\"" + std::string(word) +
                    "\": the keys are connections, messages, rate, backoff and tls";
            return false;
        }
        if (!ok) {
            // The key picks the hint; "messages" takes the last branch.
            error = "\"" + std::string(word) + "\": " + std::string(key) +
                    (key == "tls"           ? " is off, may or verify"
                     : key == "rate"        ? " is a number of messages per second, 0 for none"
                     : key == "backoff"     ? " is a whole number of seconds"
                     : key == "connections" ? " is a whole number from 1 to 1000"
                                            : " is a whole number from 1");
            return false;
        }
    }
    table.emplace(name, o);
    return true;
}

bool CMxPolicy::Parse(std::string_view text, const std::string& fileName, std::string& error) {
    int number = 0;
    while (!text.empty()) {
        // Lines are counted from 1; text ending in '\n' adds no empty last line, since the loop
        // stops once nothing remains.
        ++number;
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::string why;
        if (!ParseLine(line, why)) {
            error = fileName + ":" + std::to_string(number) + ": " + why;
            return false;
        }
    }
    return true;
}

bool CMxPolicy::LoadFile(const std::string& path, std::string& error) {
    // Binary mode leaves carriage returns in the text; ParseLine strips them.
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read the MX policy file " + path;
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    return Parse(text.str(), path, error);
}

DestinationLimits CMxPolicy::Apply(const Override& o) const {
    DestinationLimits limits = m_defaults;
    // An override holds -1 for each key its line left out, so only named keys replace the
    // defaults; backoff=0 and rate=0 do replace them.
    if (o.connections >= 0) limits.connections = o.connections;
    if (o.messagesPerConnection >= 0) limits.messagesPerConnection = o.messagesPerConnection;
    if (o.ratePerSecond >= 0) limits.ratePerSecond = o.ratePerSecond;
    if (o.backoffSeconds >= 0) limits.backoffSeconds = o.backoffSeconds;
    if (o.tls >= 0) limits.tls = static_cast<MxTls>(o.tls);
    return limits;
}

DestinationLimits CMxPolicy::For(const std::string& domain,
                                 const std::vector<std::string>& mxHosts) const {
    // An exact domain line beats any suffix, whatever the MX hosts.
    if (auto exact = m_domains.find(Lower(domain)); exact != m_domains.end())
        return Apply(exact->second);
    for (const std::string& host : mxHosts) {
        // The leading dot makes a suffix match only at a label boundary: ".mail.example.net"
        // matches hosts "mx1.mail.example.net" and "mail.example.net" but not "xmail.example.net".
        std::string name = "." + Lower(host);
        if (name.back() == '.') name.pop_back();  // a name as DNS spells it, root and all
        const Override* best = nullptr;
        size_t bestLength = 0;
        for (const auto& [suffix, o] : m_suffixes) {
            if (suffix.size() > bestLength && EndsWith(name, suffix)) {
                best = &o;
                bestLength = suffix.size();
            }
        }
        // The first host in mxHosts that any suffix matches decides; later hosts are not looked
        // at.
        if (best) return Apply(*best);
    }
    // With no exact line and no matching suffix, the defaults apply unchanged.
    return m_defaults;
}
