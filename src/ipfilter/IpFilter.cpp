/*
 * Parses and holds an IPv4 address list and answers whether an address is on it. SplitEntries cuts
 * the text into entries. LoadList replaces the list through AddAddress, AddMask and AddRange,
 * while ListError runs the same split to report the first entry that would be skipped. Entries are
 * stored in three parallel fixed arrays up to m_count, masks in network byte order and ranges in
 * host order. Each read or write of them takes m_lock.
 */
#include "ipfilter/IpFilter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <vector>

namespace {

// Entries are ";"-separated; an entry that begins with a double quote runs to the next quote.
std::vector<std::string> SplitEntries(std::string_view text) {
    // Runs of ';' are skipped, so empty unquoted entries never appear; a quote with no closing
    // quote runs to the end of the text.
    std::vector<std::string> entries;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ';') ++i;
        if (i >= text.size()) break;
        if (text[i] == '"') {
            size_t end = text.find('"', i + 1);
            if (end == std::string_view::npos) end = text.size();
            entries.emplace_back(text.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            size_t end = text.find(';', i);
            if (end == std::string_view::npos) end = text.size();
            entries.emplace_back(text.substr(i, end - i));
            i = end;
        }
    }
    return entries;
}

// The two comma-separated values of a b or c entry; a third value is ignored.
bool SplitPair(const std::string& rest, std::string& first, std::string& second) {
    size_t comma = rest.find(',');
    if (comma == std::string::npos) return false;
    first = rest.substr(0, comma);
    size_t end = rest.find(',', comma + 1);
    second = rest.substr(comma + 1, end == std::string::npos ? std::string::npos : end - comma - 1);
    if (first.empty() || second.empty()) return false;
    return first.size() <= 15 && second.size() <= 15;
}

}  // namespace

uint32_t CIpFilter::ParseAddress(const std::string& text) { return inet_addr(text.c_str()); }

void CIpFilter::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_count = 0;
}

int CIpFilter::Count() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_count;
}

void CIpFilter::LoadList(std::string_view listText) {
    // Clears first so a reload replaces the list. Entries the Add methods refuse, because they are
    // unreadable or past kMaxEntries, are dropped without a report.
    Clear();
    for (const std::string& entry : SplitEntries(listText)) {
        if (entry.size() > 255) break;  // an over-long entry ends the loading
        if (entry.empty()) continue;    // an empty quoted entry ("") adds nothing
        const std::string rest = entry.substr(1);
        std::string first, second;
        switch (entry[0]) {
            case 'a':
                AddAddress(rest);
                break;
            case 'b':
                if (SplitPair(rest, first, second)) AddMask(first, second);
                break;
            case 'c':
                if (SplitPair(rest, first, second)) AddRange(first, second);
                break;
            default:
                break;
        }
    }
}

std::string CIpFilter::ListError(std::string_view listText) {
    const std::vector<std::string> entries = SplitEntries(listText);
    // The count is checked before any entry, on the split entries themselves.
    if (entries.size() > static_cast<size_t>(kMaxEntries))
        return "more than " + std::to_string(kMaxEntries) + " entries";
    auto readable = [](const std::string& address) {
        // inet_addr cannot tell the all-ones mask from an error.
        return address.size() <= 15 &&
               (address == "255.255.255.255" || ParseAddress(address) != INADDR_NONE);
    };
    for (const std::string& entry : entries) {
        if (entry.empty()) continue;
        // Error texts quote at most the first 40 characters of the entry.
        const std::string quoted = "\"" + entry.substr(0, 40) + "\"";
        if (entry.size() > 255) return "the entry " + quoted + "... is longer than 255 characters";
        const std::string rest = entry.substr(1);
        std::string first, second;
        switch (entry[0]) {
            case 'a':
                if (!readable(rest))
                    return "the entry " + quoted + " is no IPv4 address after \"a\"";
                break;
            case 'b':
            case 'c':
                if (!SplitPair(rest, first, second) || !readable(first) || !readable(second))
                    return "the entry " + quoted + " needs two IPv4 addresses separated by \",\"";
                break;
            // Where LoadList skips an unknown kind, this reports it as the error.
            default:
                return "the entry " + quoted +
                       " must begin with a (address), b (address,mask) or c (lowest,highest)";
        }
    }
    return {};
}

bool CIpFilter::AddAddress(const std::string& address) {
    uint32_t addr = ParseAddress(address);
    std::lock_guard<std::mutex> lock(m_lock);
    if (addr == INADDR_NONE || m_count >= kMaxEntries) return false;
    uint32_t mask = 0;
    auto* a = reinterpret_cast<const unsigned char*>(&addr);
    auto* m = reinterpret_cast<unsigned char*>(&mask);
    for (int i = 0; i < 4; ++i) m[i] = a[i] ? 0xFF : 0;
    m_kinds[m_count] = kMask;
    m_first[m_count] = addr;
    m_second[m_count] = mask;
    ++m_count;
    return true;
}

bool CIpFilter::AddMask(const std::string& address, const std::string& mask) {
    uint32_t addr = ParseAddress(address);
    uint32_t msk = ParseAddress(mask);
    std::lock_guard<std::mutex> lock(m_lock);
    if (addr == INADDR_NONE || msk == INADDR_NONE || m_count >= kMaxEntries) return false;
    m_kinds[m_count] = kMask;
    m_first[m_count] = addr;
    m_second[m_count] = msk;
    ++m_count;
    return true;
}

bool CIpFilter::AddRange(const std::string& lowest, const std::string& highest) {
    uint32_t low = ParseAddress(lowest);
    uint32_t high = ntohl(ParseAddress(highest));
    std::lock_guard<std::mutex> lock(m_lock);
    if (low == INADDR_NONE || m_count >= kMaxEntries) return false;
    m_kinds[m_count] = kRange;
    m_first[m_count] = ntohl(low);
    m_second[m_count] = high;
    ++m_count;
    return true;
}

bool CIpFilter::IsListed(const std::string& address) const {
    uint32_t addr = ParseAddress(address);
    // Masks are compared in network order and ranges in host order, so both forms are kept. The
    // search is linear in load order, and the first matching entry ends it.
    uint32_t hostOrder = ntohl(addr);
    std::lock_guard<std::mutex> lock(m_lock);
    for (int i = 0; i < m_count; ++i) {
        if (m_kinds[i] == kMask) {
            if ((addr & m_second[i]) == (m_first[i] & m_second[i])) return true;
        } else if (hostOrder >= m_first[i] && hostOrder <= m_second[i]) {
            return true;
        }
    }
    return false;
}

bool IsPeerAdmitted(const CIpFilter& filter, int listen, const std::string& peerAddress) {
    bool listed = filter.IsListed(peerAddress);
    // Any nonzero listen selects allow-list mode.
    return listen != 0 ? listed : !listed;
}
