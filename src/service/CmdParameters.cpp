#include "service/CmdParameters.h"

namespace {
bool IsSeparator(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::vector<std::string> CCmdParameters::Tokenize(const std::string& commandLine) {
    std::vector<std::string> tokens;
    size_t i = 0;
    const size_t n = commandLine.size();
    while (i < n) {
        while (i < n && IsSeparator(commandLine[i])) ++i;
        if (i >= n) break;
        if (commandLine[i] == '"') {
            // Quoted: separators inside belong to the token, the quotes do not; without
            // a closing quote the token runs to the end of the line.
            size_t close = commandLine.find('"', i + 1);
            if (close == std::string::npos) close = n;
            tokens.push_back(commandLine.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            size_t end = i;
            while (end < n && !IsSeparator(commandLine[end])) ++end;
            tokens.push_back(commandLine.substr(i, end - i));
            i = end;
        }
    }
    return tokens;
}

bool CCmdParameters::Parse(const std::string& commandLine, char prefix) {
    return ParseTokens(Tokenize(commandLine), prefix);
}

bool CCmdParameters::ParseTokens(const std::vector<std::string>& tokens, char prefix) {
    m_names.clear();
    m_values.clear();
    auto fail = [this] {
        m_names.clear();
        m_values.clear();
        return false;
    };
    int pending = -1;
    for (const std::string& token : tokens) {
        if (!token.empty() && token[0] == prefix) {
            if (Find(token) >= 0) return fail();
            // The option table holds 64 names; a longer command line is refused whole
            // rather than cut, so no option is silently dropped.
            if (m_names.size() >= kMaxOptions) return fail();
            m_names.push_back(token);
            m_values.emplace_back(std::nullopt);
            pending = static_cast<int>(m_names.size()) - 1;
        } else {
            if (pending < 0) return fail();
            m_values[static_cast<size_t>(pending)] = token;
            pending = -1;
        }
    }
    return true;
}

int CCmdParameters::Find(const std::string& name) const {
    for (size_t i = 0; i < m_names.size(); ++i)
        if (m_names[i] == name) return static_cast<int>(i);
    return -1;
}

bool CCmdParameters::Has(const std::string& name) const { return Find(name) >= 0; }

std::optional<std::string> CCmdParameters::GetValue(const std::string& name) const {
    int index = Find(name);
    if (index < 0) return std::nullopt;
    return m_values[static_cast<size_t>(index)];
}
