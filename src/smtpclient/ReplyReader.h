#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// Replies of an SMTP host assembled from the bytes received, without any I/O.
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

// How much of a reply the reader holds before it calls the peer broken.
struct ReplyLimits {
    size_t maxLine = 4096;         // bytes of one line, without its CR LF
    size_t maxLines = 200;         // lines of one reply
    size_t maxBytes = 4096 * 200;  // text of all the lines of one reply
};

// Gathers received bytes into whole replies (all continuation lines). A line, a reply or a
// line count beyond its limit is a protocol error, so a hostile peer cannot make the reader
// hold unbounded memory.
class CReplyReader {
public:
    static constexpr size_t kMaxLine = ReplyLimits().maxLine;
    static constexpr size_t kMaxLines = ReplyLimits().maxLines;

    CReplyReader() = default;
    explicit CReplyReader(const ReplyLimits& limits) : m_limits(limits) {}

    void Feed(const char* data, size_t size);
    // The next whole reply; nothing when more bytes are needed.
    std::optional<Reply> Next();
    bool Failed() const { return m_failed; }
    // Bytes received that belong to no whole reply yet.
    bool HasPending() const { return !m_buffer.empty() || !m_partial.lines.empty(); }

private:
    // The line's reply code, or -1 when the line is no reply line.
    static int CodeOf(const std::string& line);

    ReplyLimits m_limits;
    std::string m_buffer;
    Reply m_partial;
    size_t m_partialBytes = 0;
    bool m_failed = false;
};

}  // namespace smtpclient
