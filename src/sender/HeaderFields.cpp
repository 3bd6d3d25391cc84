#include "sender/HeaderFields.h"

namespace headerfields {

namespace {

bool SameNameNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The field name of a line that starts a field, without the blanks an obsolete form allows
// before the colon; empty for a line that has no colon.
std::string_view FieldName(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return name;
}

bool IsNamed(std::string_view name, std::span<const std::string_view> names) {
    if (name.empty()) return false;
    for (std::string_view wanted : names)
        if (SameNameNoCase(name, wanted)) return true;
    return false;
}

}  // namespace

std::string_view LineEndOf(std::string_view message) {
    const size_t lf = message.find('\n');
    return lf != std::string_view::npos && (lf == 0 || message[lf - 1] != '\r') ? "\n" : "\r\n";
}

std::string ReplaceFields(std::string_view message, std::span<const std::string_view> names,
                          std::string_view fields) {
    std::string out;
    out.reserve(message.size() + fields.size());
    out.append(fields);
    size_t pos = 0;
    bool dropping = false;  // the lines of a removed field are being skipped
    while (pos < message.size()) {
        const size_t lf = message.find('\n', pos);
        const size_t end = lf == std::string_view::npos ? message.size() : lf + 1;
        const std::string_view line = message.substr(pos, end - pos);
        // The empty line ends the header section; it and the body stay as they are.
        if (line == "\n" || line == "\r\n") break;
        const bool continuation = line.front() == ' ' || line.front() == '\t';
        if (!continuation) dropping = IsNamed(FieldName(line), names);
        if (!dropping) out.append(line);
        pos = end;
    }
    out.append(message.substr(pos));
    return out;
}

}  // namespace headerfields
