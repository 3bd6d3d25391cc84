/*
 * Admit checks three counts under one lock: the total, the exact address string and the address's
 * network. It increments all three only when none has reached its limit, and it hands out a Ticket
 * whose destructor calls Release to take them back. Per-key counts are erased when they reach
 * zero, so the maps hold only keys with live connections.
 */
#include "smtpserver/ConnectionCount.h"

#include <boost/asio/ip/address.hpp>

namespace SmtpServer {

namespace {
// A limit of 0 or less is never reached.
bool Reached(std::size_t count, int limit) {
    return limit > 0 && count >= static_cast<std::size_t>(limit);
}

std::size_t CountOf(const std::map<std::string, std::size_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

void Drop(std::map<std::string, std::size_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}
}  // namespace

// 2001:db8:1:2:3:4:5:6 keeps its first 8 bytes and becomes "2001:db8:1:2::/64". A string that does
// not parse is its own network.
std::string CConnectionCount::NetworkOf(const std::string& address) {
    boost::system::error_code error;
    const auto parsed = boost::asio::ip::make_address(address, error);
    if (error) return address;
    if (parsed.is_v4()) {
        auto bytes = parsed.to_v4().to_bytes();
        return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." +
               std::to_string(bytes[2]);
    }
    auto bytes = parsed.to_v6().to_bytes();
    for (std::size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

CConnectionCount::Verdict CConnectionCount::Admit(const std::string& address, const Limits& limits,
                                                  std::unique_ptr<Ticket>& ticket) {
    // Parsed before taking the lock, so the lock covers only the counting.
    const std::string network = NetworkOf(address);
    std::lock_guard<std::mutex> lock(m_lock);
    // The order of the checks decides the verdict: when both the total and the address limit are
    // reached, the answer is TooMany.
    if (Reached(m_total, limits.total)) return Verdict::TooMany;
    if (Reached(CountOf(m_perAddress, address), limits.perAddress))
        return Verdict::TooManyFromAddress;
    if (Reached(CountOf(m_perNetwork, network), limits.perNetwork))
        return Verdict::TooManyFromNetwork;
    ++m_total;
    ++m_perAddress[address];
    ++m_perNetwork[network];
    ticket = std::make_unique<Ticket>(*this, address, network);
    return Verdict::Admitted;
}

std::size_t CConnectionCount::Total() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_total;
}

void CConnectionCount::Release(const std::string& address, const std::string& network) {
    std::lock_guard<std::mutex> lock(m_lock);
    // Assumes a matching Admit, which holds because only Admit creates a Ticket.
    --m_total;
    Drop(m_perAddress, address);
    Drop(m_perNetwork, network);
}

}  // namespace SmtpServer
