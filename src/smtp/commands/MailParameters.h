#pragma once
#include <cstdint>
#include <string>

namespace SmtpCommand {

// What a client asks for with the parameters after the address of MAIL FROM (RFC 5321
// "esmtp-param": SIZE, BODY, SMTPUTF8, and AUTH, which is taken and ignored).
struct MailParameters {
    enum class Body { Unspecified, SevenBit, EightBitMime };
    Body body = Body::Unspecified;
    bool smtpUtf8 = false;
    bool sizeGiven = false;
    uint64_t size = 0;
};

// The outcome of reading them: code 0 when they are good, else the reply to give.
struct MailParametersResult {
    MailParameters parameters;
    int code = 0;
    std::string text;
};

// Reads the parameters of a MAIL argument ("<a@b> SIZE=100 BODY=8BITMIME"): the words after
// the address's closing ">" (or, without angle brackets, after the address). Keywords are
// read without regard to case; a keyword given twice, an unknown one or a bad value is
// refused with the reply RFC 5321, 1870, 6152 and 6531 name.
MailParametersResult ReadMailParameters(const std::string& argument);

// The address part of a MAIL or RCPT argument, without its parameters.
std::string AddressPart(const std::string& argument);

// True when the text holds a byte beyond ASCII: such an address needs SMTPUTF8.
bool HasNonAscii(const std::string& text);

}  // namespace SmtpCommand
