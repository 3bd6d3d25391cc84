/*
 * Transfer-encodes body bytes that are already in their final charset. EncodeBase64Lines cuts the
 * input into 57-byte groups and writes each through AppendBase64 onto its own CR LF line.
 * EncodeQuotedPrintable escapes bytes and adds soft breaks while tracking the output column.
 * ToCrLf and UpToNul prepare raw text. Every function here is stateless and returns a new string
 * or view.
 */
#include "mime/compose/BodyEncoding.h"

#include "mime/charset/HeaderText.h"

namespace mime {

namespace {
constexpr size_t kBase64LineChars = 76;
// 57 bytes a line, which base64 turns into exactly 76 characters.
constexpr size_t kBase64LineBytes = kBase64LineChars / 4 * 3;
constexpr int kQuotedPrintableColumns = 70;

bool IsLiteral(unsigned char b) {
    // "=" (61) is left out because it starts an escape. CR passes through, so an existing CR LF is
    // kept as given.
    return (b >= 33 && b <= 60) || (b >= 62 && b <= 126) || b == ' ' || b == '\t' || b == '\r';
}
}  // namespace

std::string EncodeBase64Lines(std::string_view bytes) {
    std::string out;
    // Room for the base64 text and one CR LF per line, with one line ending to spare.
    out.reserve((bytes.size() + 2) / 3 * 4 + (bytes.size() / kBase64LineBytes + 1) * 2);
    for (size_t i = 0; i < bytes.size(); i += kBase64LineBytes) {
        AppendBase64(bytes.substr(i, kBase64LineBytes), out);
        out += "\r\n";
    }
    return out;
}

std::string EncodeQuotedPrintable(std::string_view bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8 + 16);
    int column = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(bytes[i]);
        if (b == '\n') {
            // An LF after a CR completes an existing CR LF; a bare LF gets a CR added before it.
            out += (i > 0 && bytes[i - 1] == '\r') ? "\n" : "\r\n";
            column = 0;
            continue;
        }
        if (IsLiteral(b)) {
            out += static_cast<char>(b);
            column += 1;
        } else {
            out += '=';
            out += kHex[b >> 4];
            out += kHex[b & 15];
            column += 3;
        }
        // A CR whose LF follows ends the line anyway; a soft break between the two would
        // leave a bare CR and a bare LF in the message.
        const bool lineEndsHere = b == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n';
        // The break comes once column passes 70, so a line holds at most 73 characters plus "=".
        // At column 69, an escaped byte makes 72 and triggers the break.
        if (column > kQuotedPrintableColumns && !lineEndsHere) {
            out += "=\r\n";
            column = 0;
            if (i + 1 < bytes.size() && (bytes[i + 1] == ' ' || bytes[i + 1] == '\t')) {
                out += bytes[i + 1] == ' ' ? "=20" : "=09";
                column = 3;
                // The escaped blank is consumed here, so the next line starts at column 3.
                ++i;
            }
        }
    }
    return out;
}

std::string ToCrLf(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 32 + 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) out += '\r';
        out += bytes[i];
    }
    return out;
}

std::string_view UpToNul(std::string_view bytes) {
    size_t nul = bytes.find('\0');
    return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

}  // namespace mime
