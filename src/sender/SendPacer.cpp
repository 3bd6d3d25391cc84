/*
 * Hands out start times 1/perSecond apart from one shared m_next under a lock, so every thread
 * draws from the same sequence.
 */
#include "sender/SendPacer.h"

#include <algorithm>

CSendPacer::Clock::time_point CSendPacer::NextSlot() {
    Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_perSecond <= 0) return now;
    // At 4 per second, slots are 250 ms apart.
    auto interval = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / m_perSecond));
    // A pause does not save up slots for a burst later.
    Clock::time_point slot = std::max(now, m_next);
    m_next = slot + interval;
    return slot;
}

void CSendPacer::SetRate(double perSecond) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_perSecond = perSecond;
}
