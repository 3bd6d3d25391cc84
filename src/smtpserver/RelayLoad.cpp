/*
 * Takes one snapshot of the relay queue's message and byte counters, narrowing the 64-bit byte
 * count to size_t.
 */
#include "smtpserver/RelayLoad.h"

#include "relay/MailRelayQueue.h"

namespace SmtpServer {

RelayLoad CurrentRelayLoad() {
    RelayLoad load;
    uint64_t bytes = 0;
    CMailRelayQueue::GetInstance()->GetCounters(load.pendingCount, bytes);
    load.pendingBytes = static_cast<std::size_t>(bytes);
    return load;
}

}  // namespace SmtpServer
