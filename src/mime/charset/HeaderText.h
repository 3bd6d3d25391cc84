#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace mime {

class CMimeCharset;

// Most UTF-16 units of header text that one encoded word carries.
constexpr size_t kEncodedWordUnits = 16;
// Longest encoded word, "=?" to "?=", that mail readers must accept.
constexpr size_t kMaxEncodedWordLength = 75;
// Longest line of a header field in octets, its CR LF not counted.
constexpr size_t kMaxHeaderLineLength = 998;

// The text with every CR and LF replaced by a space: a value given by a caller is written
// into a header line, where a line break would start a header of the caller's making.
std::u16string SingleLine(std::u16string_view text);
std::string SingleLine(std::string_view text);

// True when every UTF-16 unit is below 128.
bool IsPlainAscii(std::u16string_view text);
// True when the text cannot stand in a header as it is: a unit that is not ASCII, or a
// control character other than the horizontal tab (CR and LF included).
bool NeedsEncoding(std::u16string_view text);

// The text as a quoted string: between double quotes, every " and \ escaped by a backslash,
// so that nothing in it can end the quotes early.
std::string QuotedString(std::string_view text);

// Breaks every line of a header field that is longer than 998 octets before white space, so
// that unfolding (taking out each CR LF) gives the field back unchanged; shorter lines are
// left as they are. The field has no CR LF at its end; its first `keep` octets (the name and
// colon) are never broken. A line is broken into pieces of about 78 octets where white space
// allows. False when a line has no white space close enough to stay within 998 octets.
bool FoldLongLines(std::string& field, size_t keep);

// Standard base64 (RFC 4648 alphabet, "=" padding) without line breaks.
std::string Base64(std::string_view bytes);
// The same, appended to out.
void AppendBase64(std::string_view bytes, std::string& out);

// "=?charset?B?base64?=" of bytes already in the charset; empty for no bytes.
std::string EncodedWord(std::string_view bytes, const std::string& charset8);

// Header text as written after "Subject: " or inside the quotes of a display name. Text that
// needs no encoding is written as it is, however long (unless encodeAll). Other text is cut
// into chunks of at most 16 UTF-16 units, each converted to the charset and written as one
// encoded word, the words joined by "\r\n\t". A surrogate pair is never split between two
// chunks: like a double-byte character it is not started when the chunk already holds 15
// units. A chunk whose word would pass 75 characters is made shorter, a unit at a time.
// Returns 0, or the errno value of the first chunk that did not convert; the words before
// it are in out.
int EncodeHeaderText(std::u16string_view text, const CMimeCharset& charset, std::string& out,
                     bool encodeAll = false);

// One parameter of a Content-Type or Content-Disposition header as its own line after the
// header's first, without the CR LF at its end: "\tname=\"value\"" when the value is ASCII
// without control characters, quotes or backslashes and fits a line; otherwise in the
// charset, percent-encoded, as "\tname*=charset''%XX..." or, when longer than one short
// line, in numbered sections "\tname*0*=charset''...;\r\n\tname*1*=..." that never split a
// character. CR and LF in the value are spaces. 0, or the errno value of a failed conversion.
int EncodeParameter(std::string_view attribute, std::u16string_view value,
                    const CMimeCharset& charset, std::string& out);

}  // namespace mime
