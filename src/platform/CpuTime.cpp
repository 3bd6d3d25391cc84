#include "platform/CpuTime.h"

#include <sys/resource.h>

namespace platform {

namespace {

std::chrono::nanoseconds Used(const rusage& usage) {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    return seconds(usage.ru_utime.tv_sec) + microseconds(usage.ru_utime.tv_usec) +
           seconds(usage.ru_stime.tv_sec) + microseconds(usage.ru_stime.tv_usec);
}

}  // namespace

std::chrono::nanoseconds CpuTimeWithChildren() {
    rusage self{}, children{};
    ::getrusage(RUSAGE_SELF, &self);
    // Children count once they are reaped; every converter and tool run is.
    ::getrusage(RUSAGE_CHILDREN, &children);
    return Used(self) + Used(children);
}

}  // namespace platform
