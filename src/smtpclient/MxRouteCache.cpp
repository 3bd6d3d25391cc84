// The cache of MX routes (declared with the resolver in MxResolver.h).
#include <algorithm>

#include "smtpclient/MxResolver.h"

namespace smtpclient {

namespace {

// Expired entries are dropped now and then, so that a campaign to many domains does not
// keep every answer it ever got.
constexpr size_t kSweepEvery = 1024;

// Letter case and a final dot make no other domain.
std::string CacheKey(const std::string& domain) {
    std::string key = domain;
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!key.empty() && key.back() == '.') key.pop_back();
    return key;
}

}  // namespace

CMxRouteCache::CMxRouteCache(CMxResolver& resolver, MxCacheLimits limits, Now now)
    : m_resolver(resolver), m_limits(limits), m_now(std::move(now)) {}

std::chrono::seconds CMxRouteCache::KeepFor(const MxRoute& route) const {
    if (route.status == MxRoute::Status::TryLater) return m_limits.tryLater;
    return std::clamp(route.ttl, m_limits.shortest, m_limits.longest);
}

void CMxRouteCache::ForgetExpired(Clock::time_point now) {
    for (auto it = m_entries.begin(); it != m_entries.end();)
        it = it->second.expires <= now ? m_entries.erase(it) : std::next(it);
    m_addedSinceSweep = 0;
}

MxRoute CMxRouteCache::Lookup(const std::string& domain) {
    std::string key = CacheKey(domain);
    std::promise<MxRoute> promise;
    {
        std::unique_lock lock(m_lock);
        auto now = m_now();
        auto it = m_entries.find(key);
        if (it != m_entries.end() && now < it->second.expires) {
            auto route = it->second.route;
            lock.unlock();
            return route.get();
        }
        m_entries[key] = Entry{promise.get_future().share(), Clock::time_point::max()};
        if (++m_addedSinceSweep >= kSweepEvery) ForgetExpired(now);
    }
    MxRoute route;
    try {
        route = m_resolver.Resolve(domain);
    } catch (...) {
        {
            std::lock_guard lock(m_lock);
            m_entries.erase(key);
        }
        promise.set_exception(std::current_exception());
        throw;
    }
    promise.set_value(route);
    std::lock_guard lock(m_lock);
    if (auto it = m_entries.find(key); it != m_entries.end())
        it->second.expires = m_now() + KeepFor(route);
    return route;
}

}  // namespace smtpclient
