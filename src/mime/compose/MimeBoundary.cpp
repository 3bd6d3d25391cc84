#include "mime/compose/MimeBoundary.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

namespace mime {

int NextBoundaryNumber() {
    // Unsigned, so that the count wraps instead of overflowing after 2^31 boundaries.
    static std::atomic<unsigned> counter{0};
    return static_cast<int>(counter.fetch_add(1) + 1u);
}

std::string FormatBoundary(int number, int processId, std::time_t now) {
    char text[64];
    snprintf(text, sizeof text, "%s_%d.%d.%d", "NextPart_", number, processId,
             static_cast<int>(static_cast<uint32_t>(now)));
    return text;
}

}  // namespace mime
