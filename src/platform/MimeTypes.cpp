/*
 * Reads the system's extension-to-type table once, on the first lookup, through a function-local
 * static, and answers lookups by the lower-cased extension.
 */
#include "platform/MimeTypes.h"

#include <fstream>
#include <sstream>

namespace platform {

namespace {
constexpr const char* kSystemTable = "/etc/mime.types";

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

const MimeTypeTable& SystemTable() {
    static const MimeTypeTable table = [] {
        std::ifstream in(kSystemTable);
        // A missing or unreadable table gives an empty map, so every lookup then returns an empty
        // string.
        return in ? ParseMimeTypes(in) : MimeTypeTable{};
    }();
    return table;
}
}  // namespace

MimeTypeTable ParseMimeTypes(std::istream& in) {
    MimeTypeTable table;
    std::string line;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string type, extension;
        // A line whose first word has no '/' is skipped whole, including its extensions.
        if (!(words >> type) || type.find('/') == std::string::npos) continue;
        while (words >> extension) table.emplace(LowerAscii(extension), type);
    }
    return table;
}

std::string RegisteredContentType(std::string_view extension) {
    const MimeTypeTable& table = SystemTable();
    auto it = table.find(LowerAscii(extension));
    return it == table.end() ? std::string() : it->second;
}

}  // namespace platform
