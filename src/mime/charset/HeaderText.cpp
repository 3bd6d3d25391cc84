/*
 * Turns caller text into octets that can stand in a header. SingleLine first replaces line breaks.
 * Text that needs no encoding goes through ToAnsi. Other text becomes base64 encoded words
 * (EncodeHeaderText, through ChunkLength, ConvertToCodePage, EncodedWord and AppendBase64) or
 * percent-encoded parameter sections (EncodeParameter). Both paths convert through the
 * CMimeCharset's code page and return the errno value of the first failed conversion.
 * FoldLongLines works on a finished field and breaks only lines over 998 octets, at blanks that
 * unfolding puts back. Nothing here keeps state between calls.
 */
#include "mime/charset/HeaderText.h"

#include <algorithm>
#include <vector>

#include "mime/charset/Charset.h"

namespace mime {

namespace {
// Indexed by a 6-bit value, 0 to 63.
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t'; }

// Lines that unfolding joins again are best kept to this many octets.
constexpr size_t kFoldedLineLength = 78;
// Percent-encoded octets in one section of a long parameter.
constexpr size_t kParameterSectionLength = 60;

// Units of the character that starts at text[at]: 2 for a surrogate pair, else 1.
size_t UnitsOfCharacter(std::u16string_view text, size_t at) {
    // A high surrogate that ends the text or has no low surrogate after it counts as one unit, as
    // does a lone low surrogate.
    return IsHighSurrogate(text[at]) && at + 1 < text.size() && IsLowSurrogate(text[at + 1]) ? 2
                                                                                             : 1;
}

size_t EncodedWordLength(size_t bytes, const std::string& charset8) {
    // Seven octets for "=?", "?B?" and "?=", then the charset name, then four base64 characters
    // for each started group of three bytes: 10 bytes with "utf-8" give 7 + 5 + 16 = 28.
    return 7 + charset8.size() + (bytes + 2) / 3 * 4;
}

// Where a line may be broken: before the first blank of a run that follows a character other
// than a blank (or a backslash, which would lose its partner) and that more text follows.
bool IsFoldPoint(const std::string& line, size_t at) {
    if (at == 0 || !IsWhiteSpace(line[at]) || IsWhiteSpace(line[at - 1]) || line[at - 1] == '\\')
        return false;
    size_t next = at;
    while (next < line.size() && IsWhiteSpace(line[next])) ++next;
    // A run of blanks at the very end is no fold point, because the broken-off line would hold
    // nothing but blanks.
    return next < line.size();
}

// Folds one physical line (no CR LF in it); false when it cannot be brought within the limit.
bool FoldLine(const std::string& line, size_t keep, std::string& out) {
    size_t start = 0;
    // Each pass cuts one piece off the front while the rest is longer than 78 octets. The scan
    // keeps the last fold point within 78 octets of start, or else the first one past that, and it
    // stops at the first point 78 or more octets on. For a 100-octet line with blanks at 40 and
    // 85, the cut falls at 40 and the remaining 60 octets stay whole.
    while (line.size() - start > kFoldedLineLength) {
        size_t best = std::string::npos;
        // Starting past keep protects the field name and colon. Starting past start makes every
        // piece at least one octet long, so the loop always advances.
        for (size_t at = std::max(start + 1, keep + 1); at < line.size(); ++at) {
            if (!IsFoldPoint(line, at)) continue;
            if (at - start <= kFoldedLineLength || best == std::string::npos) best = at;
            if (at - start >= kFoldedLineLength) break;
        }
        // With no fold point, or only one that would leave a piece over 998 octets, the rest stays
        // unbroken and the return value tells whether it fits.
        if (best == std::string::npos || best - start > kMaxHeaderLineLength) break;
        out.append(line, start, best - start);
        // The CR LF goes before the blank, and the blank starts the next line, so taking out the
        // CR LF restores the line.
        out += "\r\n";
        start = best;
    }
    out.append(line, start, std::string::npos);
    return line.size() - start <= kMaxHeaderLineLength;
}

bool IsAttributeChar(char16_t c) {
    // Printable ASCII other than space and the listed characters. Every unit reaching the cast
    // lies between 0x21 and 0x7E, so the cast keeps its value.
    if (c <= 0x20 || c >= 0x7F) return false;
    return std::string_view("*'%()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) ==
           std::string_view::npos;
}

void AppendPercentEncoded(std::string_view bytes, std::string& out) {
    static const char kHex[] = "0123456789ABCDEF";
    for (char c : bytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        // Bytes from 0x80 up fail the range test and are always escaped: 0xE9 becomes "%E9".
        if (IsAttributeChar(b)) {
            out += c;
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
}

// Units from start that form the next chunk.
size_t ChunkLength(std::u16string_view text, size_t start) {
    size_t length = 0;
    // When start is inside the text at least one unit is always taken, so callers advance. A pair
    // is taken only whole, so with 15 units held and a pair next, the chunk ends at 15.
    while (start + length < text.size() && length < kEncodedWordUnits) {
        size_t i = start + length;
        bool pair = IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1]);
        if (!pair) {
            ++length;
        } else if (length + 2 <= kEncodedWordUnits) {
            length += 2;
        } else {
            break;
        }
    }
    return length;
}
}  // namespace

std::u16string SingleLine(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out)
        if (c == u'\r' || c == u'\n') c = u' ';
    return out;
}

std::string SingleLine(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

bool IsPlainAscii(std::u16string_view text) {
    for (char16_t c : text)
        if (c >= 128) return false;
    return true;
}

bool NeedsEncoding(std::u16string_view text) {
    for (char16_t c : text)
        if (c >= 127 || (c < 32 && c != u'\t')) return true;
    return false;
}

std::string QuotedString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool FoldLongLines(std::string& field, size_t keep) {
    // Nearly every field is short: nothing to copy then.
    if (field.size() <= kMaxHeaderLineLength) return true;
    std::string out;
    bool fits = true;
    size_t start = 0;
    while (true) {
        // Lines are split at CR LF. Only the first line holds the field name, so keep applies to
        // it alone.
        const size_t end = field.find("\r\n", start);
        const std::string line =
            field.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.size() > kMaxHeaderLineLength) {
            // FoldLine is called before the &&, so every long line is folded even after an earlier
            // one failed.
            fits = FoldLine(line, start == 0 ? keep : 0, out) && fits;
        } else {
            out += line;
        }
        if (end == std::string::npos) break;
        out += "\r\n";
        start = end + 2;
    }
    field = std::move(out);
    return fits;
}

std::string Base64(std::string_view bytes) {
    std::string out;
    AppendBase64(bytes, out);
    return out;
}

void AppendBase64(std::string_view bytes, std::string& out) {
    const size_t start = out.size();
    // The output is sized once, four characters per started three-byte group, then filled in place
    // through next.
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* next = out.data() + start;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        next[0] = kBase64Alphabet[v >> 18];
        next[1] = kBase64Alphabet[(v >> 12) & 63];
        next[2] = kBase64Alphabet[(v >> 6) & 63];
        next[3] = kBase64Alphabet[v & 63];
        next += 4;
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Leftover bytes are placed as in a full group, with zeros for the missing bytes. One byte
        // gives two characters and "==", two bytes give three and "=".
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        next[0] = kBase64Alphabet[v >> 18];
        next[1] = kBase64Alphabet[(v >> 12) & 63];
        next[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
        next[3] = '=';
    }
}

std::string EncodedWord(std::string_view bytes, const std::string& charset8) {
    if (bytes.empty()) return {};
    return "=?" + charset8 + "?B?" + Base64(bytes) + "?=";
}

int EncodeHeaderText(std::u16string_view text, const CMimeCharset& charset, std::string& out,
                     bool encodeAll) {
    // Line breaks become spaces before the test, so CR and LF neither force encoding nor reach
    // out.
    std::u16string line = SingleLine(text);
    if (!encodeAll && !NeedsEncoding(line)) {
        // Plain text is written whole, with no encoded words and no folding, whatever its length.
        out += ToAnsi(line);
        return 0;
    }
    bool first = true;
    for (size_t start = 0; start < line.size();) {
        size_t length = ChunkLength(line, start);
        std::string bytes;
        int rc = ConvertToCodePage(std::u16string_view(line).substr(start, length),
                                   charset.CodePage(), bytes);
        // A long charset name or many bytes a unit: the chunk gives back units until its word
        // is short enough, never the last character.
        while (rc == 0 &&
               EncodedWordLength(bytes.size(), charset.Name8()) > kMaxEncodedWordLength) {
            // shorter becomes the longest whole-character prefix below length. It stays 0 when one
            // character is left, and that word is written even if too long. For example, 16 units
            // at three bytes each give 48 bytes and 64 base64 characters; with a five-octet name
            // the word is 76 long. Dropping one unit gives 45 bytes and 72.
            size_t shorter = 0;
            while (shorter + UnitsOfCharacter(line, start + shorter) < length)
                shorter += UnitsOfCharacter(line, start + shorter);
            if (shorter == 0) break;
            length = shorter;
            rc = ConvertToCodePage(std::u16string_view(line).substr(start, length),
                                   charset.CodePage(), bytes);
        }
        if (rc != 0) return rc;
        // Words are joined by a fold, CR LF and a tab. Readers drop the white space between
        // adjacent encoded words, so the chunks read as one text.
        if (!first) out += "\r\n\t";
        out += EncodedWord(bytes, charset.Name8());
        first = false;
        start += length;
    }
    return 0;
}

int EncodeParameter(std::string_view attribute, std::u16string_view value,
                    const CMimeCharset& charset, std::string& out) {
    const std::u16string text = SingleLine(value);
    const std::string name(attribute);
    // The quoted form is taken only for ASCII with no controls, quotes or backslashes whose line,
    // counted by this sum, stays within 998 octets. An empty value with a short name always ends
    // here.
    if (!NeedsEncoding(text) && text.find_first_of(u"\"\\") == std::u16string::npos &&
        1 + name.size() + 3 + text.size() + 1 <= kMaxHeaderLineLength) {
        out += "\t" + name + "=\"" + ToAnsi(text) + "\"";
        return 0;
    }
    // Sections of whole characters, each grown while its encoded form stays short.
    std::vector<std::string> sections;
    std::u16string_view rest(text);
    while (!rest.empty()) {
        std::string section;
        size_t taken = 0;
        // Each step converts again the whole prefix up to the next character, so the length
        // measured is that of the bytes the section will hold.
        while (taken < rest.size()) {
            const size_t next = taken + UnitsOfCharacter(rest, taken);
            std::string bytes;
            const int rc = ConvertToCodePage(rest.substr(0, next), charset.CodePage(), bytes);
            if (rc != 0) return rc;
            std::string encoded;
            AppendPercentEncoded(bytes, encoded);
            // The first character is always taken, even when its encoding alone passes 60 octets,
            // so rest shrinks on every pass.
            if (taken > 0 && encoded.size() > kParameterSectionLength) break;
            section = std::move(encoded);
            taken = next;
        }
        sections.push_back(std::move(section));
        rest.remove_prefix(taken);
    }
    const std::string prefix = charset.Name8() + "''";
    // A single section carries no number, as name*=charset''value. The only way to have no section
    // is an empty value, which gets here only with a very long name.
    if (sections.size() <= 1) {
        out += "\t" + name + "*=" + prefix + (sections.empty() ? "" : sections[0]);
        return 0;
    }
    for (size_t i = 0; i < sections.size(); ++i) {
        if (i > 0) out += ";\r\n";
        // Only section 0 carries the charset prefix. Later sections follow after ";" and a fold,
        // as "\tname*0*=utf-8''%E9...;\r\n\tname*1*=...".
        out += "\t" + name + "*" + std::to_string(i) + "*=" + (i == 0 ? prefix : "") + sections[i];
    }
    return 0;
}

}  // namespace mime
