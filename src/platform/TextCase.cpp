#include "platform/TextCase.h"

#include <climits>
#include <clocale>
#include <cwchar>
#include <cwctype>

namespace platform {

namespace {

// The locale is made once and kept for the life of the process: it holds only tables.
locale_t Utf8Locale() {
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return locale;
}

// Runs with the UTF-8 locale on this thread only, so the C library's conversions read and
// write UTF-8 whatever the process's own locale is.
class CThreadLocale {
public:
    explicit CThreadLocale(locale_t locale) : m_previous(uselocale(locale)) {}
    ~CThreadLocale() { uselocale(m_previous); }
    CThreadLocale(const CThreadLocale&) = delete;
    CThreadLocale& operator=(const CThreadLocale&) = delete;

private:
    locale_t m_previous;
};

}  // namespace

std::string LowerCaseUtf8(std::string_view text) {
    const locale_t locale = Utf8Locale();
    if (locale == static_cast<locale_t>(0)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
        return out;
    }
    CThreadLocale utf8(locale);
    std::string out;
    out.reserve(text.size());
    std::mbstate_t in{};
    char encoded[MB_LEN_MAX];
    for (size_t pos = 0; pos < text.size();) {
        wchar_t c = 0;
        const size_t length = std::mbrtowc(&c, text.data() + pos, text.size() - pos, &in);
        if (length == 0 || length > text.size() - pos) {
            // NUL, or bytes that begin no character: kept as they are.
            in = std::mbstate_t{};
            out += text[pos++];
            continue;
        }
        std::mbstate_t state{};
        const size_t written =
            std::wcrtomb(encoded, static_cast<wchar_t>(std::towlower(c)), &state);
        if (written == static_cast<size_t>(-1))
            out.append(text.substr(pos, length));
        else
            out.append(encoded, written);
        pos += length;
    }
    return out;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
    return LowerCaseUtf8(a) == LowerCaseUtf8(b);
}

}  // namespace platform
