#pragma once
#include <cstddef>

namespace platform {

// Resident set size of this process in bytes (from /proc/self/statm); 0 when unknown.
std::size_t ResidentSetBytes();

}  // namespace platform
