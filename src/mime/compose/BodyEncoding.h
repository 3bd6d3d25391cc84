#pragma once
#include <string>
#include <string_view>

namespace mime {

// The transfer encodings of body text and attachments.
enum BodyEncoding { kEncodingBase64 = 0, kEncodingQuotedPrintable = 1, kEncoding8bit = 2 };

// Base64 in lines of 76 characters, every line (the last too) ended by CR LF.
std::string EncodeBase64Lines(std::string_view bytes);

// Quoted-printable: bytes 33 to 60 and 62 to 126, space, tab and CR as they are, LF as
// CR LF (unless a CR precedes it), everything else as "=XX". A soft line break follows
// any character that takes the line beyond 70 columns; a space or tab right after it is
// escaped. Spaces and tabs are otherwise never escaped, also at the end of a line.
std::string EncodeQuotedPrintable(std::string_view bytes);

// Every LF that no CR precedes becomes CR LF; nothing else changes.
std::string ToCrLf(std::string_view bytes);

// The bytes up to the first NUL.
std::string_view UpToNul(std::string_view bytes);

}  // namespace mime
