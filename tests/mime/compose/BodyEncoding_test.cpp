/*
 * Tests the body encoders by calling each one directly and comparing with an expected string.
 * Quoted-printable is checked through named cases for line length, escaping and line ends. Base64
 * is checked for lines of at most 76 characters, each ended by CR LF. The 8bit helpers are checked
 * for turning bare LF into CR LF and cutting text at the first NUL.
 */
#include "mime/compose/BodyEncoding.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct EncodingCase {
    const char* label;
    std::string input;
    std::string output;
};

class QuotedPrintable : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(QuotedPrintable, Rules) {
    EXPECT_EQ(mime::EncodeQuotedPrintable(GetParam().input), GetParam().output);
}

// Seventy letters; in lf_resets_column the LF restarts the count, so the second line's 71st
// character brings the soft break, written even at the end of input.
const std::string k70(70, 'a');

// Example: 100 letters give 71 letters, "=\r\n", then 29. In escape_past_70, 69 letters plus "=3D"
// reach 72 columns before the break.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuotedPrintable,
    ::testing::Values(
        EncodingCase{"hundred_letters_break_after_71", std::string(100, 'a'),
                     std::string(71, 'a') + "=\r\n" + std::string(29, 'a')},
        EncodingCase{"literal_ranges", "!<>~ \t", "!<>~ \t"},
        EncodingCase{"equals_and_high_bytes_escaped", "a=b\xE9\x7F\x01", "a=3Db=E9=7F=01"},
        EncodingCase{"bare_lf_becomes_crlf", "a\nb", "a\r\nb"},
        EncodingCase{"lf_at_start_gets_cr", "\nb", "\r\nb"},
        EncodingCase{"crlf_kept", "a\r\nb", "a\r\nb"}, EncodingCase{"bare_cr_kept", "a\rb", "a\rb"},
        EncodingCase{"trailing_space_not_escaped", "a \r\nb\t", "a \r\nb\t"},
        EncodingCase{"lf_resets_column", k70 + "\n" + k70 + "b", k70 + "\r\n" + k70 + "b=\r\n"},
        EncodingCase{"escape_past_70", std::string(69, 'a') + "=",
                     std::string(69, 'a') + "=3D=\r\n"},
        EncodingCase{"space_after_soft_break_escaped", std::string(71, 'a') + " b",
                     std::string(71, 'a') + "=\r\n=20b"},
        EncodingCase{"tab_after_soft_break_escaped", std::string(71, 'a') + "\tb",
                     std::string(71, 'a') + "=\r\n=09b"},
        // A CR whose LF follows never gets a soft break between the two.
        EncodingCase{"line_of_70_then_crlf", k70 + "\r\n" + "b", k70 + "\r\nb"},
        EncodingCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// 57 bytes encode to exactly 76 characters, one full line, so a 58th byte opens a second line
// ("YQ==").
TEST(Base64Lines, SeventySixCharactersAndEveryLineEnded) {
    EXPECT_EQ(mime::EncodeBase64Lines(""), "");
    EXPECT_EQ(mime::EncodeBase64Lines("foo"), "Zm9v\r\n");
    std::string line57(57, '\xFF');
    std::string out = mime::EncodeBase64Lines(line57);
    EXPECT_EQ(out, std::string(76, '/') + "\r\n");
    out = mime::EncodeBase64Lines(line57 + "a");
    EXPECT_EQ(out, std::string(76, '/') + "\r\nYQ==\r\n");
    out = mime::EncodeBase64Lines(std::string(1000, 'x'));
    // The ASSERT stops the walk if any line, the last included, lacks its CR LF.
    for (size_t at = 0; at < out.size();) {
        size_t end = out.find("\r\n", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - at, 76u);
        at = end + 2;
    }
}

TEST(EightBit, OnlyBareLineFeedsChange) {
    EXPECT_EQ(mime::ToCrLf("a\nb\r\nc\rd\n"), "a\r\nb\r\nc\rd\r\n");
    EXPECT_EQ(mime::ToCrLf("\n\n"), "\r\n\r\n");
    // The length 5 is needed so the string keeps the NUL and "cd".
    EXPECT_EQ(mime::UpToNul(std::string("ab\0cd", 5)), "ab");
    EXPECT_EQ(mime::UpToNul("abc"), "abc");
}

}  // namespace
