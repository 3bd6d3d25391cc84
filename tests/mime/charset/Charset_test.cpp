/*
 * Checks the charset support: the lookup from name to code page, how CMimeCharset keeps and cuts a
 * name, conversion to and from code pages through the C library's converter, the UTF-8 helpers
 * that do not fail, and the header text encoder that writes Base64 encoded words and folds long
 * lines. The table test also reads the README's list of charsets without a converter and requires
 * it to match the table exactly.
 */
#include "mime/charset/Charset.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

#include "mime/charset/HeaderText.h"
#include "mime/compose/ComposeSamples.h"
#include "support/TestFiles.h"

namespace {

using mime::CMimeCharset;

struct LookupCase {
    std::u16string name;
    int codePage;
};

class CharsetLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(CharsetLookup, FirstMatchWithoutRegardToCase) {
    // An unknown name gives 0; the match is exact but for letter case, so "latin1", "utf8", the
    // empty name and a trailing space all miss.
    EXPECT_EQ(mime::CodePageOfCharset(GetParam().name), GetParam().codePage);
}

INSTANTIATE_TEST_SUITE_P(Names, CharsetLookup,
                         ::testing::Values(LookupCase{u"utf-8", 65001}, LookupCase{u"UTF-8", 65001},
                                           LookupCase{u"Utf-8", 65001}, LookupCase{u"uTf-8", 65001},
                                           LookupCase{u"us", 20127}, LookupCase{u"ASCII", 20127},
                                           LookupCase{u"X-CHINESE-CNS", 20000},
                                           LookupCase{u"Shift_JIS", 932}, LookupCase{u"latin1", 0},
                                           LookupCase{u"utf8", 0}, LookupCase{u"", 0},
                                           LookupCase{u"utf-8 ", 0}));

TEST(MimeCharset, NameOfFortyCharactersIsCutToThirtyOneBeforeTheLookup) {
    CMimeCharset charset;
    // Its first 31 characters are no name of the table either.
    charset.Set(u"iso-8859-1-and-a-lot-more-text-to-be-cut");
    ASSERT_EQ(std::u16string(u"iso-8859-1-and-a-lot-more-text-to-be-cut").size(), 40u);
    // The 40 characters become 31 before the lookup, so CodePage answers for the cut name and
    // gives 0.
    EXPECT_EQ(charset.NameLength(), 31u);
    EXPECT_EQ(charset.Name(), u"iso-8859-1-and-a-lot-more-text-");
    EXPECT_EQ(charset.CodePage(), 0);
    EXPECT_EQ(charset.Name8(), "iso-8859-1-and-a-lot-more-text-");
}

TEST(MimeCharset, EightBitNameKeepsAtMost31BytesAndNoLineBreak) {
    CMimeCharset charset;
    charset.Set(u"utf-8\r\nBcc: x");
    // CR and LF each become a space in the 8-bit name.
    EXPECT_EQ(charset.Name8(), "utf-8  Bcc: x");
    charset.Set(std::u16string(20, u'é'));  // 40 bytes in UTF-8, cut between characters
    // Each é takes two UTF-8 bytes, and a 31-byte cap would split the sixteenth, so the name keeps
    // 15, 30 bytes.
    EXPECT_EQ(charset.Name8(), mime::ToAnsi(std::u16string(15, u'é')));
    EXPECT_EQ(CMimeCharset().Name8(), "iso-8859-1");
    charset.Set(std::u16string(u"UTF-8\0rest", 10));
    // A NUL ends the name, and the lookup sees only the part before it.
    EXPECT_EQ(charset.Name8(), "UTF-8");
    EXPECT_EQ(charset.CodePage(), 65001);
}

// Every name of the table either round-trips a text its character set holds through the C
// library's converter, or is listed in the README as a charset this platform cannot convert.
TEST(CharsetTable, EveryNameRoundTripsOrIsListedAsUnsupported) {
    const std::string readme =
        testsupport::ReadFileText(std::string(KOVA_SOURCE_DIR) + "/README.md");
    const std::string heading = "### Charsets without a converter";
    size_t start = readme.find(heading);
    ASSERT_NE(start, std::string::npos);
    // The section runs from the heading to the next line that begins with #; with none after it,
    // end is npos and substr takes the rest.
    size_t end = readme.find("\n#", start + heading.size());
    const std::string section = readme.substr(start, end - start);
    std::set<std::string> unsupported;
    for (const mime::CharsetTableEntry& entry : mime::CharsetTable()) {
        const std::string name = mime::ToAnsi(entry.name);
        SCOPED_TRACE(name);
        const std::u16string text = composesamples::SampleTextFor(entry.name);
        ASSERT_FALSE(text.empty());
        // A code page without a converter name must be listed in backticks and fail with EINVAL;
        // every other one must round-trip its sample text unchanged and must not be listed.
        if (mime::IconvNameOfCodePage(entry.codePage) == nullptr) {
            unsupported.insert(name);
            EXPECT_NE(section.find("`" + name + "`"), std::string::npos);
            std::string bytes;
            EXPECT_EQ(mime::ConvertToCodePage(text, entry.codePage, bytes), EINVAL);
            continue;
        }
        std::string bytes;
        ASSERT_EQ(mime::ConvertToCodePage(text, entry.codePage, bytes), 0);
        EXPECT_FALSE(bytes.empty());
        std::u16string back;
        ASSERT_EQ(mime::ConvertFromCodePage(bytes, entry.codePage, back), 0);
        EXPECT_EQ(back, text);
        EXPECT_EQ(section.find("`" + name + "`"), std::string::npos) << "listed but converts";
    }
    // Exactly 7 names have no converter, so a change to the table must also change this count.
    EXPECT_EQ(unsupported.size(), 7u);
}

TEST(CharsetConversion, CharacterTheCodePageCannotHoldFailsWithoutReplacement) {
    std::string bytes;
    EXPECT_EQ(mime::ConvertToCodePage(u"한국어", 28591, bytes), EILSEQ);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(mime::ConvertToCodePage(u"Grüße", 20127, bytes), EILSEQ);
    // The ANSI code page is UTF-8: everything but a lone surrogate converts.
    EXPECT_EQ(mime::ConvertToCodePage(u"한국어", 0, bytes), 0);
    EXPECT_EQ(bytes, "한국어");
    // A lone high surrogate has no UTF-8 form, so even code page 0 fails for it.
    EXPECT_NE(mime::ConvertToCodePage(std::u16string(1, char16_t(0xD800)), 0, bytes), 0);
}

TEST(CharsetConversion, AnsiConversionIgnoresFailures) {
    EXPECT_EQ(mime::ToAnsi(u"a\U0001F600b"),
              "a\xF0\x9F\x98\x80"
              "b");
    // ToAnsi replaces a lone surrogate instead of failing.
    EXPECT_EQ(mime::ToAnsi(std::u16string(u"a") + char16_t(0xDC00) + u"b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(mime::WideFromUtf8("Gr\xC3\xBC\xC3\x9F"
                                 "e"),
              u"Grüße");
    // WideFromUtf8 gives one U+FFFD for an invalid byte and one for a sequence cut off at the end
    // of the text.
    EXPECT_EQ(mime::WideFromUtf8("a\xFF"
                                 "b\xC3"),
              u"a\uFFFDb\uFFFD");
    EXPECT_EQ(mime::WideFromUtf8("\xF0\x9F\x98\x80"), u"\U0001F600");
    EXPECT_EQ(mime::WideFromUtf8("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");  // no surrogates
}

// ---- Header text ----

int CountWords(const std::string& text) {
    // Each encoded word starts with "=?", and the search resumes past both characters, so this
    // counts words.
    int n = 0;
    for (size_t at = text.find("=?"); at != std::string::npos; at = text.find("=?", at + 2)) ++n;
    return n;
}

// Returns what was written even when encoding fails; rc, when given, receives the encoder's
// result.
std::string Encoded(std::u16string_view text, std::u16string_view charsetName, int* rc = nullptr) {
    CMimeCharset charset;
    charset.Set(charsetName);
    std::string out;
    int result = mime::EncodeHeaderText(text, charset, out);
    if (rc) *rc = result;
    return out;
}

std::string Word(std::u16string_view text) {
    return mime::EncodedWord(mime::ToAnsi(text), "utf-8");
}

TEST(HeaderText, SixteenUnitsAreOneWordAndSeventeenAreTwo) {
    const std::u16string sixteen(16, u'ж');
    EXPECT_EQ(Encoded(sixteen, u"utf-8"), Word(sixteen));
    // A word holds at most 16 UTF-16 units, and words are joined by CR LF and a tab.
    EXPECT_EQ(Encoded(sixteen + u"ж", u"utf-8"), Word(sixteen) + "\r\n\t" + Word(u"ж"));
    EXPECT_EQ(CountWords(Encoded(std::u16string(20, u'한'), u"utf-8")), 2);
    // 16 syllables would be 48 bytes, 64 base64 characters: one more than a word may hold,
    // so the first word keeps 15.
    EXPECT_EQ(Word(std::u16string(16, u'한')).size(), std::string("=?utf-8?B?").size() + 64 + 2);
    EXPECT_EQ(Encoded(std::u16string(16, u'한'), u"utf-8"),
              Word(std::u16string(15, u'한')) + "\r\n\t" + Word(u"한"));
}

TEST(HeaderText, OnlyLinesPastTheLimitAreFoldedAndUnfoldBackToTheSameText) {
    std::string shortField = "Subject: " + std::string(989, 'a');  // 998 octets
    // The second argument is the length of the field name with its colon; a line of 998 octets
    // stays as it is and the call succeeds.
    EXPECT_TRUE(mime::FoldLongLines(shortField, 8));
    EXPECT_EQ(shortField, "Subject: " + std::string(989, 'a'));
    std::string text;
    // Words w0, w1 and so on, with two spaces after every seventh, give many places to fold and
    // runs of white space to keep.
    for (int i = 0; text.size() < 3000; ++i) text += "w" + std::to_string(i) + (i % 7 ? " " : "  ");
    text += "end";
    std::string field = "Subject: " + text;
    EXPECT_TRUE(mime::FoldLongLines(field, 8));
    EXPECT_EQ(field.rfind("Subject: w0", 0), 0u);
    std::string unfolded;
    // Dropping each CR LF gives the text back only because folding puts the break before white
    // space and removes nothing.
    for (size_t at = 0, end; at != std::string::npos;
         at = end == std::string::npos ? end : end + 2) {
        end = field.find("\r\n", at);
        const std::string line = field.substr(at, end == std::string::npos ? end : end - at);
        EXPECT_LE(line.size(), 78u);
        EXPECT_FALSE(line.find_first_not_of(" \t") == std::string::npos) << "blank line";
        unfolded += line;
    }
    EXPECT_EQ(unfolded, "Subject: " + text);
    std::string unbroken = "X-Long: " + std::string(999, 'v') + " tail";
    // The only white space after the name is followed by a 999-octet run, so no fold brings the
    // line down to 998.
    EXPECT_FALSE(mime::FoldLongLines(unbroken, 7));
    // At the limit and one octet past it: a line of 999 octets with nowhere to fold is refused,
    // and an unbreakable run is folded when the line it leaves holds 998 octets, not 999.
    std::string oneOver = "Subject: " + std::string(990, 'a');
    EXPECT_FALSE(mime::FoldLongLines(oneOver, 8));
    std::string runAtLimit = "X-Long:" + std::string(991, 'v') + " tail";
    EXPECT_TRUE(mime::FoldLongLines(runAtLimit, 7));
    EXPECT_EQ(runAtLimit, "X-Long:" + std::string(991, 'v') + "\r\n tail");
    std::string runPastLimit = "X-Long:" + std::string(992, 'v') + " tail";
    EXPECT_FALSE(mime::FoldLongLines(runPastLimit, 7));
}

TEST(HeaderText, PlainAsciiStaysUnencodedWhateverItsLength) {
    const std::u16string text(300, u'a');
    // Text that is all ASCII is written as it is, with no word and no folding, even past 75
    // characters.
    EXPECT_EQ(Encoded(text, u"utf-8"), std::string(300, 'a'));
    EXPECT_EQ(Encoded(u"", u"utf-8"), "");
}

TEST(HeaderText, SurrogatePairIsNeverSplitBetweenWords) {
    const std::u16string fifteen(15, u'ж');
    // 15 units and a pair make 17, so the pair moves whole into the second word instead of being
    // split.
    EXPECT_EQ(Encoded(fifteen + u"\U0001F600", u"utf-8"),
              Word(fifteen) + "\r\n\t" + Word(u"\U0001F600"));
    EXPECT_EQ(Encoded(std::u16string(14, u'ж') + u"\U0001F600x", u"utf-8"),
              Word(std::u16string(14, u'ж') + u"\U0001F600") + "\r\n\t" + Word(u"x"));
}

TEST(HeaderText, LineBreaksBecomeSpaces) {
    // Each CR and LF becomes a space, so the first text stays ASCII and unencoded; in the second
    // the spaces go inside the word.
    EXPECT_EQ(Encoded(u"Hi\r\nBcc: x@y\n", u"utf-8"), "Hi  Bcc: x@y ");
    EXPECT_EQ(Encoded(u"ж\r\n", u"utf-8"), Word(u"ж  "));
}

TEST(HeaderText, FailedChunkStopsWithItsErrorAndKeepsTheWordsBefore) {
    int rc = 0;
    std::string out = Encoded(std::u16string(16, u'é') + u"한", u"iso-8859-1", &rc);
    // The 16 é fit ISO-8859-1 and form one word; the chunk holding 한 fails with EILSEQ, and the
    // output keeps the first word with no separator after it.
    EXPECT_EQ(rc, EILSEQ);
    EXPECT_EQ(out, mime::EncodedWord(std::string(16, '\xE9'), "iso-8859-1"));
    // A charset without a converter gives EINVAL and nothing is written.
    EXPECT_EQ(Encoded(u"é", u"x-mac-japanese", &rc), "");
    EXPECT_EQ(rc, EINVAL);
}

TEST(HeaderText, Base64OfEveryLength) {
    EXPECT_EQ(mime::Base64(""), "");
    // One or two bytes left over give two or one = of padding.
    EXPECT_EQ(mime::Base64("f"), "Zg==");
    EXPECT_EQ(mime::Base64("fo"), "Zm8=");
    EXPECT_EQ(mime::Base64("foo"), "Zm9v");
    EXPECT_EQ(mime::Base64("foobar"), "Zm9vYmFy");
    EXPECT_EQ(mime::Base64(std::string("\xFF\xFE\x00", 3)), "//4A");
    // Empty text gives no word at all, not an empty encoded word.
    EXPECT_EQ(mime::EncodedWord("", "utf-8"), "");
}

}  // namespace
