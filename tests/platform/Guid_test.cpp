/*
 * Tests the GUID text helpers. IsBracedGuid accepts only the braced form with hexadecimal digits
 * in either letter case. SameGuid compares two such texts ignoring letter case. NormalizeGuid
 * turns braced or unbraced text into braced upper case and leaves its output untouched when the
 * text is no GUID. NewBracedGuid yields distinct lower-case random version-four GUIDs.
 */
#include "platform/Guid.h"

#include <gtest/gtest.h>

#include <set>

using platform::IsBracedGuid;
using platform::NormalizeGuid;
using platform::SameGuid;

// Each case pairs a text with whether it must pass: a missing brace, a missing digit, a non-hex
// letter, an underscore for a hyphen, slashes and dots, or trailing text all fail.
TEST(Guid, OnlyBracedGuidsPass) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"{63E3F849-267F-4b6b-BC6E-496295D789B3}", true},
        {"{63e3f849-267f-4b6b-bc6e-496295d789b3}", true},
        {"63E3F849-267F-4b6b-BC6E-496295D789B3", false},    // no braces
        {"{63E3F849-267F-4b6b-BC6E-496295D789B}", false},   // one digit short
        {"{63E3F849-267F-4b6b-BC6E-496295D789BG}", false},  // not hexadecimal
        {"{63E3F849-267F-4b6b-BC6E_496295D789B3}", false},
        {"{../../../../etc/passwd-xxxxxxxxxxxxx}", false},
        {"{63E3F849-267F-4b6b-BC6E-496295D789B3} -x", false},
        {"", false},
    };
    // The text is streamed into the failure message, so a failing case names itself.
    for (const auto& c : cases) EXPECT_EQ(c.ok, IsBracedGuid(c.text)) << c.text;
}

TEST(Guid, LetterCaseDoesNotMatter) {
    EXPECT_TRUE(SameGuid("{63E3F849-267F-4b6b-BC6E-496295D789B3}",
                         "{63e3f849-267f-4B6B-bc6e-496295D789B3}"));
    EXPECT_FALSE(SameGuid("{63E3F849-267F-4b6b-BC6E-496295D789B3}",
                          "{63E3F849-267F-4b6b-BC6E-496295D789B4}"));
    // Texts of different lengths never match, even when one starts like the other.
    EXPECT_FALSE(SameGuid("{A}", "{AB}"));
}

TEST(Guid, NormalizedTextIsBracedUpperCase) {
    struct Case {
        const char* text;
        const char* canonical;  // nullptr: no GUID
    } cases[] = {
        {"{63e3f849-267f-4b6b-bc6e-496295d789b3}", "{63E3F849-267F-4B6B-BC6E-496295D789B3}"},
        {"63e3f849-267f-4b6b-bc6e-496295d789b3", "{63E3F849-267F-4B6B-BC6E-496295D789B3}"},
        {"{{63e3f849-267f-4b6b-bc6e-496295d789b3}}", nullptr},
        {"{63e3f849-267f-4b6b-bc6e-496295d789b3", nullptr},
        {"{63e3f849+267f-4b6b-bc6e-496295d789b3}", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        // Seeded with a marker so the test can tell whether a failed normalization wrote to the
        // output.
        std::string out = "unchanged";
        EXPECT_EQ(c.canonical != nullptr, NormalizeGuid(c.text, out)) << c.text;
        EXPECT_EQ(c.canonical ? c.canonical : "unchanged", out) << c.text;
    }
}

TEST(Guid, NewGuidsAreRandomVersionFourInLowerCase) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        std::string id = platform::NewBracedGuid();
        ASSERT_TRUE(IsBracedGuid(id)) << id;
        // Position 15 is the first digit of the third group ('{' is at 0, hyphens at 9 and 14),
        // which holds the version, '4'.
        EXPECT_EQ('4', id[15]) << id;
        // Position 20 follows the hyphen at 19 and starts the fourth group, whose first digit must
        // be one of 8, 9, a or b.
        EXPECT_NE(std::string::npos, std::string("89ab").find(id[20])) << id;
        for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'F') << id;
        seen.insert(id);
    }
    // All 100 GUIDs must differ; a repeat would shrink the set below 100.
    EXPECT_EQ(100u, seen.size());
}
