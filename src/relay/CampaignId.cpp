#include "relay/CampaignId.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>

namespace relay {

bool IsUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    }
    return true;
}

bool IsBracedUuid(std::string_view text) {
    return text.size() == 38 && text.front() == '{' && text.back() == '}' &&
           IsUuidText(text.substr(1, 36));
}

std::string NewBracedUuid() {
    // One generator per thread: it is not thread-safe and seeding it costs a system call.
    thread_local boost::uuids::random_generator generator;
    return "{" + boost::uuids::to_string(generator()) + "}";
}

std::string StripBraces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '{' && c != '}') out += c;
    return out;
}

std::string NormaliseCampaignId(std::string_view headerValue) {
    std::string stripped = StripBraces(headerValue);
    for (char& c : stripped) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!IsUuidText(stripped)) return {};
    return "{" + stripped + "}";
}

bool IsCampaignFolderName(std::string_view id) {
    if (id == kNoCampaignId) return true;
    if (!IsBracedUuid(id)) return false;
    for (char c : id)
        if (std::islower(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace relay
