/*
 * Tests CCmdParameters and SelectAction. Parse splits a command line on blanks and tabs, grouping
 * by double quotes; ParseTokens takes arguments the shell already split. Both accept only options
 * led by the given character, each at most once and with at most one value. A refused line leaves
 * no options at all. SelectAction then picks the program action from the parsed options in a fixed
 * order.
 */
#include "service/CmdParameters.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "service/ProgramEntry.h"

namespace {

using Options = std::map<std::string, std::optional<std::string>>;

// One row of the parse table; name also becomes the test name.
struct ParseCase {
    const char* name;
    std::string commandLine;
    bool ok;
    Options options;  // every option expected, with its value (none = no value)
};

// Lets gtest show a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class CmdLineParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(CmdLineParse, GivesTheOptionsOrFails) {
    const ParseCase& c = GetParam();
    CCmdParameters parameters;
    ASSERT_EQ(parameters.Parse(c.commandLine, '-'), c.ok) << c.commandLine;
    if (!c.ok) {
        EXPECT_EQ(parameters.Count(), 0u) << "a refused command line keeps no options";
        return;
    }
    // Equal counts plus the lookups below show that no extra option was parsed.
    EXPECT_EQ(parameters.Count(), c.options.size());
    for (const auto& [name, value] : c.options) {
        EXPECT_TRUE(parameters.Has(name)) << name;
        // GetValue returns std::nullopt for an option given without a value, which the table
        // writes as std::nullopt.
        EXPECT_EQ(parameters.GetValue(name), value) << name;
    }
}

// Holds a blank, so the quoted case checks that blanks inside quotes stay in the value.
const std::string kSpaced = "/srv/kova data/system.conf";

// Quotes group a value but are not part of it, an empty quoted token is still a value, and an
// unclosed quote runs to the end; a word before any option, a second value or a repeated option
// refuses the whole line.
INSTANTIATE_TEST_SUITE_P(
    Table, CmdLineParse,
    ::testing::Values(ParseCase{"Empty", "", true, {}}, ParseCase{"OnlyBlanks", " \t  ", true, {}},
                      ParseCase{"OneOption", "-install", true, {{"-install", std::nullopt}}},
                      ParseCase{"TwoOptions",
                                "-install -silent",
                                true,
                                {{"-install", std::nullopt}, {"-silent", std::nullopt}}},
                      ParseCase{"RunsOfSeparators",
                                "  -debug\t \t-silent  ",
                                true,
                                {{"-debug", std::nullopt}, {"-silent", std::nullopt}}},
                      ParseCase{"ValueAfterOption",
                                "-config /etc/kova.conf -debug",
                                true,
                                {{"-config", "/etc/kova.conf"}, {"-debug", std::nullopt}}},
                      ParseCase{"QuotedValueKeepsBlanks",
                                "-config \"" + kSpaced + "\" -debug",
                                true,
                                {{"-config", kSpaced}, {"-debug", std::nullopt}}},
                      ParseCase{"EmptyQuotedTokenIsAValue",
                                "-config \"\" -debug",
                                true,
                                {{"-config", ""}, {"-debug", std::nullopt}}},
                      ParseCase{"MissingClosingQuoteRunsToTheEnd",
                                "-config \"/a b -debug",
                                true,
                                {{"-config", "/a b -debug"}}},
                      ParseCase{
                          "QuotedOptionIsAnOption", "\"-debug\"", true, {{"-debug", std::nullopt}}},
                      ParseCase{"NamesAreCaseSensitive",
                                "-Debug -debug",
                                true,
                                {{"-Debug", std::nullopt}, {"-debug", std::nullopt}}},
                      ParseCase{"WordBeforeFirstOption", "word -debug", false, {}},
                      ParseCase{"SecondValueWithoutOption", "-config a b", false, {}},
                      ParseCase{"OptionTwice", "-debug -silent -debug", false, {}},
                      ParseCase{"OptionTwiceWithValues", "-config a -config b", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Builds " -o0 v0 -o1 v1 ..." with count option and value pairs.
std::string ManyOptions(int count) {
    std::string line;
    for (int i = 0; i < count; ++i) line += " -o" + std::to_string(i) + " v" + std::to_string(i);
    return line;
}

TEST(CmdLineParse, SixtyFourOptionsFitAndTheSixtyFifthIsRefused) {
    CCmdParameters parameters;
    ASSERT_TRUE(parameters.Parse(ManyOptions(64), '-'));
    EXPECT_EQ(parameters.Count(), 64u);
    EXPECT_EQ(parameters.GetValue("-o63"), "v63");
    // The 65th option is refused, and the 64 parsed before are gone too, so a failed parse also
    // clears earlier results.
    EXPECT_FALSE(parameters.Parse(ManyOptions(65), '-'));
    EXPECT_FALSE(parameters.Has("-o0"));
}

TEST(CmdLineParse, ProcessArgumentsAreTokensAsTheyStand) {
    // The shell has already split and unquoted them: blanks and quotes inside stay.
    CCmdParameters parameters;
    // Blanks and quotes inside a token are kept; no further splitting or unquoting happens.
    ASSERT_TRUE(parameters.ParseTokens({"-config", "/a \"b\" c", "-debug"}, '-'));
    EXPECT_EQ(parameters.GetValue("-config"), "/a \"b\" c");
    EXPECT_TRUE(parameters.Has("-debug"));
    EXPECT_FALSE(parameters.GetValue("-debug").has_value());
    EXPECT_FALSE(parameters.GetValue("-absent").has_value());
    // A value before any option is refused here as well.
    EXPECT_FALSE(parameters.ParseTokens({"value", "-debug"}, '-'));
}

struct ActionCase {
    const char* commandLine;
    ProgramAction action;
};

TEST(ProgramActionSelection, FirstOfTheFixedOrderWins) {
    // Install wins over Remove in either order, Remove over Debug, and Debug over CreateKeyset; no
    // known option, or "-DEBUG" since names are case-sensitive, gives Service.
    const ActionCase cases[] = {
        {"", ProgramAction::Service},
        {"-silent", ProgramAction::Service},
        {"-config /x.conf", ProgramAction::Service},
        {"-install", ProgramAction::Install},
        {"-install -silent", ProgramAction::Install},
        {"-install -remove", ProgramAction::Install},
        {"-remove -install", ProgramAction::Install},
        {"-remove -silent", ProgramAction::Remove},
        {"-debug -remove", ProgramAction::Remove},
        {"-create_keyset -debug", ProgramAction::Debug},
        {"-create_keyset", ProgramAction::CreateKeyset},
        {"-DEBUG", ProgramAction::Service},
    };
    for (const auto& c : cases) {
        CCmdParameters parameters;
        ASSERT_TRUE(parameters.Parse(c.commandLine, '-')) << c.commandLine;
        EXPECT_EQ(SelectAction(parameters), c.action) << c.commandLine;
    }
}

}  // namespace
