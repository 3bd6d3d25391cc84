#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

// Operands of the campaign extensions (XCMPN, XDATA, PDATA).
namespace SmtpCommand {

// Splits the operands into the first maxLengths.size() tokens: separators space, CR and LF
// (any run of them); a token that begins with a double quote runs to the next one and loses
// its quotes. Lengths count UTF-16 code units, as the wire's wide buffers do. False when a
// token is missing or longer than its maximum; tokens after the counted ones are ignored.
bool SplitExtensionTokens(const std::string& text, std::initializer_list<size_t> maxLengths,
                          std::vector<std::string>& tokens);

// A size token read like the C library's wide integer conversion: leading white space and a
// sign, then decimal digits up to the first non-digit; no digits gives 0. Values beyond the
// 32-bit range of that conversion are held at its bounds.
int64_t ParseSizeToken(const std::string& token);

}  // namespace SmtpCommand
