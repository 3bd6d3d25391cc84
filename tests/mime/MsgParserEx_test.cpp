/*
 * Exercises CMsgParserEx on messages held in memory: how the header block is found and split into
 * fields and looked up by FindField, how lines longer than the read buffer are handled, the part
 * records of a multipart message, date formatting in the local zone, and the bounds on header
 * bytes, field count and part count. CMemInput feeds the parser one line or line piece at a time
 * and can step back one line; Parse or ParseHeader fill the result that GetResult and FindField
 * read.
 */
#include "mime/parser/MsgParserEx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// One lookup case: label names the generated test, name is looked up with its colon, and value is
// compared only when found is true.
struct FieldCase {
    const char* label;
    std::string message;
    const char* name;
    bool found;
    std::string value;
};

class FindFieldTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FindFieldTest, HeaderBlockRules) {
    const FieldCase& c = GetParam();
    CMsgParserEx parser;
    // Parse succeeds on every case, also those with no field at all, so a missing field is a
    // lookup result, not a parse failure.
    ASSERT_TRUE(parser.Parse(c.message.c_str()));
    const CMimeHeaderField* field = parser.FindField(c.name);
    ASSERT_EQ(field != nullptr, c.found) << c.label;
    if (field) {
        EXPECT_EQ(field->value, c.value) << c.label;
    }
}

const std::string kBase = "From: a@example.com\r\nTo: b@example.com\r\n";

