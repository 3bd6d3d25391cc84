#include "relay/XdataRecipient.h"

namespace relay {

namespace {
bool IsSeparator(char c) { return c == ' ' || c == '<' || c == '@' || c == '>'; }

// Reads the next token from pos; false when the text has none.
bool NextToken(const std::string& text, size_t& pos, std::string& token) {
    while (pos < text.size() && IsSeparator(text[pos])) ++pos;
    if (pos >= text.size()) return false;
    token.clear();
    // A quoted token runs to the next quote, or to the end of the text when none follows, and
    // keeps any separators inside it. For example, "\"a b\"@x" gives the token "a b" and then "x".
    if (text[pos] == '"') {
        size_t close = text.find('"', pos + 1);
        size_t end = close == std::string::npos ? text.size() : close;
        token = text.substr(pos + 1, end - pos - 1);
        pos = close == std::string::npos ? text.size() : close + 1;
        return true;
    }
    size_t start = pos;
    while (pos < text.size() && !IsSeparator(text[pos])) ++pos;
    token = text.substr(start, pos - start);
    return true;
}
}  // namespace

bool SplitXdataRecipient(const std::string& text, std::string& local, std::string& domain) {
    size_t pos = 0;
    // A quoted empty token ("") counts as a missing part.
    if (!NextToken(text, pos, local) || local.empty() || local.size() > 64) return false;
    if (!NextToken(text, pos, domain) || domain.empty() || domain.size() > 64) return false;
    return true;
}

}  // namespace relay
