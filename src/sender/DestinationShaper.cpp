/*
 * Rations each destination's sessions and message starts across a campaign's delivery threads,
 * with one mutex guarding the per-destination counters and the deque of parked sessions. A thread
 * calls Acquire, then either uses the session it is handed or opens one in the granted slot, and
 * afterwards returns the slot by Park (session kept for reuse) or Release (session gone), while
 * ReserveStart spaces out message starts. Paths that take sessions out of the deque collect them
 * in an Ending vector, so their destructors run once the lock is dropped. Park, Release, Suspend
 * and CloseAll notify m_changed so that threads waiting in Acquire look again.
 */
#include "sender/DestinationShaper.h"

#include <algorithm>
#include <thread>

void CSteadyShaperClock::SleepUntil(Clock::time_point when) { std::this_thread::sleep_until(when); }

CDestinationShaper::CDestinationShaper(IShaperClock& clock, Options options)
    : m_clock(clock), m_options(options) {}

// Parked sessions still held when the shaper goes are ended here, before the map and the deque are
// torn down.
CDestinationShaper::~CDestinationShaper() { CloseAll(); }

void CDestinationShaper::EndStale(Clock::time_point now, Ending& ending) {
    // The deque is in parking order, so the loop stops at the first session that is neither over
    // the count nor idle too long, and each ended session gives up its slot; with maxParked 64 and
    // 65 parked, only the front one ends.
    while (!m_parked.empty() && (m_parked.size() > m_options.maxParked ||
                                 now - m_parked.front().since >= m_options.parkedIdle)) {
        --m_destinations[m_parked.front().destination].open;
        ending.push_back(std::move(m_parked.front().session));
        m_parked.pop_front();
    }
}

void CDestinationShaper::EndParked(const std::string& destination, Ending& ending) {
    // Every parked session of the destination ends, whatever its kind, and each frees its slot.
    for (auto it = m_parked.begin(); it != m_parked.end();) {
        if (it->destination != destination) {
            ++it;
            continue;
        }
        --m_destinations[destination].open;
        ending.push_back(std::move(it->session));
        it = m_parked.erase(it);
    }
}

std::unique_ptr<CParkedSession> CDestinationShaper::TakeParked(const std::string& destination,
                                                               const std::string& kind) {
    // The most recently parked first: the one least likely to have been dropped by the host.
    for (auto it = m_parked.rbegin(); it != m_parked.rend(); ++it) {
        if (it->destination != destination || it->kind != kind) continue;
        std::unique_ptr<CParkedSession> session = std::move(it->session);
        // The base() of a reverse iterator points one past its element, so std::next(it).base() is
        // the forward iterator to the element itself.
        m_parked.erase(std::next(it).base());
        return session;
    }
    return nullptr;
}

CDestinationShaper::Grant CDestinationShaper::Acquire(const std::string& destination,
                                                      const std::string& kind,
                                                      const DestinationLimits& limits) {
    Grant grant;
    Ending ending;
    {
        std::unique_lock<std::mutex> lock(m_lock);
        // The wait limit is counted on the steady clock from the first try, so passes woken
        // without a slot do not extend it.
        const auto deadline = std::chrono::steady_clock::now() + m_options.slotWait;
        for (;;) {
            // Each pass reads the time again and ends stale parked sessions first, because their
            // slots count against the limit checked below.
            const Clock::time_point now = m_clock.Now();
            EndStale(now, ending);
            Destination& d = m_destinations[destination];
            // A suspension is checked before parked sessions, so nothing for a suspended
            // destination is handed out, not even a parked session of the right kind.
            if (now < d.suspendedUntil) {
                grant.status = Grant::Status::Suspended;
                grant.until = d.suspendedUntil;
                grant.reason = d.suspendReason;
                break;
            }
            if ((grant.session = TakeParked(destination, kind))) {
                grant.status = Grant::Status::Reuse;
                break;
            }
            // Example: connections 2, one session in use and one parked of kind "verify", a caller
            // wanting "may": the parked one is ended (open 2 to 1) and the code below takes the
            // freed slot (back to 2), returning Open; only the longest parked session of the
            // destination goes.
            if (d.open >= limits.connections) {
                // A parked session of another kind gives its slot up to this one.
                const size_t before = ending.size();
                for (auto it = m_parked.begin(); it != m_parked.end(); ++it) {
                    if (it->destination != destination) continue;
                    --d.open;
                    ending.push_back(std::move(it->session));
                    m_parked.erase(it);
                    break;
                }
                if (ending.size() == before) {
                    // Busy is given only once the real time has passed the deadline; a
                    // notification or a spurious wakeup goes round the loop again, rechecking
                    // suspension, parked sessions and the count.
                    if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout &&
                        std::chrono::steady_clock::now() >= deadline) {
                        grant.status = Grant::Status::Busy;
                        break;
                    }
                    continue;
                }
            }
            // Reached with a free slot, or after one was freed above; the slot is counted now,
            // before the caller connects.
            ++d.open;
            grant.status = Grant::Status::Open;
            break;
        }
    }
    ending.clear();  // the sessions end (QUIT) outside the lock
    return grant;
}

