#include "platform/InvalidParameter.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<InvalidParameterHandler> g_handler{nullptr};
}

void SetInvalidParameterHandler(InvalidParameterHandler handler) { g_handler.store(handler); }

void ReportInvalidParameter() {
    if (auto handler = g_handler.load()) handler();
}

bool BoundedAssign(std::string& dst, std::string_view src, std::size_t maxChars) {
    if (src.size() > maxChars) {
        dst.clear();
        ReportInvalidParameter();
        return false;
    }
    dst.assign(src);
    return true;
}

}  // namespace platform
