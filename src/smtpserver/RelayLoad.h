#pragma once
#include <cstddef>

namespace SmtpServer {

// What the relay queue holds right now (messages and bytes waiting to be stored),
// read under the queue's lock; the connections slow down when it is too full.
struct RelayLoad {
    std::size_t pendingCount = 0;
    std::size_t pendingBytes = 0;
};
RelayLoad CurrentRelayLoad();

}  // namespace SmtpServer
