#pragma once
#include <cstddef>
#include <functional>
#include <mutex>

namespace SmtpServer {

// The memory the connections hold in their input buffers (bodies being received, and the
// relay's copies of bodies until they are stored), shared by every connection. A buffer may
// grow only while the rest of the process and every buffer's whole capacity together stay
// within the bound, so that many large bodies arriving at once cannot take the process past it.
class CBufferMemory {
public:
    // What one buffer holds: its capacity, which may become resident at any time, and the
    // bytes written into it, which are resident now.
    struct Usage {
        std::size_t reserved = 0;
        std::size_t used = 0;
    };
    // How the resident set is read; the process's own by default.
    using ResidentBytes = std::function<std::size_t()>;
    // The resident set is read again after the reservations have grown by this much.
    static constexpr std::size_t kSampleStep = 1024 * 1024;

    explicit CBufferMemory(std::size_t boundBytes, ResidentBytes resident = {});

    // Takes the change of one buffer from before to after. A growth of its reservation that
    // would pass the bound is not taken: false, and the buffer counts as holding before.
    bool Change(Usage before, Usage after);
    std::size_t Reserved() const;

private:
    const std::size_t m_bound;  // 0: no bound
    const ResidentBytes m_resident;
    mutable std::mutex m_lock;
    std::size_t m_reserved = 0;
    std::size_t m_used = 0;
    // The rest of the process at the last reading, and the reservation that asks for the next.
    std::size_t m_rest = 0;
    std::size_t m_sampleMark = 0;
};

}  // namespace SmtpServer
