#include "platform/TextCase.h"

#include <locale.h>
#include <wctype.h>

namespace platform {

namespace {

// The locale is made once and kept for the life of the process: it holds only tables.
locale_t Utf8Locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// The character at pos and its length in bytes; length 0 when the bytes begin none.
char32_t Decode(std::string_view text, size_t pos, size_t& length) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    length = 0;
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    size_t need = 0;
    char32_t value = 0;
    if ((lead & 0xE0) == 0xC0)
        need = 1, value = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0)
        need = 2, value = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0)
        need = 3, value = lead & 0x07;
    else
        return 0;
    if (pos + need >= text.size()) return 0;
    for (size_t i = 1; i <= need; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(pos + i) & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are no characters.
    static constexpr char32_t kLeast[4] = {0, 0x80, 0x800, 0x10000};
    if (value < kLeast[need] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    length = need + 1;
    return value;
}

void Encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

}  // namespace

std::string LowerCaseUtf8(std::string_view text) {
    const locale_t locale = Utf8Locale();
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        size_t length = 0;
        const char32_t c = Decode(text, pos, length);
        if (length == 0) {
            out += text[pos++];
            continue;
        }
        const char32_t lower =
            locale != static_cast<locale_t>(0)
                ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), locale))
                : (c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        Encode(lower, out);
        pos += length;
    }
    return out;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return LowerCaseUtf8(a) == LowerCaseUtf8(b);
}

}  // namespace platform
