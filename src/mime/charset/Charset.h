#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mime {

// Code page 0 stands for this system's ANSI code page, which is UTF-8.
constexpr int kAnsiCodePage = 0;
constexpr int kUtf8CodePage = 65001;

// One row of the charset table: a MIME charset name and the code page it selects.
struct CharsetTableEntry {
    std::u16string_view name;
    int codePage;
};

// The whole table in lookup order.
const std::vector<CharsetTableEntry>& CharsetTable();

// The code page of a charset name: the first entry whose name equals it without regard to
// letter case; 0 (the ANSI code page) for a name that is not in the table.
int CodePageOfCharset(std::u16string_view name);

// True when the name is one or more of the characters a MIME charset name may hold (letters,
// digits and !#$%&'+-^_`{}~): nothing that could end a parameter or an encoded word.
bool IsCharsetToken(std::u16string_view name);

// Equal when the two texts differ only in the letter case of ASCII letters.
bool EqualIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);

// The iconv name of the character set a code page stands for; nullptr for a code page that
// this system's C library cannot convert (the conversion then fails with EINVAL).
const char* IconvNameOfCodePage(int codePage);

// UTF-16 text to the bytes of a code page (0: the ANSI code page). 0, or the errno value of
// the failed conversion; characters the code page cannot hold fail, nothing is replaced.
int ConvertToCodePage(std::u16string_view text, int codePage, std::string& out);
// Bytes of a code page back to UTF-16; 0 or the errno value.
int ConvertFromCodePage(std::string_view bytes, int codePage, std::u16string& out);

// UTF-16 to the ANSI code page (UTF-8) where failures are ignored: a lone surrogate
// becomes U+FFFD and the rest is kept. Used for addresses, dates and extra headers.
std::string ToAnsi(std::u16string_view text);
// UTF-8 text (wide text elsewhere in this system) to UTF-16; a byte sequence that is not
// UTF-8 becomes U+FFFD.
std::u16string WideFromUtf8(std::string_view text);

// The charset of a composer: the name as given, cut to 31 UTF-16 units, its code page and
// its 8-bit form written into charset parameters and encoded words.
class CMimeCharset {
public:
    static constexpr size_t kMaxNameLength = 31;

    CMimeCharset() { Set(u"iso-8859-1"); }
    void Set(std::u16string_view name);

    const std::u16string& Name() const { return m_name; }
    size_t NameLength() const { return m_name.size(); }
    int CodePage() const { return m_codePage; }
    // At most 31 bytes; a CR or LF in the given name is a space here, so the name can never
    // start a header line of its own.
    const std::string& Name8() const { return m_name8; }

private:
    std::u16string m_name;
    int m_codePage = 0;
    std::string m_name8;
};

}  // namespace mime
