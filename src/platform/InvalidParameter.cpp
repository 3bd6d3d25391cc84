/*
 * Keeps one process-wide handler and context under a mutex; BoundedAssign reports through them
 * when a copy would exceed its limit.
 */
#include "platform/InvalidParameter.h"

#include <mutex>

namespace platform {

namespace {
std::mutex g_lock;
InvalidParameterHandler g_handler = nullptr;
void* g_context = nullptr;
}  // namespace

void SetInvalidParameterHandler(InvalidParameterHandler handler, void* context) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_handler = handler;
    g_context = context;
}

void ReportInvalidParameter() {
    InvalidParameterHandler handler;
    void* context;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        // Handler and context are copied together, so a concurrent Set never pairs one handler
        // with another's context.
        handler = g_handler;
        context = g_context;
    }
    // Called outside the lock: the handler writes a log line, which may report again.
    if (handler) handler(context);
}

bool BoundedAssign(std::string& dst, std::string_view src, std::size_t maxChars) {
    // A source of exactly maxChars characters still fits.
    if (src.size() > maxChars) {
        dst.clear();
        ReportInvalidParameter();
        return false;
    }
    dst.assign(src);
    return true;
}

}  // namespace platform
