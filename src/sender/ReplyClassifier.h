#pragma once
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "sender/DeliveryTransport.h"

// Puts every delivery result into one of the classes of smtpclient/ReplyClass.h, so that an
// operator can tell bad addresses from full mailboxes, blocks and trouble on the way.
//
// The classes of replies come from tables of rules, one rule a line:
//     CLASS  CODE  ENHANCED  PATTERN
// CODE is a reply code or its first digits ("5", "55", "550"), "0" for a failure that got
// no reply, "*" for any. ENHANCED is an enhanced status code or its first parts, with "X"
// for the class digit ("X.1.1", "5.7", "X.7"), "-" for a reply without one, "*" for any.
// PATTERN is "/regex/" or "/regex/i" (ECMAScript, searched anywhere in the reply's text),
// or "*". Blank lines and lines starting with "#" are comments. The first rule that
// matches wins, in the order the rules were added: the operator's table is added before
// the shipped one, so its lines win.
//
// Matching does no I/O; reading the tables' files is AddFile's alone.
class CReplyClassifier {
public:
    // Adds the rules of a table's text; origin names it in errors. False with error
    // "ORIGIN line N: reason" for the first line that is not a rule (no rule of the text
    // is added then).
    bool AddRules(const std::string& text, const std::string& origin, std::string& error);
    // Reads a table's file and adds its rules; false with error naming the file.
    bool AddFile(const std::string& path, std::string& error);

    // A result that carries its class keeps it; a delivery is "delivered"; otherwise the
    // first matching rule's class, "other" when none matches.
    std::string Classify(const RecipientResult& result) const;
    // The class of a reply (code 0: a failure without one) from the rules alone.
    std::string ClassifyReply(int code, const std::string& text) const;

    size_t RuleCount() const { return m_rules.size(); }

    // The enhanced status code at the start of a reply's text ("550 5.1.1 ..." or
    // "5.1.1 ..."), as "5.1.1"; empty when it has none.
    static std::string EnhancedCodeOf(const std::string& text);
    // Whether name is one of the classes of smtpclient/ReplyClass.h.
    static bool IsClassName(const std::string& name);

private:
    struct Rule {
        std::string replyClass;
        std::string code;  // digits the code starts with; empty: any
        enum class Enhanced { Any, None, Parts } enhanced = Enhanced::Any;
        std::vector<std::string> parts;     // Parts: "X" or digits, each a whole part
        std::optional<std::regex> pattern;  // empty: any text
    };
    static bool ParseRule(const std::string& line, Rule& rule, std::string& reason);
    static bool Matches(const Rule& rule, const std::string& code, const std::string& enhanced,
                        const std::string& text);

    std::vector<Rule> m_rules;
};
