#pragma once
#include <string>
#include <string_view>

#include "smtpclient/ReplyReader.h"

// The client side of SMTP without any I/O: commands and message bodies are built as bytes to
// send, and replies are judged. The stream (smtpclient/SmtpClientStream.h) moves the bytes.
namespace smtpclient {

// What the host announced in its EHLO reply.
struct Capabilities {
    bool pipelining = false;
    bool startTls = false;
    bool authPlain = false;
    bool authLogin = false;
    bool eightBitMime = false;
    bool smtpUtf8 = false;
    bool size = false;
    // The largest message the host takes (SIZE's argument); 0 when it named none.
    unsigned long long sizeLimit = 0;
};
Capabilities ParseEhlo(const Reply& reply);

// Envelope addresses are written between "<" and ">" as they are; one that could end the
// command line or the path early is refused before anything is sent.
bool IsSafeAddress(std::string_view address);

// The parameters of one MAIL command, each asked for only when the message needs it and the
// host offers it.
struct MailParameters {
    bool eightBitMime = false;  // BODY=8BITMIME
    bool smtpUtf8 = false;      // SMTPUTF8
    bool declareSize = false;   // SIZE=size
    unsigned long long size = 0;
};
std::string MailCommand(std::string_view from, const MailParameters& parameters = {});
std::string RcptCommand(std::string_view to);
// The message as DATA content: a leading "." of every line doubled, a missing final CR LF
// added, and the end mark ".\r\n".
std::string DataContent(std::string_view message);
// The bytes of the message as DATA carries them, without the doubled dots and the end mark:
// what SIZE= declares.
unsigned long long ContentSize(std::string_view message);

// AUTH PLAIN with its initial response; the two steps of AUTH LOGIN.
std::string AuthPlainCommand(std::string_view user, std::string_view password);
std::string Base64Line(std::string_view text);
// The same without the line end, for a command's argument.
std::string Base64Text(std::string_view text);

// What a delivery's replies mean for its queue row.
enum class Outcome { Delivered, TryLater, Failed };
Outcome Judge(const Reply& reply);

}  // namespace smtpclient
