#pragma once

namespace platform {

// Tells systemd about the service's state ("READY=1", "STOPPING=1") with one datagram
// to the socket named by NOTIFY_SOCKET. False when the variable is not set (not started
// by systemd with a notify unit) or the datagram could not be sent.
bool NotifyServiceManager(const char* state);

}  // namespace platform
