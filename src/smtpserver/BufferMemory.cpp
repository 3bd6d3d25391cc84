#include "smtpserver/BufferMemory.h"

#include <algorithm>

#include "platform/ProcessMemory.h"

namespace SmtpServer {

CBufferMemory::CBufferMemory(std::size_t boundBytes, ResidentBytes resident)
    : m_bound(boundBytes),
      m_resident(resident ? std::move(resident) : ResidentBytes(platform::ResidentSetBytes)) {}

std::size_t CBufferMemory::Reserved() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_reserved;
}

bool CBufferMemory::Change(Usage before, Usage after) {
    std::lock_guard<std::mutex> lock(m_lock);
    const std::size_t used = m_used - std::min(m_used, before.used) + after.used;
    const std::size_t reserved =
        m_reserved - std::min(m_reserved, before.reserved) + after.reserved;
    if (after.reserved > before.reserved && m_bound != 0) {
        // Read fresh, not a cached figure: the buffers can grow by hundreds of MB in the time
        // a cached one gets old, and the rest would then look smaller than it is. The rest is
        // what is resident besides the bytes written into buffers (a capacity not yet written
        // is not resident yet).
        if (reserved >= m_sampleMark) {
            const std::size_t resident = m_resident();
            m_rest = resident > m_used ? resident - m_used : 0;
            m_sampleMark = reserved + kSampleStep;
        }
        if (m_rest >= m_bound || reserved > m_bound - m_rest) return false;
    }
    m_used = used;
    m_reserved = reserved;
    m_sampleMark = std::min(m_sampleMark, m_reserved + kSampleStep);
    return true;
}

}  // namespace SmtpServer
