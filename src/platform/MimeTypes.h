#pragma once
#include <istream>
#include <map>
#include <string>
#include <string_view>

namespace platform {

// The system's table of content types by file extension, /etc/mime.types: lines
// "type/subtype ext1 ext2 ..."; '#' starts a comment. An extension listed twice keeps the
// type of its first line. Keys are lower case, without the dot.
using MimeTypeTable = std::map<std::string, std::string, std::less<>>;
MimeTypeTable ParseMimeTypes(std::istream& in);

// The type registered for an extension (without the dot, any letter case) in the system's
// table, which is read once per process; empty when the extension (or the table) is missing.
std::string RegisteredContentType(std::string_view extension);

}  // namespace platform
