#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The client side of SMTP without any I/O: replies are assembled from received bytes,
// commands and message bodies are built as bytes to send, and replies are judged. The
// connection (sender/SmtpClientConnection.h) moves the bytes.
namespace smtpclient {

struct Reply {
    int code = 0;                    // 0 when the reply was malformed
    std::vector<std::string> lines;  // the text after "NNN " / "NNN-" of every line

    bool Positive() const { return code >= 200 && code < 400; }
    bool Transient() const { return code >= 400 && code < 500; }
    bool Permanent() const { return code >= 500 && code < 600; }
    // "NNN text" of the last line, for logs and the send log.
    std::string Summary() const;
};

// Gathers received bytes into whole replies (all continuation lines). A line longer than
// kMaxLine or a reply of more than kMaxLines lines is a protocol error, so a hostile peer
// cannot make it hold unbounded memory.
class CReplyReader {
public:
    static constexpr size_t kMaxLine = 4096;
    static constexpr size_t kMaxLines = 200;

    void Feed(const char* data, size_t size);
    // The next whole reply; nothing when more bytes are needed.
    std::optional<Reply> Next();
    bool Failed() const { return m_failed; }
    // Bytes received that belong to no whole reply yet.
    bool HasPending() const { return !m_buffer.empty() || !m_partial.lines.empty(); }

private:
    std::string m_buffer;
    Reply m_partial;
    bool m_failed = false;
};

// What the host announced in its EHLO reply.
struct Capabilities {
    bool pipelining = false;
    bool startTls = false;
    bool authPlain = false;
    bool authLogin = false;
    bool eightBitMime = false;
};
Capabilities ParseEhlo(const Reply& reply);

// Envelope addresses are written between "<" and ">" as they are; one that could end the
// command line or the path early is refused before anything is sent.
bool IsSafeAddress(std::string_view address);

std::string MailCommand(std::string_view from, bool eightBit);
std::string RcptCommand(std::string_view to);
// The message as DATA content: a leading "." of every line doubled, a missing final CR LF
// added, and the end mark ".\r\n".
std::string DataContent(std::string_view message);

// AUTH PLAIN with its initial response; the two steps of AUTH LOGIN.
std::string AuthPlainCommand(std::string_view user, std::string_view password);
std::string Base64Line(std::string_view text);

// What a delivery's replies mean for its queue row.
enum class Outcome { Delivered, TryLater, Failed };
Outcome Judge(const Reply& reply);

}  // namespace smtpclient
