#pragma once
#include <chrono>

namespace platform {

// Processor time (user and system) used so far by this process and by its ended children,
// for the benchmarks' CPU figures.
std::chrono::nanoseconds CpuTimeWithChildren();

}  // namespace platform
