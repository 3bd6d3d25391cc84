/*
 * Checks how CMimeBufferOutput grows: when an append does not fit, the new capacity is the old one
 * plus 30 percent of it, rounded down, plus the appended length. Data() stays NUL-terminated at
 * Length(), and Printf can format text longer than the buffer it starts with.
 */
#include "mime/compose/MimeBufferOutput.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(MimeBufferOutput, GrowsByThirtyPercentPlusTheAppend) {
    CMimeBufferOutput out(10);
    EXPECT_EQ(out.Length(), 0u);
    EXPECT_STREQ(out.Data(), "");
    out.Write("12345");
    EXPECT_EQ(out.Capacity(), 10u);
    out.Write("67890");  // exactly full
    EXPECT_EQ(out.Capacity(), 10u);
    out.Write("abc");  // 10 + 3 + 3
    EXPECT_EQ(out.Capacity(), 16u);
    // 16 * 30 / 100 rounds down to 4, so the capacity becomes 16 + 4 + 8 = 28.
    out.Write("defghijk");  // 16 + 4 + 8
    EXPECT_EQ(out.Capacity(), 28u);
    EXPECT_EQ(out.Length(), 21u);
    EXPECT_STREQ(out.Data(), "1234567890abcdefghijk");
    EXPECT_EQ(out.Data()[out.Length()], '\0');
}

TEST(MimeBufferOutput, StartsEmptyWithoutRoom) {
    // With capacity 0 an empty write does not grow the buffer, and "x" grows it to 0 + 0 + 1.
    CMimeBufferOutput out(0);
    out.Write("");
    EXPECT_EQ(out.Capacity(), 0u);
    out.Write("x");
    EXPECT_EQ(out.Capacity(), 1u);
    EXPECT_STREQ(out.Data(), "x");
}

TEST(MimeBufferOutput, PrintfFormatsTextsLongerThanItsFirstBuffer) {
    CMimeBufferOutput out(4);
    out.Printf("%s: %d\r\n", "Count", 42);
    const std::string longText(5000, 'z');
    out.Printf("[%s]", longText.c_str());
    EXPECT_EQ(std::string(out.Data(), out.Length()), "Count: 42\r\n[" + longText + "]");
    EXPECT_EQ(strlen(out.Data()), out.Length());
}

}  // namespace
