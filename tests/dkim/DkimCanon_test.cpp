#include "dkim/DkimCanon.h"

#include <gtest/gtest.h>

#include <ostream>

using dkim::Canon;

namespace {

struct BodyCase {
    const char* name;
    std::string body;
    std::string simple;
    std::string relaxed;
};

// The body of the worked example of the DKIM standard first, then the edges.
const BodyCase kBodies[] = {
    {"standard example", " C \r\nD \t E\r\n\r\n\r\n", " C \r\nD \t E\r\n", " C\r\nD E\r\n"},
    {"empty", "", "\r\n", ""},
    {"only empty lines", "\r\n\r\n\r\n", "\r\n", ""},
    {"only blanks", " \t \r\n", " \t \r\n", ""},
    {"no final line end", "abc", "abc\r\n", "abc\r\n"},
    {"blank lines inside kept", "a\r\n\r\nb\r\n\r\n", "a\r\n\r\nb\r\n", "a\r\n\r\nb\r\n"},
    {"blank runs and trailing blanks", "a  \t b \t\r\n", "a  \t b \t\r\n", "a b\r\n"},
    {"eight-bit bytes untouched", "Gr\xc3\xbc\xc3\x9f\xff  e\r\n", "Gr\xc3\xbc\xc3\x9f\xff  e\r\n",
     "Gr\xc3\xbc\xc3\x9f\xff e\r\n"},
    {"bare line feed is no line end", "a\nb \n\r\n\r\n", "a\nb \n\r\n", "a\nb \n\r\n"},
    {"leading empty line kept", "\r\nx\r\n", "\r\nx\r\n", "\r\nx\r\n"},
};

void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class CanonBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(CanonBody, SimpleAndRelaxed) {
    const BodyCase& c = GetParam();
    EXPECT_EQ(dkim::CanonBody(c.body, Canon::Simple), c.simple);
    EXPECT_EQ(dkim::CanonBody(c.body, Canon::Relaxed), c.relaxed);
}

INSTANTIATE_TEST_SUITE_P(Cases, CanonBody, ::testing::ValuesIn(kBodies), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
});

struct HeaderCase {
    std::string field;
    std::string relaxed;
};

const HeaderCase kHeaders[] = {
    // The worked example of the standard.
    {"A: X", "a:X\r\n"},
    {"B : Y\t\r\n\tZ  ", "b:Y Z\r\n"},
    {"Subject:  long\r\n folded \r\n\t value", "subject:long folded value\r\n"},
    {"From:<a@b>", "from:<a@b>\r\n"},
    {"X-Empty:", "x-empty:\r\n"},
    {"X-Blank: \t ", "x-blank:\r\n"},
    {"X-8bit: caf\xc3\xa9  au  lait", "x-8bit:caf\xc3\xa9 au lait\r\n"},
    {"MiXeD-CaSe: KeepS CaSe", "mixed-case:KeepS CaSe\r\n"},
};

TEST(DkimCanonHeader, RelaxedUnfoldsSqueezesAndLowersTheName) {
    for (const HeaderCase& c : kHeaders) {
        EXPECT_EQ(dkim::CanonHeader(c.field, Canon::Relaxed), c.relaxed) << c.field;
        EXPECT_EQ(dkim::CanonHeader(c.field, Canon::Simple), c.field + "\r\n") << c.field;
    }
}

TEST(DkimCanonicalization, ParsesTheFourPairsOnly) {
    dkim::Canonicalization canon;
    for (const char* good :
         {"relaxed/relaxed", "simple/simple", "relaxed/simple", "Simple/Relaxed"}) {
        ASSERT_TRUE(dkim::ParseCanonicalization(good, canon)) << good;
        std::string lower = good;
        for (char& ch : lower) ch = static_cast<char>(tolower(ch));
        EXPECT_EQ(dkim::CanonicalizationName(canon), lower);
    }
    for (const char* bad :
         {"", "relaxed", "relaxed/", "/simple", "nofws/simple", "relaxed/relaxed/x"})
        EXPECT_FALSE(dkim::ParseCanonicalization(bad, canon)) << bad;
}

}  // namespace
