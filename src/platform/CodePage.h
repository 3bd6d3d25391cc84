#pragma once
#include <string>
#include <string_view>

namespace platform {

// Converts text between two charsets named as iconv knows them ("UTF-8", "UTF-16LE",
// "EUC-KR", ...). False (output empty) for an unknown charset or input that is not valid
// in the source charset: nothing is replaced or dropped silently.
bool ConvertCharset(std::string_view input, const char* fromCharset, const char* toCharset,
                    std::string& output);

}  // namespace platform
