#include "mime/address/SplitAddress.h"

namespace mime {

size_t Utf16Length(std::string_view text) {
    size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) != 0x80) ++units;  // a lead byte or an ASCII byte starts a character
        if (c >= 0xF0) ++units;           // four-byte sequences need a surrogate pair
    }
    return units;
}

bool NextToken(std::string_view text, size_t& pos, std::string_view separators,
               std::string& token) {
    token.clear();
    while (pos < text.size() && separators.find(text[pos]) != std::string_view::npos) ++pos;
    if (pos >= text.size()) return false;
    if (text[pos] == '"') {
        const size_t close = text.find('"', pos + 1);
        const size_t end = close == std::string_view::npos ? text.size() : close;
        token.assign(text.substr(pos + 1, end - pos - 1));
        pos = close == std::string_view::npos ? text.size() : close + 1;
        return true;
    }
    size_t end = pos;
    while (end < text.size() && separators.find(text[end]) == std::string_view::npos) ++end;
    token.assign(text.substr(pos, end - pos));
    pos = end;
    return true;
}

bool SplitAddress(std::string_view text, std::string& localPart, std::string& domain) {
    static constexpr std::string_view kSeparators = " <@>";
    localPart.clear();
    domain.clear();
    size_t pos = 0;
    std::string local, host;
    if (!NextToken(text, pos, kSeparators, local) || Utf16Length(local) > kMaxAddressPart)
        return false;
    if (!NextToken(text, pos, kSeparators, host) || Utf16Length(host) > kMaxAddressPart)
        return false;
    if (local.empty() || host.empty()) return false;
    localPart = std::move(local);
    domain = std::move(host);
    return true;
}

bool JoinAddress(const std::string& localPart, const std::string& domain, std::string& joined) {
    joined.clear();
    std::string text = localPart + "@" + domain;
    if (Utf16Length(text) > kMaxJoinedAddress) return false;
    joined = std::move(text);
    return true;
}

}  // namespace mime
