#include "mime/charset/HeaderText.h"

#include "mime/charset/Charset.h"

namespace mime {

namespace {
const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Units from start that form the next chunk.
size_t ChunkLength(std::u16string_view text, size_t start) {
    size_t length = 0;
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

std::string Base64(std::string_view bytes) {
    std::string out;
    AppendBase64(bytes, out);
    return out;
}

void AppendBase64(std::string_view bytes, std::string& out) {
    const size_t start = out.size();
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

int EncodeHeaderText(std::u16string_view text, const CMimeCharset& charset, std::string& out) {
    std::u16string line = SingleLine(text);
    if (IsPlainAscii(line)) {
        out += ToAnsi(line);
        return 0;
    }
    bool first = true;
    for (size_t start = 0; start < line.size();) {
        size_t length = ChunkLength(line, start);
        std::string bytes;
        int rc = ConvertToCodePage(std::u16string_view(line).substr(start, length),
                                   charset.CodePage(), bytes);
        if (rc != 0) return rc;
        if (!first) out += "\r\n\t";
        out += EncodedWord(bytes, charset.Name8());
        first = false;
        start += length;
    }
    return 0;
}

}  // namespace mime
