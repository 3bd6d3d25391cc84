/*
 * Checks the stored one-click unsubscribe and Feedback-ID values and builds each message's header
 * fields from them. The three value checks and HeaderSettingsError run where a value is set.
 * ComposeHeaderFields runs per message: it expands placeholders through Expand, percent-encoding
 * them for the URL and inserting them as they are for the Feedback-ID. It then checks lengths and
 * bytes again, because the expanded text can be longer or hold bytes the template did not. The
 * byte classifiers and the authority parser in the anonymous namespace share no state, and
 * ComposeHeaderFields expects settings that passed HeaderSettingsError.
 */
#include "campaign/CampaignHeaders.h"

#include <array>
#include <cstdio>

namespace campaign {

namespace {

// A header line holds at most 998 octets before its line end, and should hold at most 78.
constexpr size_t kMaxLine = 998;
// Used only to choose whether the mailto URI joins the List-Unsubscribe line or goes on a folded
// continuation line.
constexpr size_t kFoldAt = 78;

constexpr std::string_view kListUnsubscribe = "List-Unsubscribe: ";
constexpr std::string_view kOneClick = "List-Unsubscribe-Post: List-Unsubscribe=One-Click";
constexpr std::string_view kFeedbackId = "Feedback-ID: ";

// Expand maps any matched name other than {msgid} and {recipient} to campaignId, so a name added
// here needs its own branch there.
constexpr std::array<std::string_view, 3> kUrlPlaceholders = {"{msgid}", "{recipient}",
                                                              "{campaign}"};
// Only {campaign} counts here, so a Feedback-ID holding {msgid} or {recipient} is refused as an
// unknown placeholder when it is stored.
constexpr std::array<std::string_view, 1> kFeedbackPlaceholders = {"{campaign}"};

bool IsAlnum(unsigned char c) {
    // Plain ASCII ranges with no locale, unlike isalnum: a byte of 0x80 or above never counts.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool IsUnreserved(unsigned char c) {
    return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsHex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// What may stand in a URI as it is; everything else is percent-encoded or refused.
bool IsUriByte(unsigned char c) {
    // '%', '{' and '}' are absent on purpose: UnsubscribeUrlError handles a percent escape and a
    // placeholder itself before a byte reaches this test, so a stray brace is refused.
    return IsUnreserved(c) || std::string_view(":/?#[]@!$&'()*+,;=").find(static_cast<char>(c)) !=
                                  std::string_view::npos;
}

// The characters of an address's dot-atom local part besides letters, digits and dots.
bool IsAtextSymbol(unsigned char c) {
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

// A local-part byte that stays as it is inside a mailto: URI; the others are encoded.
bool IsMailtoByte(unsigned char c) {
    // A subset of the atext symbols. Of those, '!', '$', '\'', '*', '+', '-', '_' and '~' stay,
    // while '#', '%', '&', '/', '=', '?', '^', '`', '{', '|' and '}' are written as %XX.
    return IsUnreserved(c) ||
           std::string_view("!$'()*+,;:").find(static_cast<char>(c)) != std::string_view::npos;
}

// A byte that no stored value may hold, described for an error message; empty for others.
std::string ForbiddenByte(unsigned char c) {
    // CR and LF are tested before the general control range so that the message names a line
    // break.
    if (c == '\r' || c == '\n') return "a line break";
    if (c < 0x20 || c == 0x7F) return "a control character";
    if (c == ' ') return "a blank";
    if (c >= 0x80) return "a character outside ASCII";
    return {};
}

std::string Described(unsigned char c) {
    std::string forbidden = ForbiddenByte(c);
    // For example, 'x' gives "the character 'x'", and a tab gives "a control character".
    return forbidden.empty() ? std::string("the character '") + static_cast<char>(c) + "'"
                             : forbidden;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// The length of the placeholder at text[at] (a "{"), or 0 when none of names is there.
template <size_t N>
size_t PlaceholderAt(std::string_view text, size_t at,
                     const std::array<std::string_view, N>& names) {
    // substr clamps at the end, so a name cut short by the end of text simply does not match; the
    // first name that matches wins.
    for (std::string_view name : names)
        if (text.substr(at, name.size()) == name) return name.size();
    return 0;
}

std::string UnknownPlaceholder(std::string_view what, std::string_view text, size_t at) {
    const size_t close = text.find('}', at);
    // The snippet runs to the closing brace, or 20 bytes when there is none or it lies further
    // away. For example, "{foo}" at 0 shows all 5 bytes.
    const std::string_view shown =
        text.substr(at, close == std::string_view::npos || close - at > 20 ? 20 : close - at + 1);
    return what == "URL" ? "the unsubscribe URL holds \"" + std::string(shown) +
                               "\": only {msgid}, {recipient} and {campaign} are replaced"
                         : "the Feedback-ID holds \"" + std::string(shown) +
                               "\": only {campaign} is replaced";
}

bool IsLabel(std::string_view label) {
    // A label holds 1 to 63 letters, digits and hyphens, with no hyphen at either end; underscores
    // are refused.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
        return false;
    for (unsigned char c : label)
        if (!IsAlnum(c) && c != '-') return false;
    return true;
}

// A domain name of letters, digits and hyphens, its labels split by dots.
bool IsDomainName(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    for (size_t start = 0;;) {
        const size_t dot = name.find('.', start);
        // When dot is npos, dot - start is huge and substr takes the rest. An empty label from
        // "a..b", a leading dot or a trailing dot fails IsLabel.
        if (!IsLabel(name.substr(start, dot - start))) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string PortError(std::string_view port) {
    // At most five digits keeps value far below the range of unsigned. "0" and "65536" are
    // refused, and "443" is taken.
    if (port.empty() || port.size() > 5) return "the unsubscribe URL has no valid port";
    unsigned value = 0;
    for (unsigned char c : port) {
        if (!IsDigit(c)) return "the unsubscribe URL has no valid port";
        value = value * 10 + (c - '0');
    }
    return value >= 1 && value <= 65535 ? std::string() : "the unsubscribe URL has no valid port";
}

// The host (a domain name or a bracketed IP literal) and optional port of the URL; a user
// name or password is refused, and so is a placeholder: the host is never a value of a
// message.
std::string AuthorityError(std::string_view authority) {
    if (authority.empty()) return "the unsubscribe URL has no host";
    // The authority ends at the first '/', '?' or '#', so an '@' here can only be user
    // information, never part of the path or the query.
    if (authority.find('@') != std::string_view::npos)
        return "the unsubscribe URL must not hold a user name or password";
    std::string_view rest;
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        // close == 1 is "[]". Between the brackets, only hex digits, colons and dots are tested.
        if (close == std::string_view::npos || close == 1)
            return "the unsubscribe URL has no valid host";
        for (unsigned char c : authority.substr(1, close - 1))
            if (!IsHex(c) && c != ':' && c != '.') return "the unsubscribe URL has no valid host";
        rest = authority.substr(close + 1);
    } else {
        const size_t colon = authority.find(':');
        if (!IsDomainName(authority.substr(0, colon)))
            return "the unsubscribe URL has no valid host name";
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (rest.empty()) return {};
    // For example, "[::1]x" is refused here, while "[::1]:8443" goes on to the port test.
    if (rest.front() != ':') return "the unsubscribe URL has no valid host";
    return PortError(rest.substr(1));
}

template <size_t N>
std::string Expand(std::string_view text, const std::array<std::string_view, N>& names,
                   const MessageValues& values, bool encode) {
    std::string out;
    out.reserve(text.size() + 64);
    for (size_t i = 0; i < text.size();) {
        // A '{' that starts no known name is copied as it is; a stored template holding one was
        // already refused by the value checks.
        const size_t length = text[i] == '{' ? PlaceholderAt(text, i, names) : 0;
        if (length == 0) {
            out += text[i++];
            continue;
        }
        const std::string_view name = text.substr(i, length);
        const std::string& value = name == "{msgid}"       ? values.msgId
                                   : name == "{recipient}" ? values.recipient
                                                           : values.campaignId;
        // For example, with encode set, a msgId of "a b" becomes "a%20b" in the URL; without it,
        // the value goes in unchanged.
        out += encode ? PercentEncode(value) : value;
        i += length;
    }
    return out;
}

std::string MailtoUri(std::string_view address) {
    const size_t at = address.rfind('@');
    std::string uri = "mailto:";
    for (unsigned char c : address.substr(0, at)) {
        if (IsMailtoByte(c)) {
            uri += static_cast<char>(c);
        } else {
            char hex[4];
            // Four bytes hold '%', two hex digits and the terminator; an unsigned char never needs
            // more than two digits.
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            uri += hex;
        }
    }
    // The '@' and the domain are appended unencoded; the check allows only letters, digits,
    // hyphens and dots there.
    uri += address.substr(at);
    return uri;
}

}  // namespace

std::string PercentEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // This is stricter than the URI byte set: '/', '?', '&' and '=' are encoded too, so a
        // value cannot add path segments or query parameters. For example, "a b/c" becomes
        // "a%20b%2Fc".
        if (IsUnreserved(c)) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string UnsubscribeUrlError(std::string_view url) {
    if (url.empty()) return "the unsubscribe URL is empty";
    if (url.size() > kMaxUnsubscribeUrl)
        return "the unsubscribe URL is " + std::to_string(url.size()) + " octets long; at most " +
               std::to_string(kMaxUnsubscribeUrl) + " are taken";
    for (size_t i = 0; i < url.size();) {
        const unsigned char c = url[i];
        // A placeholder is skipped whole, so its braces never reach IsUriByte, which would refuse
        // them.
        if (c == '{') {
            const size_t length = PlaceholderAt(url, i, kUrlPlaceholders);
            if (length == 0) return UnknownPlaceholder("URL", url, i);
            i += length;
        } else if (c == '%') {
            // The test i + 2 >= size catches a '%' in the last two bytes; "%4" at the end and
            // "%zz" are both refused.
            if (i + 2 >= url.size() || !IsHex(url[i + 1]) || !IsHex(url[i + 2]))
                return "the unsubscribe URL holds a % that two hexadecimal digits do not follow";
            i += 3;
        } else if (!IsUriByte(c)) {
            return "the unsubscribe URL holds " + Described(c);
        } else {
            ++i;
        }
    }
    constexpr std::string_view kScheme = "https://";
    // The byte scan runs first, so a forbidden byte is reported even for a URL with the wrong
    // scheme.
    if (!StartsWithNoCase(url, kScheme))
        return "the unsubscribe URL must start with https:// (one-click unsubscribe is HTTPS "
               "only)";
    const size_t end = url.find_first_of("/?#", kScheme.size());
    return AuthorityError(url.substr(kScheme.size(), end == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : end - kScheme.size()));
}

std::string UnsubscribeMailtoError(std::string_view address) {
    if (address.empty()) return "the unsubscribe mailto address is empty";
    if (address.size() > kMaxUnsubscribeMailto)
        return "the unsubscribe mailto address is " + std::to_string(address.size()) +
               " octets long; at most " + std::to_string(kMaxUnsubscribeMailto) + " are taken";
    for (unsigned char c : address)
        if (std::string forbidden = ForbiddenByte(c); !forbidden.empty())
            return "the unsubscribe mailto address holds " + forbidden;
    // The test ignores letter case, so "MAILTO:" is refused too.
    if (StartsWithNoCase(address, "mailto:"))
        return "give the unsubscribe mailto address without \"mailto:\"";
    const std::string shape = "the unsubscribe mailto address \"" + std::string(address) +
                              "\" is not one address of the form local@domain";
    const size_t at = address.find('@');
    // The local part must be 1 to 64 octets before the first '@'.
    if (at == std::string_view::npos || at == 0 || at > 64) return shape;
    const std::string_view local = address.substr(0, at);
    // Dot-atom only: no leading, trailing or doubled dot, and quoted local parts are refused.
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos)
        return shape;
    for (unsigned char c : local)
        if (!IsAlnum(c) && c != '.' && !IsAtextSymbol(c)) return shape;
    // A domain with an '@' or an IP literal fails here, so the address holds exactly one '@'.
    return IsDomainName(address.substr(at + 1)) ? std::string() : shape;
}

std::string FeedbackIdError(std::string_view feedbackId) {
    if (feedbackId.empty()) return "the Feedback-ID is empty";
    if (feedbackId.size() > kMaxFeedbackId)
        return "the Feedback-ID is " + std::to_string(feedbackId.size()) +
               " octets long; at most " + std::to_string(kMaxFeedbackId) + " are taken";
    for (size_t i = 0; i < feedbackId.size();) {
        const unsigned char c = feedbackId[i];
        if (c == '{') {
            const size_t length = PlaceholderAt(feedbackId, i, kFeedbackPlaceholders);
            if (length == 0) return UnknownPlaceholder("Feedback-ID", feedbackId, i);
            i += length;
        } else if (c <= ' ' || c >= 0x7F || c == '}') {
            return "the Feedback-ID holds " + Described(c);
        } else {
            ++i;
        }
    }
    return {};
}

std::string HeaderSettingsError(const HeaderSettings& settings) {
    std::string error;
    // The first error wins, in the order URL, mailto address, Feedback-ID. A mailto address
    // without a URL is reported only once the address itself is valid.
    if (!settings.unsubscribeUrl.empty()) error = UnsubscribeUrlError(settings.unsubscribeUrl);
    if (error.empty() && !settings.unsubscribeMailto.empty()) {
        error = UnsubscribeMailtoError(settings.unsubscribeMailto);
        if (error.empty() && settings.unsubscribeUrl.empty())
            error = "an unsubscribe mailto address goes only beside an unsubscribe URL";
    }
    if (error.empty() && !settings.feedbackId.empty()) error = FeedbackIdError(settings.feedbackId);
    return error;
}

bool ComposeHeaderFields(const HeaderSettings& settings, const MessageValues& values,
                         std::string_view eol, std::string& fields, std::string& error) {
    // On false, fields may already hold the List-Unsubscribe lines, so its content means something
    // only on true.
    fields.clear();
    if (!settings.unsubscribeUrl.empty()) {
        const std::string url = Expand(settings.unsubscribeUrl, kUrlPlaceholders, values, true);
        std::string line = std::string(kListUnsubscribe) + "<" + url + ">";
        // The first URI stays on the field's first line, with room for the comma after it.
        if (line.size() + 1 > kMaxLine) {
            error = "the unsubscribe URL of this message is " + std::to_string(url.size()) +
                    " octets long, more than a header line holds";
            return false;
        }
        if (!settings.unsubscribeMailto.empty()) {
            const std::string mailto = "<" + MailtoUri(settings.unsubscribeMailto) + ">";
            // For example, a 35-octet line plus ", " plus a 25-octet mailto URI makes 62, which
            // stays on the line. A longer result is folded, and the continuation line starts with
            // a blank.
            if (line.size() + 2 + mailto.size() <= kFoldAt)
                line += ", " + mailto;
            else
                line += "," + std::string(eol) + " " + mailto;
        }
        fields += line;
        fields += eol;
        fields += kOneClick;
        fields += eol;
    }
    if (!settings.feedbackId.empty()) {
        const std::string value = Expand(settings.feedbackId, kFeedbackPlaceholders, values, false);
        // The campaign value is inserted without encoding, so the expanded text is checked again
        // for blanks, controls and non-ASCII bytes that the template check could not see.
        for (unsigned char c : value) {
            if (c <= ' ' || c >= 0x7F) {
                error = "the Feedback-ID of this message holds " + Described(c);
                return false;
            }
        }
        // The Feedback-ID is never folded: the whole field, name included, must fit one 998-octet
        // line.
        if (kFeedbackId.size() + value.size() > kMaxLine) {
            error = "the Feedback-ID of this message is longer than a header line holds";
            return false;
        }
        fields += kFeedbackId;
        fields += value;
        fields += eol;
    }
    return true;
}

}  // namespace campaign
