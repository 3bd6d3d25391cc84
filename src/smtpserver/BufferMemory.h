#pragma once
#include <cstddef>
#include <functional>
#include <mutex>

namespace SmtpServer {

// The memory the connections hold in their input buffers (bodies being received), shared by
// every connection. A buffer may grow only while the rest of the process (the resident set
// less the buffers) and the buffers together stay within the bound, so that many large bodies
// arriving at once cannot take the process past it.
class CBufferMemory {
public:
    // How the resident set is read; the process's own by default.
    using ResidentBytes = std::function<std::size_t()>;
    // The resident set is read again after the buffers have grown by this much.
    static constexpr std::size_t kSampleStep = 1024 * 1024;

    explicit CBufferMemory(std::size_t boundBytes, ResidentBytes resident = {});

    // Takes the change of one buffer from heldBefore to heldAfter bytes. A growth that would
    // pass the bound is not taken: false, and the buffer counts as holding heldBefore.
    bool Change(std::size_t heldBefore, std::size_t heldAfter);
    std::size_t Held() const;

private:
    const std::size_t m_bound;  // 0: no bound
    const ResidentBytes m_resident;
    mutable std::mutex m_lock;
    std::size_t m_held = 0;
    // The rest of the process at the last reading, and the held figure that asks for the next.
    std::size_t m_rest = 0;
    std::size_t m_sampleMark = 0;
};

}  // namespace SmtpServer
