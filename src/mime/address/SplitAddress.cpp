/*
 * Handles envelope addresses: it counts their length in UTF-16 units, splits them into local part
 * and domain, joins them back, checks that an application gave exactly one mailbox, and compares
 * two mailboxes. Every length check goes through Utf16Length against kMaxAddressPart or
 * kMaxJoinedAddress. SplitAddress reads tokens with NextToken using blank, "<", "@" and ">" as
 * separators, and IsSingleMailbox checks the raw text character by character.
 */
#include "mime/address/SplitAddress.h"

#include <algorithm>
#include <cctype>

namespace mime {

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Bytes of the well-formed UTF-8 sequence that begins at text[pos], or 0 when the byte there
// begins none (a stray continuation byte, an overlong form, a surrogate, a cut sequence).
size_t SequenceLength(std::string_view text, size_t pos) {
    // at does no bounds check; the left < length test below short-circuits before any byte past
    // the end is read.
    const auto at = [&](size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    const size_t left = text.size() - pos;
    const unsigned char c = at(0);
    if (c < 0x80) return 1;
    size_t length = 0;
    // Narrowing the second byte refuses overlong forms (after E0 and F0), UTF-16 surrogates (after
    // ED) and code points above U+10FFFF (after F4).
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    // C0 and C1 are left out because every two-byte form they begin is overlong.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || at(1) < low || at(1) > high) return 0;
    for (size_t i = 2; i < length; ++i)
        if (!IsContinuation(at(i))) return 0;
    return length;
}

}  // namespace

size_t Utf16Length(std::string_view text) {
    size_t units = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = SequenceLength(text, pos);
        // A byte that begins no character still takes room: it counts as one unit, so text
        // that is not UTF-8 can never pass a length check by counting as nothing.
        units += length == 4 ? 2 : 1;
        pos += length == 0 ? 1 : length;
    }
    return units;
}

bool NextToken(std::string_view text, size_t& pos, std::string_view separators,
               std::string& token) {
    token.clear();
    while (pos < text.size() && separators.find(text[pos]) != std::string_view::npos) ++pos;
    if (pos >= text.size()) return false;
    // A quoted token keeps any separators inside it and drops its quotes. An unclosed quote runs
    // to the end of the text, and "" yields an empty token that still returns true.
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
    // An empty part can only come from a quoted "" token, because an unquoted token holds at least
    // one character.
    if (local.empty() || host.empty()) return false;
    localPart = std::move(local);
    domain = std::move(host);
    return true;
}

bool JoinAddress(const std::string& localPart, const std::string& domain, std::string& joined) {
    joined.clear();
    std::string text = localPart + "@" + domain;
    // When the text is too long, joined is left empty, as the clear above ensures.
    if (Utf16Length(text) > kMaxJoinedAddress) return false;
    joined = std::move(text);
    return true;
}

namespace {

// Characters that end or separate addresses, or begin a comment or a display name.
bool IsSpecial(char c) {
    // The domain may not hold any of these; the local part may, but only as a quoted string.
    return std::string_view(" ()<>[]:;@\\,\"").find(c) != std::string_view::npos;
}

bool IsPlainAtom(std::string_view text) {
    return !text.empty() && std::none_of(text.begin(), text.end(), IsSpecial);
}

bool IsQuotedLocalPart(std::string_view text) {
    // A quoted local part needs at least one inner character, and may hold no inner quote or
    // backslash, so escaped pairs are refused.
    if (text.size() < 3 || text.front() != '"' || text.back() != '"') return false;
    const std::string_view inner = text.substr(1, text.size() - 2);
    return inner.find_first_of("\"\\") == std::string_view::npos;
}

}  // namespace

bool IsSingleMailbox(std::string_view text, std::string& reason) {
    if (text.empty()) {
        reason = "no address";
        return false;
    }
    if (std::any_of(text.begin(), text.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b < 0x20 || b == 0x7F;
        })) {
        reason = "a control character in the address";
        return false;
    }
    // The last '@' is used, so an '@' inside a quoted local part stays in the local part.
    const size_t at = text.rfind('@');
    const std::string_view local = at == std::string_view::npos ? text : text.substr(0, at);
    const std::string_view domain =
        at == std::string_view::npos ? std::string_view() : text.substr(at + 1);
    // A comma or semicolon passes only inside a quoted local part; in the domain, IsPlainAtom
    // refuses it below anyway.
    if (text.find_first_of(",;") != std::string_view::npos && !IsQuotedLocalPart(local)) {
        reason = "more than one address";
        return false;
    }
    if (at == std::string_view::npos || !(IsPlainAtom(local) || IsQuotedLocalPart(local)) ||
        !IsPlainAtom(domain)) {
        reason = "not one address of the form local@domain";
        return false;
    }
    // Each part and the whole text are measured in UTF-16 units, the same rule that SplitAddress
    // and JoinAddress use.
    if (Utf16Length(local) > kMaxAddressPart || Utf16Length(domain) > kMaxAddressPart ||
        Utf16Length(text) > kMaxJoinedAddress) {
        reason = "the address is too long";
        return false;
    }
    return true;
}

}  // namespace mime

namespace mime {

bool SameMailbox(std::string_view a, std::string_view b) {
    const size_t atA = a.rfind('@');
    const size_t atB = b.rfind('@');
    // If either side lacks an '@', there is no domain to fold, and the texts must match exactly.
    if (atA == std::string_view::npos || atB == std::string_view::npos) return a == b;
    if (a.substr(0, atA) != b.substr(0, atB)) return false;
    const std::string_view domainA = a.substr(atA + 1), domainB = b.substr(atB + 1);
    // The domains are folded byte by byte with std::tolower, while the local parts compared above
    // must match exactly.
    return domainA.size() == domainB.size() &&
           std::equal(domainA.begin(), domainA.end(), domainB.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace mime
