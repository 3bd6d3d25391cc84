// The TTLs read from DNS answers, on messages built here byte by byte.
#include "smtpclient/DnsMessage.h"

#include <gtest/gtest.h>

#include <vector>

using namespace smtpclient::dns;

namespace {

using Bytes = std::vector<unsigned char>;

void Put16(Bytes& out, unsigned value) {
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}
void Put32(Bytes& out, uint32_t value) {
    Put16(out, value >> 16);
    Put16(out, value & 0xFFFF);
}

struct Rr {
    uint16_t type;
    uint32_t ttl;
    Bytes data;
};

// A reply to "shop.test" of type MX: the answer and authority records, each owned by the
// question's name through a compression pointer.
Bytes Reply(const std::vector<Rr>& answers, const std::vector<Rr>& authority = {}) {
    Bytes out;
    Put16(out, 0x1234);  // id
    Put16(out, 0x8180);  // a response, no error
    Put16(out, 1);
    Put16(out, static_cast<unsigned>(answers.size()));
    Put16(out, static_cast<unsigned>(authority.size()));
    Put16(out, 0);
    for (const char* label : {"shop", "test"}) {
        out.push_back(static_cast<unsigned char>(std::string(label).size()));
        out.insert(out.end(), label, label + std::string(label).size());
    }
    out.push_back(0);
    Put16(out, kTypeMx);
    Put16(out, kClassIn);
    for (const auto* section : {&answers, &authority}) {
        for (const Rr& rr : *section) {
            Put16(out, 0xC00C);  // the question's name
            Put16(out, rr.type);
            Put16(out, kClassIn);
            Put32(out, rr.ttl);
            Put16(out, static_cast<unsigned>(rr.data.size()));
            out.insert(out.end(), rr.data.begin(), rr.data.end());
        }
    }
    return out;
}

Bytes MxData(unsigned preference) {
    Bytes data;
    Put16(data, preference);
    data.insert(data.end(), {2, 'm', 'x', 0xC0, 0x0C});  // "mx.shop.test"
    return data;
}

Bytes SoaData(uint32_t minimum) {
    Bytes data = {0xC0, 0x0C, 0xC0, 0x0C};  // mname, rname
    for (uint32_t n : {1u, 3600u, 600u, 86400u}) Put32(data, n);
    Put32(data, minimum);
    return data;
}

std::optional<uint32_t> MxTtl(const Bytes& m) {
    return SmallestAnswerTtl(m.data(), m.size(), kTypeMx);
}
std::optional<uint32_t> NegTtl(const Bytes& m) { return NegativeTtl(m.data(), m.size()); }

TEST(DnsMessage, TheSmallestTtlOfTheAnswersOfTheType) {
    Bytes answer = Reply(
        {{kTypeMx, 300, MxData(10)}, {kTypeA, 20, {127, 0, 0, 1}}, {kTypeMx, 120, MxData(20)}});
    EXPECT_EQ(MxTtl(answer), 120u);
    EXPECT_EQ(SmallestAnswerTtl(answer.data(), answer.size(), kTypeA), 20u);
    EXPECT_EQ(SmallestAnswerTtl(answer.data(), answer.size(), kTypeAaaa), std::nullopt);
    // A TTL with its top bit set counts as 0.
    EXPECT_EQ(MxTtl(Reply({{kTypeMx, 0x80000000u, MxData(10)}})), 0u);
    // Records of the authority section are no answers.
    EXPECT_EQ(MxTtl(Reply({}, {{kTypeMx, 5, MxData(10)}})), std::nullopt);
}

TEST(DnsMessage, NegativeTtlIsTheSmallerOfTheSoaTtlAndItsMinimum) {
    EXPECT_EQ(NegTtl(Reply({}, {{kTypeSoa, 600, SoaData(60)}})), 60u);
    EXPECT_EQ(NegTtl(Reply({}, {{kTypeSoa, 30, SoaData(60)}})), 30u);
    EXPECT_EQ(NegTtl(Reply({})), std::nullopt);
    EXPECT_EQ(NegTtl(Reply({}, {{kTypeSoa, 30, Bytes(10, 0)}})), std::nullopt);  // too short
}

TEST(DnsMessage, CutOrBrokenMessagesGiveNothing) {
    Bytes whole = Reply({{kTypeMx, 300, MxData(10)}}, {{kTypeSoa, 30, SoaData(60)}});
    ASSERT_EQ(MxTtl(whole), 300u);
    // Cut anywhere: no TTL is read from beyond the end.
    const size_t soaRecordSize = 2 + 10 + 24;
    const size_t mxRecordEnd = whole.size() - soaRecordSize;
    for (size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        Bytes cut(whole.begin(), whole.begin() + static_cast<long>(length));
        if (length < mxRecordEnd) {
            EXPECT_EQ(MxTtl(cut), std::nullopt);
        }
        EXPECT_EQ(NegTtl(cut), std::nullopt);
    }
    EXPECT_EQ(SmallestAnswerTtl(nullptr, 0, kTypeMx), std::nullopt);
    // A reserved label type in the question's name.
    Bytes reserved = whole;
    reserved[12] = 0x80;
    EXPECT_EQ(MxTtl(reserved), std::nullopt);
}

}  // namespace
