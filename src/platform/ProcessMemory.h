#pragma once
#include <cstddef>

namespace platform {

// Resident set size of this process in bytes (from /proc/self/statm); 0 when unknown.
std::size_t ResidentSetBytes();

// The same figure, read again at most every 100 ms: callers that check it for every new
// connection would otherwise open and parse a /proc file thousands of times a second.
std::size_t RecentResidentSetBytes();

}  // namespace platform

namespace platform {

// The soft limit of open descriptors of this process (RLIMIT_NOFILE); 0 when unlimited or
// unknown.
std::size_t DescriptorLimit();

}  // namespace platform
