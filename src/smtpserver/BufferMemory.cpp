#include "smtpserver/BufferMemory.h"

#include <algorithm>

#include "platform/ProcessMemory.h"

namespace SmtpServer {

CBufferMemory::CBufferMemory(std::size_t boundBytes, ResidentBytes resident)
    : m_bound(boundBytes),
      m_resident(resident ? std::move(resident) : ResidentBytes(platform::ResidentSetBytes)) {}

std::size_t CBufferMemory::Held() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_held;
}

bool CBufferMemory::Change(std::size_t heldBefore, std::size_t heldAfter) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (heldAfter <= heldBefore) {
        m_held -= std::min(m_held, heldBefore - heldAfter);
        m_sampleMark = std::min(m_sampleMark, m_held + kSampleStep);
        return true;
    }
    const std::size_t held = m_held + (heldAfter - heldBefore);
    if (m_bound == 0) {
        m_held = held;
        return true;
    }
    // Read fresh, not a cached figure: the buffers can grow by hundreds of MB in the time a
    // cached one gets old, and the rest would then look smaller than it is.
    if (held >= m_sampleMark) {
        const std::size_t resident = m_resident();
        m_rest = resident > m_held ? resident - m_held : 0;
        m_sampleMark = held + kSampleStep;
    }
    if (m_rest >= m_bound || held > m_bound - m_rest) return false;
    m_held = held;
    return true;
}

}  // namespace SmtpServer
