/*
 * Converts settings text to an int the way _wtoi does. It skips leading blanks, reads an optional
 * sign and then reads digits up to the first non-digit. Values beyond the int range clamp to
 * INT_MAX or INT_MIN instead of wrapping.
 */
#include "config/IntText.h"

#include <cctype>
#include <climits>

int ParseIntLikeWtoi(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        // Capping at INT_MAX+1 keeps the long long from overflowing on long digit runs. It still
        // lets "-2147483648" come out exactly as INT_MIN, while "99999999999" clamps to INT_MAX.
        if (value > static_cast<long long>(INT_MAX) + 1)
            value = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    return static_cast<int>(value);
}
