// GCC 12 reports "may be used uninitialized" inside <regex>'s own std::function members once
// it inlines the pattern compiler: a false positive of the library's code, not of this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "sender/ReplyClassifier.h"

#include <cctype>

#include "platform/WholeFile.h"
#include "smtpclient/ReplyClass.h"

namespace {

// A reply's text is searched only this far: the words that tell a class come early, and a
// host's long text never makes a pattern search long.
constexpr size_t kSearchedText = 1024;

// These are the only names a rule's CLASS may use; IsClassName compares a name against each of
// them.
const char* const kClassNames[] = {replyclass::kDelivered,     replyclass::kInvalidRecipient,
                                   replyclass::kMailboxFull,   replyclass::kMessageTooBig,
                                   replyclass::kBlocked,       replyclass::kPolicy,
                                   replyclass::kServerTrouble, replyclass::kConnection,
                                   replyclass::kDns,           replyclass::kTls,
                                   replyclass::kOther};

// This is true for 1 to most digits; an empty or longer text is false.
bool IsDigits(const std::string& text, size_t most) {
    if (text.empty() || text.size() > most) return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// "5.7.1" gives {"5","7","1"}, "5..1" gives {"5","","1"}, and text without a dot gives a single
// part.
std::vector<std::string> SplitDots(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(text.substr(start, dot - start));
    parts.push_back(text.substr(start));
    return parts;
}

// The next blank-separated word of line from at; at moves past it.
std::string NextWord(const std::string& line, size_t& at) {
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    const size_t start = at;
    while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    return line.substr(start, at - start);
}

std::string Trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

bool CReplyClassifier::IsClassName(const std::string& name) {
    for (const char* known : kClassNames)
        if (name == known) return true;
    return false;
}

// The first word after an optional "550 " or "550-" prefix counts only if it has exactly three
// parts: class 2, 4 or 5, then two numbers of 1 to 3 digits. "550-5.1.1 user unknown" gives
// "5.1.1", while "550 user unknown" gives an empty string.
std::string CReplyClassifier::EnhancedCodeOf(const std::string& text) {
    size_t at = 0;
    // "550 " or "550-" in front, when the text starts with the reply code.
    if (text.size() >= 4 && IsDigits(text.substr(0, 3), 3) && (text[3] == ' ' || text[3] == '-'))
        at = 4;
    while (at < text.size() && text[at] == ' ') ++at;
    size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    const std::string word = text.substr(at, end - at);
    const std::vector<std::string> parts = SplitDots(word);
    if (parts.size() != 3 || (parts[0] != "2" && parts[0] != "4" && parts[0] != "5") ||
        !IsDigits(parts[1], 3) || !IsDigits(parts[2], 3))
        return {};
    return word;
}

bool CReplyClassifier::ParseRule(const std::string& line, Rule& rule, std::string& reason) {
    size_t at = 0;
    rule.replyClass = NextWord(line, at);
    const std::string code = NextWord(line, at);
    const std::string enhanced = NextWord(line, at);
    const std::string pattern = Trimmed(line.substr(at));
    // An empty pattern means the line had fewer than four words.
    if (pattern.empty()) {
        reason = "a rule is CLASS CODE ENHANCED PATTERN";
        return false;
    }
    if (!IsClassName(rule.replyClass)) {
        reason = "\"" + rule.replyClass + "\" is no reply class";
        return false;
    }
    if (code != "*" && !IsDigits(code, 3)) {
        reason = "the code \"" + code + "\" is neither * nor up to three digits";
        return false;
    }
    // "*" becomes an empty code, which Matches accepts for every code. Since Matches compares
    // prefixes, "55" matches 550 to 559.
    rule.code = code == "*" ? std::string() : code;
    if (enhanced == "*" || enhanced == "-") {
        rule.enhanced = enhanced == "*" ? Rule::Enhanced::Any : Rule::Enhanced::None;
    } else {
        rule.enhanced = Rule::Enhanced::Parts;
        rule.parts = SplitDots(enhanced);
        // Up to three parts are allowed, so "5.7" is valid. The first part is X, 2, 4 or 5, the
        // rest are numbers, and "*" means any enhanced code while "-" means none.
        bool valid = rule.parts.size() <= 3;
        for (size_t i = 0; valid && i < rule.parts.size(); ++i)
            valid = i == 0 ? (rule.parts[0] == "X" || rule.parts[0] == "x" ||
                              rule.parts[0] == "2" || rule.parts[0] == "4" || rule.parts[0] == "5")
                           : IsDigits(rule.parts[i], 3);
        if (!valid) {
            reason = "the enhanced code \"" + enhanced + "\" is not like X.1.1, 5.7 or *";
            return false;
        }
        if (rule.parts[0] == "x") rule.parts[0] = "X";
    }
    if (pattern == "*") return true;
    // The last slash closes the regex, so slashes inside it are kept. "/abc" is rejected because
    // its only slash is at position 0.
    const size_t close = pattern.rfind('/');
    const std::string flags = close == std::string::npos ? "" : pattern.substr(close + 1);
    if (pattern[0] != '/' || close == 0 || close == std::string::npos ||
        (flags != "" && flags != "i")) {
        reason = "the pattern must be /regex/, /regex/i or *";
        return false;
    }
    // nosubs is used because only whether the pattern matches is needed.
    auto options = std::regex::ECMAScript | std::regex::nosubs;
    if (flags == "i") options |= std::regex::icase;
    try {
        rule.pattern.emplace(pattern.substr(1, close - 1), options);
    } catch (const std::regex_error& e) {
        reason = std::string("the pattern is no regular expression (") + e.what() + ")";
        return false;
    }
    return true;
}

// Adding is all-or-nothing: the rules are collected first and appended only when every line
// parses. Line numbers count every line from 1, including blank and # lines, and Trimmed also
// removes a trailing \r.
bool CReplyClassifier::AddRules(const std::string& text, const std::string& origin,
                                std::string& error) {
    std::vector<Rule> rules;
    size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = Trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        Rule rule;
        std::string reason;
        if (!ParseRule(line, rule, reason)) {
            error = origin + " line " + std::to_string(number) + ": " + reason;
            return false;
        }
        rules.push_back(std::move(rule));
    }
    for (Rule& rule : rules) m_rules.push_back(std::move(rule));
    return true;
}

bool CReplyClassifier::AddFile(const std::string& path, std::string& error) {
    std::string text;
    // A nonzero return is the read error, reported together with the path.
    if (int code = platform::ReadWholeFile(path, text); code != 0) {
        error =
            "cannot read the reply class table " + path + " (error " + std::to_string(code) + ")";
        return false;
    }
    return AddRules(text, path, error);
}

bool CReplyClassifier::Matches(const Rule& rule, const std::string& code,
                               const std::string& enhanced, const std::string& text) {
    // The rule's code is a prefix of the reply code; an empty code matches any.
    if (code.compare(0, rule.code.size(), rule.code) != 0) return false;
    if (rule.enhanced == Rule::Enhanced::None && !enhanced.empty()) return false;
    if (rule.enhanced == Rule::Enhanced::Parts) {
        if (enhanced.empty()) return false;
        // The enhanced code from EnhancedCodeOf is either empty or has three parts, and a rule has
        // at most three, so parts[i] stays in range. A rule of "5.7" matches "5.7.1", and X
        // matches any first part.
        const std::vector<std::string> parts = SplitDots(enhanced);
        for (size_t i = 0; i < rule.parts.size(); ++i)
            if (!(i == 0 && rule.parts[0] == "X") && rule.parts[i] != parts[i]) return false;
    }
    if (!rule.pattern) return true;
    try {
        return std::regex_search(text, *rule.pattern);
    } catch (const std::regex_error&) {
        return false;  // too complex for this text: the rule does not tell
    }
}

// Rules are tried in the order they were added, and the first match wins; with no match the class
// is kOther. The enhanced code is read from the full text, and only the pattern search is limited
// to kSearchedText characters.
std::string CReplyClassifier::ClassifyReply(int code, const std::string& text) const {
    const std::string codeText = std::to_string(code);
    const std::string enhanced = EnhancedCodeOf(text);
    const std::string searched = text.substr(0, kSearchedText);
    for (const Rule& rule : m_rules)
        if (Matches(rule, codeText, enhanced, searched)) return rule.replyClass;
    return replyclass::kOther;
}

std::string CReplyClassifier::Classify(const RecipientResult& result) const {
    // A class already set on the result is kept, and a delivered outcome or any 2xx code is
    // kDelivered without consulting the rules.
    if (!result.replyClass.empty()) return result.replyClass;
    if (result.outcome == RecipientResult::Outcome::Delivered ||
        (result.code >= 200 && result.code < 300))
        return replyclass::kDelivered;
    return ClassifyReply(result.code, result.text);
}
