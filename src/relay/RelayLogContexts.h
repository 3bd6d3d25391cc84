#pragma once

// Names of the relay's operations in the system error log. Operators search the log for
// them, so each is spelt in one place.
namespace relaylog {
// A message's record compressed and appended to its campaign's store.
inline constexpr const char* kWriteMessage = "CMailRelay::WriteMessage";
// The checks of a received or unpacked message.
inline constexpr const char* kInitializeMessage = "CMailRelay::InitializeMessage";
// A message's queue rows committed.
inline constexpr const char* kRelay = "CMailRelay::Relay";
}  // namespace relaylog
