#pragma once
#include <cstddef>

namespace platform {

// Resident set size of this process in bytes (from /proc/self/statm); 0 when unknown.
std::size_t ResidentSetBytes();

}  // namespace platform

namespace platform {

// The soft limit of open descriptors of this process (RLIMIT_NOFILE); 0 when unlimited or
// unknown.
std::size_t DescriptorLimit();

}  // namespace platform
