#pragma once
#include <optional>
#include <string>
#include <vector>

// The options of the command line: names that begin with the prefix character, each
// optionally followed by one value. An option given twice, a value with no option before
// it, or more than kMaxOptions options make the whole command line invalid.
class CCmdParameters {
public:
    static constexpr size_t kMaxOptions = 64;

    virtual ~CCmdParameters() = default;

    // Splits a command line into tokens (blank and tab separate; a token that begins with
    // a double quote runs to the next double quote) and parses them.
    bool Parse(const std::string& commandLine, char prefix);
    // Parses tokens that are already split, as the process's arguments are.
    bool ParseTokens(const std::vector<std::string>& tokens, char prefix);

    // Option names include the prefix ("-install") and compare case-sensitively.
    bool Has(const std::string& name) const;
    // The value given after the option; none when the option is absent or has no value.
    std::optional<std::string> GetValue(const std::string& name) const;
    size_t Count() const { return m_names.size(); }

    static std::vector<std::string> Tokenize(const std::string& commandLine);

private:
    int Find(const std::string& name) const;

    std::vector<std::string> m_names;
    std::vector<std::optional<std::string>> m_values;
};
