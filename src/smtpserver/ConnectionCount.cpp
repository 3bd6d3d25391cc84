#include "smtpserver/ConnectionCount.h"

namespace SmtpServer {

namespace {
bool Reached(std::size_t count, int limit) {
    return limit > 0 && count >= static_cast<std::size_t>(limit);
}
}  // namespace

CConnectionCount::Verdict CConnectionCount::Admit(const std::string& address, int maxTotal,
                                                  int maxPerAddress,
                                                  std::unique_ptr<Ticket>& ticket) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (Reached(m_total, maxTotal)) return Verdict::TooMany;
    auto it = m_perAddress.find(address);
    if (it != m_perAddress.end() && Reached(it->second, maxPerAddress))
        return Verdict::TooManyFromAddress;
    ++m_total;
    ++m_perAddress[address];
    ticket = std::make_unique<Ticket>(*this, address);
    return Verdict::Admitted;
}

std::size_t CConnectionCount::Total() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_total;
}

void CConnectionCount::Release(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_lock);
    --m_total;
    auto it = m_perAddress.find(address);
    if (it != m_perAddress.end() && --it->second == 0) m_perAddress.erase(it);
}

}  // namespace SmtpServer
