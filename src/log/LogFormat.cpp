/*
 * Reads the two log-format settings, builds a line's time stamp and turns one text log line into
 * one JSON object. JsonRecord trims the line end, takes a leading "source,code," pair with
 * TakeNumber, then a session and a message GUID, and passes every string value through JsonEscape.
 * JsonEscape asks Utf8Length at each position whether a valid UTF-8 sequence starts there. No
 * function here keeps state between calls.
 */
#include "log/LogFormat.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "platform/Guid.h"

namespace {

// The number of bytes of the UTF-8 sequence at text[i], 0 when it is not a valid one
// (overlong forms, surrogates and code points above U+10FFFF are not).
size_t Utf8Length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t n = 0;
    unsigned long cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3, cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4, cp = lead & 0x07;
    } else {
        return 0;
    }
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // E0 80 80 decodes to 0, an overlong form; ED A0 80 to 0xD800, a surrogate; F4 90 80 80 to
    // 0x110000, past the top: all return 0. Two-byte forms need no check, since leads from 0xC2
    // give at least 0x80.
    if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

void AppendField(std::string& out, const char* name, std::string_view value) {
    out += ",\"";
    out += name;
    out += "\":\"";
    out += logformat::JsonEscape(value);
    out += '"';
}

// A leading decimal number and the comma after it; false when the text does not start so.
bool TakeNumber(std::string_view& text, int& number) {
    size_t i = 0;
    while (i < text.size() && i < 6 && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == 0 || i >= text.size() || text[i] != ',') return false;
    number = std::atoi(std::string(text.substr(0, i)).c_str());
    text.remove_prefix(i + 1);
    return true;
}

// The message identifier a line names: the sender's lines start with it, the receiver's
// name it after "Message " or "Queued as ". Other GUIDs of a line (a campaign's) are not it.
std::string MessageIdOf(std::string_view text) {
    // A candidate is the 38 characters from at, the length of a GUID in braces; a shorter
    // remainder or a failed check gives empty.
    const auto guidAt = [&](size_t at) {
        if (at == std::string_view::npos || at + 38 > text.size()) return std::string();
        std::string candidate(text.substr(at, 38));
        return platform::IsBracedGuid(candidate) ? candidate : std::string();
    };
    if (std::string id = guidAt(0); !id.empty() && text.size() > 38 && text[38] == ',') return id;
    for (const char* marker : {"Message {", "Queued as {"}) {
        const size_t at = text.find(marker);
        if (at != std::string_view::npos) {
            // Each marker ends with the opening brace, so stepping back one keeps the brace in the
            // candidate: "Message {" found at 0 puts the candidate at 8.
            std::string id = guidAt(at + std::string_view(marker).size() - 1);
            if (!id.empty()) return id;
        }
    }
    return std::string();
}

// "(session S7)" at the end of a sender line.
std::string SenderSession(std::string_view text) {
    // The last "(session " on the line is used and 9 is its length: "... (session S7)" gives "S7",
    // while "(session )" gives empty, which counts as no session.
    const size_t at = text.rfind("(session ");
    if (at == std::string_view::npos) return std::string();
    const size_t end = text.find(')', at);
    if (end == std::string_view::npos) return std::string();
    return std::string(text.substr(at + 9, end - at - 9));
}

}  // namespace

bool LogFormat::Parse(const std::optional<std::string>& timeFormat,
                      const std::optional<std::string>& json, LogFormat& out, std::string& error) {
    // out is reset first, so a setting the parse never reaches keeps its default; on failure out
    // may already hold the time format.
    out = LogFormat{};
    // The same values the settings check takes, so a value never passes one and fails the
    // other.
    const std::string time = timeFormat.value_or("classic");
    if (time == "classic") {
        out.time = Time::Classic;
    } else if (time == "iso8601") {
        out.time = Time::Iso8601;
    } else {
        error = "\"Log Time Format\" is \"" + time + "\": it takes classic or iso8601";
        return false;
    }
    const std::string flag = json.value_or("0");
    if (flag == "1" || flag == "0") {
        out.json = flag == "1";
    } else {
        error = "\"Log JSON\" is \"" + flag + "\": it takes 1 or 0";
        return false;
    }
    return true;
}

namespace logformat {

std::string TimeStamp(LogFormat::Time format, const platform::LocalTime& t, long utcOffsetMinutes) {
    char text[48];
    if (format == LogFormat::Time::Classic) {
        std::snprintf(text, sizeof text, "%02d:%02d:%02d", t.hour, t.minute, t.second);
        return text;
    }
    const char sign = utcOffsetMinutes < 0 ? '-' : '+';
    // The sign is printed alone and the magnitude split, because -330 / 60 and -330 % 60 give -5
    // and -30 and would print extra minus signs; 330 gives "-05:30".
    const long offset = utcOffsetMinutes < 0 ? -utcOffsetMinutes : utcOffsetMinutes;
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", t.year,
                  t.month, t.day, t.hour, t.minute, t.second, t.milliseconds, sign, offset / 60,
                  offset % 60);
    return text;
}

std::string JsonEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char escaped[8];
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            default:
                break;
        }
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t n = Utf8Length(text, i); n > 0) {
            out.append(text.substr(i, n));
            i += n;
        } else {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        }
    }
    return out;
}

std::string JsonRecord(const std::string& isoTime, const char* logName, std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    std::string out = "{\"time\":\"" + JsonEscape(isoTime) + "\"";
    AppendField(out, "log", logName);
    std::string_view message = line;
    int source = 0, code = 0;
    std::string session;
    // rest is a copy: the message loses the numbers only when both parse, so a line with one
    // leading number keeps it and gets no source or code.
    if (std::string_view rest = line; TakeNumber(rest, source) && TakeNumber(rest, code)) {
        out += ",\"source\":" + std::to_string(source) + ",\"code\":" + std::to_string(code);
        message = rest;
        // Receiver session lines (source 3) start with the session's identifier.
        const size_t comma = message.find(',');
        // Taken only when the field after the code is 1 to 64 characters with no space:
        // "S12,Queued as {…}" gives session "S12" and message "Queued as {…}".
        if (source == 3 && comma != std::string_view::npos && comma > 0 && comma <= 64 &&
            message.substr(0, comma).find(' ') == std::string_view::npos) {
            session = std::string(message.substr(0, comma));
            message.remove_prefix(comma + 1);
        }
    }
    if (session.empty()) session = SenderSession(message);
    if (!session.empty()) AppendField(out, "session", session);
    if (const std::string id = MessageIdOf(message); !id.empty()) AppendField(out, "msgid", id);
    AppendField(out, "message", message);
    out += '}';
    return out;
}

}  // namespace logformat
