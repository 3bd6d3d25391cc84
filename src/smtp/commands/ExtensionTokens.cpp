/*
 * Reads the operands of the campaign extensions. SplitExtensionTokens takes tokens one at a time
 * with mime::NextToken and checks each against its maximum. ParseSizeToken turns a digit string
 * into a value held within the 32-bit range.
 */
#include "smtp/commands/ExtensionTokens.h"

#include <climits>

#include "mime/address/SplitAddress.h"

namespace SmtpCommand {

namespace {
constexpr std::string_view kSeparators = " \r\n";
}  // namespace

bool SplitExtensionTokens(const std::string& text, std::initializer_list<size_t> maxLengths,
                          std::vector<std::string>& tokens) {
    // On false, tokens holds the ones read before the missing or overlong token.
    tokens.clear();
    size_t pos = 0;
    for (size_t maxLength : maxLengths) {
        std::string token;
        if (!mime::NextToken(text, pos, kSeparators, token)) return false;
        if (mime::Utf16Length(token) > maxLength) return false;
        tokens.push_back(std::move(token));
    }
    return true;
}

int64_t ParseSizeToken(const std::string& token) {
    size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < token.size() && isSpace(token[i])) ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) negative = token[i++] == '-';
    int64_t value = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        value = value * 10 + (token[i] - '0');
        // Holding the running value at INT32_MAX + 1 keeps long digit strings from overflowing.
        // The extra one lets "-2147483648" come out exactly, so "-2147483649" also gives
        // INT32_MIN, while "3000000000" gives INT32_MAX.
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            value = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative) return -value < INT32_MIN ? INT32_MIN : -value;
    return value > INT32_MAX ? INT32_MAX : value;
}

}  // namespace SmtpCommand
