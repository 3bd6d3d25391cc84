#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mime {

class CMimeCharset;

// Most UTF-16 units of header text that one encoded word carries.
constexpr size_t kEncodedWordUnits = 16;

// The text with every CR and LF replaced by a space: a value given by a caller is written
// into a header line, where a line break would start a header of the caller's making.
std::u16string SingleLine(std::u16string_view text);
std::string SingleLine(std::string_view text);

// True when every UTF-16 unit is below 128.
bool IsPlainAscii(std::u16string_view text);

// Standard base64 (RFC 4648 alphabet, "=" padding) without line breaks.
std::string Base64(std::string_view bytes);
// The same, appended to out.
void AppendBase64(std::string_view bytes, std::string& out);

// "=?charset?B?base64?=" of bytes already in the charset; empty for no bytes.
std::string EncodedWord(std::string_view bytes, const std::string& charset8);

// Header text as written after "Subject: " or inside the quotes of a display name or file
// name. Plain ASCII is written as it is, however long. Other text is cut into chunks of at
// most 16 UTF-16 units, each converted to the charset and written as one encoded word, the
// words joined by "\r\n\t". A surrogate pair is never split between two chunks: like a
// double-byte character it is not started when the chunk already holds 15 units.
// Returns 0, or the errno value of the first chunk that did not convert; the words before
// it are in out.
int EncodeHeaderText(std::u16string_view text, const CMimeCharset& charset, std::string& out);

}  // namespace mime
