/*
 * Checks, normalizes, compares and creates GUID texts; NormalizeGuid builds on IsBracedGuid and
 * IsGuidText, and NewBracedGuid draws from a Boost random generator.
 */
#include "platform/Guid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>

namespace platform {

bool IsGuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        // Positions 8, 13, 18 and 23 are the dashes between the 8-4-4-4-12 groups; every other
        // character must be a hexadecimal digit.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

bool IsBracedGuid(std::string_view text) {
    return text.size() == 38 && text.front() == '{' && text.back() == '}' &&
           IsGuidText(text.substr(1, 36));
}

bool NormalizeGuid(std::string_view text, std::string& out) {
    // Braces are optional on input; a text such as "{abc" is not braced, so it stays whole and
    // then fails the length check.
    std::string_view body = IsBracedGuid(text) ? text.substr(1, 36) : text;
    if (!IsGuidText(body)) return false;
    std::string canonical = "{";
    for (char c : body) canonical += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out = canonical + "}";
    return true;
}

bool SameGuid(std::string_view a, std::string_view b) {
    // A case-insensitive comparison with no parsing: the braced and unbraced forms of one GUID
    // differ in length and compare unequal.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string NewBracedGuid() {
    // One generator per thread: it is not thread-safe and seeding it costs a system call.
    thread_local boost::uuids::random_generator generator;
    return "{" + boost::uuids::to_string(generator()) + "}";
}

}  // namespace platform
