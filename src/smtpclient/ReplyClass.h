#pragma once

// The classes every delivery result falls into, so that an operator can tell bad addresses
// from full mailboxes, blocks and trouble on the way. A reply from a host is classed from
// its enhanced status code and its text (the sender's class table); a failure that never
// got a reply (DNS, connection, TLS, time-out) is classed where it happens.
namespace replyclass {

inline constexpr const char* kDelivered = "delivered";
inline constexpr const char* kInvalidRecipient = "invalid-recipient";
inline constexpr const char* kMailboxFull = "mailbox-full";
inline constexpr const char* kMessageTooBig = "message-too-big";
inline constexpr const char* kBlocked = "blocked";  // reputation, spam, blocklists
inline constexpr const char* kPolicy = "policy";
inline constexpr const char* kServerTrouble = "server-trouble";  // temporary trouble at the host
inline constexpr const char* kConnection = "connection";         // refused, reset, timed out
inline constexpr const char* kDns = "dns";
inline constexpr const char* kTls = "tls";
inline constexpr const char* kOther = "other";

}  // namespace replyclass