// The cases fix these rules: a name matches in any letter case and only with its colon; a space
// before the colon or a character other than a letter, digit, _, *, . or - means no field; spaces
// after the colon are dropped, a tab is kept; the first of repeated fields wins; folded lines join
// with CR LF and lose their leading white space; bare LF ends lines; the block ends at the first
// empty line or the text's end, and an empty first line means no header. Lines that are no field
// are skipped, and a continuation after one still joins the field before.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindFieldTest,
    ::testing::Values(
        FieldCase{"any letter case", kBase + "X-KOVA-Campaign: {ABC}\r\n\r\nbody",
                  "x-kova-CAMPAIGN:", true, "{ABC}"},
        FieldCase{"name without colon finds nothing", kBase + "\r\n", "From", false, ""},
        FieldCase{"space before colon is no field", "From : a@x\r\nTo: b@x\r\n\r\n", "From:", false,
                  ""},
        FieldCase{"leading spaces dropped", "Subject:    hi there\r\n\r\n", "Subject:", true,
                  "hi there"},
        FieldCase{"leading tab kept", "Subject:\thi\r\n\r\n", "Subject:", true, "\thi"},
        FieldCase{"empty value", "Subject:\r\nTo: b\r\n\r\n", "Subject:", true, ""},
        FieldCase{"first of two", "To: first@x\r\nTo: second@x\r\n\r\n", "To:", true, "first@x"},
        FieldCase{"folding keeps inner CR LF", "Subject: one\r\n two\r\n\t three\r\nTo: b\r\n\r\n",
                  "Subject:", true, "one\r\ntwo\r\nthree"},
        FieldCase{"name characters", "X_a*b.c-9: v\r\n\r\n", "x_A*B.C-9:", true, "v"},
        FieldCase{"other characters end the name", "X/Y: v\r\n\r\n", "X/Y:", false, ""},
        FieldCase{"no empty line: all header", "From: a\r\nTo: b", "To:", true, "b"},
        FieldCase{"bare LF line ends", "From: a\nTo: b\n\nX-Late: no\n", "To:", true, "b"},
        FieldCase{"body is not header", "From: a\r\n\r\nTo: b\r\n", "To:", false, ""},
        FieldCase{"first line empty: no header", "\r\nFrom: a\r\n", "From:", false, ""},
        FieldCase{"lines before first field ignored",
                  "garbage line\r\n continuation\r\nFrom: a\r\n\r\n", "From:", true, "a"},
        FieldCase{"ignored line inside block", "Subject: a\r\nnot a field\r\n b\r\n\r\n",
                  "Subject:", true, "a\r\nb"},
        FieldCase{"value on next line", "Subject:\r\n folded\r\n\r\n", "Subject:", true, "folded"}),
    [](const auto& info) {
        // Builds each test's name from its label with every character other than a letter or digit
        // replaced by an underscore.
        std::string name;
        for (char ch : std::string(info.param.label))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(MsgParserEx, LongLinesAreReadInPieces) {
    // A line of 5,000 bytes: the piece after the first 4,094 bytes begins no field; it is the
    // rest of the value.
    std::string longValue(5000 - 9, 'a');
    // "Subject: " is 9 bytes, so the line is 5,000 bytes before its CR LF, and the value must come
    // back whole with nothing between its pieces.
    std::string message = "Subject: " + longValue + "\r\nTo: b\r\n\r\n";
    CMsgParserEx parser;
    parser.Parse(message.c_str());
    ASSERT_NE(parser.FindField("Subject:"), nullptr);
    EXPECT_EQ(parser.FindField("Subject:")->value, longValue);
    ASSERT_NE(parser.FindField("To:"), nullptr);

    // A second piece that looks like a field is not one.
    std::string trick = "X-Pad: " + std::string(4094 - 7, 'p') + "From: evil\r\nTo: b\r\n\r\n";
    // "X-Pad: " and 4,087 p fill the first 4,094-byte piece exactly, so "From: evil" starts the
    // second piece and must stay part of X-Pad's value.
    parser.Parse(trick.c_str());
    EXPECT_EQ(parser.FindField("From:"), nullptr);
    EXPECT_NE(parser.FindField("To:"), nullptr);

    // A line that ends exactly at the piece boundary does not end the header block.
    std::string edge = "X-Pad: " + std::string(4094 - 7, 'p') + "\r\nTo: b\r\n\r\n";
    // Here the second piece is the bare CR LF, which must not be taken for the empty line that
    // ends the header.
    parser.Parse(edge.c_str());
    EXPECT_NE(parser.FindField("To:"), nullptr);
}

TEST(MsgParserEx, MemInputPieces) {
    std::string text(5000, 'x');
    text += "\nnext\n";
    // ReadLine keeps the line end and gives at most 4,094 bytes into a 4,096-byte buffer; the rest
    // follows in the next call: 5,000 − 4,094 = 906 x and the LF.
    CMsgParserEx::CMemInput input(text.c_str());
    char buffer[4096];
    ASSERT_TRUE(input.ReadLine(buffer, sizeof(buffer)));
    EXPECT_EQ(strlen(buffer), 4094u);
    ASSERT_TRUE(input.ReadLine(buffer, sizeof(buffer)));
    EXPECT_EQ(std::string(buffer), std::string(906, 'x') + "\n");
    // StepBack makes the next ReadLine give the last piece again.
    input.StepBack();
    ASSERT_TRUE(input.ReadLine(buffer, sizeof(buffer)));
    EXPECT_EQ(strlen(buffer), 907u);
    ASSERT_TRUE(input.ReadLine(buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "next\n");
    EXPECT_FALSE(input.ReadLine(buffer, sizeof(buffer)));
    EXPECT_TRUE(input.IsEnd());
}

TEST(MsgParserEx, MultipartPartsAndMessageText) {
    std::string message =
        "From: a\r\nTo: b\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
        "preamble\r\n--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHello\r\nWorld\r\n"
        "--XX\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
        "Content-Disposition: attachment; "
        "filename=\"doc.pdf\"\r\n\r\nPDFDATA\r\n--XX--\r\nepilogue\r\n";
    CMsgParserEx parser;
    parser.Parse(message.c_str());
    // parts[0] is the multipart message itself and parts[1] and parts[2] its two parts; preamble
    // and epilogue make no part. messageText is the text/plain part without the CR LF before the
    // boundary, and contentOffset and contentLength index the original message string.
    const auto& result = parser.GetResult();
    EXPECT_TRUE(result.hasMessageText);
    EXPECT_EQ(result.messageText, "Hello\r\nWorld");
    ASSERT_EQ(result.parts.size(), 3u);
    EXPECT_EQ(result.parts[0].type, "multipart");
    EXPECT_EQ(result.parts[1].subtype, "plain");
    EXPECT_EQ(result.parts[2].fileName, "doc.pdf");
    EXPECT_EQ(message.substr(result.parts[2].contentOffset, result.parts[2].contentLength),
              "PDFDATA");
    const CMimeHeaderField* type = parser.FindField("content-type:");
    ASSERT_NE(type, nullptr);
    ASSERT_NE(type->FindParameter("boundary"), nullptr);
    EXPECT_EQ(*type->FindParameter("boundary"), "XX");
    // The Content-Type's subtype is kept as the "@subtype" parameter, and the quotes around a
    // parameter value are removed.
    EXPECT_EQ(*type->FindParameter("@subtype"), "mixed");
}

TEST(MsgParserEx, FormatDateUsesTheLocalZone) {
    // TZ is changed for the whole process and tzset makes the C library read it again; the old
    // value, or its absence, is restored at the end.
    const char* old = getenv("TZ");
    std::string saved = old ? old : "";
    setenv("TZ", "Asia/Seoul", 1);
    tzset();
    platform::LocalTime t{2024, 3, 2, 5, 14, 7, 9, 0};
    EXPECT_EQ(CMsgParserEx::FormatDate(t), "TUE, 05 Mar 2024 14:07:09 +0900");
    setenv("TZ", "America/New_York", 1);
    tzset();
    EXPECT_EQ(CMsgParserEx::FormatDate(t), "TUE, 05 Mar 2024 14:07:09 -0500");
    platform::LocalTime summer{2024, 7, 4, 4, 9, 0, 0, 0};
    // The same zone gives the summer time another offset, so the offset is that of the given local
    // time, not of the current moment.
    EXPECT_EQ(CMsgParserEx::FormatDate(summer), "THU, 04 Jul 2024 09:00:00 -0400");
    setenv("TZ", "Asia/Kolkata", 1);
    tzset();
    EXPECT_EQ(CMsgParserEx::FormatDate(t), "TUE, 05 Mar 2024 14:07:09 +0530");
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// A hostile message costs bounded memory: up to 10,000 header fields and 1 MiB of header
// text are kept, a top-level header beyond either is refused; parts beyond the 1,000th
// are not read.
TEST(MsgParserEx, HeaderBoundsRefuseAHeaderBeyondThem) {
    const struct {
        const char* label;
        size_t fields;  // From, To, the X-F fields and the last field
        size_t valueBytes;
        bool ok;
    } rows[] = {
        {"10,000 fields", CMimeParserEx::kMaxFields, 1, true},
        {"10,001 fields", CMimeParserEx::kMaxFields + 1, 1, false},
        {"one field of 1 MiB", 3, CMimeParserEx::kMaxHeaderBytes, false},
        {"a field of 900 KiB", 3, 900 * 1024, true},
    };
    for (const auto& row : rows) {
        std::string message = "From: a@b\r\nTo: c@d\r\n";
        // From and To are two fields and X-Last one, so row.fields − 3 X-F lines make row.fields
        // fields in all.
        for (size_t i = 3; i < row.fields; ++i) message += "X-F: v\r\n";
        // The last field folded over lines of 1,000 bytes, as long as asked.
        message += "X-Last:";
        // Each folded line adds a space and n − 1 v, n of the asked bytes, so 1 MiB becomes 1,049
        // lines of up to 1,000 bytes.
        for (size_t left = row.valueBytes; left > 0;) {
            const size_t n = std::min<size_t>(left, 1000);
            message += " " + std::string(n - 1, 'v') + "\r\n";
            left -= n;
        }
        message += "\r\nbody";
        CMsgParserEx whole, header;
        // Parse and ParseHeader must agree on whether the header is within bounds.
        EXPECT_EQ(whole.Parse(message.c_str()), row.ok) << row.label;
        EXPECT_EQ(header.ParseHeader(message.c_str()), row.ok) << row.label;
        if (row.ok) {
            ASSERT_NE(header.FindField("X-Last:"), nullptr) << row.label;
            EXPECT_EQ(header.GetResult().fields.size(), row.fields) << row.label;
        }
    }
}

// Every byte of the header counts toward its bound, also in the pieces of a line longer than
// the parser's buffer and in lines that are not kept.
TEST(MsgParserEx, HeaderBoundCountsEveryByteOfEveryLine) {
    const struct {
        const char* label;
        std::string header;
        bool ok;
    } rows[] = {
        {"one unfolded line of 2 MiB",
         "From: a@b\r\nTo: c@d\r\nX-Long: " + std::string(2 * 1048576, 'x') + "\r\n", false},
        {"one unfolded line of 900 KiB",
         "From: a@b\r\nTo: c@d\r\nX-Long: " + std::string(900 * 1024, 'x') + "\r\n", true},
        // Kept: "From:" "a@b\r\n" "To:" "c@d\r\n" "X-Long:", the value and its CR LF, 27 bytes
        // besides the value's x: exactly at the bound, then one byte beyond it.
        {"a header of exactly 1 MiB",
         "From: a@b\r\nTo: c@d\r\nX-Long: " +
             std::string(CMimeParserEx::kMaxHeaderBytes - 27, 'x') + "\r\n",
         true},
        {"a header of 1 MiB and one byte",
         "From: a@b\r\nTo: c@d\r\nX-Long: " +
             std::string(CMimeParserEx::kMaxHeaderBytes - 26, 'x') + "\r\n",
         false},
        {"2 MiB of lines that are no field",
         "From: a@b\r\nTo: c@d\r\n" + std::string(2 * 1048576, 'x') + "\r\n", false},
    };
    for (const auto& row : rows) {
        // The empty line after each header ends the block, so only the header counts toward the
        // bound.
        const std::string message = row.header + "\r\nbody";
        CMsgParserEx header;
        EXPECT_EQ(header.ParseHeader(message.c_str()), row.ok) << row.label;
    }
}

TEST(MsgParserEx, PartsBeyondTheBoundAreNotRead) {
    std::string message =
        "From: a@b\r\nTo: c@d\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n";
    // 3,000 parts are written, but only kMaxParts records are kept and Parse still succeeds.
    for (int i = 0; i < 3000; ++i) message += "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    message += "--b--\r\n";
    CMsgParserEx parser;
    EXPECT_TRUE(parser.Parse(message.c_str()));
    EXPECT_EQ(parser.GetResult().parts.size(), CMimeParserEx::kMaxParts);
    EXPECT_NE(parser.FindField("To:"), nullptr);
    // The header alone reads nothing of the body.
    CMsgParserEx header;
    EXPECT_TRUE(header.ParseHeader(message.c_str()));
    EXPECT_TRUE(header.GetResult().parts.empty());
    EXPECT_EQ(header.GetResult().fields.size(), 3u);
}

}  // namespace
