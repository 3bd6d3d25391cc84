/*
 * Reports resources of this process from the kernel: the resident size read from /proc/self/statm,
 * a shared copy of it read again at most every 100 ms, and the soft limit of open descriptors.
 */
#include "platform/ProcessMemory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace platform {

std::size_t ResidentSetBytes() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    if (n != 2) return 0;
    // statm counts pages and its second field is the resident pages, so 1000 pages at a 4096-byte
    // page give 4096000 bytes.
    return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t RecentResidentSetBytes() {
    static std::atomic<long long> s_sampledAt{-1};
    static std::atomic<std::size_t> s_bytes{0};
    constexpr long long kMaxAgeMs = 100;
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    // -1 marks that no sample exists yet, so the first caller to win the exchange reads the file.
    long long sampledAt = s_sampledAt.load(std::memory_order_acquire);
    // One caller refreshes the sample; the others meanwhile use the previous figure.
    if ((sampledAt < 0 || now - sampledAt >= kMaxAgeMs) &&
        s_sampledAt.compare_exchange_strong(sampledAt, now, std::memory_order_acq_rel)) {
        s_bytes.store(ResidentSetBytes(), std::memory_order_release);
        return s_bytes.load(std::memory_order_acquire);
    }
    return s_bytes.load(std::memory_order_acquire);
}

}  // namespace platform

namespace platform {

std::size_t DescriptorLimit() {
    struct rlimit limit {};
    // An unlimited soft limit is reported as 0, the same as a failed call.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}  // namespace platform
