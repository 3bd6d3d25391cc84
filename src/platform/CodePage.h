#pragma once
#include <string>
#include <string_view>

namespace platform {

// Converts text between two charsets named as iconv knows them ("UTF-8", "UTF-16LE",
// "EUC-KR", ...). False (output empty) for an unknown charset or input that is not valid
// in the source charset: nothing is replaced or dropped silently.
bool ConvertCharset(std::string_view input, const char* fromCharset, const char* toCharset,
                    std::string& output);

// The same, with the reason of a failure: 0, or the errno value (EINVAL for a charset that
// the C library cannot convert, EILSEQ for a character the target charset cannot hold or
// input that is not valid in the source charset). The output is empty on failure.
int ConvertCharsetReporting(std::string_view input, const char* fromCharset, const char* toCharset,
                            std::string& output);

// UTF-16 text in the machine's byte order to bytes of a charset, and back; 0 or errno as
// above. No replacement character is ever put in for a character that does not convert.
int ConvertFromUtf16(std::u16string_view text, const char* toCharset, std::string& output);
int ConvertToUtf16(std::string_view bytes, const char* fromCharset, std::u16string& output);

}  // namespace platform