void CDestinationShaper::Park(const std::string& destination, const std::string& kind,
                              std::unique_ptr<CParkedSession> session) {
    Ending ending;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        const Clock::time_point now = m_clock.Now();
        // A session parked back into a suspended destination is ended instead and its slot
        // returned, since Suspend empties that destination's parked sessions.
        if (now < m_destinations[destination].suspendedUntil) {
            --m_destinations[destination].open;
            ending.push_back(std::move(session));
        } else {
            m_parked.push_back(Parked{destination, kind, std::move(session), now});
        }
        // Parking can push the count over maxParked, in which case the longest parked session
        // ends.
        EndStale(now, ending);
    }
    m_changed.notify_all();
}

void CDestinationShaper::Release(const std::string& destination) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        --m_destinations[destination].open;
    }
    m_changed.notify_all();
}

void CDestinationShaper::Suspend(const std::string& destination, const DestinationLimits& limits,
                                 const std::string& reason) {
    Ending ending;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        Destination& d = m_destinations[destination];
        const Clock::time_point until = m_clock.Now() + std::chrono::seconds(limits.backoffSeconds);
        // A suspension is only ever lengthened: at T with backoff 300 it runs to T+300, and a
        // second call at T+10 with backoff 60 leaves T+300 and the first reason.
        if (until > d.suspendedUntil) {
            d.suspendedUntil = until;
            d.suspendReason = reason;
        }
        EndParked(destination, ending);
    }
    // Threads waiting for a slot of the destination learn that it is suspended.
    m_changed.notify_all();
}

bool CDestinationShaper::ReserveStart(const std::string& destination,
                                      const DestinationLimits& limits, Clock::time_point& when) {
    const Clock::time_point now = m_clock.Now();
    // A rate of zero or less sets no limit: the start is now and nothing is recorded for the
    // destination.
    if (limits.ratePerSecond <= 0) {
        when = now;
        return true;
    }
    // Example: a rate of 4 per second gives an interval of 250 ms, so three calls at the same
    // moment get now, now+250 ms and now+500 ms.
    const auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / limits.ratePerSecond));
    std::lock_guard<std::mutex> lock(m_lock);
    Destination& d = m_destinations[destination];
    // A bucket of one token: an idle destination saves up no burst.
    const Clock::time_point slot = std::max(now, d.nextStart);
    // Checked before nextStart moves, so a refused start leaves the destination's schedule as it
    // was.
    if (slot - now > m_options.rateWait) return false;
    d.nextStart = slot + interval;
    when = slot;
    return true;
}

void CDestinationShaper::CloseAll() {
    Ending ending;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Only parked sessions are counted down here; sessions in use keep their slots until their
        // threads Park or Release them.
        for (Parked& p : m_parked) {
            --m_destinations[p.destination].open;
            ending.push_back(std::move(p.session));
        }
        m_parked.clear();
    }
    m_changed.notify_all();
}

int CDestinationShaper::OpenSessions(const std::string& destination) {
    std::lock_guard<std::mutex> lock(m_lock);
    // find rather than operator[], so asking about an unknown destination adds no entry.
    auto it = m_destinations.find(destination);
    return it == m_destinations.end() ? 0 : it->second.open;
}
