/*
 * Maps MIME charset names to code pages and code pages to iconv converter names, and converts
 * UTF-16 text to and from those code pages through the platform converters. UTF-8 output gets a
 * hand-written fast path. ToAnsi (UTF-16 to UTF-8) and WideFromUtf8 (UTF-8 to UTF-16) are written
 * out here and put U+FFFD in place of malformed input. CMimeCharset::Set stores a cut-down charset
 * name, its code page and a UTF-8 copy of the name.
 */
#include "mime/charset/Charset.h"

#include <cerrno>

#include "mime/charset/HeaderText.h"
#include "platform/CodePage.h"

namespace mime {

namespace {
// The converter name that IconvNameOfCodePage gives for kAnsiCodePage, the code page used for
// unknown charset names.
const char kAnsiIconvName[] = "UTF-8";

// Only ASCII letters fold, so names compare the same way under any locale.
char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

// The caller passes a code point no greater than U+10FFFF; for example, U+00E9 becomes C3 A9.
void AppendUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }
bool HasSurrogate(std::u16string_view text) {
    for (char16_t c : text)
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    return false;
}

// Decodes one UTF-8 sequence at pos; false (pos moved by one byte) when it is not UTF-8.
bool NextUtf8(std::string_view text, size_t& pos, char32_t& cp) {
    unsigned char b = static_cast<unsigned char>(text[pos]);
    // The lead byte gives the length: 110xxxxx means 2, 1110xxxx 3, 11110xxx 4, and a continuation
    // byte or F8 and above means 0.
    size_t length = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
    if (length == 0 || pos + length > text.size()) {
        ++pos;
        return false;
    }
    cp = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t i = 1; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[pos + i]);
        if ((c & 0xC0) != 0x80) {
            ++pos;
            return false;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by length, this table refuses overlong forms: C0 80 decodes to 0, which is below
    // 0x80, so it is invalid.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    bool valid = cp >= kSmallest[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    // An invalid sequence consumes only its first byte, so decoding starts again at the very next
    // byte.
    pos += valid ? length : 1;
    return valid;
}
}  // namespace

const std::vector<CharsetTableEntry>& CharsetTable() {
    // Names are matched case-insensitively and the first match wins; "us-ascii", "ascii" and "us"
    // all give 20127.
    static const std::vector<CharsetTableEntry> table = {
        {u"utf-7", 65000},
        {u"utf-8", 65001},
        {u"iso-2022-jp", 50220},
        {u"euc-jp", 51932},
        {u"shift_jis", 932},
        {u"x-mac-japanese", 10001},
        {u"iso-2022-kr", 50225},
        {u"euc-kr", 51949},
        {u"ks_c_5601-1987", 949},
        {u"x-mac-korean", 10003},
        {u"euc-cn", 51936},
        {u"gb2312", 936},
        {u"hz-gb-2312", 52936},
        {u"x-mac-chinesesimp", 10008},
        {u"big5", 950},
        {u"x-Chinese-CNS", 20000},
        {u"x-Chinese-Eten", 20002},
        {u"x-mac-chinesetrad", 10002},
        {u"iso-8859-6", 28596},
        {u"windows-1256", 1256},
        {u"iso-8859-4", 28594},
        {u"windows-1257", 1257},
        {u"iso-8859-2", 28592},
        {u"windows-1250", 1250},
        {u"iso-8859-5", 28595},
        {u"koi8-r", 20866},
        {u"koi8-u", 21866},
        {u"windows-1251", 1251},
        {u"iso-8859-7", 28597},
        {u"windows-1253", 1253},
        {u"windows-1255", 1255},
        {u"iso-8859-3", 28593},
        {u"iso-8859-15", 28605},
        {u"windows-874", 874},
        {u"iso-8859-9", 28599},
        {u"windows-1254", 1254},
        {u"windows-1258", 1258},
        {u"iso-8859-1", 28591},
        {u"windows-1252", 1252},
        {u"us-ascii", 20127},
        {u"ascii", 20127},
        {u"us", 20127},
    };
    return table;
}

