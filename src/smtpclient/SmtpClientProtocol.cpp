/*
 * Builds the bytes of SMTP client commands and DATA content, reads capabilities from an EHLO
 * reply, and judges reply codes, all without I/O. The connection calls these functions around each
 * step of a session.
 */
#include "smtpclient/SmtpClientProtocol.h"

#include <cctype>

#include "smtp/auth/Base64.h"

namespace smtpclient {

namespace {

// SIZE's optional argument: digits after one space; anything else names no limit.
unsigned long long SizeLimitOf(std::string_view rest) {
    // rest is what follows "SIZE": " 35882577" gives 35882577, while "" or " 10M" gives 0, which
    // means no limit.
    if (rest.size() < 2 || rest[0] != ' ' || rest.size() > 20)
        return 0;  // 19 digits cannot overflow
    unsigned long long limit = 0;
    for (char c : rest.substr(1)) {
        if (c < '0' || c > '9') return 0;
        limit = limit * 10 + static_cast<unsigned long long>(c - '0');
    }
    return limit;
}

}  // namespace

Capabilities ParseEhlo(const Reply& reply) {
    Capabilities caps;
    // The first line is the greeting; each further line names one extension.
    for (size_t i = 1; i < reply.lines.size(); ++i) {
        std::string line = reply.lines[i];
        for (char& c : line) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string keyword = line.substr(0, line.find(' '));
        if (keyword == "PIPELINING") caps.pipelining = true;
        if (keyword == "STARTTLS") caps.startTls = true;
        if (keyword == "8BITMIME") caps.eightBitMime = true;
        if (keyword == "SMTPUTF8") caps.smtpUtf8 = true;
        if (keyword == "SIZE") {
            caps.size = true;
            caps.sizeLimit = SizeLimitOf(line.substr(keyword.size()));
        }
        if (keyword == "AUTH") {
            // Padding with spaces matches whole mechanism names only: "AUTH PLAIN LOGIN" becomes "
            // PLAIN LOGIN ", which holds both " PLAIN " and " LOGIN ". The flags are ORed, so
            // several AUTH lines add up.
            std::string words = " " + line.substr(keyword.size()) + " ";
            caps.authPlain = caps.authPlain || words.find(" PLAIN ") != std::string::npos;
            caps.authLogin = caps.authLogin || words.find(" LOGIN ") != std::string::npos;
        }
    }
    return caps;
}

bool IsSafeAddress(std::string_view address) {
    if (address.size() > 256) return false;
    // An empty address passes here, which the null reverse-path of MAIL needs.
    for (unsigned char c : address)
        if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == ' ') return false;
    return true;
}

std::string MailCommand(std::string_view from, const MailParameters& parameters) {
    std::string line = "MAIL FROM:<" + std::string(from) + ">";
    if (parameters.declareSize) line += " SIZE=" + std::to_string(parameters.size);
    if (parameters.eightBitMime) line += " BODY=8BITMIME";
    if (parameters.smtpUtf8) line += " SMTPUTF8";
    return line + "\r\n";
}

std::string RcptCommand(std::string_view to) { return "RCPT TO:<" + std::string(to) + ">\r\n"; }

std::string DataContent(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 64 + 8);
    bool lineStart = true;
    // A dot is doubled at the start of every line, and a line starts after any '\n'. Example:
    // "a\r\n.b" becomes "a\r\n..b\r\n.\r\n".
    for (char c : message) {
        if (lineStart && c == '.') out += '.';
        out += c;
        lineStart = c == '\n';
    }
    // An empty message gets no CR LF, only the end mark.
    if (!message.empty() && !(message.size() >= 2 && message.substr(message.size() - 2) == "\r\n"))
        out += "\r\n";
    out += ".\r\n";
    return out;
}

unsigned long long ContentSize(std::string_view message) {
    const bool endsLine = message.size() >= 2 && message.substr(message.size() - 2) == "\r\n";
    // Counts the CR LF that DataContent adds: "ab" gives 4, "ab\r\n" gives 4, and an empty message
    // gives 0.
    return message.size() + (message.empty() || endsLine ? 0 : 2);
}

std::string Base64Text(std::string_view text) {
    // Room for 4*ceil(n/3) characters plus one, so 5 bytes need 9; the string is then cut to the
    // length the encoder reports.
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    size_t length = 0;
    Base64Encode(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data(),
                 out.size(), &length);
    out.resize(length);
    return out;
}

std::string Base64Line(std::string_view text) { return Base64Text(text) + "\r\n"; }

std::string AuthPlainCommand(std::string_view user, std::string_view password) {
    std::string token;
    // The PLAIN response is an empty authorization identity, NUL, user, NUL, password, encoded as
    // one Base64 line.
    token += '\0';
    token += user;
    token += '\0';
    token += password;
    return "AUTH PLAIN " + Base64Line(token);
}

Outcome Judge(const Reply& reply) {
    // Only 2xx counts as Delivered; a 3xx here, such as 354, is not a final answer and ends as
    // TryLater.
    if (reply.code >= 200 && reply.code < 300) return Outcome::Delivered;
    if (reply.Permanent()) return Outcome::Failed;
    // 4xx, and anything that is no proper answer: the message waits for another attempt.
    return Outcome::TryLater;
}

}  // namespace smtpclient
