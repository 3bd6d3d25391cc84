/*
 * Assembles SMTP replies from received bytes. Feed appends to a buffer, and Next cuts CR LF lines
 * off its front, gathering lines whose fourth character is '-' into a partial reply until a line
 * that ends it arrives. A malformed line or an exceeded limit sets a flag; after that, Feed drops
 * its input and Next returns nothing.
 */
#include "smtpclient/ReplyReader.h"

namespace smtpclient {

std::string Reply::Summary() const {
    std::string text = std::to_string(code);
    if (!lines.empty()) text += " " + lines.back();
    return text;
}

void CReplyReader::Feed(const char* data, size_t size) {
    if (!m_failed) m_buffer.append(data, size);
}

int CReplyReader::CodeOf(const std::string& line) {
    if (line.size() < 3 || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) return -1;
    int code = 0;
    for (size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

std::optional<Reply> CReplyReader::Next() {
    while (!m_failed) {
        size_t end = m_buffer.find("\r\n");
        if (end == std::string::npos) {
            // A line still missing its CR LF that is already longer than maxLine fails at once,
            // instead of waiting for more bytes.
            if (m_buffer.size() > m_limits.maxLine) m_failed = true;
            return std::nullopt;
        }
        std::string line = m_buffer.substr(0, end);
        m_buffer.erase(0, end + 2);
        const int code = CodeOf(line);
        // Every line of one reply must carry the same code: "250-a" followed by "251 b" fails.
        if (line.size() > m_limits.maxLine || code < 0 ||
            (!m_partial.lines.empty() && code != m_partial.code) ||
            m_partialBytes + line.size() > m_limits.maxBytes) {
            m_failed = true;
            return std::nullopt;
        }
        m_partial.code = code;
        m_partialBytes += line.size();
        m_partial.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
        if (line.size() > 3 && line[3] == '-') {
            if (m_partial.lines.size() >= m_limits.maxLines) m_failed = true;
            continue;
        }
        Reply whole = std::move(m_partial);
        m_partial = Reply();
        m_partialBytes = 0;
        return whole;
    }
    return std::nullopt;
}

}  // namespace smtpclient
