#include "platform/CodePage.h"

#include <iconv.h>

#include <bit>
#include <cerrno>

namespace platform {

namespace {
// Closes the conversion descriptor on every path out.
class Converter {
public:
    Converter(const char* from, const char* to) : m_cd(iconv_open(to, from)) {}
    ~Converter() {
        if (IsOpen()) iconv_close(m_cd);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool IsOpen() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t Handle() const { return m_cd; }

private:
    iconv_t m_cd;
};

// iconv's name for UTF-16 code units as they lie in this machine's memory.
constexpr const char* NativeUtf16() {
    return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
}
}  // namespace

int ConvertCharsetReporting(std::string_view input, const char* fromCharset, const char* toCharset,
                            std::string& output) {
    output.clear();
    Converter converter(fromCharset, toCharset);
    if (!converter.IsOpen()) return errno != 0 ? errno : EINVAL;
    std::string out(input.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    size_t used = 0;
    // Conversions that grow the text (UTF-16 to UTF-8 can take 3 bytes for 2) get more room.
    for (;;) {
        char* outPtr = out.data() + used;
        size_t outLeft = out.size() - used;
        size_t rc = iconv(converter.Handle(), &in, &inLeft, &outPtr, &outLeft);
        used = out.size() - outLeft;
        if (rc != static_cast<size_t>(-1)) break;
        if (errno != E2BIG) return errno;
        out.resize(out.size() * 2);
    }
    // Flush any shift state of a stateful target charset.
    for (;;) {
        char* outPtr = out.data() + used;
        size_t outLeft = out.size() - used;
        size_t rc = iconv(converter.Handle(), nullptr, nullptr, &outPtr, &outLeft);
        used = out.size() - outLeft;
        if (rc != static_cast<size_t>(-1)) break;
        if (errno != E2BIG) return errno;
        out.resize(out.size() * 2);
    }
    out.resize(used);
    output = std::move(out);
    return 0;
}

bool ConvertCharset(std::string_view input, const char* fromCharset, const char* toCharset,
                    std::string& output) {
    return ConvertCharsetReporting(input, fromCharset, toCharset, output) == 0;
}

int ConvertFromUtf16(std::u16string_view text, const char* toCharset, std::string& output) {
    std::string_view bytes(reinterpret_cast<const char*>(text.data()),
                           text.size() * sizeof(char16_t));
    return ConvertCharsetReporting(bytes, NativeUtf16(), toCharset, output);
}

int ConvertToUtf16(std::string_view bytes, const char* fromCharset, std::u16string& output) {
    output.clear();
    std::string units;
    int rc = ConvertCharsetReporting(bytes, fromCharset, NativeUtf16(), units);
    if (rc != 0) return rc;
    // A leading byte-order mark is never produced for an explicit byte order.
    output.resize(units.size() / sizeof(char16_t));
    units.copy(reinterpret_cast<char*>(output.data()), output.size() * sizeof(char16_t));
    return 0;
}

}  // namespace platform
