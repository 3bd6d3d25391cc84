#include "smtpclient/DnsMessage.h"

#include <algorithm>

namespace smtpclient::dns {
namespace {

constexpr size_t kHeaderSize = 12;
constexpr size_t kQuestionFixedSize = 4;  // type, class
constexpr size_t kRecordFixedSize = 10;   // type, class, TTL, data length
constexpr size_t kSoaNumbersSize = 20;    // serial, refresh, retry, expire, minimum

uint16_t Read16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t Read32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The offset just past the (possibly compressed) name at offset; none when it runs past
// the end. A pointer ends a name, so the walk never follows one and cannot loop.
std::optional<size_t> SkipName(const unsigned char* message, size_t length, size_t offset) {
    while (offset < length) {
        unsigned char label = message[offset];
        if ((label & 0xC0) == 0xC0)
            return offset + 2 <= length ? std::optional(offset + 2) : std::nullopt;
        if ((label & 0xC0) != 0) return std::nullopt;  // reserved label types
        if (label == 0) return offset + 1;
        offset += 1 + label;
    }
    return std::nullopt;
}

struct Record {
    uint16_t type;
    uint16_t recordClass;
    uint32_t ttl;
    const unsigned char* data;
    size_t dataLength;
};

// Calls visit(record, section) for each record of the answer (0), authority (1) and
// additional (2) sections, in order; stops at the first malformed one.
template <typename Visit>
void ForEachRecord(const unsigned char* message, size_t length, Visit visit) {
    if (message == nullptr || length < kHeaderSize) return;
    size_t offset = kHeaderSize;
    for (unsigned q = Read16(message + 4); q > 0; --q) {
        auto end = SkipName(message, length, offset);
        if (!end || *end + kQuestionFixedSize > length) return;
        offset = *end + kQuestionFixedSize;
    }
    const uint16_t counts[3] = {Read16(message + 6), Read16(message + 8), Read16(message + 10)};
    for (int section = 0; section < 3; ++section) {
        for (unsigned n = counts[section]; n > 0; --n) {
            auto end = SkipName(message, length, offset);
            if (!end || *end + kRecordFixedSize > length) return;
            const unsigned char* fixed = message + *end;
            Record record{Read16(fixed), Read16(fixed + 2), Read32(fixed + 4), fixed + 10,
                          Read16(fixed + 8)};
            offset = *end + kRecordFixedSize + record.dataLength;
            if (offset > length) return;
            visit(record, section);
        }
    }
}

// A TTL with the top bit set is read as 0 (RFC 2181, section 8).
uint32_t Sane(uint32_t ttl) { return ttl > 0x7FFFFFFFu ? 0 : ttl; }

}  // namespace

std::optional<uint32_t> SmallestAnswerTtl(const unsigned char* message, size_t length,
                                          uint16_t type) {
    std::optional<uint32_t> smallest;
    ForEachRecord(message, length, [&](const Record& r, int section) {
        if (section != 0 || r.type != type || r.recordClass != kClassIn) return;
        smallest = std::min(smallest.value_or(UINT32_MAX), Sane(r.ttl));
    });
    return smallest;
}

std::optional<uint32_t> NegativeTtl(const unsigned char* message, size_t length) {
    std::optional<uint32_t> ttl;
    ForEachRecord(message, length, [&](const Record& r, int section) {
        if (ttl || section != 1 || r.type != kTypeSoa || r.dataLength < kSoaNumbersSize) return;
        uint32_t minimum = Read32(r.data + r.dataLength - 4);
        ttl = std::min(Sane(r.ttl), Sane(minimum));
    });
    return ttl;
}

}  // namespace smtpclient::dns
