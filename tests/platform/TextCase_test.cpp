/*
 * Tests LowerCaseUtf8 and EqualIgnoringCase. Letters encoded in one to four bytes are lowered,
 * while characters without case and byte runs that form no valid character pass through unchanged.
 */
#include "platform/TextCase.h"

#include <gtest/gtest.h>

namespace {

TEST(TextCase, LowerCaseCoversUnicodeLettersAndKeepsWhatIsNoCharacter) {
    const struct {
        const char* text;
        const char* lower;
    } cases[] = {
        {"Key-A 1", "key-a 1"},
        {"\xC3\x84\xC3\x96\xC3\x9C", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // ÄÖÜ
        {"\xD0\x96\xCE\xA9", "\xD0\xB6\xCF\x89"},                  // Ж Ω
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // fullwidth A
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, 4 bytes
        {"\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},                      // no case: kept
        {"A\xFF"
         "B\xC3",
         "a\xFF"
         "b\xC3"},                                           // stray bytes kept
        {"\xC0\x81Z\xED\xA0\x80", "\xC0\x81z\xED\xA0\x80"},  // overlong, surrogate
    };
    // Each result must match byte for byte, so a stray or malformed byte that is dropped or
    // replaced fails the case.
    for (const auto& c : cases) EXPECT_EQ(platform::LowerCaseUtf8(c.text), c.lower) << c.text;
    // The pair matches only when both sides are equal after lowering; an extra character on one
    // side breaks it.
    EXPECT_TRUE(platform::EqualIgnoringCase("\xD0\x96-key", "\xD0\xB6-KEY"));
    EXPECT_FALSE(platform::EqualIgnoringCase("\xD0\x96-key", "\xD0\xB6-key2"));
}

}  // namespace