// Refuses an empty name and any character outside ASCII letters, digits and the listed symbols.
bool IsCharsetToken(std::u16string_view name) {
    if (name.empty()) return false;
    for (char16_t c : name) {
        const bool alnum =
            (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9');
        if (!alnum && std::u16string_view(u"!#$%&'+-^_`{}~").find(c) == std::u16string_view::npos)
            return false;
    }
    return true;
}

bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// An unknown name falls back to kAnsiCodePage instead of failing.
int CodePageOfCharset(std::u16string_view name) {
    for (const CharsetTableEntry& entry : CharsetTable())
        if (EqualIgnoringAsciiCase(entry.name, name)) return entry.codePage;
    return kAnsiCodePage;
}

const char* IconvNameOfCodePage(int codePage) {
    // Each code page maps to the C library's converter of the same character set: the
    // Windows variants (932, 936, 949, 950, 874 and the windows-125x pages) to glibc's CP
    // converters of the same number, which keep ASCII as ASCII. The Mac code pages, HZ and
    // the two Taiwanese sets 20000 and 20002 have no converter in glibc.
    switch (codePage) {
        case kAnsiCodePage:
            return kAnsiIconvName;
        case 65000:
            return "UTF-7";
        case 65001:
            return "UTF-8";
        case 50220:
            return "ISO-2022-JP";
        case 51932:
            return "EUC-JP";
        case 932:
            return "CP932";
        case 50225:
            return "ISO-2022-KR";
        case 51949:
            return "EUC-KR";
        case 949:
            return "CP949";
        case 51936:
            return "EUC-CN";
        case 936:
            return "CP936";
        case 950:
            return "CP950";
        case 28596:
            return "ISO-8859-6";
        case 1256:
            return "CP1256";
        case 28594:
            return "ISO-8859-4";
        case 1257:
            return "CP1257";
        case 28592:
            return "ISO-8859-2";
        case 1250:
            return "CP1250";
        case 28595:
            return "ISO-8859-5";
        case 20866:
            return "KOI8-R";
        case 21866:
            return "KOI8-U";
        case 1251:
            return "CP1251";
        case 28597:
            return "ISO-8859-7";
        case 1253:
            return "CP1253";
        case 1255:
            return "CP1255";
        case 28593:
            return "ISO-8859-3";
        case 28605:
            return "ISO-8859-15";
        case 874:
            return "CP874";
        case 28599:
            return "ISO-8859-9";
        case 1254:
            return "CP1254";
        case 1258:
            return "CP1258";
        case 28591:
            return "ISO-8859-1";
        case 1252:
            return "CP1252";
        case 20127:
            return "US-ASCII";
        // A code page without a converter gives nullptr, which both conversions below turn into
        // EINVAL.
        default:
            return nullptr;
    }
}

// Returns 0 on success or an errno-style code: EINVAL for a code page without a converter,
// otherwise whatever the platform conversion reports.
int ConvertToCodePage(std::u16string_view text, int codePage, std::string& out) {
    out.clear();
    // UTF-8 of text without surrogates has only one form: made here, it saves the
    // converter's set-up and copies for every message body.
    if (codePage == kUtf8CodePage && !HasSurrogate(text)) {
        // At most three bytes a unit: written in place, then cut to length.
        out.resize(text.size() * 3);
        // next writes straight into the buffer sized above.
        char* next = out.data();
        for (const char16_t unit : text) {
            // Every unit here lies outside the surrogate range, so it encodes on its own; U+20AC
            // takes the three-byte branch and becomes E2 82 AC.
            if (unit < 0x80) {
                *next++ = static_cast<char>(unit);
            } else if (unit < 0x800) {
                *next++ = static_cast<char>(0xC0 | (unit >> 6));
                *next++ = static_cast<char>(0x80 | (unit & 0x3F));
            } else {
                *next++ = static_cast<char>(0xE0 | (unit >> 12));
                *next++ = static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
                *next++ = static_cast<char>(0x80 | (unit & 0x3F));
            }
        }
        // Shrinks out to the bytes actually written.
        out.resize(static_cast<size_t>(next - out.data()));
        return 0;
    }
    // Text with surrogates, even when bound for UTF-8, goes through the platform converter.
    const char* name = IconvNameOfCodePage(codePage);
    if (name == nullptr) return EINVAL;
    return platform::ConvertFromUtf16(text, name, out);
}

int ConvertFromCodePage(std::string_view bytes, int codePage, std::u16string& out) {
    out.clear();
    const char* name = IconvNameOfCodePage(codePage);
    if (name == nullptr) return EINVAL;
    return platform::ConvertToUtf16(bytes, name, out);
}

// Surrogate pairs are combined into one code point, and a lone surrogate becomes U+FFFD (EF BF
// BD).
std::string ToAnsi(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is
            // written as four bytes.
            char32_t cp = 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) +
                          (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            AppendUtf8(cp, out);
            ++i;
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            AppendUtf8(0xFFFD, out);
        } else {
            AppendUtf8(c, out);
        }
    }
    return out;
}

std::u16string WideFromUtf8(std::string_view text) {
    // Never more UTF-16 units than bytes: written in place, then cut to length.
    std::u16string out(text.size(), u'\0');
    char16_t* next = out.data();
    size_t pos = 0;
    while (pos < text.size()) {
        const unsigned char byte = static_cast<unsigned char>(text[pos]);
        // ASCII is copied without going through the decoder.
        if (byte < 0x80) {
            *next++ = byte;
            ++pos;
            continue;
        }
        char32_t cp = 0;
        // Each invalid byte is consumed alone and becomes one U+FFFD, which keeps the output
        // within one unit per byte.
        if (!NextUtf8(text, pos, cp)) cp = 0xFFFD;
        // A code point above the BMP is split into a surrogate pair; 0x1F600 becomes D83D DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            *next++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *next++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *next++ = static_cast<char16_t>(cp);
        }
    }
    out.resize(static_cast<size_t>(next - out.data()));
    return out;
}

void CMimeCharset::Set(std::u16string_view name) {
    // A NUL ends the name, as it ends every caller's text.
    name = name.substr(0, name.find(u'\0'));
    // The name is cut at kMaxNameLength units before the code page is looked up, so a longer name
    // is looked up in its cut form.
    m_name.assign(name.substr(0, kMaxNameLength));
    m_codePage = CodePageOfCharset(m_name);
    // The UTF-8 copy is made from the SingleLine form of the stored name, converted by ToAnsi.
    std::string name8 = ToAnsi(SingleLine(m_name));
    // Cut at 31 bytes without splitting a UTF-8 sequence.
    if (name8.size() > kMaxNameLength) {
        size_t cut = kMaxNameLength;
        while (cut > 0 && (static_cast<unsigned char>(name8[cut]) & 0xC0) == 0x80) --cut;
        name8.resize(cut);
    }
    m_name8 = std::move(name8);
}

}  // namespace mime
