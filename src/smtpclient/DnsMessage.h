#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

// The few facts the MX resolver reads from a DNS answer itself, because the DNS library's
// record parsers drop them: the TTLs of MX records and the negative-caching TTL. No I/O.
namespace smtpclient::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeSoa = 6;
inline constexpr uint16_t kTypeMx = 15;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kClassIn = 1;

// The smallest TTL of the records of this type in the answer section; none when there is
// no such record or the message is cut short.
std::optional<uint32_t> SmallestAnswerTtl(const unsigned char* message, size_t length,
                                          uint16_t type);

// How long the absence of a name or of its records may be remembered: the smaller of the
// TTL of the SOA record in the authority section and its MINIMUM field; none without one.
std::optional<uint32_t> NegativeTtl(const unsigned char* message, size_t length);

}  // namespace smtpclient::dns
