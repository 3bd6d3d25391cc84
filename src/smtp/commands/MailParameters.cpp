/*
 * Reads the ESMTP parameters that follow the address of a MAIL command. ParametersStart finds
 * where the address ends, and ReadMailParameters splits the rest on white space into keyword and
 * optional value. The first repeated, badly valued or unknown keyword ends the parse with the
 * reply that Refuse builds. Otherwise the result carries the values read.
 */
#include "smtp/commands/MailParameters.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>

namespace SmtpCommand {

namespace {

std::string Upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Where the parameters begin: after the closing ">" of a bracketed address, else after the
// first word.
size_t ParametersStart(const std::string& argument) {
    // For "<a@b> SIZE=10", close is 4 and parameters start at 5. An unclosed "<" leaves no
    // parameters, and the whole argument becomes the address.
    const size_t open = argument.find('<');
    if (open != std::string::npos) {
        const size_t close = argument.find('>', open);
        return close == std::string::npos ? argument.size() : close + 1;
    }
    // Without brackets, for "a@b SIZE=1", the first word ends at 3.
    const size_t word = argument.find_first_not_of(' ');
    if (word == std::string::npos) return argument.size();
    const size_t end = argument.find(' ', word);
    return end == std::string::npos ? argument.size() : end;
}

MailParametersResult Refuse(int code, const char* text) {
    MailParametersResult result;
    result.code = code;
    result.text = text;
    return result;
}

bool ReadSize(const std::string& value, uint64_t& size) {
    // Twenty digits is the length of the largest 64-bit unsigned value.
    if (value.empty() || value.size() > 20) return false;
    if (!std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
        return false;
    size = 0;
    for (char c : value) {
        const uint64_t next = size * 10 + static_cast<uint64_t>(c - '0');
        // If size * 10 + digit wrapped around, dividing by ten no longer gives size back. So
        // 18446744073709551615 is accepted and any larger value is refused.
        if (next / 10 != size) return false;
        size = next;
    }
    return true;
}

}  // namespace

// The address part keeps the closing ">" and any text before "<".
std::string AddressPart(const std::string& argument) {
    return argument.substr(0, ParametersStart(argument));
}

bool HasNonAscii(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

MailParametersResult ReadMailParameters(const std::string& argument) {
    MailParametersResult result;
    std::istringstream words(argument.substr(ParametersStart(argument)));
    std::set<std::string> seen;
    std::string word;
    while (words >> word) {
        const size_t equals = word.find('=');
        // Keywords are compared in upper case, and a word without "=" is its own keyword, so
        // "smtputf8" is SMTPUTF8.
        const std::string keyword = Upper(word.substr(0, equals));
        const bool hasValue = equals != std::string::npos;
        const std::string value = hasValue ? word.substr(equals + 1) : std::string();
        // The repeat check comes before the meaning check, so an unknown keyword given twice gets
        // 501 rather than 555. "size=1 SIZE=2" counts as a repeat.
        if (!seen.insert(keyword).second) return Refuse(501, "5.5.4 Parameter given twice");
        if (keyword == "SIZE") {
            if (!hasValue || !ReadSize(value, result.parameters.size))
                return Refuse(501, "5.5.4 Bad SIZE value");
            result.parameters.sizeGiven = true;
        } else if (keyword == "BODY") {
            // BODY without "=" yields an empty type and so the unrecognized-type reply.
            const std::string type = Upper(value);
            if (type == "7BIT")
                result.parameters.body = MailParameters::Body::SevenBit;
            else if (type == "8BITMIME")
                result.parameters.body = MailParameters::Body::EightBitMime;
            else
                return Refuse(501, "5.5.4 Unrecognized BODY type");
        } else if (keyword == "SMTPUTF8") {
            if (hasValue) return Refuse(501, "5.5.4 SMTPUTF8 takes no value");
            result.parameters.smtpUtf8 = true;
        } else if (keyword == "AUTH") {
            // RFC 4954's identity of a relayed message: taken, and not used.
        } else {
            // Unknown keywords get 555; known keywords with bad values get 501.
            return Refuse(555, "5.5.4 MAIL FROM parameter not recognized or not implemented");
        }
    }
    return result;
}

}  // namespace SmtpCommand
