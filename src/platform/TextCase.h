#pragma once
#include <string>
#include <string_view>

namespace platform {

// The text with every character in lower case, by the C library's Unicode tables (the C.UTF-8
// locale): one case rule for text that clients send in any letter case, not only ASCII.
// Bytes that begin no UTF-8 character are kept as they are.
std::string LowerCaseUtf8(std::string_view text);

// Whether two UTF-8 texts are the same but for letter case.
bool EqualIgnoringCase(std::string_view a, std::string_view b);

}  // namespace platform
